// Stand-ins for identity, limits, usage, names and reboot, until their code exists. The system
// calls answer -ENOSYS, so that their rows of the system-call table fail as unserved numbers do;
// the group record fork and exit count keeps its counts. "profile=" leaves its word unclaimed.
// The code that builds each replaces its definition here.
#include "asm/errno.h"
#include "linux/module.h"
#include "linux/init.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// No groups; the init task's reference and one that is never dropped.
group_info init_groups = {.ngroups = 0, .usage = ATOMIC_INIT(2)};

// No list but init_groups exists before the group calls.
void groups_free(group_info* gi) {
  if (gi != &init_groups) kfree(gi);
}
EXPORT_SYMBOL(groups_free);

// Nothing counts a task's time or faults in a usage record yet: all zero.
struct rusage {
  u32 words[18];
};
int getrusage(task_struct*, int, struct rusage* ru) {
  memset(ru, 0, sizeof *ru);
  return 0;
}

long sys_times(struct tms*) { return -ENOSYS; }
long sys_setpgid(pid_t, pid_t) { return -ENOSYS; }
long sys_umask(int) { return -ENOSYS; }
long sys_getpgrp(void) { return -ENOSYS; }
long sys_setsid(void) { return -ENOSYS; }
long sys_sethostname(char*, int) { return -ENOSYS; }
long sys_setrlimit(unsigned int, struct rlimit*) { return -ENOSYS; }
long sys_old_getrlimit(unsigned int, struct rlimit*) { return -ENOSYS; }
long sys_getrusage(int, struct rusage*) { return -ENOSYS; }
long sys_reboot(int, int, unsigned int, void*) { return -ENOSYS; }
long sys_getpriority(int, int) { return -ENOSYS; }
long sys_setpriority(int, int, int) { return -ENOSYS; }
long sys_setdomainname(char*, int) { return -ENOSYS; }
long sys_newuname(struct new_utsname*) { return -ENOSYS; }
long sys_getpgid(pid_t) { return -ENOSYS; }
long sys_getsid(pid_t) { return -ENOSYS; }
long sys_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }
long sys_getrlimit(unsigned int, struct rlimit*) { return -ENOSYS; }
long sys_setreuid(uid_t, uid_t) { return -ENOSYS; }
long sys_setregid(gid_t, gid_t) { return -ENOSYS; }
long sys_getgroups(int, gid_t*) { return -ENOSYS; }
long sys_setgroups(int, gid_t*) { return -ENOSYS; }
long sys_setresuid(uid_t, uid_t, uid_t) { return -ENOSYS; }
long sys_getresuid(uid_t*, uid_t*, uid_t*) { return -ENOSYS; }
long sys_setresgid(gid_t, gid_t, gid_t) { return -ENOSYS; }
long sys_getresgid(gid_t*, gid_t*, gid_t*) { return -ENOSYS; }
long sys_setuid(uid_t) { return -ENOSYS; }
long sys_setgid(gid_t) { return -ENOSYS; }
long sys_setfsuid(uid_t) { return -ENOSYS; }
long sys_setfsgid(gid_t) { return -ENOSYS; }

namespace {
int profile_setup(char*) { return 0; }
}  // namespace
__setup("profile=", profile_setup);

}  // namespace tavro
