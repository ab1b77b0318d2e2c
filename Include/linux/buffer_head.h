// Buffer heads: one block of a device or file within a page of the page cache. Only what the
// block-device layer's get_block routines fill exists yet.
#pragma once
#include "asm/atomic.h"
#include "asm/bitops.h"
#include "linux/list.h"
#include "linux/mpage.h"
#include "linux/types.h"

namespace tavro {

struct block_device;
struct inode;
struct iovec;
struct kiocb;
struct page;
struct writeback_control;

struct buffer_head;
typedef void(bh_end_io_t)(buffer_head* bh, int uptodate);

struct buffer_head {
  u32 b_state;
  atomic_t b_count;
  buffer_head* b_this_page;  // the page's buffers form a ring
  page* b_page;
  u32 b_blocknr;  // on b_bdev in units of b_size; all ones when not mapped
  u32 b_size;
  char* b_data;
  block_device* b_bdev;
  bh_end_io_t* b_end_io;
  void* b_private;
  list_head b_assoc_buffers;
} __packed;
static_assert(__builtin_offsetof(buffer_head, b_bdev) == 28);
static_assert(sizeof(buffer_head) == 48);

// b_state bits.
constexpr int BH_Uptodate = 0;
constexpr int BH_Dirty = 1;
constexpr int BH_Lock = 2;
constexpr int BH_Req = 3;
constexpr int BH_Mapped = 4;
constexpr int BH_New = 5;

inline bool buffer_mapped(const buffer_head* bh) { return (bh->b_state >> BH_Mapped) & 1; }
inline void set_buffer_mapped(buffer_head* bh) { bh->b_state |= 1u << BH_Mapped; }

typedef int(get_blocks_t)(inode* inode, u32 iblock, unsigned long max_blocks, buffer_head* bh_result,
                          int create);
typedef void(dio_iodone_t)(inode* inode, loff_t offset, ssize_t bytes, void* private_);

// The get_block of a device's mapping: block iblock of the device itself; past its end 0 and
// unmapped (a hole) for a read, -EIO for a write.
int blkdev_get_block(inode* inode, u32 iblock, buffer_head* bh_result, int create);

// The page I/O of block-mapped files and devices.
int block_read_full_page(page* page, get_block_t* get_block);
int block_write_full_page(page* page, get_block_t* get_block, writeback_control* wbc);
int block_prepare_write(page* page, unsigned int from, unsigned int to, get_block_t* get_block);
int block_commit_write(page* page, unsigned int from, unsigned int to);
int block_sync_page(page* page);
// Direct I/O between user memory and the blocks get_blocks maps.
ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* inode, block_device* bdev, const iovec* iov,
                             loff_t offset, unsigned long nr_segs, get_blocks_t* get_blocks,
                             dio_iodone_t* end_io, int needs_special_locking);

}  // namespace tavro
