// lf_bio: bios and their vectors from memory pools, reference counting, adding pages within a
// queue's limits, clones, splitting a one-page bio, user mappings and completion.
#include "linux/bio.h"

#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mempool.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/workqueue.h"
#include "linux/writeback.h"
#include "os2/qv_host_services.h"
#include "os2/mm/om_slab.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

// Builds and completes block I/O requests: a bio and its vector come from mempools, pages are
// added until a queue limit refuses one, and bio_endio counts the bytes down as they finish. The
// index of the vector's pool is kept in bi_flags, which lets the destructor return it when bio_put
// drops the last reference. bi_private changes meaning with the path taken: a split keeps its
// master and pool there, a bounced bio its original, and the dirty list its link. init_bio has to
// run before bio_alloc, which draws on the pools it creates.
kmem_cache_t* bio_slab;
spinlock_t bio_dirty_lock = SPIN_LOCK_UNLOCKED;
bio* bio_dirty_list;

void bio_dirty_fn(void*);
DECLARE_WORK(bio_dirty_work, bio_dirty_fn, nullptr);

void bio_destructor(bio* bio) {
  u32 idx = BIO_POOL_IDX(bio);
  // A clone borrows its source's vector and a bio made with no entries has none, so both return
  // just the bio. The vector goes first, as its address is read from the bio.
  if (!bio_flagged(bio, BIO_CLONED) && bio->bi_io_vec) {
    if (idx >= BIOVEC_NR_POOLS) {
      QV_BUG("lf_bio", __LINE__);
      return;
    }
    mempool_free(bio->bi_io_vec, bvec_array[idx].pool);
  }
  mempool_free(bio, bio_pool);
}

// The vector pool for nr entries: its index, or -1 for none.
int pool_index(int nr) {
  // The bound on nr is what ends the search, as the last pool holds BIO_MAX_PAGES entries. For 5
  // it passes the pools of 1 and 4 and returns index 2, with 16.
  if (nr < 1 || nr > BIO_MAX_PAGES) return -1;
  int idx = 0;
  while (bvec_array[idx].nr_vecs < nr) idx++;
  return idx;
}

void* split_alloc(int gfp_mask, void*) { return kmalloc(sizeof(bio_pair), gfp_mask); }
void split_free(void* element, void*) { kfree(element); }

void bio_release_pages(bio* bio) {
  for (int i = 0; i < bio->bi_vcnt; i++)
    if (bio->bi_io_vec[i].bv_page) put_page(bio->bi_io_vec[i].bv_page);
}

// Runs from the work queue, where set_page_dirty_lock may sleep. The whole list is detached in one
// step, so the spinlock is not held over that work.
void bio_dirty_fn(void*) {
  unsigned long flags;
  spin_lock_irqsave(&bio_dirty_lock, flags);
  bio* list = bio_dirty_list;
  bio_dirty_list = nullptr;
  spin_unlock_irqrestore(&bio_dirty_lock, flags);
  while (list) {
    bio* next = static_cast<bio*>(list->bi_private);
    bio_set_pages_dirty(list);
    bio_release_pages(list);
    bio_put(list);
    list = next;
  }
}

bio_pair* pair_of(bio* half, bool first) {
  return reinterpret_cast<bio_pair*>(reinterpret_cast<char*>(half) -
                                     (first ? __builtin_offsetof(bio_pair, bio1) : __builtin_offsetof(bio_pair, bio2)));
}

int bio_pair_end_half(bio* half, bool first, int error) {
  bio_pair* bp = pair_of(half, first);
  // An error from either half is kept, so that success of the other does not hide it from the
  // master.
  if (error) bp->error = error;
  // bio_endio has already taken the finished bytes off bi_size, so a remainder means a partial
  // completion and this half keeps its reference to the pair.
  if (half->bi_size) return 1;
  bio_pair_release(bp);
  return 0;
}
int bio_pair_end_1(bio* bi, unsigned int, int err) { return bio_pair_end_half(bi, true, err); }
int bio_pair_end_2(bio* bi, unsigned int, int err) { return bio_pair_end_half(bi, false, err); }

}  // namespace

