// Capabilities: a task holds capability n when bit n of its cap_effective is set. Using one
// marks the task as having used a privilege.
#pragma once
#include "linux/sched.h"
#include "linux/types.h"

namespace tavro {

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_LEASE = 28;

// Whether the current task has the capability; when it has, PF_SUPERPRIV is set.
inline int capable(int cap) {
  task_struct* t = current;
  if (!(t->cap_effective >> cap & 1)) return 0;
  t->flags |= PF_SUPERPRIV;
  return 1;
}

// The mask of the file-system capabilities: CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER,
// FSETID.
constexpr u32 CAP_FS_MASK = 0x1F;
constexpr u32 CAP_FULL_SET = 0xFFFFFFFF;
constexpr u32 CAP_INIT_EFF_SET = 0xFFFFFEFF;  // everything but CAP_SETPCAP

// The bounding set every program's permitted set is cut to (sysctl kernel "cap-bound"), and
// the secure bits: bit 0 no special treatment of root at exec, bit 2 no fix-up of the sets
// when the ids change.
extern u32 cap_bset;
extern u32 securebits;
constexpr u32 SECURE_NOROOT = 0;
constexpr u32 SECURE_NO_SETUID_FIXUP = 2;
inline bool issecure(u32 bit) { return securebits >> bit & 1; }

// The records of capget and capset.
constexpr u32 _LINUX_CAPABILITY_VERSION = 0x19980330;
struct __user_cap_header_struct {
  u32 version;
  s32 pid;
} __packed;
struct __user_cap_data_struct {
  u32 effective;
  u32 permitted;
  u32 inheritable;
} __packed;
static_assert(sizeof(__user_cap_header_struct) == 8);
static_assert(sizeof(__user_cap_data_struct) == 12);

struct linux_binprm;
struct dentry;

// The capability rules, which every security check of the kernel calls directly: 0 or a
// negative errno unless said otherwise.
int cap_capable(task_struct* tsk, int cap);
int cap_ptrace(task_struct* parent, task_struct* child);
int cap_capget(task_struct* target, u32* effective, u32* inheritable, u32* permitted);
int cap_capset_check(task_struct* target, u32* effective, u32* inheritable, u32* permitted);
void cap_capset_set(task_struct* target, u32* effective, u32* inheritable, u32* permitted);
// The sets a program will run with, and their application at the exec's point of no return.
int cap_bprm_set_security(linux_binprm* bprm);
void cap_bprm_apply_creds(linux_binprm* bprm, int unsafe);
// 1 when the program runs with other ids than the caller's real ones.
int cap_bprm_secureexec(linux_binprm* bprm);
int cap_inode_setxattr(dentry* dentry, char* name, void* value, size_t size, int flags);
int cap_inode_removexattr(dentry* dentry, char* name);
// After a set*uid call: flags 1 setuid, 2 setreuid, 4 setresuid, 8 setfsuid (old_ruid then
// carries the old fsuid); -EINVAL for other flags.
int cap_task_post_setuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid, int flags);
// A kernel thread given to init gets the init task's sets.
void cap_task_reparent_to_init(task_struct* p);
int cap_syslog(int type);
// Whether pages more may be committed: they are charged first; 0, or -ENOMEM with the charge
// taken back.
int cap_vm_enough_memory(long pages);

}  // namespace tavro
