// lf_aio: I/O request blocks and asynchronous-I/O contexts. Every read and write of the page
// cache passes a request block; a synchronous one lives on the reader's stack and is waited
// for there. A context of an address space has a ring of events in the caller's memory, whose
// pages it pins: here get_user_pages pins nothing, so a context is never made and the calls
// that name one answer -EINVAL, but the whole mechanism stands behind them.
//
// Locks: ctx_lock (interrupts disabled: completions come from interrupt code) over a context's
// request lists, reqs_active, the users of its requests and its ring's tail; ring_lock over
// the reading of events; ioctx_list_lock over an address space's contexts; fput_lock over the
// requests whose file release waits for the "aio" thread.
#include "linux/aio.h"

#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/timer.h"
#include "linux/wait.h"
#include "linux/workqueue.h"
#include "os2/mm/om_slab.h"

// A context's ring info and lists are reached by address inside the packed record.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

atomic_t aio_nr;
u32 aio_max_nr = 65536;

namespace {

constexpr const char* kModule = "lf_aio";
constexpr u32 kEventsPerPage = PAGE_SIZE / sizeof(io_event);
// A context's records must stay within 2^28 bytes.
constexpr u32 kMaxEvents = 0x10000000 / sizeof(io_event);
constexpr u32 kMaxRequests = 0x10000000 / sizeof(kiocb);
constexpr u32 kHzNs = 1000000000 / HZ;

kmem_cache_t* kiocb_cachep;
kmem_cache_t* kioctx_cachep;
workqueue_struct* aio_wq;

// Requests whose completion dropped their file's last reference: the file is released on the
// "aio" thread, never in the completing (maybe interrupt) code.
LIST_HEAD(fput_head);
spinlock_t fput_lock = SPIN_LOCK_UNLOCKED;
void aio_fput_routine(void*);
DECLARE_WORK(fput_work, aio_fput_routine, nullptr);

kiocb* kiocb_of(list_head* l) { return list_entry(l, kiocb, ki_list); }

// ---- the ring ----

aio_ring* ring_head(aio_ring_info* info) { return static_cast<aio_ring*>(page_address(info->ring_pages[0])); }

// Slot n: the header takes the first 32 bytes of page 0.
io_event* ring_event(aio_ring_info* info, u32 n) {
  u32 pos = n + 1;
  auto* base = static_cast<io_event*>(page_address(info->ring_pages[pos / kEventsPerPage]));
  return base + pos % kEventsPerPage;
}

// Free slots, as the ring's head and tail say (the head is the caller's to move).
u32 ring_avail(aio_ring_info* info, aio_ring* ring) {
  return (ring->head + info->nr - 1 - ring->tail) % info->nr;
}

// Drops the pinned pages, the mapping and the page array.
void aio_free_ring(kioctx* ctx) {
  aio_ring_info* info = &ctx->ring_info;
  for (s32 i = 0; i < info->nr_pages; i++) put_page(info->ring_pages[i]);
  info->nr_pages = 0;
  if (info->mmap_size) {
    down_write(&ctx->mm->mmap_sem);
    do_munmap(ctx->mm, info->mmap_base, info->mmap_size);
    up_write(&ctx->mm->mmap_sem);
  }
  if (info->ring_pages && info->ring_pages != info->internal_pages) kfree(info->ring_pages);
  info->ring_pages = nullptr;
  info->nr = 0;
}

int aio_setup_ring(kioctx* ctx) {
  aio_ring_info* info = &ctx->ring_info;
  u32 nr_events = ctx->max_reqs;
  s32 nr_pages = (s32)((sizeof(io_event) * (nr_events + 2) + sizeof(aio_ring) + PAGE_SIZE - 1) / PAGE_SIZE);
  nr_events = (PAGE_SIZE * (u32)nr_pages - sizeof(aio_ring)) / sizeof(io_event);
  info->nr = 0;
  info->ring_pages = info->internal_pages;
  if (nr_pages > (s32)AIO_RING_PAGES) {
    info->ring_pages = static_cast<page**>(kmalloc(sizeof(page*) * (u32)nr_pages, GFP_KERNEL));
    if (!info->ring_pages) return -ENOMEM;
    memset(info->ring_pages, 0, sizeof(page*) * (u32)nr_pages);
  }
  info->mmap_size = (u32)nr_pages * PAGE_SIZE;
  mm_struct* mm = ctx->mm;
  down_write(&mm->mmap_sem);
  unsigned long base = do_mmap_pgoff(nullptr, 0, info->mmap_size, PROT_READ | PROT_WRITE,
                                     MAP_ANONYMOUS | MAP_PRIVATE, 0);
  if (IS_ERR(reinterpret_cast<void*>(base))) {
    up_write(&mm->mmap_sem);
    printk("mmap err: %ld\n", -(long)base);
    info->mmap_size = 0;
    aio_free_ring(ctx);
    return -EAGAIN;
  }
  info->mmap_base = (u32)base;
  int pinned = get_user_pages(current, mm, base, nr_pages, 1, 0, info->ring_pages, nullptr);
  info->nr_pages = pinned > 0 ? pinned : 0;
  up_write(&mm->mmap_sem);
  if (pinned != nr_pages) {
    aio_free_ring(ctx);
    return -EAGAIN;
  }
  ctx->user_id = info->mmap_base;
  info->nr = nr_events;
  aio_ring* ring = ring_head(info);
  ring->nr = nr_events;
  ring->id = ctx->user_id;
  ring->head = ring->tail = 0;
  ring->magic = AIO_RING_MAGIC;
  ring->compat_features = AIO_RING_COMPAT_FEATURES;
  ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
  ring->header_length = sizeof(aio_ring);
  return 0;
}

// ---- contexts ----

void get_ioctx(kioctx* ctx) { atomic_inc(&ctx->users); }

void __put_ioctx(kioctx* ctx) {
  if (ctx->reqs_active) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  u32 nr_events = ctx->max_reqs;
  aio_free_ring(ctx);
  mmdrop(ctx->mm);
  ctx->mm = nullptr;
  kmem_cache_free(kioctx_cachep, ctx);
  atomic_sub((int)nr_events, &aio_nr);
}

void put_ioctx(kioctx* ctx) {
  if (atomic_read(&ctx->users) <= 0) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (atomic_dec_and_test(&ctx->users)) __put_ioctx(ctx);
}

void aio_kick_handler(void* data);

kioctx* ioctx_alloc(u32 nr_events) {
  if (nr_events > kMaxEvents || nr_events > kMaxRequests) return ERR_PTR<kioctx>(-EINVAL);
  if (nr_events > aio_max_nr) return ERR_PTR<kioctx>(-EAGAIN);
  // A door call can come before the level-6 initcalls made the caches.
  if (!kioctx_cachep) return ERR_PTR<kioctx>(-ENOMEM);
  auto* ctx = static_cast<kioctx*>(kmem_cache_alloc(kioctx_cachep, GFP_KERNEL));
  if (!ctx) return ERR_PTR<kioctx>(-ENOMEM);
  memset(ctx, 0, sizeof *ctx);
  ctx->max_reqs = nr_events;
  mm_struct* mm = current->mm;
  ctx->mm = mm;
  atomic_inc(&mm->mm_count);
  atomic_set(&ctx->users, 1);
  spin_lock_init(&ctx->ctx_lock);
  spin_lock_init(&ctx->ring_info.ring_lock);
  init_waitqueue_head(&ctx->wait);
  INIT_LIST_HEAD(&ctx->active_reqs);
  INIT_LIST_HEAD(&ctx->run_list);
  INIT_WORK(&ctx->wq, aio_kick_handler, ctx);
  if (aio_setup_ring(ctx) < 0) {
    // Whatever the ring answered: its pages or its mapping could not be had.
    mmdrop(mm);
    kmem_cache_free(kioctx_cachep, ctx);
    return ERR_PTR<kioctx>(-ENOMEM);
  }
  atomic_add((int)ctx->max_reqs, &aio_nr);
  if ((u32)atomic_read(&aio_nr) > aio_max_nr) {
    atomic_sub((int)ctx->max_reqs, &aio_nr);
    ctx->max_reqs = 0;
    put_ioctx(ctx);
    return ERR_PTR<kioctx>(-EAGAIN);
  }
  write_lock(&mm->ioctx_list_lock);
  ctx->next = mm->ioctx_list;
  mm->ioctx_list = ctx;
  write_unlock(&mm->ioctx_list_lock);
  return ctx;
}

// The live context of that id in the caller's address space, with a reference; or null.
kioctx* lookup_ioctx(u32 ctx_id) {
  mm_struct* mm = current->mm;
  kioctx* found = nullptr;
  read_lock(&mm->ioctx_list_lock);
  for (kioctx* ctx = mm->ioctx_list; ctx; ctx = ctx->next) {
    if (ctx->user_id == ctx_id && !ctx->dead) {
      get_ioctx(ctx);
      found = ctx;
      break;
    }
  }
  read_unlock(&mm->ioctx_list_lock);
  return found;
}

void aio_cancel_all(kioctx* ctx) {
  io_event res;
  u32 flags;
  spin_lock_irqsave(&ctx->ctx_lock, flags);
  ctx->dead = 1;
  while (!list_empty(&ctx->active_reqs)) {
    kiocb* iocb = kiocb_of(ctx->active_reqs.next);
    list_del_init(&iocb->ki_list);
    int (*cancel)(kiocb*, io_event*) = iocb->ki_cancel;
    if (cancel) {
      iocb->ki_users++;
      spin_unlock_irqrestore(&ctx->ctx_lock, flags);
      cancel(iocb, &res);
      spin_lock_irqsave(&ctx->ctx_lock, flags);
    }
  }
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

void wait_for_all_aios(kioctx* ctx) {
  if (!ctx->reqs_active) return;
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&ctx->wait, &wait);
  set_current_state(TASK_UNINTERRUPTIBLE);
  while (ctx->reqs_active) {
    schedule();
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&ctx->wait, &wait);
}

// Takes the context out of its address space's list, cancels and waits for its requests, and
// drops the list's reference (unless another destroy did) and the caller's.
void io_destroy(kioctx* ioctx) {
  mm_struct* mm = ioctx->mm;
  write_lock(&mm->ioctx_list_lock);
  int was_dead = ioctx->dead;
  ioctx->dead = 1;
  for (kioctx** link = &mm->ioctx_list; *link; link = &(*link)->next) {
    if (*link == ioctx) {
      *link = ioctx->next;
      break;
    }
  }
  write_unlock(&mm->ioctx_list_lock);
  if (!was_dead) put_ioctx(ioctx);
  aio_cancel_all(ioctx);
  wait_for_all_aios(ioctx);
  put_ioctx(ioctx);
}

// ---- requests ----

kiocb* __aio_get_req(kioctx* ctx) {
  auto* req = static_cast<kiocb*>(kmem_cache_alloc(kiocb_cachep, GFP_KERNEL));
  if (!req) return nullptr;
  req->ki_flags = 1 << KIF_LOCKED;
  req->ki_users = 2;
  req->ki_key = 0;
  req->ki_ctx = ctx;
  req->ki_cancel = nullptr;
  req->ki_retry = nullptr;
  req->ki_user_obj = nullptr;
  INIT_LIST_HEAD(&req->ki_run_list);
  bool okay = false;
  u32 flags;
  spin_lock_irqsave(&ctx->ctx_lock, flags);
  aio_ring_info* info = &ctx->ring_info;
  if ((u32)ctx->reqs_active < ring_avail(info, ring_head(info))) {
    list_add(&req->ki_list, &ctx->active_reqs);
    get_ioctx(ctx);
    ctx->reqs_active++;
    okay = true;
  }
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  if (okay) return req;
  kmem_cache_free(kiocb_cachep, req);
  return nullptr;
}

kiocb* aio_get_req(kioctx* ctx) {
  kiocb* req = __aio_get_req(ctx);
  if (req) return req;
  // Requests waiting for their file's release still take slots: release them and try again.
  aio_fput_routine(nullptr);
  return __aio_get_req(ctx);
}

// ctx_lock held.
void really_put_req(kioctx* ctx, kiocb* req) {
  req->ki_ctx = nullptr;
  req->ki_filp = nullptr;
  req->ki_user_obj = nullptr;
  kmem_cache_free(kiocb_cachep, req);
  ctx->reqs_active--;
  if (!ctx->reqs_active && ctx->dead) wake_up(&ctx->wait);
}

// Drops a reference of the request; ctx_lock held. 1 when it is gone, and its context reference
// is then the caller's to drop.
int __aio_put_req(kioctx* ctx, kiocb* req) {
  req->ki_users--;
  if (req->ki_users < 0) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  if (req->ki_users) return 0;
  list_del(&req->ki_list);
  req->ki_cancel = nullptr;
  req->ki_retry = nullptr;
  // Decided under the lock, which a cancellation takes too.
  if (atomic_dec_and_test(&req->ki_filp->f_count)) {
    get_ioctx(ctx);
    spin_lock(&fput_lock);
    list_add(&req->ki_list, &fput_head);
    spin_unlock(&fput_lock);
    queue_work(aio_wq, &fput_work);
  } else {
    really_put_req(ctx, req);
  }
  return 1;
}

void aio_fput_routine(void*) {
  u32 flags;
  spin_lock_irqsave(&fput_lock, flags);
  while (!list_empty(&fput_head)) {
    kiocb* req = kiocb_of(fput_head.next);
    kioctx* ctx = req->ki_ctx;
    list_del(&req->ki_list);
    spin_unlock_irqrestore(&fput_lock, flags);
    __fput(req->ki_filp);
    u32 ctx_flags;
    spin_lock_irqsave(&ctx->ctx_lock, ctx_flags);
    really_put_req(ctx, req);
    spin_unlock_irqrestore(&ctx->ctx_lock, ctx_flags);
    put_ioctx(ctx);
    spin_lock_irqsave(&fput_lock, flags);
  }
  spin_unlock_irqrestore(&fput_lock, flags);
}

// Runs the retries of a context's kicked requests in its address space.
void aio_kick_handler(void* data) {
  auto* ctx = static_cast<kioctx*>(data);
  use_mm(ctx->mm);
  u32 flags;
  spin_lock_irqsave(&ctx->ctx_lock, flags);
  while (!list_empty(&ctx->run_list)) {
    kiocb* iocb = list_entry(ctx->run_list.next, kiocb, ki_run_list);
    list_del_init(&iocb->ki_run_list);
    iocb->ki_users++;
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    clear_bit(KIF_KICKED, &iocb->ki_flags);
    ssize_t ret = iocb->ki_retry(iocb);
    if (ret != -EIOCBQUEUED) {
      aio_complete(iocb, (long)ret, 0);
      iocb = nullptr;
    }
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    if (iocb) __aio_put_req(ctx, iocb);
  }
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  unuse_mm(ctx->mm);
}

// Reads the event at the ring's head into *ent: 1, or 0 when the ring is empty.
int aio_read_evt(kioctx* ioctx, io_event* ent) {
  aio_ring_info* info = &ioctx->ring_info;
  aio_ring* ring = ring_head(info);
  if (ring->head == ring->tail) return 0;
  int ret = 0;
  spin_lock(&info->ring_lock);
  // The head lies in the caller's page: whatever it holds, the slot read is one of the ring's.
  u32 head = ring->head % info->nr;
  if (head != ring->tail) {
    *ent = *ring_event(info, head);
    head = (head + 1) % info->nr;
    __sync_synchronize();
    ring->head = head;
    ret = 1;
  }
  spin_unlock(&info->ring_lock);
  return ret;
}

struct wait_timeout {
  timer_list timer;
  volatile int timed_out;
  task_struct* p;
};

void timeout_func(u32 data) {
  auto* to = reinterpret_cast<wait_timeout*>(data);
  to->timed_out = 1;
  wake_up_process(to->p);
}

void set_timeout(wait_timeout* to, const timespec* ts) {
  if (ts->tv_sec < 0 || (!ts->tv_sec && !ts->tv_nsec)) {
    to->timed_out = 1;
    return;
  }
  u32 how_long = (u32)ts->tv_sec * HZ + ((u32)ts->tv_nsec + kHzNs - 1) / kHzNs;
  to->timer.expires = jiffies + how_long;
  add_timer(&to->timer);
}

long read_events(kioctx* ctx, long min_nr, long nr, io_event* event, timespec* utimeout) {
  io_event ent;
  memset(&ent, 0, sizeof ent);
  long i = 0;
  long ret = 0;
  while (i < nr) {
    ret = aio_read_evt(ctx, &ent);
    if (ret <= 0) break;
    ret = -EFAULT;
    if (copy_to_user(event, &ent, sizeof ent)) break;
    ret = 0;
    event++;
    i++;
  }
  if (min_nr <= i) return i;
  if (ret) return ret;

  wait_timeout to;
  init_timer(&to.timer);
  to.timer.data = reinterpret_cast<u32>(&to);
  to.timer.function = timeout_func;
  to.timed_out = 0;
  to.p = current;
  if (utimeout) {
    timespec ts;
    if (copy_from_user(&ts, utimeout, sizeof ts)) return i ? i : -EFAULT;
    set_timeout(&to, &ts);
  }
  DECLARE_WAITQUEUE(wait, current);
  while (i < nr) {
    add_wait_queue_exclusive(&ctx->wait, &wait);
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      ret = aio_read_evt(ctx, &ent);
      if (ret) break;
      if (min_nr <= i) break;
      ret = 0;
      if (to.timed_out) break;
      schedule();
      if (signal_pending(current)) {
        ret = -EINTR;
        break;
      }
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&ctx->wait, &wait);
    if (ret <= 0) break;
    ret = -EFAULT;
    if (copy_to_user(event, &ent, sizeof ent)) break;
    event++;
    i++;
  }
  if (utimeout) del_timer_sync(&to.timer);
  return i ? i : ret;
}

