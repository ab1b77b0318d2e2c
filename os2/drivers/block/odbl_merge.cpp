// odbl_merge: segment counting and the merge rules. A vector's address is its page's kernel
// address plus its offset (ring 0 maps every page once, and no mem_map exists to number frames);
// the frame number compared with bounce_pfn is that address over 4096.
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/genhd.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/spinlock.h"
#include "linux/string.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

// Counts the memory segments of bios, decides under the queue's limits whether a bio or a
// neighbouring request may join a request, and moves a request's position as sectors are handled.
// The counts blk_recount_segments leaves in a bio feed the merge rules, which add them to the
// request or refuse. attempt_merge then links the two bio chains and gives up the second request.
// A request has two positions: the hard_ fields, and the unprefixed ones with cbio, which
// process_that_request_first advances and blk_rq_prep_restart sets back. Remerging works under
// q->queue_lock, which blk_attempt_remerge takes and __blk_attempt_remerge expects to be held.
const char* const rq_flags[__REQ_NR_BITS] = {
    "REQ_RW",          "REQ_FAILFAST",     "REQ_SOFTBARRIER",    "REQ_HARDBARRIER", "REQ_CMD",
    "REQ_NOMERGE",     "REQ_STARTED",      "REQ_DONTPREP",       "REQ_QUEUED",      "REQ_PC",
    "REQ_BLOCK_PC",    "REQ_SENSE",        "REQ_FAILED",         "REQ_QUIET",       "REQ_SPECIAL",
    "REQ_DRIVE_CMD",   "REQ_DRIVE_TASK",   "REQ_DRIVE_TASKFILE", "REQ_PREEMPT",     "REQ_PM_SUSPEND",
    "REQ_PM_RESUME",   "REQ_PM_SHUTDOWN",
};

u32 bvec_addr(const bio_vec* bv) { return (u32)(uintptr_t)page_address(bv->bv_page) + bv->bv_offset; }
u32 bvec_end(const bio_vec* bv) { return bvec_addr(bv) + bv->bv_len; }
u32 bvec_pfn(const bio_vec* bv) { return (u32)(uintptr_t)page_address(bv->bv_page) >> 12; }
// The first byte of prev and the last byte of next must lie in one window. With a mask of 0xFFFF,
// prev at 0x1F000 and next at 0x1F800 of length 0x800 both give 0x1FFFF and pass; without the - 1,
// next would reach 0x20000 and be refused.
bool same_window(request_queue* q, const bio_vec* prev, const bio_vec* next) {
  u32 mask = q->seg_boundary_mask;
  return (bvec_addr(prev) | mask) == ((bvec_addr(next) + next->bv_len - 1) | mask);
}
// Holds only if prev ends and next begins at 32-bit address 0. At other addresses a new physical
// segment is therefore a new hardware segment too.
bool hw_mergeable(const bio_vec* prev, const bio_vec* next) { return (bvec_end(prev) | bvec_addr(next)) == 0; }
bool clustered(request_queue* q) { return (q->queue_flags >> QUEUE_FLAG_CLUSTER) & 1; }

// Needs bi_vcnt of at least 1, or the index would be -1.
bio_vec* last_vec(bio* b) { return &b->bi_io_vec[b->bi_vcnt - 1]; }
bio_vec* first_vec(bio* b) { return bio_iovec(b); }

// Here the joint continues a hardware segment, so only the physical count grows. A sum equal to
// max_phys_segments still passes; a larger one bars req from further merges and takes it out of
// last_merge.
int ll_new_mergeable(request_queue* q, request* req, bio* bio) {
  int nr_phys_segs = bio_phys_segments(q, bio);
  if (req->nr_phys_segments + nr_phys_segs > q->max_phys_segments) {
    req->flags |= REQ_NOMERGE;
    if (req == q->last_merge) q->last_merge = nullptr;
    return 0;
  }
  req->nr_phys_segments = (u16)(req->nr_phys_segments + nr_phys_segs);
  return 1;
}

// Tests both limits before storing either count, so a refused bio leaves the request's counts as
// they were.
int ll_new_hw_segment(request_queue* q, request* req, bio* bio) {
  int nr_hw_segs = bio_hw_segments(q, bio);
  int nr_phys_segs = bio_phys_segments(q, bio);
  if (req->nr_hw_segments + nr_hw_segs > q->max_hw_segments ||
      req->nr_phys_segments + nr_phys_segs > q->max_phys_segments) {
    req->flags |= REQ_NOMERGE;
    if (req == q->last_merge) q->last_merge = nullptr;
    return 0;
  }
  req->nr_hw_segments = (u16)(req->nr_hw_segments + nr_hw_segs);
  req->nr_phys_segments = (u16)(req->nr_phys_segments + nr_phys_segs);
  return 1;
}

