// Stand-ins until their subsystems exist.
#include "os2/mm/om_interim.h"

#include "asm/thread_info.h"
#include "linux/module.h"

namespace tavro {

unsigned long nr_blockdev_pages(void) { return 0; }

void add_timer(timer_list* timer) {
  // Any non-null base marks a timer pending; this one is never dereferenced.
  timer->base = reinterpret_cast<tvec_t_base_s*>(timer);
}

int mod_timer(timer_list* timer, unsigned long expires) {
  int was_pending = timer->base != nullptr;
  timer->expires = expires;
  add_timer(timer);
  return was_pending;
}
EXPORT_SYMBOL(mod_timer);

int del_timer_sync(timer_list* timer) {
  int was_pending = timer->base != nullptr;
  timer->base = nullptr;
  return was_pending;
}
EXPORT_SYMBOL(del_timer_sync);

int register_cpu_notifier(notifier_block*) { return 0; }
EXPORT_SYMBOL(register_cpu_notifier);

}  // namespace tavro
