// System information and credentials calls: the notifier chains, reboot, scheduling priority,
// user and group ids with the supplementary groups, process groups and sessions, resource
// limits and usage, the system's names, the file-creation mask and prctl. Every call acts for
// the calling task.
#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/fs_struct.h"
#include "linux/gfp.h"
#include "linux/highuid.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/notifier.h"
#include "linux/pid.h"
#include "linux/reboot.h"
#include "linux/resource.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/utsname.h"
#include "linux/workqueue.h"
#include "os2/qv_host_services.h"

namespace tavro {

// The groups record's small block lies at an aligned offset of it.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

// ---- notifier chains ----

// Guards the links of every chain; a call walk takes no lock.
rwlock_t notifier_lock = RW_LOCK_UNLOCKED;

// Keeps the chain in descending priority, with a newcomer behind those of equal priority. In a
// chain of 10, 5, 5, a new 7 goes after the 10 and a new 5 goes last. The record is linked, not
// copied, so it must stay valid while it is registered.
int notifier_chain_register(notifier_block** list, notifier_block* n) {
  write_lock(&notifier_lock);
  if (!*list || n->priority > (*list)->priority) {
    n->next = *list;
    *list = n;
  } else {
    // The head's priority is at least n's here, so the walk stops at the last record that must run
    // before n.
    notifier_block* p = *list;
    while (p->next && n->priority <= p->next->priority) p = p->next;
    // n gets its successor before p points to it: a call walk takes no lock, and one that reaches
    // n must find the rest of the chain behind it.
    n->next = p->next;
    p->next = n;
  }
  write_unlock(&notifier_lock);
  return 0;
}
EXPORT_SYMBOL(notifier_chain_register);

// Unlinks by address, not by priority or callback; an empty chain or an absent record gives
// -ENOENT. The record's own next is left as it was, so a call walk standing on it can still go on.
int notifier_chain_unregister(notifier_block** list, notifier_block* n) {
  int ret = -ENOENT;
  write_lock(&notifier_lock);
  if (*list == n) {
    *list = n->next;
    ret = 0;
  } else {
    for (notifier_block* p = *list; p; p = p->next)
      if (p->next == n) {
        p->next = n->next;
        ret = 0;
        break;
      }
  }
  write_unlock(&notifier_lock);
  return ret;
}
EXPORT_SYMBOL(notifier_chain_unregister);

// Calls run from the highest priority down. The result is that of the last callback run, not a
// combination of them all, and NOTIFY_DONE for an empty chain.
int notifier_call_chain(notifier_block** list, unsigned long val, void* v) {
  int ret = NOTIFY_DONE;
  for (notifier_block* nb = *list; nb;) {
    // Read before the call, because the callback may unregister its own record.
    notifier_block* next = nb->next;
    ret = nb->notifier_call(nb, val, v);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}
EXPORT_SYMBOL(notifier_call_chain);

notifier_block* reboot_notifier_list;

int register_reboot_notifier(notifier_block* nb) { return notifier_chain_register(&reboot_notifier_list, nb); }
EXPORT_SYMBOL(register_reboot_notifier);

int unregister_reboot_notifier(notifier_block* nb) {
  return notifier_chain_unregister(&reboot_notifier_list, nb);
}
EXPORT_SYMBOL(unregister_reboot_notifier);

// The numbers Linux leaves without a service fail without a message.
long sys_ni_syscall(void) { return -ENOSYS; }

int dcookie_register(void) { return 0; }
void dcookie_unregister(void) {}

// ---- globals ----

int C_A_D = 1;
// The process that gets SIGINT from ctrl_alt_del while C_A_D is 0.
int cad_pid = 1;

// The ids shown for ids that do not fit a 16-bit field.
int overflowuid = 65534;
int overflowgid = 65534;
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;
EXPORT_SYMBOL(overflowuid);
EXPORT_SYMBOL(overflowgid);
EXPORT_SYMBOL(fs_overflowuid);
EXPORT_SYMBOL(fs_overflowgid);

// The system's names as they start; the processor check changes the machine name.
new_utsname system_utsname = {"TAVRO32", "OS2", "0.9", "#2.6.6", "OS2", "TAVRO"};
EXPORT_SYMBOL(system_utsname);
DECLARE_RWSEM(uts_sem);
EXPORT_SYMBOL(uts_sem);

namespace {

constexpr int kNsig = 64;
// In the setre* and setres* calls this value leaves the id concerned as it is.
constexpr u32 kUnchanged = 0xFFFFFFFF;  // an id of -1

// The flags cap_task_post_setuid takes.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;

// A task without an address space has no flag to clear. The id calls run this before they store a
// changed effective or fs id, so that the task never carries the new id with the old flag.
inline void clear_dumpable(task_struct* t) {
  if (t->mm) t->mm->dumpable = 0;
}

}  // namespace

// ---- reboot ----

namespace {

// Runs from the work queue. The notifiers go first, since nothing after machine_restart can be
// counted on to run.
void deferred_cad(void*) {
  notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
  machine_restart(nullptr);
}

DECLARE_WORK(cad_work, deferred_cad, nullptr);

}  // namespace

// With C_A_D set the restart is only queued: the notifier calls then run in the worker's context
// and not in that of the caller. Otherwise the decision is left to process cad_pid.
void ctrl_alt_del(void) {
  if (C_A_D)
    schedule_work(&cad_work);
  else
    kill_proc(cad_pid, SIGINT, 1);
}

// Restart, halt and power-off cannot be carried out: OS/2 owns the machine, and shutting the
// kernel's devices down would leave it running without them. They are refused before anything
// happens.
long sys_reboot(int magic1, int magic2, unsigned int cmd, void*) {
  if (!capable(CAP_SYS_BOOT)) return -EPERM;
  // The arguments are signed and the constants may exceed the signed range, so both are compared
  // as 32-bit unsigned values. The first number must match exactly; the second may be any of four.
  if ((u32)magic1 != LINUX_REBOOT_MAGIC1 ||
      ((u32)magic2 != LINUX_REBOOT_MAGIC2 && (u32)magic2 != LINUX_REBOOT_MAGIC2A &&
       (u32)magic2 != LINUX_REBOOT_MAGIC2B && (u32)magic2 != LINUX_REBOOT_MAGIC2C))
    return -EINVAL;
  long ret = 0;
  lock_kernel();
  switch (cmd) {
    // The two CAD commands only set what the next ctrl_alt_del does; nothing restarts here.
    case LINUX_REBOOT_CMD_CAD_ON: C_A_D = 1; break;
    case LINUX_REBOOT_CMD_CAD_OFF: C_A_D = 0; break;
    case LINUX_REBOOT_CMD_SW_SUSPEND: ret = software_suspend(); break;
    // Restart, halt and power-off commands end here too, with the same answer as an unknown
    // command.
    default: ret = -EINVAL; break;
  }
  unlock_kernel();
  return ret;
}

// ---- scheduling priority ----

namespace {

// The target's uid must be the caller's, and lowering its nice value needs CAP_SYS_NICE. The
// result carries the last failure among the targets; -ESRCH only until one is found.
int set_one_prio(task_struct* p, int niceval, int error) {
  // The error goes in and comes out so that one variable can serve a walk over many targets. If
  // the first succeeds, -ESRCH becomes 0; if the second is refused, it becomes -EPERM; a third
  // that succeeds passes -EPERM on. Targets already changed stay changed.
  task_struct* me = current;
  if (p->uid != me->euid && p->uid != me->uid && !capable(CAP_SYS_NICE)) return -EPERM;
  // Going from nice 5 to 10 is free; going from 5 to 0 needs the capability, even on the caller's
  // own task.
  if (niceval < task_nice(p) && !capable(CAP_SYS_NICE)) return -EACCES;
  if (error == -ESRCH) error = 0;
  set_user_nice(p, niceval);
  return error;
}

// Runs fn on each target of (which, who) under the task-list lock; false when which is bad.
template <typename Fn>
bool for_each_target(int which, int who, Fn fn) {
  // The range test relies on the three PRIO_ values being consecutive. False means a bad selector
  // only: a valid one that matches no task returns true without calling fn, which leaves the
  // callers' -ESRCH in place.
  if (which < PRIO_PROCESS || which > PRIO_USER) return false;
  task_struct *g, *p;
  // Held over the lookup and all calls of fn, so the tasks found cannot leave the list meanwhile.
  // fn must therefore not sleep.
  read_lock(&tasklist_lock);
  switch (which) {
    case PRIO_PROCESS:
      p = who ? find_task_by_pid(who) : current;
      if (p) fn(p);
      break;
    case PRIO_PGRP:
      if (!who) who = current->signal->pgrp;
      do_each_task_pid(who, PIDTYPE_PGID, p) { fn(p); }
      break;
    case PRIO_USER: {
      user_struct* user = current->user;
      u32 uid = who ? (u32)who : current->uid;
      // find_user takes a reference, which free_uid drops after the walk. With who 0 the record is
      // the caller's own and no reference was taken, so none may be dropped.
      if (who && !(user = find_user(uid))) break;
      do_each_thread(g, p) {
        if (p->uid == uid) fn(p);
      }
      while_each_thread(g, p);
      if (who) free_uid(user);
      break;
    }
  }
  read_unlock(&tasklist_lock);
  return true;
}

}  // namespace

long sys_setpriority(int which, int who, int niceval) {
  // Out-of-range values are clamped, not refused, and before the permission checks: 100 is treated
  // as 19.
  if (niceval < -20) niceval = -20;
  if (niceval > 19) niceval = 19;
  int error = -ESRCH;
  if (!for_each_target(which, who, [&](task_struct* p) { error = set_one_prio(p, niceval, error); }))
    return -EINVAL;
  return error;
}

// The largest 20 - nice among the targets (1..40).
long sys_getpriority(int which, int who) {
  // Nice values -20 to 19 map to 40 to 1, so a result can't be mistaken for a negative error, and
  // the first target found replaces -ESRCH. Targets at nice 0 and 10 give 20 and 10, and the call
  // returns 20.
  long retval = -ESRCH;
  if (!for_each_target(which, who, [&](task_struct* p) {
        long niceval = 20 - task_nice(p);
        if (niceval > retval) retval = niceval;
      }))
    return -EINVAL;
  return retval;
}

// ---- user and group ids ----

namespace {

// A new real uid: its user's record, unless that user already runs its process limit.
int set_user(uid_t new_ruid, int dumpclear) {
  // The only step of the uid calls that can fail after the permission checks. On failure the task
  // is unchanged, so callers run it before they store any other id.
  task_struct* me = current;
  user_struct* new_user = alloc_uid(new_ruid);
  if (!new_user) return -EAGAIN;
  // The count does not yet include the calling task: with a limit of 100, a user with 99 processes
  // is accepted and one with 100 is refused. Root's record is exempt.
  if ((u32)atomic_read(&new_user->processes) >= me->rlim[RLIMIT_NPROC].rlim_cur && new_user != &root_user) {
    free_uid(new_user);
    return -EAGAIN;
  }
  // The reference from alloc_uid passes to the task here; on the refusal path above it is dropped
  // instead.
  switch_uid(new_user);
  if (dumpclear) clear_dumpable(me);
  me->uid = new_ruid;
  return 0;
}

}  // namespace

long sys_setuid(uid_t uid) {
  // With CAP_SETUID the real, effective, saved and fs uids all become uid. Without it only the
  // effective and fs uids change, and only to the current real or saved uid, so a program can
  // switch between those two.
  task_struct* me = current;
  u32 old_ruid = me->uid, old_euid = me->euid, old_suid = me->suid, new_suid = old_suid;
  if (capable(CAP_SETUID)) {
    if (uid != old_ruid && set_user(uid, old_euid != uid) < 0) return -EAGAIN;
    new_suid = uid;
  } else if (uid != me->uid && uid != new_suid) {
    return -EPERM;
  }
  if (old_euid != uid) clear_dumpable(me);
  me->fsuid = me->euid = uid;
  me->suid = new_suid;
  // Comes after the new ids are stored: the hook is given the old ones and adjusts the
  // capabilities by comparing them with what the task now holds.
  return cap_task_post_setuid(old_ruid, old_euid, old_suid, LSM_SETID_ID);
}

long sys_setreuid(uid_t ruid, uid_t euid) {
  task_struct* me = current;
  u32 old_ruid = me->uid, old_euid = me->euid, old_suid = me->suid;
  u32 new_ruid = old_ruid, new_euid = old_euid;
  // The real uid may become the old real or effective uid without privilege; the effective uid may
  // also become the saved one. Both are checked against the old ids before anything is written.
  if (ruid != kUnchanged) {
    new_ruid = ruid;
    if (old_ruid != ruid && old_euid != ruid && !capable(CAP_SETUID)) return -EPERM;
  }
  if (euid != kUnchanged) {
    new_euid = euid;
    if (old_ruid != euid && old_euid != euid && old_suid != euid && !capable(CAP_SETUID)) return -EPERM;
  }
  if (new_ruid != old_ruid && set_user(new_ruid, new_euid != old_euid) < 0) return -EAGAIN;
  if (new_euid != old_euid) clear_dumpable(me);
  me->fsuid = me->euid = new_euid;
  // The saved uid follows when the real uid is given or the effective uid becomes something other
  // than the old real uid. With real 1000, effective 0 and saved 0, (-1, 1000) keeps saved 0, so
  // the task can switch back; (1000, 1000) makes saved 1000 as well.
  if (ruid != kUnchanged || (euid != kUnchanged && euid != old_ruid)) me->suid = me->euid;
  return cap_task_post_setuid(old_ruid, old_euid, old_suid, LSM_SETID_RE);
}

long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid) {
  task_struct* me = current;
  u32 old_ruid = me->uid, old_euid = me->euid, old_suid = me->suid;
  // Each new id may be any of the three old ones, in any arrangement, without privilege. One id
  // outside that set refuses the whole call.
  auto allowed = [&](u32 id) { return id == kUnchanged || id == old_ruid || id == old_euid || id == old_suid; };
  if (!capable(CAP_SETUID) && !(allowed(ruid) && allowed(euid) && allowed(suid))) return -EPERM;
  if (ruid != kUnchanged && ruid != old_ruid &&
      set_user(ruid, euid != kUnchanged && euid != old_euid) < 0)
    return -EAGAIN;
  if (euid != kUnchanged) {
    if (euid != old_euid) clear_dumpable(me);
    me->euid = euid;
  }
  // Done even when euid is -1, so a separate fsuid set by sys_setfsuid ends here.
  me->fsuid = me->euid;
  if (suid != kUnchanged) me->suid = suid;
  return cap_task_post_setuid(old_ruid, old_euid, old_suid, LSM_SETID_RES);
}

// The old fsuid, whether or not it changed.
long sys_setfsuid(uid_t uid) {
  // A refusal is not reported as an error. A caller that must know whether the change took place
  // calls again and compares the returned id.
  task_struct* me = current;
  u32 old_fsuid = me->fsuid;
  if (uid == me->uid || uid == me->euid || uid == me->suid || uid == me->fsuid || capable(CAP_SETUID)) {
    if (uid != old_fsuid) {
      clear_dumpable(me);
      me->fsuid = uid;
    }
  }
  cap_task_post_setuid(old_fsuid, kUnchanged, kUnchanged, LSM_SETID_FS);
  return (long)old_fsuid;
}

// Stores the three ids one by one: -EFAULT at the first that cannot be stored.
long sys_getresuid(uid_t* ruid, uid_t* euid, uid_t* suid) {
  task_struct* me = current;
  int err = put_user(me->uid, ruid);
  if (!err) err = put_user(me->euid, euid);
  if (!err) err = put_user(me->suid, suid);
  return err;
}

long sys_setgid(gid_t gid) {
  // The same split as in sys_setuid: all four gids with CAP_SETGID, otherwise only the effective
  // and fs gids, to the real or saved one. Groups have no per-user record or process limit, so no
  // step can fail after the permission check.
  task_struct* me = current;
  u32 old_egid = me->egid;
  if (capable(CAP_SETGID)) {
    if (old_egid != gid) clear_dumpable(me);
    me->gid = me->egid = me->sgid = me->fsgid = gid;
  } else if (gid == me->gid || gid == me->sgid) {
    if (old_egid != gid) clear_dumpable(me);
    me->egid = me->fsgid = gid;
  } else {
    return -EPERM;
  }
  return 0;
}

long sys_setregid(gid_t rgid, gid_t egid) {
  task_struct* me = current;
  u32 old_rgid = me->gid, new_rgid = old_rgid, new_egid = me->egid;
  if (rgid != kUnchanged) {
    if (old_rgid != rgid && me->egid != rgid && !capable(CAP_SETGID)) return -EPERM;
    new_rgid = rgid;
  }
  if (egid != kUnchanged) {
    if (old_rgid != egid && me->egid != egid && me->sgid != egid && !capable(CAP_SETGID)) return -EPERM;
    new_egid = egid;
  }
  // Compares with the old effective gid, so it must come before the assignments below.
  if (new_egid != me->egid) clear_dumpable(me);
  // The saved gid follows the same rule as the saved uid in sys_setreuid.
  if (rgid != kUnchanged || (egid != kUnchanged && egid != old_rgid)) me->sgid = new_egid;
  me->fsgid = me->egid = new_egid;
  me->gid = new_rgid;
  return 0;
}

long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
  task_struct* me = current;
  // Reads the task's current ids, not saved copies, so it is valid only until the first assignment
  // below.
  auto allowed = [&](u32 id) { return id == kUnchanged || id == me->gid || id == me->egid || id == me->sgid; };
  if (!capable(CAP_SETGID) && !(allowed(rgid) && allowed(egid) && allowed(sgid))) return -EPERM;
  if (egid != kUnchanged) {
    if (egid != me->egid) clear_dumpable(me);
    me->egid = egid;
  }
  me->fsgid = me->egid;
  if (rgid != kUnchanged) me->gid = rgid;
  if (sgid != kUnchanged) me->sgid = sgid;
  return 0;
}

