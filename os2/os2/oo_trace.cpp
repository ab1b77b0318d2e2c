// Reports of unsupported paths and the stack trace they show.
#include "linux/kernel.h"
#include "linux/module.h"
#include "os2/qv_host_services.h"

namespace tavro {

void QV_show_trace(void) {
  if (kallsyms_num_syms == 0) return;
  printk("Starting stack trace:\n");
  show_trace(nullptr, nullptr);  // no task: the current one
}
EXPORT_SYMBOL(QV_show_trace);

void QV_not_implemented(const char* function, const char* module) {
  printk("In Function %s{%s}: Not Implemented!\n", function, module);
  QV_show_trace();
}

}  // namespace tavro
