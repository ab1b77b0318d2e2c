// Stand-ins for identity, limits, usage, names and reboot, until their code exists. Each answers
// -ENOSYS, so that its row of the system-call table fails as an unserved number does; the code that
// builds the call replaces its definition here. "profile=" leaves its word unclaimed.
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/syscalls.h"

namespace tavro {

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
