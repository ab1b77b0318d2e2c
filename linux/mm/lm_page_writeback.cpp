// Dirty-page write-back: the dirty and write-back states of pages with their tags and
// counters, the limits on dirty memory, the throttling of writers, background write-out, the
// periodic write-back of old data, laptop mode and the write of one page. What is written and
// how belongs to the file system's write-back (writeback_inodes, the mapping's operations);
// this decides when and how much.
//
// The limits rest on total_pages, which is 100 here, so they are small page counts. HZ is 310
// in every conversion while jiffies counts real time, so N centiseconds are N * 310 / 100
// ticks.
#include "linux/writeback.h"

#include "asm/errno.h"
#include "asm/param.h"
#include "linux/backing-dev.h"
#include "linux/blkdev.h"
#include "linux/cpu.h"
#include "linux/fs.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/mpage.h"
#include "linux/pagemap.h"
#include "linux/percpu.h"
#include "linux/radix-tree.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/sysctl.h"
#include "linux/timer.h"
#include "linux/hardirq.h"
#include "linux/notifier.h"

namespace tavro {

int dirty_background_ratio = 10;
int vm_dirty_ratio = 40;
int dirty_writeback_centisecs = 5 * 100;
int dirty_expire_centisecs = 30 * 100;
int laptop_mode;

int ratelimit_pages = 32;
// page_writeback_init sets it again; it is never 0, since the limits divide by it.
long total_pages = 100;
int dirty_exceeded;

namespace {

constexpr const char* kModule = "lm_page_writeback";
// Pages a background or periodic pass asks for at a time.
constexpr long kMaxWritebackPages = 1024;
// Less throttling: a task writing on behalf of memory reclaim or write-back itself.
constexpr u32 PF_LESS_THROTTLE = 0x00100000;

void wb_timer_fn_entry(u32 data) { wb_timer_fn(data); }
void laptop_timer_fn(u32 data);

}  // namespace

timer_list wb_timer = {{nullptr, nullptr}, 0, SPIN_LOCK_UNLOCKED, TIMER_MAGIC, wb_timer_fn_entry, 0,
                       nullptr};
timer_list laptop_mode_wb_timer = {{nullptr, nullptr}, 0, SPIN_LOCK_UNLOCKED, TIMER_MAGIC,
                                   laptop_timer_fn, 0, nullptr};

// Dirtying calls per CPU since the last throttling check.
DEFINE_PER_CPU(int, ratelimits);

namespace {

// Pages of a memory-backed device are never written back, so they are not counted.
bool counted(const address_space* mapping) { return !mapping->backing_dev_info->memory_backed; }

// Pages a writer writes back itself per round of throttling.
long sync_writeback_pages(void) { return ratelimit_pages + ratelimit_pages / 2; }

unsigned long centisecs_to_jiffies(int centisecs) { return (unsigned long)((s64)centisecs * HZ / 100); }

// Writes back until dirty memory is below the background threshold and at least min_pages
// were written, a chunk at a time, waiting for the device while it is congested.
void background_writeout(unsigned long arg) {
  long min_pages = (long)arg;
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nonblocking = 1;
  for (;;) {
    page_state ps;
    long background_thresh, dirty_thresh;
    get_dirty_limits(&ps, &background_thresh, &dirty_thresh);
    if ((long)(ps.nr_dirty + ps.nr_unstable) < background_thresh && min_pages <= 0) break;
    wbc.encountered_congestion = 0;
    wbc.nr_to_write = kMaxWritebackPages;
    wbc.pages_skipped = 0;
    writeback_inodes(&wbc);
    min_pages -= kMaxWritebackPages - wbc.nr_to_write;
    if (wbc.nr_to_write > 0 || wbc.pages_skipped > 0) {
      // Nothing more to write, or what is left is held up.
      blk_congestion_wait(WRITE, HZ / 10);
      if (!wbc.encountered_congestion) break;
    }
  }
}

void laptop_flush(unsigned long) { sys_sync(); }

void laptop_timer_fn(u32) { pdflush_operation(laptop_flush, 0); }

// One CPU is online; the bound keeps a checking interval within 4 MB of pages.
void set_ratelimit(void) {
  ratelimit_pages = (int)(total_pages / (num_online_cpus() * 32));
  if (ratelimit_pages < 16) ratelimit_pages = 16;
  if (ratelimit_pages * PAGE_SIZE > 4096 * 1024) ratelimit_pages = (4096 * 1024) / PAGE_SIZE;
}

int ratelimit_handler(notifier_block*, unsigned long, void*) {
  set_ratelimit();
  return 0;
}

notifier_block ratelimit_nb = {ratelimit_handler, nullptr, 0};

}  // namespace

// ---- limits and throttling ----

void get_dirty_limits(page_state* ps, long* pbackground, long* pdirty) {
  get_page_state(ps);
  int unmapped_ratio = (int)(100 - (long)(ps->nr_mapped * 100) / total_pages);
  int dirty_ratio = vm_dirty_ratio;
  if (dirty_ratio > unmapped_ratio / 2) dirty_ratio = unmapped_ratio / 2;
  if (dirty_ratio < 5) dirty_ratio = 5;
  int background_ratio = dirty_background_ratio;
  if (background_ratio >= dirty_ratio) background_ratio = dirty_ratio / 2;
  long background = background_ratio * total_pages / 100;
  long dirty = dirty_ratio * total_pages / 100;
  task_struct* tsk = current;
  if ((tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk)) {
    background += background / 4;
    dirty += dirty / 4;
  }
  *pbackground = background;
  *pdirty = dirty;
}

void balance_dirty_pages(address_space* mapping) {
  page_state ps;
  long nr_reclaimable = 0;
  long background_thresh = 0, dirty_thresh = 0;
  long pages_written = 0;
  long write_chunk = sync_writeback_pages();
  backing_dev_info* bdi = mapping->backing_dev_info;
  for (;;) {
    writeback_control wbc = {};
    wbc.bdi = bdi;
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = (s32)write_chunk;
    get_dirty_limits(&ps, &background_thresh, &dirty_thresh);
    nr_reclaimable = (long)(ps.nr_dirty + ps.nr_unstable);
    if (nr_reclaimable + (long)ps.nr_writeback <= dirty_thresh) break;
    dirty_exceeded = 1;
    if (nr_reclaimable) {
      writeback_inodes(&wbc);
      get_dirty_limits(&ps, &background_thresh, &dirty_thresh);
      nr_reclaimable = (long)(ps.nr_dirty + ps.nr_unstable);
      if (nr_reclaimable + (long)ps.nr_writeback <= dirty_thresh) break;
      pages_written += write_chunk - wbc.nr_to_write;
      if (pages_written >= write_chunk) break;
    }
    blk_congestion_wait(WRITE, HZ / 10);
  }
  if (nr_reclaimable + (long)ps.nr_writeback <= dirty_thresh) dirty_exceeded = 0;
  if (writeback_in_progress(bdi)) return;
  // In laptop mode the disk spins only for writes that had to happen anyway: background
  // write-out follows only a call that wrote pages itself.
  if ((laptop_mode && pages_written) || (!laptop_mode && nr_reclaimable > background_thresh))
    pdflush_operation(background_writeout, 0);
}

void balance_dirty_pages_ratelimited(address_space* mapping) {
  int ratelimit = dirty_exceeded ? 8 : ratelimit_pages;
  int* count = &__get_cpu_var(ratelimits);
  if ((*count)++ >= ratelimit) {
    *count = 0;
    balance_dirty_pages(mapping);
  }
}
EXPORT_SYMBOL(balance_dirty_pages_ratelimited);

int wakeup_bdflush(long nr_pages) {
  if (nr_pages == 0) {
    page_state ps;
    get_page_state(&ps);
    nr_pages = (long)(ps.nr_dirty + ps.nr_unstable);
  }
  return pdflush_operation(background_writeout, (unsigned long)nr_pages);
}

// ---- the periodic write-back ----

void wb_kupdate(unsigned long) {
  sync_supers();
  unsigned long start_jif = qv_jiffies_now();
  unsigned long oldest_jif = start_jif - centisecs_to_jiffies(dirty_expire_centisecs);
  unsigned long next_jif = start_jif + centisecs_to_jiffies(dirty_writeback_centisecs);
  page_state ps;
  get_page_state(&ps);
  long nr_to_write =
      (long)(ps.nr_dirty + ps.nr_unstable) + (inodes_stat.nr_inodes - inodes_stat.nr_unused);
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.older_than_this = &oldest_jif;
  wbc.nonblocking = 1;
  wbc.for_kupdate = 1;
  while (nr_to_write > 0) {
    wbc.encountered_congestion = 0;
    wbc.nr_to_write = kMaxWritebackPages;
    writeback_inodes(&wbc);
    if (wbc.nr_to_write > 0) {
      if (wbc.encountered_congestion)
        blk_congestion_wait(WRITE, HZ / 10);
      else
        break;  // everything old enough is written
    }
    nr_to_write -= kMaxWritebackPages - wbc.nr_to_write;
  }
  // A pass that took longer than the period waits at least a second for the next.
  unsigned long soonest = qv_jiffies_now() + HZ;
  if ((long)(next_jif - soonest) < 0) next_jif = soonest;
  if (dirty_writeback_centisecs) mod_timer(&wb_timer, next_jif);
}

void wb_timer_fn(unsigned long) {
  if (pdflush_operation(wb_kupdate, 0) < 0) mod_timer(&wb_timer, qv_jiffies_now() + HZ);
}

int dirty_writeback_centisecs_handler(ctl_table* table, int write, file* filp, void* buffer,
                                      size_t* length) {
  proc_dointvec(table, write, filp, buffer, length);
  if (dirty_writeback_centisecs)
    mod_timer(&wb_timer, qv_jiffies_now() + centisecs_to_jiffies(dirty_writeback_centisecs));
  else
    del_timer(&wb_timer);
  return 0;
}

void laptop_io_completion(void) {
  mod_timer(&laptop_mode_wb_timer, qv_jiffies_now() + (unsigned long)laptop_mode * HZ);
}

void laptop_sync_completion(void) { del_timer(&laptop_mode_wb_timer); }

void page_writeback_init(void) {
  long buffer_pages = nr_free_buffer_pages();
  total_pages = nr_free_pagecache_pages();
  // A small memory keeps proportionally fewer dirty pages.
  long correction = (400 * buffer_pages) / total_pages;
  if (correction < 100) {
    dirty_background_ratio = (int)(dirty_background_ratio * correction / 100);
    vm_dirty_ratio = (int)(vm_dirty_ratio * correction / 100);
  }
  mod_timer(&wb_timer, qv_jiffies_now() + centisecs_to_jiffies(dirty_writeback_centisecs));
  set_ratelimit();
  register_cpu_notifier(&ratelimit_nb);
}

// ---- page states ----

int set_page_dirty(page* page) {
  address_space* mapping = page->mapping;
  if (!mapping) {
    SetPageDirty(page);
    return 0;
  }
  if (mapping->a_ops->set_page_dirty) return mapping->a_ops->set_page_dirty(page);
  return __set_page_dirty_buffers(page);
}
EXPORT_SYMBOL(set_page_dirty);

int set_page_dirty_lock(page* page) {
  lock_page(page);
  int ret = set_page_dirty(page);
  unlock_page(page);
  return ret;
}
EXPORT_SYMBOL(set_page_dirty_lock);

int __set_page_dirty_nobuffers(page* page) {
  if (TestSetPageDirty(page)) return 0;
  address_space* mapping = page->mapping;
  if (!mapping) return 0;
  spin_lock_irq(&mapping->tree_lock);
  address_space* now = page->mapping;
  if (now && now != mapping) {
    spin_unlock_irq(&mapping->tree_lock);
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  // A page truncated meanwhile keeps only its bit.
  if (now) {
    if (counted(mapping)) inc_page_state(nr_dirty);
    radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
  }
  spin_unlock_irq(&mapping->tree_lock);
  __mark_inode_dirty(mapping->host, (int)INODE_DIRTY_PAGES);
  return 0;
}
EXPORT_SYMBOL(__set_page_dirty_nobuffers);

int redirty_page_for_writepage(writeback_control* wbc, page* page) {
  wbc->pages_skipped++;
  return __set_page_dirty_nobuffers(page);
}
EXPORT_SYMBOL(redirty_page_for_writepage);

int test_clear_page_dirty(page* page) {
  address_space* mapping = page->mapping;
  if (!mapping) return TestClearPageDirty(page);
  u32 flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  int was = TestClearPageDirty(page);
  if (was) {
    radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
    if (counted(mapping)) dec_page_state(nr_dirty);
  }
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return was;
}
EXPORT_SYMBOL(test_clear_page_dirty);

int clear_page_dirty_for_io(page* page) {
  address_space* mapping = page->mapping;
  if (!mapping) return TestClearPageDirty(page);
  if (!TestClearPageDirty(page)) return 0;
  if (counted(mapping)) dec_page_state(nr_dirty);
  return 1;
}
EXPORT_SYMBOL(clear_page_dirty_for_io);

int __clear_page_dirty(page* page) {
  address_space* mapping = page->mapping;
  if (!mapping) return TestClearPageDirty(page);
  u32 flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  int was = TestClearPageDirty(page);
  if (was) radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return was;
}

int test_set_page_writeback(page* page) {
  address_space* mapping = page->mapping;
  if (!mapping) {
    int was = TestSetPageWriteback(page);
    if (!was) inc_page_state(nr_writeback);
    return was;
  }
  u32 flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  int was = TestSetPageWriteback(page);
  if (!was) {
    radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_WRITEBACK);
    if (counted(mapping)) inc_page_state(nr_writeback);
  }
  if (!PageDirty(page)) radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return was;
}
EXPORT_SYMBOL(test_set_page_writeback);

int test_clear_page_writeback(page* page) {
  address_space* mapping = page->mapping;
  if (!mapping) {
    int was = TestClearPageWriteback(page);
    if (was) dec_page_state(nr_writeback);
    return was;
  }
  u32 flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  int was = TestClearPageWriteback(page);
  if (was) {
    radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_WRITEBACK);
    if (counted(mapping)) dec_page_state(nr_writeback);
  }
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return was;
}

