#include "tests/linux/drivers/block/ramdisk.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/hardirq.h"
#include "linux/interrupt.h"
#include "linux/kthread.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/cpu.h"
#include "os2/qvcurrent.h"
#include "os2/qvsechlp.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tmrd {

RamDisk rd;
module owner;

namespace {

constexpr u32 kOpenExisting = 0x01;
constexpr u32 kReadWrite = 0x42;  // denies nothing

void log_request(RamDisk& d, request* rq) {
  int bios = 0;
  for (bio* b = rq->bio; b; b = b->bi_next) bios++;
  d.requests++;
  d.request_bios += (u32)bios;
  if (d.logged >= (int)(sizeof d.log / sizeof d.log[0])) return;
  Entry& e = d.log[d.logged++];
  e.dir = rq_data_dir(rq);
  e.flags = rq->flags;
  e.sector = rq->sector;
  e.nr_sectors = rq->nr_sectors;
  e.bios = bios;
  e.segments = rq->nr_phys_segments;
  e.tag = rq->tag;
  tavro::memcpy(e.cmd, rq->cmd, sizeof e.cmd);
  tavro::memcpy(e.thread, current->comm, sizeof e.thread);
  e.cmd_len = rq->cmd_len;
  e.timeout = rq->timeout;
}

// The sectors of a file-system request served before the failure range: all of them when the
// range does not touch the request.
u32 good_sectors(RamDisk& d, request* rq) {
  const Failure& f = d.failure;
  u32 n = rq->hard_nr_sectors, s = rq->hard_sector;
  if (!f.count || rq_data_dir(rq) != f.dir || s + n <= f.first || s >= f.first + f.count) return n;
  return f.tail && f.first > s ? f.first - s : 0;
}

// The first `sectors` of the request between its pages and the disk's memory; the data is
// reached only through page_address(bv_page).
void copy_data(RamDisk& d, request* rq, u32 sectors) {
  if (!d.data) return;
  u32 sector = rq->sector;
  u32 left = sectors * 512;
  for (bio* b = rq->bio; b && left; b = b->bi_next) {
    for (int i = b->bi_idx; i < b->bi_vcnt && left; i++) {
      bio_vec* bv = &b->bi_io_vec[i];
      u32 len = bv->bv_len < left ? bv->bv_len : left;
      u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
      u8* disk = d.data + (size_t)sector * 512;
      if (rq_data_dir(rq) == WRITE)
        tavro::memcpy(disk, mem, len);
      else
        tavro::memcpy(mem, disk, len);
      sector += len >> 9;
      left -= len;
    }
  }
}

// A packet request: its data buffer filled with a pattern for a read, the set status and sense.
void end_packet(RamDisk& d, request* rq) {
  if (rq->data && rq_data_dir(rq) == READ)
    for (u32 i = 0; i < rq->data_len; i++) static_cast<u8*>(rq->data)[i] = (u8)i;
  rq->errors = d.status;
  if (d.sense_len && rq->sense) {
    tavro::memcpy(rq->sense, d.sense, d.sense_len);
    rq->sense_len = d.sense_len;
  }
  rq->data_len = 0;
  if (rq->bio) end_that_request_first(rq, 1, (int)rq->hard_nr_sectors);
  if (!list_empty(&rq->queuelist)) blkdev_dequeue_request(rq);
  end_that_request_last(rq);
}

// Ends a request whose first `good` sectors were transferred: those up to date, the rest in
// error. Queue lock held.
void end_with(RamDisk& d, request* rq, u32 good) {
  if (rq->flags & REQ_QUEUED) blk_queue_end_tag(d.q, rq);
  if (blk_pc_request(rq)) {
    end_packet(d, rq);
    return;
  }
  u32 total = rq->hard_nr_sectors;
  int more = rq->bio ? 1 : 0;  // a request without data (a bare barrier) ends at once
  if (good) more = end_that_request_first(rq, 1, (int)good);
  if (more && good < total) more = end_that_request_first(rq, 0, (int)(total - good));
  if (more) return;
  if (!list_empty(&rq->queuelist)) blkdev_dequeue_request(rq);
  end_that_request_last(rq);
}

// Serves a request of the memory disk at once. Queue lock held.
void finish(RamDisk& d, request* rq, int uptodate) {
  u32 good = uptodate && !blk_pc_request(rq) ? good_sectors(d, rq) : 0;
  copy_data(d, rq, good);
  end_with(d, rq, good);
}

// Takes a request the driver keeps off the queue (a tagged one left it with its tag).
void take(request* rq) {
  if (!(rq->flags & REQ_QUEUED)) blkdev_dequeue_request(rq);
}

// A backed disk's request for its thread. Queue lock held.
void hand_to_server(RamDisk& d, request* rq) {
  d.pending[d.npending++] = rq;
  wake_up_process(d.server);
}

// Serves a request: at once from memory, or on a backed disk's thread. Queue lock held.
void serve(RamDisk& d, request* rq) {
  if (!d.backed) {
    finish(d, rq, 1);
    return;
  }
  take(rq);
  hand_to_server(d, rq);
}

// Bytes of the image between it and the disk's memory, a page at a time through a page of the
// page allocator: whether the drive moved them all. A read ends at the image's end.
bool image_io(RamDisk& d, bool write, u32 offset, u32 len) {
  auto* page_buf = reinterpret_cast<u8*>(__get_free_page(GFP_KERNEL));
  if (!page_buf) return false;
  bool whole = true;
  for (u32 done = 0; done < len && whole;) {
    u32 count = len - done < PAGE_SIZE ? len - done : (u32)PAGE_SIZE;
    u32 asked = count;
    if (write) {
      tavro::memcpy(page_buf, d.data + offset + done, count);
      whole = !SecHlpWrite(d.sfn, &count, page_buf, 0, offset + done) && count == asked;
    } else {
      whole = !SecHlpRead(d.sfn, &count, page_buf, 0, offset + done);
      tavro::memcpy(d.data + offset + done, page_buf, count);
      if (count < asked) break;
    }
    done += count;
  }
  free_page(reinterpret_cast<unsigned long>(page_buf));
  return whole;
}

// The served sectors written to the image: whether the drive took them all.
bool write_through(RamDisk& d, u32 sector, u32 sectors) {
  return image_io(d, true, sector * 512, sectors * 512);
}

void request_fn(request_queue* q);

// The queue run again once the lists have room. Queue lock held.
void run_if_stalled(RamDisk& d) {
  if (!d.stalled || !d.q) return;
  d.stalled = false;
  request_fn(d.q);
}

// A null disk's head moves to the request; its thread lets every other task run until all
// are idle or waiting, and its own clock takes the time the move and the transfer would.
void wait_modelled(RamDisk& d, request* rq) {
  Motion& m = d.motion;
  u32 travel = rq->sector > m.head ? rq->sector - m.head : m.head - rq->sector;
  int dir = rq->sector > m.head ? 1 : rq->sector < m.head ? -1 : 0;
  if (dir && m.last_dir && dir != m.last_dir) m.turns++;
  if (dir) m.last_dir = dir;
  m.travel += travel;
  m.head = rq->sector + rq->hard_nr_sectors;
  m.requests++;
  for (bio* b = rq->bio; b; b = b->bi_next) m.bios++;
  u64 us = (u64)d.null_fixed_ms * 1000;
  if (d.null_sectors_per_ms) us += (u64)travel * 1000 / d.null_sectors_per_ms;
  // Every task reacts within the request's time: what they submit while it is served does
  // not depend on how promptly the host runs them. Then the disk's own clock moves on.
  while (nr_running() > 1) yield();
  m.clock_us += us;
}

// The backed disk's thread: each request handed to it is transferred and written through
// outside the queue lock, then ended under it.
int server(void* arg) {
  RamDisk& d = *static_cast<RamDisk*>(arg);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    request* rq = nullptr;
    spin_lock_irq(&d.lock);
    if (d.npending) {
      rq = d.pending[0];
      d.npending--;
      tavro::memmove(&d.pending[0], &d.pending[1], (size_t)d.npending * sizeof d.pending[0]);
    }
    spin_unlock_irq(&d.lock);
    if (!rq) {
      if (kthread_should_stop()) {
        __set_current_state(TASK_RUNNING);
        return 0;
      }
      schedule();
      continue;
    }
    __set_current_state(TASK_RUNNING);
    u32 good = 0;
    if (d.null_disk) {
      good = rq->hard_nr_sectors;
      wait_modelled(d, rq);
    } else if (!blk_pc_request(rq)) {
      good = good_sectors(d, rq);
      copy_data(d, rq, good);
      if (good && rq_data_dir(rq) == WRITE) {
        tavro::memcpy(d.through_thread, current->comm, sizeof d.through_thread);
        if (cpu_irqs_disabled()) d.through_irqs_off++;
        if (!write_through(d, rq->sector, good)) {
          // The memory goes back to what the drive holds: a refused write leaves nothing.
          image_io(d, false, rq->sector * 512, good * 512);
          d.write_errors++;
          good = 0;
        }
      }
    }
    spin_lock_irq(&d.lock);
    end_with(d, rq, good);
    d.served++;
    run_if_stalled(d);
    spin_unlock_irq(&d.lock);
  }
}