long sys_setfsgid(gid_t gid) {
  task_struct* me = current;
  u32 old_fsgid = me->fsgid;
  // As with sys_setfsuid, a gid that is not permitted is ignored and the old value returned.
  if (gid == me->gid || gid == me->egid || gid == me->sgid || gid == me->fsgid || capable(CAP_SETGID)) {
    if (gid != old_fsgid) {
      clear_dumpable(me);
      me->fsgid = gid;
    }
  }
  return (long)old_fsgid;
}

long sys_getresgid(gid_t* rgid, gid_t* egid, gid_t* sgid) {
  task_struct* me = current;
  int err = put_user(me->gid, rgid);
  if (!err) err = put_user(me->egid, egid);
  if (!err) err = put_user(me->sgid, sgid);
  return err;
}

// ---- supplementary groups ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// No groups; the init task's reference and one that is never dropped.
group_info init_groups = {.ngroups = 0, .usage = ATOMIC_INIT(2)};
#pragma GCC diagnostic pop

group_info* groups_alloc(int gidsetsize) {
  // Rounds up: if a block holds 1024 ids, 1024 of them need one block and 1025 need two. The
  // pointers to the blocks follow the record in the same allocation.
  int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
  if (!nblocks) nblocks = 1;  // the small block's pointer
  auto* gi = static_cast<group_info*>(kmalloc(sizeof(group_info) + nblocks * sizeof(u32*), GFP_USER));
  if (!gi) return nullptr;
  gi->ngroups = gidsetsize;
  gi->nblocks = nblocks;
  atomic_set(&gi->usage, 1);
  // Short lists live inside the record. blocks[0] pointing at small_block is also the mark by
  // which groups_free knows that there are no pages to free.
  if (gidsetsize <= NGROUPS_SMALL) {
    gi->blocks[0] = gi->small_block;
    return gi;
  }
  for (int i = 0; i < nblocks; i++) {
    auto* b = reinterpret_cast<u32*>(__get_free_page(GFP_USER));
    // Each block is a page of its own. If the third page cannot be had, i is 2 and the loop frees
    // pages 1 and 0 before the record goes.
    if (!b) {
      while (--i >= 0) free_page(reinterpret_cast<unsigned long>(gi->blocks[i]));
      kfree(gi);
      return nullptr;
    }
    gi->blocks[i] = b;
  }
  return gi;
}
EXPORT_SYMBOL(groups_alloc);