int refuse(request_queue* q, request* req) {
  req->flags |= REQ_NOMERGE;
  if (req == q->last_merge) q->last_merge = nullptr;
  return 0;
}

// Reads rq->bio without a test, so it must not be null. It sets hard_cur_sectors but not
// current_nr_sectors, which both callers copy from it afterwards.
void take_view_from_bio(request* rq) {
  bio* b = rq->bio;
  rq->nr_cbio_segments = (u16)(b->bi_vcnt - b->bi_idx);
  rq->nr_cbio_sectors = bio_sectors(b);
  rq->hard_cur_sectors = bio_cur_sectors(b);
  rq->buffer = bio_data(b);
}

}  // namespace

void blk_recount_segments(request_queue* q, bio* bio) {
  if (!bio->bi_io_vec) return;
  bio_vec* bvprv = nullptr;
  u32 seg_size = 0;
  int nr_phys_segs = 0, nr_hw_segs = 0;
  // highprv starts true so that the first vector jumps to new_hw_segment before bvprv, still null,
  // is read.
  bool high, highprv = true;
  for (int i = bio->bi_idx; i < bio->bi_vcnt; i++) {
    bio_vec* bv = &bio->bi_io_vec[i];
    // A vector at or above bounce_pfn starts a segment of both kinds, and so does the vector after
    // it.
    high = bvec_pfn(bv) >= q->bounce_pfn;
    if (high || highprv) goto new_hw_segment;
    // Joined vectors skip both counters: three low, adjacent vectors in one window and within the
    // size limit count as 1 segment, while a gap before the third makes it 2.
    if (clustered(q)) {
      if (seg_size + bv->bv_len > q->max_segment_size) goto new_segment;
      if (bvec_end(bvprv) != bvec_addr(bv)) goto new_segment;
      if (!same_window(q, bvprv, bv)) goto new_segment;
      seg_size += bv->bv_len;
      bvprv = bv;
      continue;
    }
  new_segment:
    if (!hw_mergeable(bvprv, bv)) {
    new_hw_segment:
      nr_hw_segs++;
    }
    nr_phys_segs++;
    bvprv = bv;
    seg_size = bv->bv_len;
    highprv = high;
  }
  bio->bi_phys_segments = (u16)nr_phys_segs;
  bio->bi_hw_segments = (u16)nr_hw_segs;
  bio->bi_flags |= 1u << BIO_SEG_VALID;
}

int blk_phys_contig_segment(request_queue* q, bio* bio, struct bio* nxt) {
  if (!clustered(q)) return 0;
  if (bvec_end(last_vec(bio)) != bvec_addr(first_vec(nxt))) return 0;
  // Compares the whole sizes of both bios, not just the vectors at the joint, so it may refuse a
  // pair whose joined segment would fit.
  if (bio->bi_size + nxt->bi_size > q->max_segment_size) return 0;
  return same_window(q, last_vec(bio), first_vec(nxt)) ? 1 : 0;
}
EXPORT_SYMBOL(blk_phys_contig_segment);

int blk_hw_contig_segment(request_queue* q, bio* bio, struct bio* nxt) {
  if (!clustered(q)) return 0;
  if (!hw_mergeable(last_vec(bio), first_vec(nxt))) return 0;
  if (bio->bi_size + nxt->bi_size > q->max_segment_size) return 0;
  return same_window(q, last_vec(bio), first_vec(nxt)) ? 1 : 0;
}
EXPORT_SYMBOL(blk_hw_contig_segment);

int ll_back_merge_fn(request_queue* q, request* req, bio* bio) {
  if (req->nr_sectors + bio_sectors(bio) > q->max_sectors) return refuse(q, req);
  // A bio added at the back meets the last vector of biotail; ll_front_merge_fn tests the opposite
  // joint.
  if (hw_mergeable(last_vec(req->biotail), first_vec(bio))) return ll_new_mergeable(q, req, bio);
  return ll_new_hw_segment(q, req, bio);
}

int ll_front_merge_fn(request_queue* q, request* req, bio* bio) {
  if (req->nr_sectors + bio_sectors(bio) > q->max_sectors) return refuse(q, req);
  if (hw_mergeable(last_vec(bio), first_vec(req->bio))) return ll_new_mergeable(q, req, bio);
  return ll_new_hw_segment(q, req, bio);
}