// The sizes have to rise, because pool_index stops at the first that fits, and a pool's position
// is the index stored in bi_flags.
biovec_pool bvec_array[BIOVEC_NR_POOLS] = {
    {1, "biovec-1", nullptr, nullptr},     {4, "biovec-4", nullptr, nullptr},
    {16, "biovec-16", nullptr, nullptr},   {64, "biovec-64", nullptr, nullptr},
    {128, "biovec-128", nullptr, nullptr}, {BIO_MAX_PAGES, "biovec-BIO_MAX_PAGES", nullptr, nullptr},
};
mempool_t* bio_pool;
mempool_t* bio_split_pool;
EXPORT_SYMBOL(bio_split_pool);

char* bio_data(bio* b) { return static_cast<char*>(page_address(bio_iovec(b)->bv_page)) + bio_iovec(b)->bv_offset; }

void bio_init(bio* bio) {
  bio->bi_next = nullptr;
  bio->bi_flags = 1u << BIO_UPTODATE;
  bio->bi_rw = 0;
  bio->bi_vcnt = 0;
  bio->bi_idx = 0;
  bio->bi_phys_segments = 0;
  bio->bi_hw_segments = 0;
  bio->bi_size = 0;
  bio->bi_max_vecs = 0;
  bio->bi_end_io = nullptr;
  atomic_set(&bio->bi_cnt, 1);
  bio->bi_private = nullptr;
}
EXPORT_SYMBOL(bio_init);

bio* bio_alloc(int gfp_mask, int nr_iovecs) {
  bio* b = static_cast<bio*>(mempool_alloc(bio_pool, gfp_mask));
  if (!b) return nullptr;
  bio_init(b);
  bio_vec* bvl = nullptr;
  if (nr_iovecs) {
    int idx = pool_index(nr_iovecs);
    if (idx < 0) {
      mempool_free(b, bio_pool);
      return nullptr;
    }
    bvl = static_cast<bio_vec*>(mempool_alloc(bvec_array[idx].pool, gfp_mask));
    if (!bvl) {
      mempool_free(b, bio_pool);
      return nullptr;
    }
    memset(bvl, 0, (size_t)bvec_array[idx].nr_vecs * sizeof(bio_vec));
    b->bi_flags |= (u32)idx << BIO_POOL_OFFSET;
    // The whole pool entry is usable: asking for 5 vectors gives room for 16.
    b->bi_max_vecs = (u32)bvec_array[idx].nr_vecs;
  }
  b->bi_io_vec = bvl;
  b->bi_destructor = bio_destructor;
  return b;
}
EXPORT_SYMBOL(bio_alloc);

void bio_put(bio* bio) {
  if (!atomic_read(&bio->bi_cnt)) {
    QV_BUG("lf_bio", __LINE__);
    return;
  }
  if (atomic_dec_and_test(&bio->bi_cnt)) {
    bio->bi_next = nullptr;
    bio->bi_destructor(bio);
  }
}
EXPORT_SYMBOL(bio_put);

// The vector is shared without a reference on src, so src has to outlive the clone. dst must not
// own a vector, since bi_io_vec is overwritten; bio_clone allocates it with 0 entries for that
// reason.
void __bio_clone(bio* dst, bio* src) {
  dst->bi_io_vec = src->bi_io_vec;
  dst->bi_sector = src->bi_sector;
  dst->bi_bdev = src->bi_bdev;
  dst->bi_flags |= 1u << BIO_CLONED;
  dst->bi_rw = src->bi_rw;
  dst->bi_vcnt = src->bi_vcnt;
  dst->bi_idx = src->bi_idx;
  if (bio_flagged(src, BIO_SEG_VALID)) {
    dst->bi_phys_segments = src->bi_phys_segments;
    dst->bi_hw_segments = src->bi_hw_segments;
    dst->bi_flags |= 1u << BIO_SEG_VALID;
  }
  dst->bi_size = src->bi_size;
  dst->bi_max_vecs = 0;
  dst->bi_flags &= ~BIO_POOL_MASK;
}
EXPORT_SYMBOL(__bio_clone);

bio* bio_clone(bio* src, int gfp_mask) {
  bio* b = bio_alloc(gfp_mask, 0);
  if (b) __bio_clone(b, src);
  return b;
}
EXPORT_SYMBOL(bio_clone);

// A disk without a queue reads the defaults every new queue starts from, so that page-by-page
// fillers build bios of a normal size; generic_make_request ends those bios with -EIO.
static request_queue* limits_of(block_device* bdev) {
  static request_queue defaults;
  request_queue* q = bdev_get_queue(bdev);
  if (q) return q;
  if (!defaults.max_sectors) {
    defaults.max_sectors = 255;
    defaults.max_phys_segments = 128;
    defaults.max_hw_segments = 128;
    defaults.max_segment_size = 65536;
    defaults.seg_boundary_mask = 0xFFFFFFFF;
  }
  return &defaults;
}