// init_groups is static: it is never freed.
void groups_free(group_info* gi) {
  if (gi == &init_groups) return;
  // Only for a record with no users left; holders of a reference go through put_group_info.
  if (gi->blocks[0] != gi->small_block)
    for (int i = 0; i < gi->nblocks; i++) free_page(reinterpret_cast<unsigned long>(gi->blocks[i]));
  kfree(gi);
}
EXPORT_SYMBOL(groups_free);

namespace {

// Copies the list block by block, out to the program or in from it: 0 or -EFAULT.
int groups_copy(group_info* gi, gid_t* grouplist, bool to_user) {
  int count = gi->ngroups;
  for (int i = 0; i < gi->nblocks && count > 0; i++) {
    int cp = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
    unsigned long bytes = (unsigned long)cp * sizeof(gid_t);
    // The copy functions return the number of bytes not copied, so any nonzero result is a
    // failure. Blocks copied before it stay copied.
    if (to_user ? copy_to_user(grouplist, gi->blocks[i], bytes) : copy_from_user(gi->blocks[i], grouplist, bytes))
      return -EFAULT;
    // Steps a full block even after a partial one; that is harmless, since count is then 0 and the
    // loop ends.
    grouplist += NGROUPS_PER_BLOCK;
    count -= cp;
  }
  return 0;
}

// Shell sort with the gaps 1, 4, 13, 40, ...
void groups_sort(group_info* gi) {
  // Leaves the ids in ascending order, which the binary search in groups_search needs. For 10 ids
  // the stride grows 1, 4, 13 and is cut to 4, so the passes use 4 and 1. For none or one it is
  // cut to 0 and no pass runs.
  int max = gi->ngroups, stride = 1;
  while (stride < max) stride = 3 * stride + 1;
  stride /= 3;
  while (stride) {
    // An insertion sort among ids a stride apart: larger ones move up by a stride until tmp's
    // place is found. The last pass, with stride 1, completes the order.
    for (int base = 0; base < max - stride; base++) {
      int left = base, right = left + stride;
      gid_t tmp = GROUP_AT(gi, right);
      while (left >= 0 && GROUP_AT(gi, left) > tmp) {
        GROUP_AT(gi, right) = GROUP_AT(gi, left);
        right = left;
        left -= stride;
      }
      GROUP_AT(gi, right) = tmp;
    }
    stride /= 3;
  }
}

}  // namespace

