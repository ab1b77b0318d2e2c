// Reports of failed consistency checks and of warnings.
#include "linux/kernel.h"

namespace tavro {

void qv_report_bug(const char* module, int line) {
  printk(KERN_EMERG "kernel BUG at %s:%d!\n", module, line);
  dump_stack();
}

void qv_report_badness(const char* function, const char* module, int line) {
  printk("Badness in %s at %s:%d\n", function, module, line);
  dump_stack();
}

// The kernel keeps no unwinder: a stack dump prints nothing.
void dump_stack(void) {}

}  // namespace tavro