int bio_get_nr_vecs(block_device* bdev) {
  request_queue* q = limits_of(bdev);
  // Rounded up to whole pages: 255 sectors are 130560 bytes, which gives 32. This is an estimate,
  // as bio_add_page still judges each page.
  u32 nr_pages = ((u32)q->max_sectors * 512 + 4095) / 4096;
  if (nr_pages > q->max_phys_segments) nr_pages = q->max_phys_segments;
  if (nr_pages > q->max_hw_segments) nr_pages = q->max_hw_segments;
  return (int)nr_pages;
}
EXPORT_SYMBOL(bio_get_nr_vecs);

// Takes the piece whole or not at all: the result is len or 0. No page reference is taken here;
// the caller's has to last as long as the bio uses the page.
static int __bio_add_page(request_queue* q, bio* bio, page* page, unsigned int len, unsigned int offset) {
  if (bio_flagged(bio, BIO_CLONED)) return 0;
  if (bio->bi_vcnt >= bio->bi_max_vecs) return 0;
  if (((bio->bi_size + len) >> 9) > q->max_sectors) return 0;
  if (bio_phys_segments(q, bio) >= q->max_phys_segments || bio_hw_segments(q, bio) >= q->max_hw_segments) {
    // The counts below grow by one per page, even where neighbours could merge. Dropping the valid
    // bit forces a recount, which may find fewer segments, before the page is refused.
    bio->bi_flags &= ~(1u << BIO_SEG_VALID);
    if (bio_phys_segments(q, bio) >= q->max_phys_segments || bio_hw_segments(q, bio) >= q->max_hw_segments)
      return 0;
  }
  bio_vec* bvec = &bio->bi_io_vec[bio->bi_vcnt];
  bvec->bv_page = page;
  bvec->bv_len = len;
  bvec->bv_offset = offset;
  // The callback sees the filled entry while bi_vcnt and bi_size still describe the bio without
  // it. If it accepts less than len, the entry is wiped again.
  if (q->merge_bvec_fn && (unsigned int)q->merge_bvec_fn(q, bio, bvec) < len) {
    bvec->bv_page = nullptr;
    bvec->bv_len = 0;
    bvec->bv_offset = 0;
    return 0;
  }
  bio->bi_vcnt++;
  bio->bi_phys_segments++;
  bio->bi_hw_segments++;
  bio->bi_size += len;
  return (int)len;
}

int bio_add_page(bio* bio, page* page, unsigned int len, unsigned int offset) {
  return __bio_add_page(limits_of(bio->bi_bdev), bio, page, len, offset);
}
EXPORT_SYMBOL(bio_add_page);

int bio_phys_segments(request_queue* q, bio* bio) {
  if (!bio_flagged(bio, BIO_SEG_VALID)) blk_recount_segments(q, bio);
  return bio->bi_phys_segments;
}
EXPORT_SYMBOL(bio_phys_segments);

int bio_hw_segments(request_queue* q, bio* bio) {
  if (!bio_flagged(bio, BIO_SEG_VALID)) blk_recount_segments(q, bio);
  return bio->bi_hw_segments;
}
EXPORT_SYMBOL(bio_hw_segments);

// May be called for part of a bio: 4096 bytes of 8192 leave bi_size at 4096 and move bi_sector on
// by 8. bi_end_io runs each time, so it has to look at bi_size to know whether more is to come.
void bio_endio(bio* bio, unsigned int bytes_done, int error) {
  if (error) clear_bit(BIO_UPTODATE, &bio->bi_flags);
  if (bytes_done > bio->bi_size) {
    printk("%s: want %u bytes done, only %u left\n", "bio_endio", bytes_done, bio->bi_size);
    bytes_done = bio->bi_size;
  }
  bio->bi_size -= bytes_done;
  bio->bi_sector += bytes_done >> 9;
  if (bio->bi_end_io) bio->bi_end_io(bio, bytes_done, error);
}
EXPORT_SYMBOL(bio_endio);

void bio_pair_release(bio_pair* bp) {
  if (atomic_dec_and_test(&bp->cnt)) {
    struct bio* master = static_cast<struct bio*>(bp->bio1.bi_private);
    // The master's whole remaining size is completed at once, with the error kept from the halves.
    bio_endio(master, master->bi_size, bp->error);
    mempool_free(bp, static_cast<mempool_t*>(bp->bio2.bi_private));
  }
}
EXPORT_SYMBOL(bio_pair_release);

