// Bios: the unit of block I/O, a device, a start sector and a vector of page fragments, from
// memory pools whose reserves are sized at start-up from free memory.
#pragma once
#include "asm/atomic.h"
#include "linux/types.h"

namespace tavro {

struct bio;
struct block_device;
struct mempool_s;
struct page;
struct request_queue;
struct kmem_cache_s;

struct bio_vec {
  page* bv_page;
  u32 bv_len;
  u32 bv_offset;
} __packed;
static_assert(sizeof(bio_vec) == 12);

typedef int(bio_end_io_t)(bio* bio, unsigned int bytes_done, int error);
typedef void(bio_destructor_t)(bio* bio);

struct bio {
  u32 bi_sector;
  bio* bi_next;  // in a request's chain
  block_device* bi_bdev;
  u32 bi_flags;  // BIO_* bits; the vector's pool index in bits 28 to 31
  u32 bi_rw;     // BIO_RW* bits
  u16 bi_vcnt;
  u16 bi_idx;    // the current vector
  u16 bi_phys_segments;
  u16 bi_hw_segments;
  u32 bi_size;   // bytes still to transfer
  u32 bi_max_vecs;
  bio_vec* bi_io_vec;
  bio_end_io_t* bi_end_io;  // 1 while bytes remain; does its work, answering 0, once done
  atomic_t bi_cnt;
  void* bi_private;
  bio_destructor_t* bi_destructor;
} __packed;
static_assert(__builtin_offsetof(bio, bi_vcnt) == 20);
static_assert(__builtin_offsetof(bio, bi_size) == 28);
static_assert(__builtin_offsetof(bio, bi_end_io) == 40);
static_assert(sizeof(bio) == 56);

// bi_flags bits.
enum : u32 {
  BIO_UPTODATE = 0,
  BIO_EOF = 2,
  BIO_SEG_VALID = 3,
  BIO_CLONED = 4,
  BIO_BOUNCED = 5,
};
constexpr u32 BIO_POOL_OFFSET = 28;
constexpr u32 BIO_POOL_MASK = 0xFu << BIO_POOL_OFFSET;
constexpr u32 BIO_POOL_NONE = 15;  // clones own no vector
inline u32 BIO_POOL_IDX(const bio* b) { return b->bi_flags >> BIO_POOL_OFFSET; }

// bi_rw bits.
enum : u32 {
  BIO_RW = 0,
  BIO_RW_AHEAD = 1,
  BIO_RW_BARRIER = 2,
  BIO_RW_FAILFAST = 3,
  BIO_RW_SYNC = 4,
};
constexpr int BIO_MAX_PAGES = 256;

inline bool bio_flagged(const bio* b, u32 bit) { return (b->bi_flags & (1u << bit)) != 0; }
inline int bio_data_dir(const bio* b) { return (int)(b->bi_rw & 1); }
inline bio_vec* bio_iovec_idx(bio* b, int idx) { return &b->bi_io_vec[idx]; }
inline bio_vec* bio_iovec(bio* b) { return bio_iovec_idx(b, b->bi_idx); }
inline u32 bio_sectors(const bio* b) { return b->bi_size >> 9; }
inline u32 bio_cur_sectors(bio* b) { return bio_iovec(b)->bv_len >> 9; }
inline bool bio_barrier(const bio* b) { return (b->bi_rw & (1u << BIO_RW_BARRIER)) != 0; }
inline bool bio_sync(const bio* b) { return (b->bi_rw & (1u << BIO_RW_SYNC)) != 0; }
// The kernel address of the current vector's data.
char* bio_data(bio* b);

struct biovec_pool {
  s32 nr_vecs;
  const char* name;
  kmem_cache_s* slab;
  mempool_s* pool;
} __packed;
static_assert(sizeof(biovec_pool) == 16);
constexpr int BIOVEC_NR_POOLS = 6;
extern biovec_pool bvec_array[BIOVEC_NR_POOLS];
extern mempool_s* bio_pool;

// The two halves of a one-vector bio split in two; the parent ends after the third release.
struct bio_pair {
  bio bio1, bio2;
  bio_vec bv1, bv2;
  atomic_t cnt;
  s32 error;
} __packed;
static_assert(sizeof(bio_pair) == 144);
extern mempool_s* bio_split_pool;

bio* bio_alloc(int gfp_mask, int nr_iovecs);
void bio_put(bio* bio);
void bio_init(bio* bio);
inline void bio_get(bio* b) { atomic_inc(&b->bi_cnt); }
bio* bio_clone(bio* bio, int gfp_mask);
void __bio_clone(bio* dst, bio* src);
int bio_get_nr_vecs(block_device* bdev);
int bio_add_page(bio* bio, page* page, unsigned int len, unsigned int offset);
int bio_phys_segments(request_queue* q, bio* bio);
int bio_hw_segments(request_queue* q, bio* bio);
void bio_endio(bio* bio, unsigned int bytes_done, int error);
bio_pair* bio_split(bio* bi, mempool_s* pool, int first_sectors);
void bio_pair_release(bio_pair* dbio);
bio* bio_map_user(request_queue* q, block_device* bdev, unsigned long uaddr, unsigned int len, int write_to_vm);
void bio_unmap_user(bio* bio, int write_to_vm);
void bio_set_pages_dirty(bio* bio);
void bio_check_pages_dirty(bio* bio);

// Start-up (initcall): the bio slab and pools; 0.
int init_bio(void);

}  // namespace tavro