// The active request of the caller's iocb with that key; ctx_lock held.
kiocb* lookup_kiocb(kioctx* ctx, iocb* user_iocb, u32 key) {
  for (list_head* pos = ctx->active_reqs.next; pos != &ctx->active_reqs; pos = pos->next) {
    kiocb* k = kiocb_of(pos);
    if (k->ki_user_obj == user_iocb && k->ki_key == key) return k;
  }
  return nullptr;
}

// Submits one request the caller's user_iocb holds (copied into *cb): 0, or -errno for a
// request that was not submitted.
int io_submit_one(kioctx* ctx, iocb* user_iocb, iocb* cb) {
  if (cb->aio_reserved1 || cb->aio_reserved2 || cb->aio_reserved3) return -EINVAL;
  // Addresses and sizes of 32 bits only; a size of more than 2 GB is refused.
  if ((cb->aio_buf >> 32) || (cb->aio_nbytes >> 32) || (s32)(u32)cb->aio_nbytes < 0) return -EINVAL;
  file* f = fget(cb->aio_fildes);
  if (!f) return -EBADF;
  kiocb* req = aio_get_req(ctx);
  if (!req) {
    fput(f);
    return -EAGAIN;
  }
  req->ki_filp = f;
  cb->aio_key = req->ki_key;
  // Refused before it reaches the file (no access, a fault): both references go.
  bool refused = true;
  int ret = put_user(req->ki_key, &user_iocb->aio_key);
  if (!ret) {
    req->ki_user_obj = user_iocb;
    req->ki_user_data = cb->aio_data;
    req->ki_pos = cb->aio_offset;
    auto* buf = reinterpret_cast<char*>((u32)cb->aio_buf);
    u32 nbytes = (u32)cb->aio_nbytes;
    const file_operations* fop = f->f_op;
    switch (cb->aio_lio_opcode) {
      case IOCB_CMD_PREAD:
        ret = -EBADF;
        if (!(f->f_mode & FILE_MODE_READ)) break;
        ret = -EFAULT;
        if (!access_ok(VERIFY_WRITE, buf, nbytes)) break;
        refused = false;
        ret = fop && fop->aio_read ? fop->aio_read(req, buf, nbytes, req->ki_pos) : -EINVAL;
        break;
      case IOCB_CMD_PWRITE:
        ret = -EBADF;
        if (!(f->f_mode & FILE_MODE_WRITE)) break;
        ret = -EFAULT;
        if (!access_ok(VERIFY_READ, buf, nbytes)) break;
        refused = false;
        ret = fop && fop->aio_write ? fop->aio_write(req, buf, nbytes, req->ki_pos) : -EINVAL;
        break;
      case IOCB_CMD_FSYNC:
      case IOCB_CMD_FDSYNC:
        refused = false;
        ret = fop && fop->aio_fsync ? fop->aio_fsync(req, cb->aio_lio_opcode == IOCB_CMD_FDSYNC) : -EINVAL;
        break;
      default:
        refused = false;
        ret = -EINVAL;
        break;
    }
  }
  if (refused) {
    aio_put_req(req);
    aio_put_req(req);
    return ret;
  }
  aio_put_req(req);
  if (ret != -EIOCBQUEUED) aio_complete(req, ret, 0);
  return 0;
}

