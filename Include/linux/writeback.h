// Dirty-page write-back: what a writer is asked to do, the dirty and write-back states of
// cached pages with their radix-tree tags and counters, the limits on dirty memory and the
// throttling of writers, the periodic and background write-out, laptop mode, and the pdflush
// threads that run deferred write-back work.
#pragma once
#include "linux/types.h"

namespace tavro {

struct address_space;
struct backing_dev_info;
struct ctl_table;
struct file;
struct page;
struct page_state;
struct timer_list;

enum writeback_sync_modes : u32 {
  WB_SYNC_NONE = 0,  // do not wait for anything
  WB_SYNC_ALL = 1,   // wait for every page, those already under write-back too
  WB_SYNC_HOLD = 2,  // as NONE, each inode written goes back to the dirty list
};

// What one write-back pass is asked to do; the writer lowers nr_to_write as it goes.
struct writeback_control {
  backing_dev_info* bdi;      // only this device's inodes; null: all
  u32 sync_mode;              // writeback_sync_modes
  unsigned long* older_than_this;  // only inodes dirtied before this jiffies value
  s32 nr_to_write;            // page budget
  s32 pages_skipped;
  s32 nonblocking;            // do not wait on a congested queue
  s32 encountered_congestion;
  s32 for_kupdate;
  s32 for_reclaim;
} __packed;
static_assert(sizeof(writeback_control) == 36);

// ---- tunables (the vm table of the binary sysctl stores into them) ----

extern int dirty_background_ratio;     // percent of total_pages: background write-out starts
extern int vm_dirty_ratio;             // percent of total_pages: writers are throttled
extern int dirty_writeback_centisecs;  // period of wb_timer; 0 stops it
extern int dirty_expire_centisecs;     // age of data the periodic pass writes
extern int laptop_mode;                // non-zero: a full sync laptop_mode seconds after I/O
extern int nr_pdflush_threads;         // live pdflush threads (read-only there)

// ---- the state the limits and the throttling keep ----

extern int ratelimit_pages;     // dirtying calls per CPU between two throttling checks
extern long total_pages;        // the memory size the ratios apply to
extern int dirty_exceeded;      // set while writers are above the dirty threshold
extern timer_list wb_timer;              // the periodic write-back
extern timer_list laptop_mode_wb_timer;  // the laptop-mode sync

// The background and dirty thresholds in pages for the current task, from the page
// statistics it fills into ps.
void get_dirty_limits(page_state* ps, long* pbackground, long* pdirty);
// Throttles a writer of mapping until dirty memory is under the threshold, writing back some
// of it itself.
void balance_dirty_pages(address_space* mapping);
// balance_dirty_pages, only every ratelimit_pages calls on a CPU (8 while exceeded).
void balance_dirty_pages_ratelimited(address_space* mapping);
// Asks the pdflush threads to write nr_pages pages (0: all that are dirty and unstable); -1
// when no thread could take the work.
int wakeup_bdflush(long nr_pages);
// The periodic write-back, run on pdflush (arg unused), and its timer's function.
void wb_kupdate(unsigned long arg);
void wb_timer_fn(unsigned long unused);
// Laptop mode: a finished disk request moves the sync laptop_mode seconds ahead; a finished
// sync cancels it.
void laptop_io_completion(void);
void laptop_sync_completion(void);
// The text-interface handler of dirty_writeback_centisecs: stores the value, then re-arms or
// stops wb_timer. No path of this system calls it (there is no /proc).
int dirty_writeback_centisecs_handler(ctl_table* table, int write, file* filp, void* buffer,
                                      size_t* length);
// Start-up: the ratios corrected for small memories, wb_timer armed, the rate limit set.
void page_writeback_init(void);

// ---- pages ----

// set_page_dirty (linux/mm.h) with the page locked around it.
int set_page_dirty_lock(page* page);
// For mappings without buffers: the bit, the dirty tag, nr_dirty and the host inode's pages.
int __set_page_dirty_nobuffers(page* page);
// A writepage that could not write the page: it is skipped and dirty again.
int redirty_page_for_writepage(writeback_control* wbc, page* page);
// Each answers the old value of the bit it clears or sets (bit and tag change together under
// the mapping's tree_lock; tag 0 dirty, tag 1 under write-back).
int test_clear_page_dirty(page* page);
// Clears the bit and counts nr_dirty down, but leaves the tag for the writer that follows.
int clear_page_dirty_for_io(page* page);
// The bit and tag without counting.
int __clear_page_dirty(page* page);
int test_set_page_writeback(page* page);
int test_clear_page_writeback(page* page);
inline int clear_page_dirty(page* page) { return test_clear_page_dirty(page); }
// Whether any page of the mapping carries the tag.
int mapping_tagged(address_space* mapping, int tag);
// The mapping's writepages, else mpage_writepages; 0 with nothing to do (budget used up).
int do_writepages(address_space* mapping, writeback_control* wbc);
// Writes a locked page through writepage and unlocks it; with wait, waits for the write and
// answers -EIO when it failed.
int write_one_page(page* page, int wait);

// ---- pdflush ----

// Hands fn(arg0) to the thread that went idle last: 0, or -1 when every thread is busy.
int pdflush_operation(void (*fn)(unsigned long), unsigned long arg0);

// ---- the virtual file system's write-back, which does the writing ----

// Writes dirty inodes of every super block within wbc's budget, lowering nr_to_write by the
// pages written.
void writeback_inodes(writeback_control* wbc);
// Whether a write-back of the device is running (BDI_pdflush).
int writeback_in_progress(backing_dev_info* bdi);

}  // namespace tavro
