// lf_select: waiting for readiness on many descriptors. A call's registrations on the files'
// wait queues live in a table of pages for the length of the call; select and poll poll every
// descriptor once per pass, register during the first pass only, and sleep between passes.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/module.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/time.h"

// Wait queues and user records are reached through the addresses of their packed fields.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

static_assert(__builtin_offsetof(poll_wqueues, pt) == 0);
static_assert(__builtin_offsetof(poll_table_entry, wait_address) == 24);

namespace {

constexpr u32 kHz = 310;
constexpr u32 kUsecPerTick = 1000000 / kHz;  // 3225
// The personality bit that keeps select's time-out as the caller gave it.
constexpr u32 STICKY_TIMEOUTS = 0x4000000;
constexpr u32 POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr u32 POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr u32 POLLEX_SET = POLLPRI;
// The records of a poll call that fit a page beside the block's header.
constexpr u32 POLLFD_PER_PAGE = (PAGE_SIZE - 8) / sizeof(pollfd);  // 511
constexpr u32 OPEN_MAX = 256;

bool table_full(const poll_table_page* table) {
  return reinterpret_cast<const char*>(table->entry + 1) > reinterpret_cast<const char*>(table) + PAGE_SIZE;
}

}  // namespace

void __pollwait(file* filp, wait_queue_head_t* wait_address, poll_table* p) {
  auto* pwq = reinterpret_cast<poll_wqueues*>(p);
  poll_table_page* table = pwq->table;
  if (!table || table_full(table)) {
    auto* fresh = reinterpret_cast<poll_table_page*>(__get_free_page(GFP_KERNEL));
    if (!fresh) {
      pwq->error = -ENOMEM;
      __set_current_state(TASK_RUNNING);
      return;
    }
    fresh->entry = fresh->entries;
    fresh->next = table;
    pwq->table = fresh;
    table = fresh;
  }
  poll_table_entry* entry = table->entry++;
  get_file(filp);
  entry->filp = filp;
  entry->wait_address = wait_address;
  init_waitqueue_entry(&entry->wait, current);
  add_wait_queue(wait_address, &entry->wait);
}

void poll_initwait(poll_wqueues* pwq) {
  pwq->pt.qproc = __pollwait;
  pwq->error = 0;
  pwq->table = nullptr;
}
EXPORT_SYMBOL(poll_initwait);

void poll_freewait(poll_wqueues* pwq) {
  poll_table_page* p = pwq->table;
  while (p) {
    // A page is only made for an entry it takes at once: none is empty.
    poll_table_entry* entry = p->entry;
    do {
      entry--;
      remove_wait_queue(entry->wait_address, &entry->wait);
      fput(entry->filp);
    } while (entry > p->entries);
    poll_table_page* old = p;
    p = p->next;
    free_page(reinterpret_cast<unsigned long>(old));
  }
}
EXPORT_SYMBOL(poll_freewait);

void* select_bits_alloc(int size) { return kmalloc((size_t)(6 * size), GFP_KERNEL); }
void select_bits_free(void* bits, int) { kfree(bits); }

namespace {

// One more than the highest descriptor the sets name (0 when none), or -EBADF when one is not
// open; file_lock held. The last, partial word is masked to the n asked.
int max_select_fd(unsigned long n, fd_set_bits* fds) {
  const unsigned long* open_fds = reinterpret_cast<const unsigned long*>(current->files->open_fds->fds_bits);
  auto bits = [&](unsigned long i) { return fds->in[i] | fds->out[i] | fds->ex[i]; };
  unsigned long set = ~(~0UL << (n & 31));
  n /= 32;
  int max = 0;
  if (set) {
    set &= bits(n);
    if (set) {
      if (set & ~open_fds[n]) return -EBADF;
      while (set) {
        max++;
        set >>= 1;
      }
      max += (int)n * 32;
    }
  }
  while (n) {
    n--;
    set = bits(n);
    if (!set) continue;
    if (set & ~open_fds[n]) return -EBADF;
    if (max) continue;
    while (set) {
      max++;
      set >>= 1;
    }
    max += (int)n * 32;
  }
  return max;
}

// A file's readiness: its poll with the table, or the default mask without one.
u32 poll_file(file* f, poll_table* wait) {
  if (f->f_op && f->f_op->poll) return f->f_op->poll(f, wait);
  return DEFAULT_POLLMASK;
}

}  // namespace