constexpr int kKept = (int)(sizeof(RamDisk::held) / sizeof(RamDisk::held[0]));
static_assert(sizeof(RamDisk::pending) == sizeof(RamDisk::held));

void request_fn(request_queue* q) {
  RamDisk& d = *static_cast<RamDisk*>(q->queuedata);
  request* rq;
  for (;;) {
    // A full list leaves the rest queued: the thread runs the queue again once it has room,
    // complete_held or the handler when the held ones are done.
    if ((d.backed && d.npending == (d.null_disk ? 1 : kKept)) || (d.mode == Mode::Hold && d.nheld == kKept)) {
      d.stalled = true;
      return;
    }
    if (!(rq = elv_next_request(q))) return;
    if (d.q->queue_tags) {
      if (blk_queue_start_tag(q, rq)) return;
    }
    log_request(d, rq);
    switch (d.mode) {
      case Mode::Hold:
        take(rq);
        d.held[d.nheld++] = rq;
        continue;
      case Mode::Fail:
        finish(d, rq, 0);
        continue;
      case Mode::RequeueOnce:
        if (!d.requeued) {
          d.requeued = true;
          take(rq);
          blk_requeue_request(q, rq);
          return;
        }
        break;
      case Mode::Stop:
        blk_stop_queue(q);
        return;
      case Mode::RestartInside:
        d.mode = Mode::Copy;
        blk_stop_queue(q);
        blk_start_queue(q);
        return;
      case Mode::Copy:
        break;
    }
    serve(d, rq);
  }
}