bio_pair* bio_split(bio* bi, mempool_t* pool, int first_sectors) {
  bio_pair* bp = static_cast<bio_pair*>(mempool_alloc(pool, GFP_NOIO));
  if (!bp) return nullptr;
  if (bi->bi_vcnt != 1 || bi->bi_idx != 0) {
    QV_BUG("lf_bio", __LINE__);
    mempool_free(bp, pool);
    return nullptr;
  }
  // One reference for each half and one for the caller, who gives it up with bio_pair_release.
  atomic_set(&bp->cnt, 3);
  bp->error = 0;
  bp->bio1 = *bi;
  bp->bio2 = *bi;
  // Splitting 4096 bytes at sector 100 after 3 sectors gives n = 1536: bio1 keeps sector 100 and
  // 1536 bytes, bio2 gets sector 103 and 2560 bytes. first_sectors has to fall inside the bio, as
  // the sizes are unsigned.
  u32 n = (u32)first_sectors << 9;
  bp->bio2.bi_sector += (u32)first_sectors;
  bp->bio2.bi_size -= n;
  bp->bio1.bi_size = n;
  bp->bv1 = bi->bi_io_vec[0];
  bp->bv2 = bi->bi_io_vec[0];
  bp->bv2.bv_offset += n;
  bp->bv2.bv_len -= n;
  bp->bv1.bv_len = n;
  bp->bio1.bi_io_vec = &bp->bv1;
  bp->bio2.bi_io_vec = &bp->bv2;
  bp->bio1.bi_end_io = bio_pair_end_1;
  bp->bio2.bi_end_io = bio_pair_end_2;
  bp->bio1.bi_private = bi;
  bp->bio2.bi_private = pool;
  return bp;
}
EXPORT_SYMBOL(bio_split);

static bio* __bio_map_user(request_queue* q, block_device* bdev, unsigned long uaddr, unsigned int len,
                           int write_to_vm) {
  // 0x2000 bytes at 0x1200 touch three pages, as end is 4 and start 1; the loop below then adds
  // 0xE00, 0x1000 and 0x200 bytes.
  unsigned long end = (uaddr + len + 4095) >> 12;
  unsigned long start = uaddr >> 12;
  int nr_pages = (int)(end - start);
  u32 mask = q && q->dma_alignment ? q->dma_alignment : 511;
  if ((uaddr & mask) || (len & mask)) return nullptr;
  bio* b = bio_alloc(GFP_KERNEL, nr_pages);
  if (!b) return nullptr;
  page** pages = static_cast<page**>(kmalloc((size_t)nr_pages * sizeof(page*), GFP_KERNEL));
  if (!pages) {
    bio_put(b);
    return nullptr;
  }
  task_struct* tsk = current;
  down_read(&tsk->mm->mmap_sem);
  int got = get_user_pages(tsk, tsk->mm, uaddr, nr_pages, write_to_vm, 0, pages, nullptr);
  up_read(&tsk->mm->mmap_sem);
  if (got < nr_pages) {
    for (int i = 0; i < got; i++) page_cache_release(pages[i]);
    kfree(pages);
    bio_put(b);
    return nullptr;
  }
  b->bi_bdev = bdev;
  unsigned int offset = uaddr & 4095;
  int i = 0;
  for (; i < nr_pages && len; i++) {
    unsigned int bytes = 4096 - offset;
    if (bytes > len) bytes = len;
    if (__bio_add_page(q, b, pages[i], bytes, offset) < (int)bytes) break;
    len -= bytes;
    offset = 0;
  }
  // Pages that were not added are unknown to bio_unmap_user, so their references are dropped here.
  for (; i < nr_pages; i++) page_cache_release(pages[i]);
  kfree(pages);
  // Memory that is not written to is the source, which makes this a device write. The direction is
  // set before blk_queue_bounce, which may replace b and copies according to it.
  if (!write_to_vm) b->bi_rw |= 1u << BIO_RW;
  blk_queue_bounce(q, &b);
  return b;
}

