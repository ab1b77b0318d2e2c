// Stand-ins for loadable modules, until their code exists. The system calls answer -ENOSYS, so
// that their rows of the system-call table fail as unserved numbers do; the per-CPU area
// allocator of modules is not set up either (-ENOSYS). The code that builds each replaces its
// definition here.
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/module.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_init_module(void*, unsigned long, const char*) { return -ENOSYS; }
long sys_delete_module(const char*, unsigned int) { return -ENOSYS; }

namespace {
int percpu_modinit(void) { return -ENOSYS; }
}  // namespace
__initcall(percpu_modinit);

// No module can be loaded, so none is ever being removed.
int try_module_get(module*) { return 1; }
void module_put(module*) {}

}  // namespace tavro
