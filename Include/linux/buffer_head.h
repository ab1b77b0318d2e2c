// Buffer heads: one block of a device or file within a page of the page cache. A device's
// buffer cache is the buffers attached to the pages of its mapping; buffers move to and from
// the device as one-vector bios, and block-mapped files read and write their pages through them.
#pragma once
#include "asm/atomic.h"
#include "asm/bitops.h"
#include "linux/fs.h"
#include "linux/list.h"
#include "linux/mm.h"
#include "linux/mpage.h"
#include "linux/page-flags.h"
#include "linux/wait.h"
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
  char* b_data;  // page address + offset (only the offset for a nobh read's temporary buffer)
  block_device* b_bdev;
  bh_end_io_t* b_end_io;
  void* b_private;
  list_head b_assoc_buffers;  // on an inode's list of associated buffers, else empty
} __packed;
static_assert(__builtin_offsetof(buffer_head, b_state) == 0);
static_assert(__builtin_offsetof(buffer_head, b_count) == 4);
static_assert(__builtin_offsetof(buffer_head, b_this_page) == 8);
static_assert(__builtin_offsetof(buffer_head, b_page) == 12);
static_assert(__builtin_offsetof(buffer_head, b_blocknr) == 16);
static_assert(__builtin_offsetof(buffer_head, b_size) == 20);
static_assert(__builtin_offsetof(buffer_head, b_data) == 24);
static_assert(__builtin_offsetof(buffer_head, b_bdev) == 28);
static_assert(__builtin_offsetof(buffer_head, b_end_io) == 32);
static_assert(__builtin_offsetof(buffer_head, b_private) == 36);
static_assert(__builtin_offsetof(buffer_head, b_assoc_buffers) == 40);
static_assert(sizeof(buffer_head) == 48);

// b_state bits.
constexpr int BH_Uptodate = 0;
constexpr int BH_Dirty = 1;
constexpr int BH_Lock = 2;
constexpr int BH_Req = 3;
constexpr int BH_Mapped = 4;
constexpr int BH_New = 5;
constexpr int BH_Async_Read = 6;
constexpr int BH_Async_Write = 7;
constexpr int BH_Delay = 8;
constexpr int BH_Boundary = 9;
constexpr int BH_Write_EIO = 10;

// Accessors of the state bits, all atomic: buffer_x, set_buffer_x, clear_buffer_x, and where
// callers race for a bit test_set_buffer_x and test_clear_buffer_x.
#define QV_BUFFER_FNS(bit, name)                                                              \
  inline bool buffer_##name(const buffer_head* bh) { return test_bit(bit, &bh->b_state); }   \
  inline void set_buffer_##name(buffer_head* bh) { set_bit(bit, &bh->b_state); }             \
  inline void clear_buffer_##name(buffer_head* bh) { clear_bit(bit, &bh->b_state); }
#define QV_TAS_BUFFER_FNS(bit, name)                                                                  \
  inline int test_set_buffer_##name(buffer_head* bh) { return test_and_set_bit(bit, &bh->b_state); }  \
  inline int test_clear_buffer_##name(buffer_head* bh) { return test_and_clear_bit(bit, &bh->b_state); }
QV_BUFFER_FNS(BH_Uptodate, uptodate)
QV_BUFFER_FNS(BH_Dirty, dirty)
QV_TAS_BUFFER_FNS(BH_Dirty, dirty)
QV_BUFFER_FNS(BH_Lock, locked)
QV_TAS_BUFFER_FNS(BH_Lock, locked)
QV_BUFFER_FNS(BH_Req, req)
QV_TAS_BUFFER_FNS(BH_Req, req)
QV_BUFFER_FNS(BH_Mapped, mapped)
QV_BUFFER_FNS(BH_New, new)
QV_BUFFER_FNS(BH_Async_Read, async_read)
QV_BUFFER_FNS(BH_Async_Write, async_write)
QV_BUFFER_FNS(BH_Delay, delay)
QV_BUFFER_FNS(BH_Boundary, boundary)
QV_BUFFER_FNS(BH_Write_EIO, write_io_error)
#undef QV_BUFFER_FNS
#undef QV_TAS_BUFFER_FNS

// The buffer of offset 0 of a page that carries buffers (page flag bit 12).
inline buffer_head* page_buffers(const page* p) { return reinterpret_cast<buffer_head*>(p->private_); }
inline bool page_has_buffers(const page* p) { return PagePrivate(p); }

inline void get_bh(buffer_head* bh) { atomic_inc(&bh->b_count); }
inline void put_bh(buffer_head* bh) { atomic_dec(&bh->b_count); }

// Block bh of the device at blocknr, as a get_block maps it.
inline void map_bh(buffer_head* bh, super_block* sb, u32 block) {
  set_buffer_mapped(bh);
  bh->b_bdev = sb->s_bdev;
  bh->b_blocknr = block;
}

typedef int(get_blocks_t)(inode* inode, u32 iblock, unsigned long max_blocks, buffer_head* bh_result,
                          int create);
typedef void(dio_iodone_t)(inode* inode, loff_t offset, ssize_t bytes, void* private_);

// ---- buffer heads and the buffer cache ----

// Start-up: the buffer-head cache, the hashed wait queues and the buffer-head limit.
void buffer_init(void);
// Five percent of the buffer pages, 85 heads a page; the heads of all CPUs past it set the flag.
extern u32 max_buffer_heads;
extern int buffer_heads_over_limit;