int mapping_tagged(address_space* mapping, int tag) {
  u32 flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  int ret = radix_tree_tagged(&mapping->page_tree, tag);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return ret;
}
EXPORT_SYMBOL(mapping_tagged);

int do_writepages(address_space* mapping, writeback_control* wbc) {
  if (wbc->nr_to_write <= 0) return 0;
  if (mapping->a_ops->writepages) return mapping->a_ops->writepages(mapping, wbc);
  return mpage_writepages(mapping, wbc, nullptr);
}

int write_one_page(page* page, int wait) {
  if (!PageLocked(page)) {
    QV_BUG(kModule, __LINE__);
    return -EINVAL;
  }
  address_space* mapping = page->mapping;
  if (wait) wait_on_page_writeback(page);
  // A page no longer in the cache has nowhere to be written.
  if (!mapping || !clear_page_dirty_for_io(page)) {
    unlock_page(page);
    return 0;
  }
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 1;
  page_cache_get(page);
  int ret = mapping->a_ops->writepage(page, &wbc);
  if (ret == 0 && wait) {
    wait_on_page_writeback(page);
    if (PageError(page)) ret = -EIO;
  }
  page_cache_release(page);
  return ret;
}
EXPORT_SYMBOL(write_one_page);

}  // namespace tavro