// Adds the counts of both requests, less 1 where the joint makes one segment of two: 5 and 4
// physical segments become 8. Nothing is stored until both limits pass, and a refusal here does
// not set REQ_NOMERGE.
int ll_merge_requests_fn(request_queue* q, request* req, request* next) {
  if (req->special || next->special) return 0;
  if (req->nr_sectors + next->nr_sectors > q->max_sectors) return 0;
  int total_phys = req->nr_phys_segments + next->nr_phys_segments;
  if (blk_phys_contig_segment(q, req->biotail, next->bio)) total_phys--;
  if (total_phys > q->max_phys_segments) return 0;
  int total_hw = req->nr_hw_segments + next->nr_hw_segments;
  if (blk_hw_contig_segment(q, req->biotail, next->bio)) total_hw--;
  if (total_hw > q->max_hw_segments) return 0;
  req->nr_phys_segments = (u16)total_phys;
  req->nr_hw_segments = (u16)total_hw;
  return 1;
}

int attempt_merge(request_queue* q, request* req, request* next) {
  if (!rq_mergeable(req) || !rq_mergeable(next)) return 0;
  // next must start exactly where req ends: sector 100 with 8 sectors needs a next at 108.
  if (req->sector + req->nr_sectors != next->sector) return 0;
  if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || next->waiting || next->special)
    return 0;
  // Comes after the other tests because ll_merge_requests_fn already stores the joined counts in
  // req.
  if (!q->merge_requests_fn(q, req, next)) return 0;
  if (time_after((unsigned long)req->start_time, (unsigned long)next->start_time)) req->start_time = next->start_time;
  // The old tail is linked before biotail moves; in the other order next's tail would point to its
  // own head and the chain would loop.
  req->biotail->bi_next = next->bio;
  req->biotail = next->biotail;
  req->nr_sectors = req->hard_nr_sectors += next->hard_nr_sectors;
  elv_merge_requests(q, req, next);
  if (req->rq_disk) {
    // The statistics are brought up to date while in_flight still counts both requests.
    disk_round_stats(req->rq_disk);
    req->rq_disk->in_flight--;
  }
  __blk_put_request(q, next);
  return 1;
}

int __blk_attempt_remerge(request_queue* q, request* rq) {
  request* next = elv_latter_request(q, rq);
  return next ? attempt_merge(q, rq, next) : 0;
}
EXPORT_SYMBOL(__blk_attempt_remerge);

int blk_attempt_remerge(request_queue* q, request* rq) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  int ret = __blk_attempt_remerge(q, rq);
  spin_unlock_irqrestore(q->queue_lock, flags);
  return ret;
}
EXPORT_SYMBOL(blk_attempt_remerge);

// Joins vectors without the high test, so it may join what the counts kept apart.
int blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sg) {
  int nsegs = 0;
  bio_vec* bvprv = nullptr;
  for (bio* b = rq->bio; b; b = b->bi_next) {
    for (int i = b->bi_idx; i < b->bi_vcnt; i++) {
      bio_vec* bv = &b->bi_io_vec[i];
      // bvprv is carried from one bio to the next, so vectors can join across bios. It is null
      // only for the first vector, which keeps nsegs - 1 from being -1.
      if (bvprv && clustered(q) && sg[nsegs - 1].length + bv->bv_len <= q->max_segment_size &&
          bvec_end(bvprv) == bvec_addr(bv) && same_window(q, bvprv, bv)) {
        sg[nsegs - 1].length += bv->bv_len;
      } else {
        // Clears the entry first, as only three of its fields are set below. The caller's array
        // needs room for each segment.
        memset(&sg[nsegs], 0, sizeof(scatterlist));
        sg[nsegs].page = bv->bv_page;
        sg[nsegs].offset = bv->bv_offset;
        sg[nsegs].length = bv->bv_len;
        nsegs++;
      }
      bvprv = bv;
    }
  }
  return nsegs;
}
EXPORT_SYMBOL(blk_rq_map_sg);

void blk_rq_bio_prep(request_queue* q, request* rq, bio* bio) {
  rq->flags |= bio->bi_rw & 7;
  rq->nr_phys_segments = (u16)bio_phys_segments(q, bio);
  rq->nr_hw_segments = (u16)bio_hw_segments(q, bio);
  rq->current_nr_sectors = bio_cur_sectors(bio);
  rq->hard_cur_sectors = rq->current_nr_sectors;
  rq->hard_nr_sectors = rq->nr_sectors = bio_sectors(bio);
  rq->nr_cbio_segments = (u16)(bio->bi_vcnt - bio->bi_idx);
  rq->nr_cbio_sectors = bio_sectors(bio);
  rq->buffer = bio_data(bio);
  rq->cbio = rq->bio = rq->biotail = bio;
}
EXPORT_SYMBOL(blk_rq_bio_prep);

// Sets the moving position back to the hard_ one. take_view_from_bio has to come before the last
// step, which copies the hard_cur_sectors it renews.
void blk_rq_prep_restart(request* rq) {
  rq->cbio = rq->bio;
  if (rq->bio) take_view_from_bio(rq);
  rq->sector = rq->hard_sector;
  rq->nr_sectors = rq->hard_nr_sectors;
  rq->current_nr_sectors = rq->hard_cur_sectors;
}
EXPORT_SYMBOL(blk_rq_prep_restart);

