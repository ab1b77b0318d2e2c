// lf_fasync: who a file's SIGIO goes to (its owner: a process or a process group, with the
// ids of whoever set it) and the lists of files that asked for SIGIO, which drivers keep and
// signal when data or room arrives.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "os2/mm/om_slab.h"

// The lists are walked through the addresses of their packed next fields.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

constexpr const char* kModule = "lf_fasync";

kmem_cache_t* fasync_cache;

void f_modown(file* filp, unsigned long pid, uid_t uid, uid_t euid, int force) {
  fown_struct* owner = &filp->f_owner;
  write_lock_irq(&owner->lock);
  if (force || !owner->pid) {
    owner->pid = (s32)pid;
    owner->uid = uid;
    owner->euid = euid;
  }
  write_unlock_irq(&owner->lock);
}

// The band of each poll reason, POLL_IN to POLL_HUP.
constexpr s32 kBandTable[6] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

bool may_signal(const task_struct* p, const fown_struct* fown) {
  return fown->euid == 0 || fown->euid == p->suid || fown->euid == p->uid || fown->uid == p->suid ||
         fown->uid == p->uid;
}

void sigio_to_task(task_struct* p, fown_struct* fown, int fd, int reason) {
  if (!may_signal(p, fown)) return;
  int signum = fown->signum;
  if (signum) {
    if ((reason & 0xFFFF0000) != __SI_POLL) {
      QV_BUG(kModule, __LINE__);
      return;
    }
    siginfo si = {};
    si.si_signo = signum;
    si.si_errno = 0;
    si.si_code = reason;
    u32 i = (u32)(reason - POLL_IN);
    si.fields.poll.band = i < 6 ? kBandTable[i] : -1;
    si.fields.poll.fd = fd;
    if (!send_sig_info(signum, &si, p)) return;
    // The record could not be queued: plain SIGIO instead.
  }
  send_group_sig_info(SIGIO, SEND_SIG_PRIV, p);
}

void sigurg_to_task(task_struct* p, fown_struct* fown) {
  if (may_signal(p, fown)) send_group_sig_info(SIGURG, SEND_SIG_PRIV, p);
}

// step on the task the owner names, or on every task of its process group; owner's lock and
// tasklist_lock held for reading.
template <typename Step>
void each_owner_task(fown_struct* fown, Step step) {
  int pid = fown->pid;
  if (pid > 0) {
    if (task_struct* p = find_task_by_pid(pid)) step(p);
    return;
  }
  task_struct* p;
  do_each_task_pid(-pid, PIDTYPE_PGID, p) { step(p); }
}

}  // namespace

int f_setown(file* filp, unsigned long arg, int force) {
  f_modown(filp, arg, current->uid, current->euid, force);
  return 0;
}
EXPORT_SYMBOL(f_setown);

void f_delown(file* filp) { f_modown(filp, 0, 0, 0, 1); }
EXPORT_SYMBOL(f_delown);

void send_sigio(fown_struct* fown, int fd, int reason) {
  read_lock(&fown->lock);
  if (fown->pid) {
    read_lock(&tasklist_lock);
    each_owner_task(fown, [&](task_struct* p) { sigio_to_task(p, fown, fd, reason); });
    read_unlock(&tasklist_lock);
  }
  read_unlock(&fown->lock);
}

int send_sigurg(fown_struct* fown) {
  int ret = 0;
  read_lock(&fown->lock);
  if (fown->pid) {
    ret = 1;
    read_lock(&tasklist_lock);
    each_owner_task(fown, [&](task_struct* p) { sigurg_to_task(p, fown); });
    read_unlock(&tasklist_lock);
  }
  read_unlock(&fown->lock);
  return ret;
}

rwlock_t fasync_lock = RW_LOCK_UNLOCKED;

int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp) {
  fasync_struct* add = nullptr;
  if (on) {
    add = static_cast<fasync_struct*>(kmem_cache_alloc(fasync_cache, SLAB_KERNEL));
    if (!add) return -ENOMEM;
  }
  int result = 0;
  write_lock_irq(&fasync_lock);
  fasync_struct** fp = fapp;
  for (fasync_struct* fa; (fa = *fp) != nullptr; fp = &fa->fa_next) {
    if (fa->fa_file != filp) continue;
    if (on) {
      fa->fa_fd = fd;
      kmem_cache_free(fasync_cache, add);
    } else {
      *fp = fa->fa_next;
      kmem_cache_free(fasync_cache, fa);
      result = 1;
    }
    write_unlock_irq(&fasync_lock);
    return result;
  }
  if (on) {
    add->magic = FASYNC_MAGIC;
    add->fa_file = filp;
    add->fa_fd = fd;
    add->fa_next = *fapp;
    *fapp = add;
    result = 1;
  }
  write_unlock_irq(&fasync_lock);
  return result;
}
EXPORT_SYMBOL(fasync_helper);

void __kill_fasync(fasync_struct* fa, int sig, int reason) {
  for (; fa; fa = fa->fa_next) {
    if (fa->magic != FASYNC_MAGIC) {
      printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
      return;
    }
    fown_struct* fown = &fa->fa_file->f_owner;
    // SIGURG goes only to owners that asked for a signal of their own.
    if (!(sig == SIGURG && fown->signum == 0)) send_sigio(fown, fa->fa_fd, reason);
  }
}
EXPORT_SYMBOL(__kill_fasync);

void kill_fasync(fasync_struct** fp, int sig, int reason) {
  if (!*fp) return;
  read_lock(&fasync_lock);
  __kill_fasync(*fp, sig, reason);
  read_unlock(&fasync_lock);
}
EXPORT_SYMBOL(kill_fasync);

namespace {

int fasync_init(void) {
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, 0, nullptr, nullptr);
  if (!fasync_cache) panic("cannot create fasync slab cache");
  return 0;
}

}  // namespace

__initcall(fasync_init);

}  // namespace tavro
