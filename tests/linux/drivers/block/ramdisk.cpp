#include "tests/linux/drivers/block/ramdisk.h"

#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tmrd {

RamDisk rd;
module owner;

namespace {

void log_request(request* rq) {
  if (rd.logged >= (int)(sizeof rd.log / sizeof rd.log[0])) return;
  Entry& e = rd.log[rd.logged++];
  e.dir = rq_data_dir(rq);
  e.flags = rq->flags;
  e.sector = rq->sector;
  e.nr_sectors = rq->nr_sectors;
  e.bios = 0;
  for (bio* b = rq->bio; b; b = b->bi_next) e.bios++;
  e.segments = rq->nr_phys_segments;
  e.tag = rq->tag;
  tavro::memcpy(e.cmd, rq->cmd, sizeof e.cmd);
  tavro::memcpy(e.thread, current->comm, sizeof e.thread);
}

void copy_data(request* rq) {
  u32 sector = rq->sector;
  for (bio* b = rq->bio; b; b = b->bi_next) {
    for (int i = b->bi_idx; i < b->bi_vcnt; i++) {
      bio_vec* bv = &b->bi_io_vec[i];
      u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
      u8* disk = rd.data + (size_t)sector * 512;
      if (rq_data_dir(rq) == WRITE)
        tavro::memcpy(disk, mem, bv->bv_len);
      else
        tavro::memcpy(mem, disk, bv->bv_len);
      sector += bv->bv_len >> 9;
    }
  }
}

void finish(request* rq, int uptodate) {
  if (blk_pc_request(rq)) {
    if (rq->data && rq_data_dir(rq) == READ)
      for (u32 i = 0; i < rq->data_len; i++) static_cast<u8*>(rq->data)[i] = (u8)i;
    rq->errors = rd.status;
    if (rd.sense_len && rq->sense) {
      tavro::memcpy(rq->sense, rd.sense, rd.sense_len);
      rq->sense_len = rd.sense_len;
    }
    rq->data_len = 0;
    if (rq->bio) end_that_request_first(rq, 1, (int)rq->hard_nr_sectors);
    if (!list_empty(&rq->queuelist)) blkdev_dequeue_request(rq);
    end_that_request_last(rq);
    return;
  }
  if (uptodate) copy_data(rq);
  if (!end_that_request_first(rq, uptodate, (int)rq->hard_nr_sectors)) {
    if (!list_empty(&rq->queuelist)) blkdev_dequeue_request(rq);
    end_that_request_last(rq);
  }
}

void request_fn(request_queue* q) {
  request* rq;
  while ((rq = elv_next_request(q))) {
    if (rd.q->queue_tags) {
      if (blk_queue_start_tag(q, rq)) return;
    }
    log_request(rq);
    switch (rd.mode) {
      case Mode::Hold:
        if (!rd.q->queue_tags) blkdev_dequeue_request(rq);
        rd.held[rd.nheld++] = rq;
        continue;
      case Mode::Fail:
        if (rd.q->queue_tags) blk_queue_end_tag(q, rq);
        finish(rq, 0);
        continue;
      case Mode::RequeueOnce:
        if (!rd.requeued) {
          rd.requeued = true;
          if (!rd.q->queue_tags) blkdev_dequeue_request(rq);
          blk_requeue_request(q, rq);
          return;
        }
        break;
      case Mode::Stop:
        blk_stop_queue(q);
        return;
      case Mode::RestartInside:
        rd.mode = Mode::Copy;
        blk_stop_queue(q);
        blk_start_queue(q);
        return;
      case Mode::Copy:
        break;
    }
    if (rd.q->queue_tags) blk_queue_end_tag(q, rq);
    finish(rq, 1);
  }
}

int ram_ioctl(inode* inode, file*, unsigned int cmd, unsigned long arg) {
  int ret = scsi_cmd_ioctl(inode->i_bdev->bd_disk, cmd, arg);
  return ret == -ENOTTY ? -EINVAL : ret;
}

block_device_operations ops = {nullptr, nullptr, ram_ioctl, nullptr, nullptr, &owner};

}  // namespace