static void blk_rq_next_segment(request* rq) {
  if (rq->current_nr_sectors) return;
  if (rq->nr_cbio_sectors) {
    // Counting down before indexing gives the next vector: with bi_vcnt 4 and 4 segments left, the
    // count falls to 3 and the index is 1.
    rq->nr_cbio_segments--;
    rq->current_nr_sectors = rq->cbio->bi_io_vec[rq->cbio->bi_vcnt - rq->nr_cbio_segments].bv_len >> 9;
  } else {
    rq->cbio = rq->cbio->bi_next;
    if (rq->cbio) {
      rq->nr_cbio_segments = (u16)(rq->cbio->bi_vcnt - rq->cbio->bi_idx);
      rq->nr_cbio_sectors = bio_sectors(rq->cbio);
      rq->current_nr_sectors = bio_cur_sectors(rq->cbio);
    }
  }
  rq->hard_cur_sectors = rq->current_nr_sectors;
}

// Advances across vectors and bios. Asked for 12 sectors where each vector has 8, it takes 8,
// steps to the next vector, takes 4 and leaves 4 current. If fewer than nr_sectors remain it
// returns 0 and changes nothing.
int process_that_request_first(request* req, unsigned int nr_sectors) {
  if (req->nr_sectors < nr_sectors) return 0;
  req->nr_sectors -= nr_sectors;
  req->sector += nr_sectors;
  while (nr_sectors) {
    u32 nsect = req->current_nr_sectors < nr_sectors ? req->current_nr_sectors : nr_sectors;
    // With no bio and nothing current a pass takes no sectors, and the loop would not end.
    if (!nsect && !req->cbio) break;
    req->current_nr_sectors -= nsect;
    nr_sectors -= nsect;
    if (req->cbio) {
      req->nr_cbio_sectors -= nsect;
      blk_rq_next_segment(req);
    }
  }
  return 1;
}
EXPORT_SYMBOL(process_that_request_first);

void blk_recalc_rq_segments(request* rq) {
  if (!rq->bio) return;
  int nr_phys = 0, nr_hw = 0;
  for (bio* b = rq->bio; b; b = b->bi_next) {
    // Clears the valid bit so that the bio's stored counts are not used again. The sums subtract
    // nothing for segments that touch across two bios.
    b->bi_flags &= ~(1u << BIO_SEG_VALID);
    nr_phys += bio_phys_segments(rq->q, b);
    nr_hw += bio_hw_segments(rq->q, b);
  }
  rq->nr_phys_segments = (u16)nr_phys;
  rq->nr_hw_segments = (u16)nr_hw;
}

void blk_recalc_rq_sectors(request* rq, int nsect) {
  if (!blk_fs_request(rq)) return;
  rq->hard_sector += (u32)nsect;
  rq->hard_nr_sectors -= (u32)nsect;
  // The moving position is pulled up only if it lags. After 8 of 16 sectors from 100, the hard
  // position is 108 with 8 left, so a request still at 100 moves there; one already at 116 stays
  // ahead.
  if (rq->nr_sectors >= rq->hard_nr_sectors && rq->sector <= rq->hard_sector) {
    rq->sector = rq->hard_sector;
    rq->nr_sectors = rq->hard_nr_sectors;
    take_view_from_bio(rq);
    rq->current_nr_sectors = rq->hard_cur_sectors;
    rq->cbio = rq->bio;
  }
  if (rq->nr_sectors < rq->current_nr_sectors) {
    printk("blk: request botched\n");
    rq->nr_sectors = rq->current_nr_sectors;
  }
}

void blk_dump_rq_flags(request* rq, const char* msg) {
  printk("%s: dev %s: flags = ", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?");
  // The bit number is the table index, so the names must stay in the order of the flag bits.
  for (u32 bit = 0; bit < __REQ_NR_BITS; bit++)
    if (rq->flags & (1u << bit)) printk("%s ", rq_flags[bit]);
  printk("\nsector %llu, nr/cnr %lu/%u\n", (unsigned long long)rq->sector, (unsigned long)rq->nr_sectors,
         rq->current_nr_sectors);
  printk("bio %p, biotail %p, buffer %p, data %p, len %u\n", (void*)rq->bio, (void*)rq->biotail, (void*)rq->buffer,
         rq->data, rq->data_len);
  if (rq->flags & (REQ_BLOCK_PC | REQ_PC)) {
    printk("cdb: ");
    for (int i = 0; i < 16; i++) printk("%02x ", rq->cmd[i]);
    printk("\n");
  }
}
EXPORT_SYMBOL(blk_dump_rq_flags);

}  // namespace tavro