int groups_search(group_info* gi, gid_t gid) {
  if (!gi) return 0;
  // The id, if present, lies in [left, right). In 10, 20, 30 a search for 30 looks at 20, moves
  // left to 2 and finds it there. An empty list ends at once with 0.
  int left = 0, right = gi->ngroups;
  while (left < right) {
    int mid = left + (right - left) / 2;
    gid_t at = GROUP_AT(gi, mid);
    if (gid > at)
      left = mid + 1;
    else if (gid < at)
      right = mid;
    else
      return 1;
  }
  return 0;
}

int set_current_groups(group_info* gi) {
  // Sorted before it is installed, because groups_search takes no lock and relies on the order.
  groups_sort(gi);
  // The task's own reference. The caller keeps the one it came with and must still drop it.
  get_group_info(gi);
  task_struct* me = current;
  task_lock(me);
  group_info* old = me->group_info;
  me->group_info = gi;
  task_unlock(me);
  // Dropped after the lock is released, since it may be the last reference and free the record
  // with its pages.
  put_group_info(old);
  return 0;
}
EXPORT_SYMBOL(set_current_groups);

long sys_getgroups(int gidsetsize, gid_t* grouplist) {
  if (gidsetsize < 0) return -EINVAL;
  group_info* gi = current->group_info;
  int n = gi->ngroups;
  // A size of 0 only asks for the count, and grouplist is not touched. A size too small for the
  // list fails without storing part of it.
  if (gidsetsize) {
    if (n > gidsetsize) return -EINVAL;
    if (groups_copy(gi, grouplist, true)) return -EFAULT;
  }
  return n;
}