int aio_setup(void) {
  kiocb_cachep = kmem_cache_create("kiocb", sizeof(kiocb), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!kiocb_cachep) panic("unable to create kiocb cache\n");
  kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!kioctx_cachep) panic("unable to create kioctx cache");
  aio_wq = create_workqueue("aio");
  return 0;
}

}  // namespace

__initcall(aio_setup);

// ---- the synchronous request ----

void init_sync_kiocb(kiocb* iocb, file* filp) {
  memset(iocb, 0, sizeof *iocb);
  iocb->ki_users = 1;
  iocb->ki_key = KIOCB_SYNC_KEY;
  iocb->ki_filp = filp;
  task_struct* tsk = current;
  iocb->ki_ctx = &tsk->active_mm->default_kioctx;
  iocb->ki_user_obj = tsk;
}

ssize_t wait_on_sync_kiocb(kiocb* iocb) {
  // The completion may come between the test and the sleep: the state is set first, so its
  // wake-up makes the schedule return at once.
  while (iocb->ki_users) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!iocb->ki_users) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return (ssize_t)iocb->ki_user_data;
}
EXPORT_SYMBOL(wait_on_sync_kiocb);

// ---- completion ----

int aio_complete(kiocb* iocb, long res, long res2) {
  kioctx* ctx = iocb->ki_ctx;
  u32 flags;
  if (is_sync_kiocb(iocb)) {
    int ret;
    iocb->ki_user_data = (u64)(s64)res;
    if (iocb->ki_users == 1) {
      iocb->ki_users = 0;
      ret = 1;
    } else {
      spin_lock_irqsave(&ctx->ctx_lock, flags);
      iocb->ki_users--;
      ret = iocb->ki_users == 0;
      spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    }
    wake_up_process(static_cast<task_struct*>(iocb->ki_user_obj));
    return ret;
  }
  aio_ring_info* info = &ctx->ring_info;
  spin_lock_irqsave(&ctx->ctx_lock, flags);
  if (!list_empty(&iocb->ki_run_list)) list_del_init(&iocb->ki_run_list);
  aio_ring* ring = ring_head(info);
  u32 tail = info->tail;
  io_event* event = ring_event(info, tail);
  tail = (tail + 1) % info->nr;
  event->obj = reinterpret_cast<u32>(iocb->ki_user_obj);
  event->data = iocb->ki_user_data;
  event->res = res;
  event->res2 = res2;
  __sync_synchronize();
  info->tail = tail;
  ring->tail = tail;
  int ret = __aio_put_req(ctx, iocb);
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  if (waitqueue_active(&ctx->wait)) wake_up(&ctx->wait);
  if (ret) put_ioctx(ctx);
  return ret;
}
EXPORT_SYMBOL(aio_complete);

