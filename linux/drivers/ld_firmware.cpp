// ld_firmware: the "firmware" directory, in which firmware-related subsystems register.
#include "linux/device.h"
#include "linux/module.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

subsystem firmware_subsys = {.kset = {.kobj = {.k_name = nullptr, .name = "firmware"}}};

}  // namespace

// Has to succeed before the first firmware_register, whose subsystem needs this directory as its
// parent.
int firmware_init(void) { return subsystem_register(&firmware_subsys); }

int firmware_register(subsystem* s) {
  // Set ahead of registration, which takes the kset's own kobject as parent when the subsystem's
  // kobject names none.
  s->kset.kobj.kset = &firmware_subsys.kset;
  return subsystem_register(s);
}
EXPORT_SYMBOL(firmware_register);

void firmware_unregister(subsystem* s) { subsystem_unregister(s); }
EXPORT_SYMBOL(firmware_unregister);

}  // namespace tavro
