// A small file for the page-cache tests: an inode with its mapping, its super block and a
// dentry, an open file on it, a backing device the test sets, and address-space operations
// that record what they are asked and answer as the test says; and a file that takes what
// sendfile hands its sendpage. The operations run as driver code on task stacks: they call no
// C library.
#pragma once
#include "linux/backing-dev.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/uio.h"
#include "linux/writeback.h"

namespace test_mapping {

using namespace tavro;

constexpr u32 kRecords = 64;

// readpage: fill the page with its pattern, mark it up to date and unlock it; fail with -EIO
// (error bit set, unlocked); or leave it locked for the test to complete (complete_read).
enum class Read : u32 { Fill, Fail, Leave };
// writepage: write-back set and ended at once; set and left for the test to end; -EIO; the
// page dirtied again and skipped; or written with the page's error bit set (answer 0).
enum class Write : u32 { Now, Later, Fail, Redirty, Error };
// direct_IO: moves all bytes asked (writes land in `direct_data`, reads come from the pattern),
// all but direct_short_by of them, fails with -EIO, or completes a synchronous request before
// it answers -EIOCBQUEUED (its result: every byte).
enum class Direct : u32 { All, Short, Fail, Queue };

struct TestFile {
  inode ino;                  // ino.i_data is the mapping; one reference and one link
  // own_sb (s_maxbytes 0x7FFFFFFF unless the test sets it) until attach gives the file an
  // instance of the test type.
  super_block* sb;
  super_block own_sb;
  super_operations sops;      // write_super and write_inode count
  inode_operations iops;      // setattr records and applies the change
  dentry dent;                // names ino; filp.f_dentry
  backing_dev_info bdi;
  address_space_operations ops;
  file filp;                  // an open file on the mapping, for reading and writing

  // How the operations answer.
  Read read;
  Write write;
  bool readpages_leaves_pages;  // readpages returns without taking its pages
  int releasepage_answer;       // releasepage: non-zero drops the buffers
  void (*prepare_hook)(TestFile* f, page* p);  // runs inside prepare_write
  void (*read_hook)(TestFile* f, page* p);     // runs inside readpage, before it reads
  int prepare_error;            // prepare_write answers it (after the hook) when non-zero
  Direct direct;
  size_t direct_short_by;

  // What they were asked, in call order where it matters.
  u32 readpage_calls;
  u32 read_index[kRecords];
  u32 read_with_error;          // readpage calls that found the error bit set
  page* left[kRecords];         // pages Read::Leave left locked
  u32 nleft;
  u32 readpages_calls;
  u32 readpages_nr[kRecords];
  u32 writepage_calls;
  page* later[kRecords];        // pages Write::Later left under write-back
  u32 nlater;
  writeback_control writepage_wbc;  // the last writepage's control
  u32 writepages_calls;
  writeback_control last_wbc;
  u32 sync_page_calls;
  u32 set_page_dirty_calls;
  u32 invalidatepage_calls;
  unsigned long invalidate_offset[kRecords];
  u32 releasepage_calls;
  u32 prepare_calls;
  u32 commit_calls;
  u32 prepare_from[kRecords], prepare_to[kRecords];  // per call
  u32 commit_from[kRecords], commit_to[kRecords];
  u32 prepare_index[kRecords];
  s32 exceeded_in_writepage;   // dirty_exceeded as the last writepage saw it
  u32 write_super_calls;        // write_super leaves s_dirt set: each pass counts
  u32 write_inode_calls;
  int write_inode_sync;
  u32 setattr_calls;
  u32 setattr_valid;            // the last request's bits as setattr got them
  u32 direct_calls;
  int direct_rw;
  loff_t direct_offset;
  unsigned long direct_segs;
  size_t direct_bytes;          // the bytes the last request asked for
  u8 direct_data[4 * 4096];     // what direct writes put at their offsets (the first 16 KB)
};

// A file that takes what sendfile hands it: each piece's offset, size and more-to-come flag;
// the piece numbered fail_at (1-based) answers `error`.
struct SendTarget {
  file filp;
  file_operations fops;
  u32 calls;
  struct Piece {
    int offset;
    u32 size;
    int more;
    u32 index;
  } pieces[kRecords];
  u32 fail_at;
  int error;
};

// A file of size bytes on a device with 32 pages of read-ahead, written back, never
// congested; every operation set but readpages (with_readpages sets it). Host code.
void init(TestFile* f, loff_t size, bool with_readpages = false);
// A target for sendfile. Host code.
void init(SendTarget* t);
// The requests writeback_inodes got, at entry, while record_writeback_requests is in force.
struct WritebackRequests {
  u32 calls;
  writeback_control first, last;
};
extern WritebackRequests writeback_requests;
// Host code: clears the record and hooks writeback_inodes.
void record_writeback_requests();

// Driver code, after the file system's caches exist: the file's inode joins an instance of a
// registered test type (sget, with a root, s_maxbytes and s_flags from own_sb) and the inode
// hash, so that dirtying lists it on the instance's s_dirty and write-back finds it. False
// when the instance cannot be made.
bool attach(TestFile* f);

// The byte at offset of a filled page.
inline u8 pattern(u32 index, u32 offset) { return (u8)(index * 31 + offset + 1); }
// Whether the page holds its pattern (driver code).
bool holds_pattern(const page* p);

// A filler for read_cache_page (data: the TestFile), reading as readpage does.
int read_filler(void* data, page* p);

// Driver code: fills, marks up to date and unlocks a page Read::Leave left.
void complete_read(page* p);
// Driver code: a new page of the file at index, up to date with its pattern when filled,
// unlocked, held only by the cache and on no LRU list; null when it cannot be added.
page* cached_page(TestFile* f, u32 index, bool filled);

}  // namespace test_mapping