int do_select(int n, fd_set_bits* fds, long* timeout) {
  spin_lock(&current->files->file_lock);
  int retval = max_select_fd((unsigned long)n, fds);
  spin_unlock(&current->files->file_lock);
  if (retval < 0) return retval;
  n = retval;

  poll_wqueues table;
  poll_initwait(&table);
  poll_table* wait = *timeout ? &table.pt : nullptr;
  retval = 0;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
    unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
    for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
      unsigned long in = *inp++, out = *outp++, ex = *exp++;
      unsigned long all_bits = in | out | ex;
      if (!all_bits) {
        i += 32;
        continue;
      }
      unsigned long res_in = 0, res_out = 0, res_ex = 0;
      unsigned long bit = 1;
      for (int j = 0; j < 32 && i < n; ++j, ++i, bit <<= 1) {
        if (!(bit & all_bits)) continue;
        file* f = fget((unsigned int)i);
        if (!f) continue;  // closed meanwhile
        u32 mask = poll_file(f, retval ? nullptr : wait);
        fput(f);
        if ((mask & POLLIN_SET) && (in & bit)) {
          res_in |= bit;
          retval++;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
        }
      }
      if (res_in) *rinp = res_in;
      if (res_out) *routp = res_out;
      if (res_ex) *rexp = res_ex;
    }
    wait = nullptr;
    if (retval || !*timeout || signal_pending(current)) break;
    if (table.error) {
      retval = table.error;
      break;
    }
    *timeout = schedule_timeout(*timeout);
  }
  __set_current_state(TASK_RUNNING);
  poll_freewait(&table);
  return retval;
}
EXPORT_SYMBOL(do_select);

namespace {

// A set of the caller's copied in (a null one is empty): 0 or -EFAULT.
int get_fd_set(unsigned long nr, void* ufdset, unsigned long* fdset) {
  u32 bytes = FDS_BYTES((u32)nr);
  if (!ufdset) {
    memset(fdset, 0, bytes);
    return 0;
  }
  if (!access_ok(VERIFY_WRITE, ufdset, bytes) || copy_from_user(fdset, ufdset, bytes)) return -EFAULT;
  return 0;
}

void set_fd_set(unsigned long nr, void* ufdset, const unsigned long* fdset) {
  if (ufdset) copy_to_user(ufdset, fdset, FDS_BYTES((u32)nr));
}

// A time-out as ticks. The microseconds are not limited to a second: the sum is made in 64
// bits, so that no pair the caller gives turns negative (which schedule_timeout refuses, and
// reports, at once); a sum at the limit or above means no limit.
long select_ticks(s32 sec, s32 usec) {
  if ((u32)sec >= (u32)MAX_SCHEDULE_TIMEOUT / kHz - 1) return MAX_SCHEDULE_TIMEOUT;
  u64 ticks = (u64)(u32)sec * kHz + ((u64)(u32)usec + kUsecPerTick - 1) / kUsecPerTick;
  return ticks >= (u64)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)ticks;
}

}  // namespace

long sys_select(int n, fd_set* inp, fd_set* outp, fd_set* exp, timeval* tvp) {
  long timeout = MAX_SCHEDULE_TIMEOUT;
  if (tvp) {
    s32 sec, usec;
    if (!access_ok(VERIFY_READ, tvp, sizeof *tvp) || get_user(sec, &tvp->tv_sec) || get_user(usec, &tvp->tv_usec))
      return -EFAULT;
    if (sec < 0 || usec < 0) return -EINVAL;
    timeout = select_ticks(sec, usec);
  }
  if (n < 0) return -EINVAL;
  if (n > current->files->max_fdset) n = current->files->max_fdset;

  int size = (int)FDS_BYTES((u32)n);
  auto* bits = static_cast<char*>(select_bits_alloc(size));
  if (!bits) return -ENOMEM;
  fd_set_bits fds;
  fds.in = reinterpret_cast<unsigned long*>(bits);
  fds.out = reinterpret_cast<unsigned long*>(bits + size);
  fds.ex = reinterpret_cast<unsigned long*>(bits + 2 * size);
  fds.res_in = reinterpret_cast<unsigned long*>(bits + 3 * size);
  fds.res_out = reinterpret_cast<unsigned long*>(bits + 4 * size);
  fds.res_ex = reinterpret_cast<unsigned long*>(bits + 5 * size);

  int ret = get_fd_set((unsigned long)n, inp, fds.in);
  if (!ret) ret = get_fd_set((unsigned long)n, outp, fds.out);
  if (!ret) ret = get_fd_set((unsigned long)n, exp, fds.ex);
  if (ret) {
    select_bits_free(bits, size);
    return ret;
  }
  memset(fds.res_in, 0, 3 * size);

  ret = do_select(n, &fds, &timeout);

  // Written back also when the select failed; a store refused is ignored.
  if (tvp && !(current->personality & STICKY_TIMEOUTS)) {
    put_user((s32)(timeout / kHz), &tvp->tv_sec);
    put_user((s32)(timeout % kHz * kUsecPerTick), &tvp->tv_usec);
  }
  if (ret == 0 && signal_pending(current)) ret = -ERESTARTNOHAND;
  if (ret >= 0) {
    set_fd_set((unsigned long)n, inp, fds.res_in);
    set_fd_set((unsigned long)n, outp, fds.res_out);
    set_fd_set((unsigned long)n, exp, fds.res_ex);
  }
  select_bits_free(bits, size);
  return ret;
}

