// Reports of unsupported paths and the stack trace they show.
#include "linux/kernel.h"
#include "os2/qv_host_services.h"

namespace tavro {

// No symbol table is linked into the driver, so traces have no names to show.
unsigned long kallsyms_num_syms = 0;

// Without kernel symbol names there is nothing useful to walk for; the trap layer owns the
// real printer.
void show_trace(struct task_struct*, unsigned long*) {}

void QV_show_trace(void) {
  if (kallsyms_num_syms == 0) return;
  printk("Starting stack trace:\n");
  show_trace(nullptr, nullptr);  // no task: the current one
}

void QV_not_implemented(const char* function, const char* module) {
  printk("In Function %s{%s}: Not Implemented!\n", function, module);
  QV_show_trace();
}

}  // namespace tavro