long sys_setgroups(int gidsetsize, gid_t* grouplist) {
  if (!capable(CAP_SETGID)) return -EPERM;
  // As unsigned, a negative size is larger than the limit: -1 becomes 4294967295. One test thus
  // covers both ends.
  if ((u32)gidsetsize > (u32)NGROUPS_MAX) return -EINVAL;
  group_info* gi = groups_alloc(gidsetsize);
  if (!gi) return -ENOMEM;
  int retval = groups_copy(gi, grouplist, false);
  if (!retval) set_current_groups(gi);
  // Drops the reference from groups_alloc. After success the task's own reference keeps the
  // record; after a failed copy this was the only one and the record is freed.
  put_group_info(gi);
  return retval;
}

int in_group_p(gid_t gid) {
  task_struct* me = current;
  // The fs gid need not be in the supplementary list, so it is tested separately. in_egroup_p does
  // the same with the effective gid.
  return gid == me->fsgid || groups_search(me->group_info, gid);
}
EXPORT_SYMBOL(in_group_p);

int in_egroup_p(gid_t gid) {
  task_struct* me = current;
  return gid == me->egid || groups_search(me->group_info, gid);
}
EXPORT_SYMBOL(in_egroup_p);

// ---- process groups and sessions ----

long sys_setpgid(pid_t pid, pid_t pgid) {
  task_struct* me = current;
  // A pid of 0 means the caller, and a pgid of 0 a group named after the target: (0, 0) puts the
  // caller in a group of its own.
  if (!pid) pid = me->pid;
  if (!pgid) pgid = pid;
  if (pgid < 0) return -EINVAL;
  long err;
  // Held from the lookup to the move, so that neither the target nor the group it joins can
  // disappear between check and change.
  write_lock_irq(&tasklist_lock);
  task_struct* p = find_task_by_pid(pid);
  if (!p) {
    err = -ESRCH;
  } else if (!thread_group_leader(p)) {
    err = -EINVAL;
  } else if (p->parent == me || p->real_parent == me) {
    // A child can be moved only within the caller's session and only until it has executed a new
    // program.
    err = p->signal->session != me->signal->session ? -EPERM : p->did_exec ? -EACCES : 0;
  } else {
    // A task that is not the caller's child must be the caller itself; others are answered as if
    // they did not exist.
    err = p != me ? -ESRCH : 0;
  }
  // A session leader stays in its own group, even when it asks for the group it is already in.
  if (!err && p->signal->leader) err = -EPERM;
  if (!err && pgid != pid) {
    // The group must exist with a member in the caller's session.
    bool found = false;
    task_struct* member;
    do_each_task_pid(pgid, PIDTYPE_PGID, member) {
      if (member->signal->session == me->signal->session) {
        found = true;
        break;
      }
    }
    if (!found) err = -EPERM;
  }
  if (!err && p->signal->pgrp != pgid) {
    // The task is taken off its old group's list, given the new number, then put on the new list,
    // so that list and pgrp agree when the lock is released.
    detach_pid(p, PIDTYPE_PGID);
    p->signal->pgrp = pgid;
    attach_pid(p, PIDTYPE_PGID, pgid);
  }
  write_unlock_irq(&tasklist_lock);
  return err;
}