void count_unplug(request_queue* q) {
  RamDisk& d = *static_cast<RamDisk*>(q->queuedata);
  d.unplugs++;
  generic_unplug_device(q);
}

// Completes what is held, up to date: from memory at once, or by the thread. Queue lock held.
int complete_held_locked(RamDisk& d) {
  int n = d.nheld;
  for (int i = 0; i < n; i++) {
    if (d.backed)
      hand_to_server(d, d.held[i]);
    else
      finish(d, d.held[i], 1);
  }
  d.nheld = 0;
  run_if_stalled(d);
  return n;
}

irqreturn_t completion_irq(int, void* dev_id, pt_regs*) {
  RamDisk& d = *static_cast<RamDisk*>(dev_id);
  unsigned long flags;
  spin_lock_irqsave(&d.lock, flags);
  d.irq_completed += complete_held_locked(d);
  spin_unlock_irqrestore(&d.lock, flags);
  return IRQ_HANDLED;
}

int ram_ioctl(inode* inode, file*, unsigned int cmd, unsigned long arg) {
  int ret = scsi_cmd_ioctl(inode->i_bdev->bd_disk, cmd, arg);
  return ret == -ENOTTY ? -EINVAL : ret;
}

block_device_operations ops = {nullptr, nullptr, ram_ioctl, nullptr, nullptr, &owner};

// The disk's own thread, which serves every request.
int start_server(RamDisk& d) {
  task_struct* t = kthread_create(server, &d, "tmrd");
  if (IS_ERR(t)) return (int)PTR_ERR(t);
  d.server = t;
  wake_up_process(t);
  return 0;
}

// The image opened and read into the disk's memory, and the thread started.
int back_with(RamDisk& d, const char* image) {
  if (SecHlpOpen(image, &d.sfn, kOpenExisting, kReadWrite)) return -ENOENT;
  d.backed = true;
  d.sfn_open = true;
  if (!image_io(d, false, 0, d.capacity * 512)) return -EIO;
  return start_server(d);
}

}  // namespace

