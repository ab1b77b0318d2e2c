// The system's names, as uname shows them.
#pragma once
#include "asm/rwsem.h"
#include "linux/types.h"

namespace tavro {

struct new_utsname {
  char sysname[65];
  char nodename[65];
  char release[65];
  char version[65];
  char machine[65];  // the start-up's processor check sets its second character
  char domainname[65];
} __packed;
static_assert(sizeof(new_utsname) == 390);
static_assert(__builtin_offsetof(new_utsname, machine) == 260);
static_assert(__builtin_offsetof(new_utsname, domainname) == 325);

extern new_utsname system_utsname;
// Guards system_utsname: read to copy it, written to change a name.
extern rw_semaphore uts_sem;

// The node name, at most len bytes with its NUL when it fits: 0, -EINVAL or -EFAULT.
long sys_gethostname(char* name, int len);

}  // namespace tavro