namespace {

struct poll_list {
  poll_list* next;
  s32 len;
  pollfd entries[];
} __packed;

void do_pollfd(u32 num, pollfd* fdpage, poll_table** pwait, int* count) {
  for (u32 i = 0; i < num; i++) {
    pollfd* fdp = fdpage + i;
    int fd = fdp->fd;
    u32 mask = 0;
    if (fd >= 0) {
      file* f = fget((unsigned int)fd);
      mask = POLLNVAL;
      if (f) {
        mask = poll_file(f, *pwait);
        mask &= (u16)fdp->events | POLLERR | POLLHUP;
        fput(f);
      }
      if (mask) {
        *pwait = nullptr;
        (*count)++;
      }
    }
    fdp->revents = (s16)mask;
  }
}

int do_poll(poll_list* list, poll_wqueues* wait, long timeout) {
  int count = 0;
  poll_table* pt = timeout ? &wait->pt : nullptr;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    for (poll_list* walk = list; walk; walk = walk->next) do_pollfd((u32)walk->len, walk->entries, &pt, &count);
    pt = nullptr;
    if (count || !timeout || signal_pending(current)) break;
    count = wait->error;
    if (count) break;
    timeout = schedule_timeout(timeout);
  }
  __set_current_state(TASK_RUNNING);
  return count;
}

// A time-out in milliseconds as ticks: (ms × 310 + 999) / 1000 + 1, made unsigned, as the
// largest ms allowed passes 2^31 on the way.
long poll_ticks(long ms) {
  if (!ms) return 0;
  if ((unsigned long)ms >= (unsigned long)MAX_SCHEDULE_TIMEOUT / kHz) return MAX_SCHEDULE_TIMEOUT;
  return (long)(((u32)ms * kHz + 999) / 1000 + 1);
}

}  // namespace

long sys_poll(pollfd* ufds, unsigned int nfds, long timeout) {
  if (nfds > (unsigned int)current->files->max_fdset && nfds > OPEN_MAX) return -EINVAL;
  timeout = poll_ticks(timeout);

  poll_wqueues table;
  poll_initwait(&table);
  poll_list *head = nullptr, *walk = nullptr;
  long err = 0;
  for (unsigned int i = nfds; i;) {
    u32 len = i > POLLFD_PER_PAGE ? POLLFD_PER_PAGE : i;
    auto* pp = static_cast<poll_list*>(kmalloc(sizeof(poll_list) + sizeof(pollfd) * len, GFP_KERNEL));
    if (!pp) {
      err = -ENOMEM;
      break;
    }
    pp->next = nullptr;
    pp->len = (s32)len;
    if (!head)
      head = pp;
    else
      walk->next = pp;
    walk = pp;
    if (copy_from_user(pp->entries, ufds + (nfds - i), sizeof(pollfd) * len)) {
      err = -EFAULT;
      break;
    }
    i -= len;
  }
  if (!err) {
    int fdcount = do_poll(head, &table, timeout);
    // The array may have gone while the task slept (another thread freed it): each store is
    // checked, and a record that cannot be written is skipped.
    pollfd* user = ufds;
    for (walk = head; walk; walk = walk->next)
      for (s32 j = 0; j < walk->len; j++, user++) copy_to_user(&user->revents, &walk->entries[j].revents, 2);
    err = fdcount;
    if (!fdcount && signal_pending(current)) err = -EINTR;
  }
  while (head) {
    walk = head;
    head = head->next;
    kfree(walk);
  }
  poll_freewait(&table);
  return err;
}

}  // namespace tavro