int setup(RamDisk& d, const char* name, u32 capacity, const Limits& limits, const char* image) {
  u8 keep_sense[18];
  tavro::memcpy(keep_sense, d.sense, sizeof keep_sense);
  u32 keep_len = d.sense_len;
  u8 keep_status = d.status;
  tavro::memset(&d, 0, sizeof d);
  tavro::memcpy(d.sense, keep_sense, sizeof keep_sense);
  d.sense_len = keep_len;
  d.status = keep_status;
  d.lock = SPIN_LOCK_UNLOCKED;
  d.irq = -1;
  d.capacity = capacity;
  strlcpy(d.disk_name, name, sizeof d.disk_name);
  d.major = register_blkdev(0, name);
  if (d.major < 0) return d.major;
  if (limits.null_disk) {
    d.null_disk = true;
    d.null_fixed_ms = limits.null_fixed_ms;
    d.null_sectors_per_ms = limits.null_sectors_per_ms;
    d.backed = true;
    if (int err = start_server(d)) return err;
  } else {
    // Contiguous pages, so that a disk may be larger than the largest kmalloc object.
    while ((PAGE_SIZE << d.order) < capacity * 512) d.order++;
    d.data = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, d.order));
    if (!d.data) return -ENOMEM;
    tavro::memset(d.data, 0, (size_t)capacity * 512);
  }
  if (image) {
    if (int err = back_with(d, image)) return err;
  }
  d.q = blk_init_queue(request_fn, &d.lock);
  if (!d.q) return -ENOMEM;
  d.q->queuedata = &d;
  if (limits.elevator) {
    elevator_exit(d.q);
    if (int err = elevator_init(d.q, limits.elevator)) {
      // The queue's copy keeps no scheduler data: noop's again, so that cleaning up is safe.
      elevator_init(d.q, &elevator_noop);
      return err;
    }
  }
  d.q->unplug_fn = count_unplug;
  if (limits.max_sectors) blk_queue_max_sectors(d.q, limits.max_sectors);
  if (limits.hardsect_size) blk_queue_hardsect_size(d.q, limits.hardsect_size);
  if (limits.max_phys_segments) blk_queue_max_phys_segments(d.q, limits.max_phys_segments);
  if (limits.prep) blk_queue_prep_rq(d.q, limits.prep);
  if (limits.merge_bvec) blk_queue_merge_bvec(d.q, limits.merge_bvec);
  if (limits.tags && blk_queue_init_tags(d.q, limits.tags, nullptr)) return -ENOMEM;
  d.disk = alloc_disk(16);
  if (!d.disk) return -ENOMEM;
  d.disk->major = d.major;
  d.disk->first_minor = 0;
  d.disk->fops = &ops;
  d.disk->queue = d.q;
  strlcpy(d.disk->disk_name, name, sizeof d.disk->disk_name);
  d.disk->capacity = capacity;
  add_disk(d.disk);
  return 0;
}

void teardown(RamDisk& d) {
  if (d.irq >= 0) free_irq((unsigned)d.irq, &d);
  d.irq = -1;
  // The thread ends what it was handed before it stops, while the queue is still there.
  if (d.server) kthread_stop(d.server);
  if (d.disk) del_gendisk(d.disk);
  if (d.q) blk_cleanup_queue(d.q);
  if (d.disk) put_disk(d.disk);
  if (d.sfn_open) SecHlpClose(d.sfn);
  if (d.data) free_pages(reinterpret_cast<unsigned long>(d.data), d.order);
  if (d.major > 0) unregister_blkdev(d.major, d.disk_name);
  d.disk = nullptr;
  d.q = nullptr;
  d.data = nullptr;
  d.server = nullptr;
  d.backed = false;
  d.sfn_open = false;
}

int complete_held(RamDisk& d, int uptodate) {
  unsigned long flags;
  spin_lock_irqsave(&d.lock, flags);
  int target = d.served + (d.backed && uptodate ? d.nheld : 0);
  int n = 0;
  if (uptodate) {
    n = complete_held_locked(d);
  } else {
    for (; n < d.nheld; n++) finish(d, d.held[n], 0);
    d.nheld = 0;
    run_if_stalled(d);
  }
  spin_unlock_irqrestore(&d.lock, flags);
  // The thread ends what it was handed; it runs once this task lets it.
  const volatile int* served = &d.served;
  while (*served < target) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }
  return n;
}

int use_irq(RamDisk& d, int line) {
  int err = request_irq((unsigned)line, completion_irq, 0, d.disk_name, &d);
  if (!err) d.irq = line;
  return err;
}

int setup(u32 capacity, const Limits& limits, const char* image) { return setup(rd, "tmrd", capacity, limits, image); }
void teardown() { teardown(rd); }
int complete_held(int uptodate) { return complete_held(rd, uptodate); }
int use_irq(int line) { return use_irq(rd, line); }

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
  e->in_irq = in_irq() != 0;
  return 0;
}

void watch(bio* b, Ended* e, bool sync) {
  b->bi_end_io = count_end;
  b->bi_private = e;
  if (sync) b->bi_rw |= 1u << BIO_RW_SYNC;
}

bool wait_ended(const Ended& e, int calls) {
  const volatile int* seen = &e.calls;
  for (int tick = 0; tick < 31000 && *seen < calls; tick++) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }
  return *seen >= calls;
}

}  // namespace tmrd
