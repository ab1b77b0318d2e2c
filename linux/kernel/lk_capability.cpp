// The POSIX capability rules, which the kernel's security checks call directly, and the capget
// and capset calls.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/binfmts.h"
#include "linux/capability.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/mm.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"
#include "os2/qvvars.h"

namespace tavro {

// The capability records hold only aligned 32-bit words.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

u32 cap_bset = CAP_INIT_EFF_SET;
EXPORT_SYMBOL(cap_bset);
u32 securebits;
EXPORT_SYMBOL(securebits);

namespace {

// Serialises capget and capset; both also read the task list.
spinlock_t task_capability_lock = SPIN_LOCK_UNLOCKED;

// Exec's "unsafe" bit for a tracer that holds CAP_SYS_PTRACE itself.
constexpr int LSM_UNSAFE_PTRACE_CAP = 4;

// True when a has no bit outside b: a = 5 against b = 1 leaves 4, so it fails.
bool subset(u32 a, u32 b) { return (a & ~b) == 0; }

// The version check both calls start with: 0, -EFAULT, or -EINVAL with the version this
// kernel speaks written back.
int check_version(cap_user_header_t header, s32* pid) {
  u32 version = 0;
  if (get_user(version, &header->version)) return -EFAULT;
  if (version != _LINUX_CAPABILITY_VERSION) {
    if (put_user(_LINUX_CAPABILITY_VERSION, &header->version)) return -EFAULT;
    return -EINVAL;
  }
  if (get_user(*pid, &header->pid)) return -EFAULT;
  return 0;
}

// Skips the caller and init. The walk needs tasklist_lock, which sys_capset holds around it.
void set_all(u32* effective, u32* inheritable, u32* permitted) {
  task_struct* me = current;
  task_struct *g, *t;
  do_each_thread(g, t) {
    if (t != me && t->pid != 1) cap_capset_set(t, effective, inheritable, permitted);
  }
  while_each_thread(g, t);
}

// The outer loop yields a process per step, and the inner one follows its ring of threads until it
// is back at the first. pgrp is positive: a capset pid of -5 arrives here as 5.
void set_pg(int pgrp, u32* effective, u32* inheritable, u32* permitted) {
  task_struct* g;
  do_each_task_pid(pgrp, PIDTYPE_PGID, g) {
    task_struct* t = g;
    do {
      cap_capset_set(t, effective, inheritable, permitted);
    } while ((t = next_thread(t)) != g);
  }
}

}  // namespace

// The shift binds tighter than the mask, so this tests bit cap alone: with effective 0x80, cap 7
// gives 0 (allowed) and cap 6 gives -EPERM. cap has to lie in 0 to 31.
int cap_capable(task_struct* tsk, int cap) { return tsk->cap_effective >> cap & 1 ? 0 : -EPERM; }
EXPORT_SYMBOL(cap_capable);

// Compares the permitted sets, not the effective ones. The override asks about the current task,
// which need not be parent.
int cap_ptrace(task_struct* parent, task_struct* child) {
  if (!subset(child->cap_permitted, parent->cap_permitted) && !capable(CAP_SYS_PTRACE)) return -EPERM;
  return 0;
}
EXPORT_SYMBOL(cap_ptrace);

int cap_capget(task_struct* target, u32* effective, u32* inheritable, u32* permitted) {
  *effective = target->cap_effective;
  *inheritable = target->cap_inheritable;
  *permitted = target->cap_permitted;
  return 0;
}
EXPORT_SYMBOL(cap_capget);

// Changes nothing; it decides whether cap_capset_set may follow. New bits may come from the
// target's own sets or from the caller's permitted set: with 1 in the target and 6 in the caller,
// a permitted set of 7 passes and 8 fails. Effective is held against the new permitted set, not
// the old one.
int cap_capset_check(task_struct* target, u32* effective, u32* inheritable, u32* permitted) {
  u32 mine = current->cap_permitted;
  if (!subset(*inheritable, target->cap_inheritable | mine)) return -EPERM;
  if (!subset(*permitted, target->cap_permitted | mine)) return -EPERM;
  if (!subset(*effective, *permitted)) return -EPERM;
  return 0;
}
EXPORT_SYMBOL(cap_capset_check);

// Stores the sets without any test, so cap_capset_check has to come first.
void cap_capset_set(task_struct* target, u32* effective, u32* inheritable, u32* permitted) {
  target->cap_effective = *effective;
  target->cap_inheritable = *inheritable;
  target->cap_permitted = *permitted;
}
EXPORT_SYMBOL(cap_capset_set);

// Works out the sets the program file is taken to carry, for cap_bprm_apply_creds to combine with
// the task's. A real uid of 0 with another e_uid gets a full permitted set but an empty effective
// one.
int cap_bprm_set_security(linux_binprm* bprm) {
  bprm->cap_inheritable = bprm->cap_permitted = bprm->cap_effective = 0;
  if (!issecure(SECURE_NOROOT)) {
    if (bprm->e_uid == 0 || current->uid == 0) bprm->cap_inheritable = bprm->cap_permitted = CAP_FULL_SET;
    if (bprm->e_uid == 0) bprm->cap_effective = CAP_FULL_SET;
  }
  return 0;
}
EXPORT_SYMBOL(cap_bprm_set_security);

void cap_bprm_apply_creds(linux_binprm* bprm, int unsafe) {
  task_struct* me = current;
  // The bounding set limits only what the file grants; bits inheritable on both sides bypass it.
  // With file permitted 0xF, cap_bset 7 and both inheritable sets 8, the result is 7 | 8 = 0xF.
  u32 new_permitted = (bprm->cap_permitted & cap_bset) | (bprm->cap_inheritable & me->cap_inheritable);
  // True when the exec changes identity or adds a capability. The memory then stops being
  // dumpable, and an unsafe exec has its gains cut back.
  if ((u32)bprm->e_uid != me->uid || (u32)bprm->e_gid != me->gid ||
      !subset(new_permitted, me->cap_permitted)) {
    if (me->mm) me->mm->dumpable = 0;
    // The capable calls must see the task's old sets, so this comes before the new credentials are
    // stored. A tracer holding CAP_SYS_PTRACE sets only the masked bit and costs the program
    // nothing.
    if (unsafe & ~LSM_UNSAFE_PTRACE_CAP) {
      if (!capable(CAP_SETUID)) {
        bprm->e_uid = (s32)me->uid;
        bprm->e_gid = (s32)me->gid;
      }
      if (!capable(CAP_SETPCAP)) new_permitted &= me->cap_permitted;
    }
  }
  me->suid = me->euid = me->fsuid = (u32)bprm->e_uid;
  me->sgid = me->egid = me->fsgid = (u32)bprm->e_gid;
  // Init keeps its sets, whatever it runs.
  if (me->pid != 1) {
    me->cap_permitted = new_permitted;
    // The file's effective set acts as a switch: full makes all of new_permitted effective, zero
    // leaves it permitted but inactive.
    me->cap_effective = new_permitted & bprm->cap_effective;
  }
  me->keep_capabilities = 0;
}
EXPORT_SYMBOL(cap_bprm_apply_creds);

// Judges the ids the task has now, so it answers for the new program only after
// cap_bprm_apply_creds has stored them.
int cap_bprm_secureexec(linux_binprm*) {
  task_struct* me = current;
  return me->euid != me->uid || me->egid != me->gid;
}
EXPORT_SYMBOL(cap_bprm_secureexec);

int cap_inode_setxattr(dentry*, char* name, void*, size_t, int) {
  // Nine characters take in the dot: "security.x" is guarded, while "security" alone is not.
  if (!strncmp(name, "security.", 9) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return 0;
}
EXPORT_SYMBOL(cap_inode_setxattr);

int cap_inode_removexattr(dentry*, char* name) {
  if (!strncmp(name, "security.", 9) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return 0;
}
EXPORT_SYMBOL(cap_inode_removexattr);

// Called after the ids have changed: the arguments are the old ids, and the task holds the new
// ones. Flag 8 is a change of fsuid alone; 1, 2 and 4 share the rules further down.
int cap_task_post_setuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid, int flags) {
  if (flags != 1 && flags != 2 && flags != 4 && flags != 8) return -EINVAL;
  if (issecure(SECURE_NO_SETUID_FIXUP)) return 0;
  task_struct* me = current;
  if (flags == 8) {
    // old_ruid is the old fsuid.
    if (old_ruid == 0 && me->fsuid != 0) me->cap_effective &= ~CAP_FS_MASK;
    // Only bits still in the permitted set come back, so this cannot grant what the task had lost.
    if (old_ruid != 0 && me->fsuid == 0) me->cap_effective |= me->cap_permitted & CAP_FS_MASK;
    return 0;
  }
  // Root gives up its sets with its last root id, unless it asked to keep them.
  if ((old_ruid == 0 || old_euid == 0 || old_suid == 0) && me->uid != 0 && me->euid != 0 &&
      me->suid != 0 && !me->keep_capabilities) {
    me->cap_permitted = 0;
    me->cap_effective = 0;
  }
  // Applies even when permitted was kept. Going from euid 0 to 1000 with a saved uid of 0 empties
  // effective but leaves permitted, from which the next line restores it on the return to euid 0.
  if (old_euid == 0 && me->euid != 0) me->cap_effective = 0;
  if (old_euid != 0 && me->euid == 0) me->cap_effective = me->cap_permitted;
  return 0;
}
EXPORT_SYMBOL(cap_task_post_setuid);

void cap_task_reparent_to_init(task_struct* p) {
  p->cap_effective = CAP_INIT_EFF_SET;
  p->cap_inheritable = 0;
  p->cap_permitted = CAP_FULL_SET;
  p->keep_capabilities = 0;
}
EXPORT_SYMBOL(cap_task_reparent_to_init);

// Type 3 reads the whole log; every other action needs CAP_SYS_ADMIN.
int cap_syslog(int type) {
  if (type != 3 && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return 0;
}
EXPORT_SYMBOL(cap_syslog);

// Charges the pages first, so that vm_committed_space already includes them in the strict test
// below. Success keeps the charge, and the only failing path takes it back. Modes other than 0 and
// 1 compare with a share of RAM: 65536 pages at a ratio of 50 allow fewer than 32768 committed.
int cap_vm_enough_memory(long pages) {
  vm_acct_memory(pages);
  if (sysctl_overcommit_memory == 1) return 0;
  if (sysctl_overcommit_memory == 0) {
    long free = atomic_read(&nr_pagecache) + nr_swap_pages + atomic_read(&slab_reclaim_pages);
    bool admin = capable(CAP_SYS_ADMIN);
    // Holds back a thirty-second for the administrator: 3200 pages count as 3100. The tests are
    // strict, so a request for exactly 3100 fails this one.
    if (!admin) free -= free / 32;
    if (free > pages) return 0;
    long more = (long)nr_free_pages();
    if (!admin) more -= more / 32;
    free += more;
    if (free > pages) return 0;
  } else if (atomic_read(&vm_committed_space) < (long)(totalram_pages * (u32)sysctl_overcommit_ratio / 100)) {
    return 0;
  }
  vm_unacct_memory(pages);
  return -ENOMEM;
}
EXPORT_SYMBOL(cap_vm_enough_memory);

long sys_capget(cap_user_header_t header, cap_user_data_t dataptr) {
  s32 pid = 0;
  int ret = check_version(header, &pid);
  if (ret) return ret;
  if (pid < 0) return -EINVAL;
  __user_cap_data_struct data;
  spin_lock(&task_capability_lock);
  read_lock(&tasklist_lock);
  task_struct* target = current;
  // Zero and the caller's own pid need no lookup.
  if (pid && pid != current->pid) target = find_task_by_pid(pid);
  ret = target ? cap_capget(target, &data.effective, &data.inheritable, &data.permitted) : -ESRCH;
  read_unlock(&tasklist_lock);
  spin_unlock(&task_capability_lock);
  // Copying to user memory may fault and sleep, so it waits until both locks are released.
  if (!ret && copy_to_user(dataptr, &data, sizeof data)) ret = -EFAULT;
  return ret;
}

// pid selects the targets: 0 the caller, a positive number one task, -1 every task but init and
// the caller, and anything lower the process group -pid. Any nonzero pid needs CAP_SETPCAP, even
// the caller's own.
long sys_capset(cap_user_header_t header, const cap_user_data_t data) {
  s32 pid = 0;
  int ret = check_version(header, &pid);
  if (ret) return ret;
  if (pid && !capable(CAP_SETPCAP)) return -EPERM;
  __user_cap_data_struct sets;
  if (copy_from_user(&sets, data, sizeof sets)) return -EFAULT;
  spin_lock(&task_capability_lock);
  read_lock(&tasklist_lock);
  task_struct* target = current;
  // For a negative pid target stays the caller, and the check below is made against its sets.
  if (pid > 0) target = find_task_by_pid(pid);
  if (!target) {
    ret = -ESRCH;
  } else if (cap_capset_check(target, &sets.effective, &sets.inheritable, &sets.permitted)) {
    ret = -EPERM;
  } else if (pid == -1) {
    set_all(&sets.effective, &sets.inheritable, &sets.permitted);
  } else if (pid < -1) {
    set_pg(-pid, &sets.effective, &sets.inheritable, &sets.permitted);
  } else {
    cap_capset_set(target, &sets.effective, &sets.inheritable, &sets.permitted);
  }
  read_unlock(&tasklist_lock);
  spin_unlock(&task_capability_lock);
  return ret;
}

}  // namespace tavro
