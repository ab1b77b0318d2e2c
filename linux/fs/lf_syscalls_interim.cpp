// Stand-ins for the file-system calls, until their code exists. Each answers -ENOSYS, so that
// its row of the system-call table fails as an unserved number does; the code that builds the call replaces its definition here.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_flock(unsigned int, unsigned int) { return -ENOSYS; }
long sys_setxattr(char*, char*, void*, size_t, int) { return -ENOSYS; }
long sys_lsetxattr(char*, char*, void*, size_t, int) { return -ENOSYS; }
long sys_fsetxattr(int, char*, void*, size_t, int) { return -ENOSYS; }
ssize_t sys_getxattr(char*, char*, void*, size_t) { return -ENOSYS; }
ssize_t sys_lgetxattr(char*, char*, void*, size_t) { return -ENOSYS; }
ssize_t sys_fgetxattr(int, char*, void*, size_t) { return -ENOSYS; }
ssize_t sys_listxattr(char*, char*, size_t) { return -ENOSYS; }
ssize_t sys_llistxattr(char*, char*, size_t) { return -ENOSYS; }
ssize_t sys_flistxattr(int, char*, size_t) { return -ENOSYS; }
long sys_removexattr(char*, char*) { return -ENOSYS; }
long sys_lremovexattr(char*, char*) { return -ENOSYS; }
long sys_fremovexattr(int, char*) { return -ENOSYS; }

}  // namespace tavro
