// ld_cpu: the processors' system class "cpu" and their system devices.
#include "linux/cpu.h"
#include "linux/module.h"
#include "linux/sysdev.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Enters processors as system devices: cpu_dev_init registers their class, which register_cpu
// relies on when it adds a processor.
sysdev_class cpu_sysdev_class = {.kset = {.kobj = {.k_name = nullptr, .name = "cpu"}}};
EXPORT_SYMBOL(cpu_sysdev_class);

int cpu_dev_init(void) { return sysdev_class_register(&cpu_sysdev_class); }

int register_cpu(cpu* cpu, int num, node* root) {
  cpu->node_id = 0;
  cpu->sysdev.id = (u32)num;
  cpu->sysdev.cls = &cpu_sysdev_class;
  int error = sysdev_register(&cpu->sysdev);
  // The link in the node's directory is made once the processor is registered, as it needs its
  // kobject; a null root skips it.
  if (!error && root)
    error = sysfs_create_link(&root->sysdev.kobj, &cpu->sysdev.kobj, kobject_name(&cpu->sysdev.kobj));
  return error;
}

}  // namespace tavro