namespace {

// The process group or session of pid (0: the caller).
long pgrp_or_session(pid_t pid, bool session) {
  // The caller's own values need no lookup and so no lock.
  if (!pid) return session ? current->signal->session : current->signal->pgrp;
  long retval = -ESRCH;
  read_lock(&tasklist_lock);
  if (task_struct* p = find_task_by_pid(pid)) retval = session ? p->signal->session : p->signal->pgrp;
  read_unlock(&tasklist_lock);
  return retval;
}

}  // namespace

long sys_getpgid(pid_t pid) { return pgrp_or_session(pid, false); }
long sys_getpgrp(void) { return current->signal->pgrp; }
long sys_getsid(pid_t pid) { return pgrp_or_session(pid, true); }

long sys_setsid(void) {
  task_struct* me = current;
  if (!thread_group_leader(me)) return -EINVAL;
  long err = -EPERM;
  write_lock_irq(&tasklist_lock);
  // The new session and group take the caller's pid as their number, so a group with that number
  // must not exist yet. A process that already leads a group therefore gets -EPERM; a freshly
  // forked child normally passes.
  if (!find_pid(PIDTYPE_PGID, me->pid)) {
    me->signal->leader = 1;
    __set_special_pids(me->pid, me->pid);
    // A new session starts without a controlling terminal.
    me->signal->tty = nullptr;
    me->signal->tty_old_pgrp = 0;
    // Read after __set_special_pids, so this is the new group's number, the caller's pid.
    err = me->signal->pgrp;
  }
  write_unlock_irq(&tasklist_lock);
  return err;
}