int setup(u32 capacity, const Limits& limits) {
  u8 keep_sense[18];
  tavro::memcpy(keep_sense, rd.sense, sizeof keep_sense);
  u32 keep_len = rd.sense_len;
  u8 keep_status = rd.status;
  tavro::memset(&rd, 0, sizeof rd);
  tavro::memcpy(rd.sense, keep_sense, sizeof keep_sense);
  rd.sense_len = keep_len;
  rd.status = keep_status;
  rd.lock = SPIN_LOCK_UNLOCKED;
  rd.capacity = capacity;
  rd.major = register_blkdev(0, "tmrd");
  if (rd.major < 0) return rd.major;
  rd.data = static_cast<u8*>(kmalloc((size_t)capacity * 512, GFP_KERNEL));
  if (!rd.data) return -ENOMEM;
  tavro::memset(rd.data, 0, (size_t)capacity * 512);
  rd.q = blk_init_queue(request_fn, &rd.lock);
  if (!rd.q) return -ENOMEM;
  if (limits.max_sectors) blk_queue_max_sectors(rd.q, limits.max_sectors);
  if (limits.hardsect_size) blk_queue_hardsect_size(rd.q, limits.hardsect_size);
  if (limits.max_phys_segments) blk_queue_max_phys_segments(rd.q, limits.max_phys_segments);
  if (limits.prep) blk_queue_prep_rq(rd.q, limits.prep);
  if (limits.merge_bvec) blk_queue_merge_bvec(rd.q, limits.merge_bvec);
  if (limits.tags && blk_queue_init_tags(rd.q, limits.tags, nullptr)) return -ENOMEM;
  rd.disk = alloc_disk(16);
  if (!rd.disk) return -ENOMEM;
  rd.disk->major = rd.major;
  rd.disk->first_minor = 0;
  rd.disk->fops = &ops;
  rd.disk->queue = rd.q;
  strlcpy(rd.disk->disk_name, "tmrd", sizeof rd.disk->disk_name);
  rd.disk->capacity = capacity;
  add_disk(rd.disk);
  return 0;
}

void teardown() {
  if (rd.disk) del_gendisk(rd.disk);
  if (rd.q) blk_cleanup_queue(rd.q);
  if (rd.disk) put_disk(rd.disk);
  kfree(rd.data);
  if (rd.major > 0) unregister_blkdev(rd.major, "tmrd");
  rd.disk = nullptr;
  rd.q = nullptr;
  rd.data = nullptr;
}

int complete_held(int uptodate) {
  int n = 0;
  unsigned long flags;
  spin_lock_irqsave(&rd.lock, flags);
  for (int i = 0; i < rd.nheld; i++, n++) {
    request* rq = rd.held[i];
    if (rq->flags & REQ_QUEUED) blk_queue_end_tag(rd.q, rq);
    if (uptodate) copy_data(rq);
    if (!end_that_request_first(rq, uptodate, (int)rq->hard_nr_sectors)) end_that_request_last(rq);
  }
  rd.nheld = 0;
  spin_unlock_irqrestore(&rd.lock, flags);
  return n;
}

bio* make_bio(block_device* bdev, u32 sector, int vectors, u32 len) {
  bio* b = bio_alloc(GFP_KERNEL, vectors);
  if (!b) return nullptr;
  b->bi_bdev = bdev;
  b->bi_sector = sector;
  for (int i = 0; i < vectors; i++) {
    page* p = alloc_page(GFP_KERNEL);
    tavro::memset(page_address(p), 0, 4096);
    b->bi_io_vec[i] = {p, len, 0};
    b->bi_vcnt++;
    b->bi_size += len;
  }
  return b;
}

void free_bio(bio* b) {
  for (int i = 0; i < b->bi_vcnt; i++)
    if (b->bi_io_vec[i].bv_page) __free_pages(b->bi_io_vec[i].bv_page, 0);
  bio_put(b);
}

int count_end(bio* b, unsigned int, int error) {
  if (b->bi_size) return 1;
  auto* e = static_cast<Ended*>(b->bi_private);
  e->calls++;
  e->error = error;
  e->uptodate = bio_flagged(b, BIO_UPTODATE);
  return 0;
}

void watch(bio* b, Ended* e, bool sync) {
  b->bi_end_io = count_end;
  b->bi_private = e;
  if (sync) b->bi_rw |= 1u << BIO_RW_SYNC;
}

}  // namespace tmrd