buffer_head* alloc_buffer_head(int gfp_flags);
void free_buffer_head(buffer_head* bh);
// The page's buffers made for blocksize, b_state ORed into each, the page's dirty and
// up-to-date state copied into them.
void create_empty_buffers(page* page, unsigned long blocksize, unsigned long b_state);
void set_bh_page(buffer_head* bh, page* page, unsigned long offset);
void init_buffer(buffer_head* bh, bh_end_io_t* handler, void* private_);

// The hashed queue a buffer's waiters sleep on (shared by many buffers).
wait_queue_head_t* bh_waitq_head(buffer_head* bh);
void wake_up_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);

inline void wait_on_buffer(buffer_head* bh) {
  if (buffer_locked(bh) || atomic_read(&bh->b_count) == 0) __wait_on_buffer(bh);
}
inline void lock_buffer(buffer_head* bh) {
  while (test_set_buffer_locked(bh)) __wait_on_buffer(bh);
}

// Device blocks: counted buffers the caller releases with brelse; NULL on failure.
buffer_head* __find_get_block(block_device* bdev, u32 block, int size);
buffer_head* __getblk(block_device* bdev, u32 block, int size);
buffer_head* __bread(block_device* bdev, u32 block, int size);
void __breadahead(block_device* bdev, u32 block, int size);
void invalidate_bh_lrus(void);

void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);
inline void brelse(buffer_head* bh) {
  if (bh) __brelse(bh);
}
inline void bforget(buffer_head* bh) {
  if (bh) __bforget(bh);
}
void mark_buffer_dirty(buffer_head* bh);
// Cleans and waits out a cached device buffer of a block just allocated to a file.
void unmap_underlying_metadata(block_device* bdev, u32 block);

// For a locked page not under write-back: 1 when its buffers were idle and are freed.
int try_to_free_buffers(page* page);

inline buffer_head* sb_bread(super_block* sb, u32 block) { return __bread(sb->s_bdev, block, sb->s_blocksize); }
inline buffer_head* sb_getblk(super_block* sb, u32 block) { return __getblk(sb->s_bdev, block, sb->s_blocksize); }
inline buffer_head* sb_find_get_block(super_block* sb, u32 block) {
  return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}
inline void sb_breadahead(super_block* sb, u32 block) { __breadahead(sb->s_bdev, block, sb->s_blocksize); }

// ---- buffer I/O and associated buffers ----

// Directions of submit_bh and ll_rw_block beside READ and WRITE: a read-ahead.
constexpr int READA = 2;  // READ and WRITE are linux/fs.h's

// A locked, mapped buffer with b_end_io, as one bio.
void submit_bh(int rw, buffer_head* bh);
// Each buffer nobody holds locked: a write of a dirty one, a read of one not up to date.
void ll_rw_block(int rw, int nr, buffer_head* bhs[]);
void sync_dirty_buffer(buffer_head* bh);
// Writes the cached block following a boundary block when it is dirty.
void write_boundary_block(block_device* bdev, u32 bblock, unsigned blocksize);
void end_buffer_read_sync(buffer_head* bh, int uptodate);
void end_buffer_write_sync(buffer_head* bh, int uptodate);
void end_buffer_async_write(buffer_head* bh, int uptodate);
void mark_buffer_async_read(buffer_head* bh);
void mark_buffer_async_write(buffer_head* bh);
void buffer_insert_list(spinlock_t* lock, buffer_head* bh, list_head* list);
// Dirties bh and puts it on the inode's list of buffers that fsync writes.
void mark_buffer_dirty_inode(buffer_head* bh, inode* inode);
int sync_mapping_buffers(address_space* mapping);
int fsync_buffers_list(spinlock_t* lock, list_head* list);
// inode_has_buffers, invalidate_inode_buffers, remove_inode_buffers and invalidate_bdev are
// declared with the inode services in linux/fs.h.

// ---- the page I/O of block-mapped files and devices ----

// The get_block of a device's mapping: block iblock of the device itself; past its end 0 and
// unmapped (a hole) for a read, -EIO for a write.
int blkdev_get_block(inode* inode, u32 iblock, buffer_head* bh_result, int create);

int block_read_full_page(page* page, get_block_t* get_block);
int block_write_full_page(page* page, get_block_t* get_block, writeback_control* wbc);
int block_prepare_write(page* page, unsigned int from, unsigned int to, get_block_t* get_block);
int block_commit_write(page* page, unsigned int from, unsigned int to);
int generic_commit_write(file* file, page* page, unsigned int from, unsigned int to);
// For files without holes: *bytes is the end of what is zeroed on disk.
int cont_prepare_write(page* page, unsigned offset, unsigned to, get_block_t* get_block, loff_t* bytes);
int generic_cont_expand(inode* inode, loff_t size);
int nobh_prepare_write(page* page, unsigned from, unsigned to, get_block_t* get_block);
int nobh_commit_write(file* file, page* page, unsigned from, unsigned to);
int nobh_truncate_page(address_space* mapping, loff_t from);
int block_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block);
u32 generic_block_bmap(address_space* mapping, u32 block, get_block_t* get_block);
int block_sync_page(page* page);

// Direct I/O between user memory and the blocks get_blocks maps.
ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* inode, block_device* bdev, const iovec* iov,
                             loff_t offset, unsigned long nr_segs, get_blocks_t* get_blocks,
                             dio_iodone_t* end_io, int needs_special_locking);

}  // namespace tavro