// ---- resource limits and usage ----

long sys_getrlimit(unsigned int resource, rlimit* rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  rlimit value = current->rlim[resource];
  return copy_to_user(rlim, &value, sizeof value) ? -EFAULT : 0;
}

// For programs of the old interface: values above 0x7FFFFFFF read as 0x7FFFFFFF.
long sys_old_getrlimit(unsigned int resource, rlimit* rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  rlimit x = current->rlim[resource];
  // Only the local copy is cut; the task's limits keep their full values.
  if (x.rlim_cur > 0x7FFFFFFF) x.rlim_cur = 0x7FFFFFFF;
  if (x.rlim_max > 0x7FFFFFFF) x.rlim_max = 0x7FFFFFFF;
  return copy_to_user(rlim, &x, sizeof x) ? -EFAULT : 0;
}

long sys_setrlimit(unsigned int resource, rlimit* rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  rlimit new_rlim;
  if (copy_from_user(&new_rlim, rlim, sizeof new_rlim)) return -EFAULT;
  if (new_rlim.rlim_cur > new_rlim.rlim_max) return -EINVAL;
  rlimit* old_rlim = &current->rlim[resource];
  // Without the capability the soft limit may move freely up to the hard one, and the hard limit
  // may only go down. From 1024/4096, 4096/4096 is allowed and 1024/8192 is not. A lowered hard
  // limit cannot be raised again without privilege.
  if ((new_rlim.rlim_cur > old_rlim->rlim_max || new_rlim.rlim_max > old_rlim->rlim_max) &&
      !capable(CAP_SYS_RESOURCE))
    return -EPERM;
  // Applies with CAP_SYS_RESOURCE too: no task gets a file limit above NR_OPEN.
  if (resource == RLIMIT_NOFILE && (new_rlim.rlim_cur > NR_OPEN || new_rlim.rlim_max > NR_OPEN))
    return -EPERM;
  *old_rlim = new_rlim;
  return 0;
}

namespace {

// Ticks as 1/100 s, in 64 bits.
s32 ticks_to_clock_t(u32 ticks) { return (s32)((u64)ticks * 100 / HZ); }

// 3,225,847 ns a tick, in 64 bits: 32 would overflow after 1332 ticks.
void ticks_to_timeval(u32 ticks, timeval* tv) {
  // 310 ticks make 1,000,012,570 ns: 1 s with 12,570 ns left, stored as 12 microseconds. The
  // division by 1000 drops the rest.
  u64 ns = (u64)ticks * 3225847;
  u64 sec = ns / 1000000000;
  tv->tv_sec = (s32)sec;
  tv->tv_usec = (s32)((u32)(ns - sec * 1000000000) / 1000);
}

}  // namespace

long sys_times(tms* tbuf) {
  if (tbuf) {
    task_struct* me = current;
    tms tmp = {ticks_to_clock_t(me->utime), ticks_to_clock_t(me->stime), ticks_to_clock_t(me->cutime),
               ticks_to_clock_t(me->cstime)};
    if (copy_to_user(tbuf, &tmp, sizeof tmp)) return -EFAULT;
  }
  // Scaled in 64 bits and only then cut to 32, so the result wraps at 2^32 hundredths of a second.
  // Callers use differences between two calls. A null tbuf still gets this value.
  return (long)(u32)(get_jiffies_64() * 100 / HZ);
}

int getrusage(task_struct* p, int who, rusage* ru) {
  // Zeroed first, so fields not filled below reach the program as 0 and no stack contents are
  // copied out.
  rusage r = {};
  u32 utime = 0, stime = 0;
  // The two tests are not exclusive: a who that is neither RUSAGE_SELF nor RUSAGE_CHILDREN passes
  // both and gets the sum. sys_getrusage refuses such values, so only callers inside the kernel
  // can ask for it.
  if (who != RUSAGE_CHILDREN) {
    utime = p->utime;
    stime = p->stime;
    r.ru_minflt = (s32)p->min_flt;
    r.ru_majflt = (s32)p->maj_flt;
    r.ru_nvcsw = (s32)p->nvcsw;
    r.ru_nivcsw = (s32)p->nivcsw;
  }
  if (who != RUSAGE_SELF) {
    utime += p->cutime;
    stime += p->cstime;
    r.ru_minflt += (s32)p->cmin_flt;
    r.ru_majflt += (s32)p->cmaj_flt;
    r.ru_nvcsw += (s32)p->cnvcsw;
    r.ru_nivcsw += (s32)p->cnivcsw;
  }
  // Ticks are added first and converted once, so a sum loses no more to rounding than a single
  // time does.
  ticks_to_timeval(utime, &r.ru_utime);
  ticks_to_timeval(stime, &r.ru_stime);
  return copy_to_user(ru, &r, sizeof r) ? -EFAULT : 0;
}

