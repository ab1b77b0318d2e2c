// Stand-ins for kernel symbols and module requests until their code exists: there is no
// process file system for the symbol list, no khelper work queue (-ENOSYS each), and an
// address is printed as a number, as a symbol look-up that finds no name prints it.
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/kallsyms.h"
#include "linux/kernel.h"
#include "linux/module.h"

namespace tavro {

namespace {
int kallsyms_init(void) { return -ENOSYS; }
int usermodehelper_init(void) { return -ENOSYS; }
}  // namespace

__initcall(kallsyms_init);
__initcall(usermodehelper_init);

void __print_symbol(const char* fmt, unsigned long address) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%lx", address);
  printk(fmt, buffer);
}
EXPORT_SYMBOL(__print_symbol);

}  // namespace tavro