int aio_put_req(kiocb* req) {
  kioctx* ctx = req->ki_ctx;
  u32 flags;
  spin_lock_irqsave(&ctx->ctx_lock, flags);
  int ret = __aio_put_req(ctx, req);
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  if (ret) put_ioctx(ctx);
  return ret;
}
EXPORT_SYMBOL(aio_put_req);

void kick_iocb(kiocb* iocb) {
  if (is_sync_kiocb(iocb)) {
    set_bit(KIF_KICKED, &iocb->ki_flags);
    wake_up_process(static_cast<task_struct*>(iocb->ki_user_obj));
    return;
  }
  if (!test_and_set_bit(KIF_KICKED, &iocb->ki_flags)) {
    kioctx* ctx = iocb->ki_ctx;
    u32 flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    list_add_tail(&iocb->ki_run_list, &ctx->run_list);
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    schedule_work(&ctx->wq);
  }
}

// ---- address spaces ----

void exit_aio(mm_struct* mm) {
  kioctx* ctx = mm->ioctx_list;
  mm->ioctx_list = nullptr;
  while (ctx) {
    kioctx* next = ctx->next;
    ctx->next = nullptr;
    aio_cancel_all(ctx);
    wait_for_all_aios(ctx);
    if (atomic_read(&ctx->users) != 1)
      printk(KERN_DEBUG "exit_aio:ioctx still alive: %d %d %d\n", atomic_read(&ctx->users), ctx->dead,
             ctx->reqs_active);
    put_ioctx(ctx);
    ctx = next;
  }
}