bio* bio_map_user(request_queue* q, block_device* bdev, unsigned long uaddr, unsigned int len, int write_to_vm) {
  if (!current->mm) return nullptr;
  bio* b = __bio_map_user(q, bdev, uaddr, len, write_to_vm);
  if (!b) return nullptr;
  // Keeps a bounced bio in existence after its completion has run, because bio_unmap_user still
  // needs it to find the original.
  bio_get(b);
  if (b->bi_size < len) {
    bio_endio(b, b->bi_size, 0);
    bio_unmap_user(b, 0);
    return nullptr;
  }
  return b;
}
EXPORT_SYMBOL(bio_map_user);

void bio_unmap_user(bio* b, int write_to_vm) {
  bio* orig = b;
  // A set bi_private is taken as the link from a bounced bio to the one holding the user's pages,
  // so callers must leave the field alone.
  if (b->bi_private) {
    if (!bio_flagged(b, BIO_BOUNCED)) QV_BUG("lf_bio", __LINE__);
    orig = static_cast<bio*>(b->bi_private);
  }
  for (int i = 0; i < orig->bi_vcnt; i++) {
    page* p = orig->bi_io_vec[i].bv_page;
    if (write_to_vm) set_page_dirty_lock(p);
    page_cache_release(p);
  }
  // Without bouncing, orig and b are the same bio, and the two puts match bio_alloc and the
  // bio_get in bio_map_user.
  bio_put(orig);
  bio_put(b);
}
EXPORT_SYMBOL(bio_unmap_user);

void bio_set_pages_dirty(bio* bio) {
  for (int i = 0; i < bio->bi_vcnt; i++) {
    page* p = bio->bi_io_vec[i].bv_page;
    if (p && !PageCompound(p)) set_page_dirty_lock(p);
  }
}

// Pages still dirty are released here and their slots emptied. If a page has become clean since it
// was marked, the bio is queued for bio_dirty_fn, which marks it again where sleeping is allowed.
// Either way the caller's reference to the bio is used up, and bi_private may be overwritten.
void bio_check_pages_dirty(bio* bio) {
  int nr_clean = 0;
  for (int i = 0; i < bio->bi_vcnt; i++) {
    page* p = bio->bi_io_vec[i].bv_page;
    if (!p) continue;
    if (PageDirty(p) || PageCompound(p)) {
      page_cache_release(p);
      bio->bi_io_vec[i].bv_page = nullptr;
    } else {
      nr_clean++;
    }
  }
  if (!nr_clean) {
    bio_put(bio);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&bio_dirty_lock, flags);
  bio->bi_private = bio_dirty_list;
  bio_dirty_list = bio;
  spin_unlock_irqrestore(&bio_dirty_lock, flags);
  schedule_work(&bio_dirty_work);
}

static void biovec_init_pools(void) {
  u32 megabytes = nr_free_pages() >> 8;
  u32 scale;
  if (megabytes <= 16) scale = 0;
  else if (megabytes <= 32) scale = 1;
  else if (megabytes <= 64) scale = 2;
  else if (megabytes <= 96) scale = 3;
  else if (megabytes <= 128) scale = 4;
  else scale = 6;
  u32 entries = megabytes * 2;
  if (entries > 256) entries = 256;
  for (u32 i = 0; i < BIOVEC_NR_POOLS; i++) {
    biovec_pool* bp = &bvec_array[i];
    bp->slab = kmem_cache_create(bp->name, (size_t)bp->nr_vecs * sizeof(bio_vec), 0, SLAB_HWCACHE_ALIGN,
                                 nullptr, nullptr);
    if (!bp->slab) panic("biovec: can't init slab cache\n");
    // Pools from index scale on get half as many as the one before. With 64 MB free, scale is 2
    // and entries start at 128, giving 128, 128, 64, 32, 16 and 8.
    if (i >= scale) entries >>= 1;
    bp->pool = mempool_create((int)entries, mempool_alloc_slab, mempool_free_slab, bp->slab);
    if (!bp->pool) panic("biovec: can't init mempool\n");
  }
}

// Each slab cache is created before the mempool on top of it, which fills its reserve from the
// cache at creation.
int init_bio(void) {
  bio_slab = kmem_cache_create("bio", sizeof(bio), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!bio_slab) panic("bio: can't create slab cache\n");
  bio_pool = mempool_create(BIO_MAX_PAGES, mempool_alloc_slab, mempool_free_slab, bio_slab);
  if (!bio_pool) panic("bio: can't create mempool\n");
  biovec_init_pools();
  bio_split_pool = mempool_create(8, split_alloc, split_free, nullptr);
  if (!bio_split_pool) panic("bio: can't create split pool\n");
  return 0;
}
subsys_initcall(init_bio);

}  // namespace tavro
