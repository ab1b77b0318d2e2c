// Stand-ins for loadable modules, until their code exists. Each answers -ENOSYS, so that its row of
// the system-call table fails as an unserved number does; the code that builds the call replaces
// its definition here. The per-CPU area allocator of modules is not set up either (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_init_module(void*, unsigned long, const char*) { return -ENOSYS; }
long sys_delete_module(const char*, unsigned int) { return -ENOSYS; }

namespace {
int percpu_modinit(void) { return -ENOSYS; }
}  // namespace
__initcall(percpu_modinit);

}  // namespace tavro