// Every task here has an address space of its own (copy_mm lends init_mm to kernel threads);
// one that adopts another first holds its own the way a kernel thread without one holds the
// space it borrowed, so that the reference dropped below is one it holds.
void use_mm(mm_struct* mm) {
  task_struct* tsk = current;
  mm_struct* own = nullptr;
  task_lock(tsk);
  if (tsk->mm) {
    own = tsk->mm;
    atomic_inc(&own->mm_count);
    tsk->mm = nullptr;
  }
  mm_struct* active = tsk->active_mm;
  atomic_inc(&mm->mm_count);
  tsk->mm = mm;
  tsk->active_mm = mm;
  if (active != mm) switch_mm(active, mm, tsk);
  task_unlock(tsk);
  if (own) mmput(own);
  mmdrop(active);
}

void unuse_mm(mm_struct* mm) {
  task_struct* tsk = current;
  task_lock(tsk);
  tsk->mm = nullptr;
  enter_lazy_tlb(mm, tsk);
  task_unlock(tsk);
}

// ---- the system calls ----

long sys_io_setup(unsigned int nr_events, aio_context_t* ctxp) {
  u32 ctx;
  if (get_user(ctx, reinterpret_cast<u32*>(ctxp))) return -EFAULT;
  if (ctx || (int)nr_events <= 0) return -EINVAL;
  kioctx* ioctx = ioctx_alloc(nr_events);
  if (IS_ERR(ioctx)) return PTR_ERR(ioctx);
  if (!put_user(ioctx->user_id, reinterpret_cast<u32*>(ctxp))) return 0;
  get_ioctx(ioctx);
  io_destroy(ioctx);
  return -EFAULT;
}