long sys_getrusage(int who, rusage* ru) {
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN) return -EINVAL;
  return getrusage(current, who, ru);
}

// ---- the system's names ----

long sys_newuname(new_utsname* name) {
  // Keeps a name from changing halfway through the copy. It is a semaphore because the copy may
  // fault and sleep.
  down_read(&uts_sem);
  long err = copy_to_user(name, &system_utsname, sizeof system_utsname) ? -EFAULT : 0;
  up_read(&uts_sem);
  return err;
}

namespace {

// The longest name without its terminator; a field needs one byte more, as set_name writes
// field[len] with len up to 64.
constexpr int kNameMax = 64;

long set_name(char* field, const char* name, int len) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (len < 0 || len > kNameMax) return -EINVAL;
  long err = -EFAULT;
  down_write(&uts_sem);
  if (!copy_from_user(field, name, (unsigned long)len)) {
    // The length is the program's, and its name need not be terminated, so the terminator is added
    // here.
    field[len] = 0;
    err = 0;
  }
  up_write(&uts_sem);
  return err;
}

}  // namespace

long sys_sethostname(char* name, int len) { return set_name(system_utsname.nodename, name, len); }
long sys_setdomainname(char* name, int len) { return set_name(system_utsname.domainname, name, len); }

long sys_gethostname(char* name, int len) {
  if (len < 0) return -EINVAL;
  down_read(&uts_sem);
  // Counts the terminator. For "OS2" this is 4: with len 4 or more the program gets a terminated
  // string, with len 3 just the three letters and still a result of 0.
  int i = (int)strlen(system_utsname.nodename) + 1;
  if (i > len) i = len;
  long err = copy_to_user(name, system_utsname.nodename, (unsigned long)i) ? -EFAULT : 0;
  up_read(&uts_sem);
  return err;
}

// ---- the file-creation mask and prctl ----

// A door caller's task shares the fs record of the task it was forked from, so its mask is
// that task's too.
long sys_umask(int mask) {
  // Swaps in one atomic step, so that two tasks sharing the record each get the mask that theirs
  // replaced. Only the nine permission bits are kept: 01022 is stored as 022.
  return __atomic_exchange_n(&current->fs->umask, mask & 0777, __ATOMIC_SEQ_CST);
}

namespace {

// These numbers are the program interface and must not change; an option not listed gets -EINVAL.
enum : int {
  PR_SET_PDEATHSIG = 1,
  PR_GET_PDEATHSIG = 2,
  PR_GET_DUMPABLE = 3,
  PR_SET_DUMPABLE = 4,
  PR_GET_KEEPCAPS = 7,
  PR_SET_KEEPCAPS = 8,
  PR_GET_TIMING = 13,
  PR_SET_TIMING = 14,
};
constexpr unsigned long PR_TIMING_STATISTICAL = 0;

}  // namespace

long sys_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long) {
  task_struct* me = current;
  switch (option) {
    case PR_SET_PDEATHSIG:
      // arg2 is unsigned, so a negative number fails this test as well. 0 is accepted and means no
      // signal.
      if (arg2 > (unsigned long)kNsig) return -EINVAL;
      me->pdeath_signal = (s32)arg2;
      return 0;
    case PR_GET_PDEATHSIG:
      // This option stores its answer through arg2; the other PR_GET_ options here return theirs
      // as the call's result.
      return put_user(me->pdeath_signal, reinterpret_cast<s32*>(arg2));
    case PR_GET_DUMPABLE:
      return me->mm ? me->mm->dumpable & 1 : 0;
    case PR_SET_DUMPABLE:
      if (arg2 > 1) return -EINVAL;
      // A task without an address space has nowhere to keep the flag; the request then succeeds
      // without effect, and PR_GET_DUMPABLE answers 0.
      if (me->mm) me->mm->dumpable = (u32)arg2;
      return 0;
    case PR_GET_KEEPCAPS:
      return me->keep_capabilities & 1;
    case PR_SET_KEEPCAPS:
      if (arg2 > 1) return -EINVAL;
      me->keep_capabilities = (u8)arg2;
      return 0;
    case PR_GET_TIMING:
      return PR_TIMING_STATISTICAL;
    case PR_SET_TIMING:
      // Statistical timing is the one mode there is, so setting it changes nothing and any other
      // is refused.
      return arg2 != PR_TIMING_STATISTICAL ? -EINVAL : 0;
    default:
      return -EINVAL;
  }
}

}  // namespace tavro