long sys_io_destroy(aio_context_t ctx) {
  kioctx* ioctx = lookup_ioctx((u32)ctx);
  if (!ioctx) return -EINVAL;
  io_destroy(ioctx);
  return 0;
}

long sys_io_submit(aio_context_t ctx_id, long nr, iocb** iocbpp) {
  if (nr < 0) return -EINVAL;
  u64 bytes = (u64)nr * sizeof(*iocbpp);
  if (bytes > 0xFFFFFFFF || !access_ok(VERIFY_READ, iocbpp, (unsigned long)bytes)) return -EFAULT;
  kioctx* ctx = lookup_ioctx((u32)ctx_id);
  if (!ctx) return -EINVAL;
  long i = 0;
  int ret = 0;
  for (; i < nr; i++) {
    iocb* user_iocb;
    iocb tmp;
    if (get_user(user_iocb, iocbpp + i) || copy_from_user(&tmp, user_iocb, sizeof tmp)) {
      ret = -EFAULT;
      break;
    }
    ret = io_submit_one(ctx, user_iocb, &tmp);
    if (ret) break;
  }
  put_ioctx(ctx);
  return i ? i : ret;
}

long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, io_event* events, timespec* timeout) {
  kioctx* ioctx = lookup_ioctx((u32)ctx_id);
  if (!ioctx) return -EINVAL;
  long ret = -EINVAL;
  if (min_nr <= nr && min_nr >= 0 && nr >= 0) ret = read_events(ioctx, min_nr, nr, events, timeout);
  put_ioctx(ioctx);
  return ret;
}

long sys_io_cancel(aio_context_t ctx_id, iocb* user_iocb, io_event* result) {
  u32 key;
  if (get_user(key, &user_iocb->aio_key)) return -EFAULT;
  kioctx* ctx = lookup_ioctx((u32)ctx_id);
  if (!ctx) return -EINVAL;
  u32 flags;
  spin_lock_irqsave(&ctx->ctx_lock, flags);
  kiocb* k = lookup_kiocb(ctx, user_iocb, key);
  int (*cancel)(kiocb*, io_event*) = k ? k->ki_cancel : nullptr;
  if (cancel) k->ki_users++;
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  long ret = -EAGAIN;
  if (cancel) {
    io_event tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.obj = reinterpret_cast<u32>(k->ki_user_obj);
    tmp.data = k->ki_user_data;
    ret = cancel(k, &tmp);
    if (!ret && copy_to_user(result, &tmp, sizeof tmp)) ret = -EFAULT;
  } else {
    printk(KERN_DEBUG "iocb has no cancel operation\n");
  }
  put_ioctx(ctx);
  return ret;
}

}  // namespace tavro
