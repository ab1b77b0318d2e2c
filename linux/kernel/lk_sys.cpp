// System information and credentials calls, and the notifier chains they share.
#include "asm/errno.h"
#include "linux/module.h"
#include "linux/notifier.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"

namespace tavro {

// Guards the links of every chain; a call walk takes no lock.
rwlock_t notifier_lock = RW_LOCK_UNLOCKED;

int notifier_chain_register(notifier_block** list, notifier_block* n) {
  write_lock(&notifier_lock);
  if (!*list || n->priority > (*list)->priority) {
    n->next = *list;
    *list = n;
  } else {
    notifier_block* p = *list;
    while (p->next && n->priority <= p->next->priority) p = p->next;
    n->next = p->next;
    p->next = n;
  }
  write_unlock(&notifier_lock);
  return 0;
}
EXPORT_SYMBOL(notifier_chain_register);

int notifier_chain_unregister(notifier_block** list, notifier_block* n) {
  int ret = -ENOENT;
  write_lock(&notifier_lock);
  if (*list == n) {
    *list = n->next;
    ret = 0;
  } else {
    for (notifier_block* p = *list; p; p = p->next)
      if (p->next == n) {
        p->next = n->next;
        ret = 0;
        break;
      }
  }
  write_unlock(&notifier_lock);
  return ret;
}
EXPORT_SYMBOL(notifier_chain_unregister);

int notifier_call_chain(notifier_block** list, unsigned long val, void* v) {
  int ret = NOTIFY_DONE;
  for (notifier_block* nb = *list; nb;) {
    notifier_block* next = nb->next;
    ret = nb->notifier_call(nb, val, v);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}
EXPORT_SYMBOL(notifier_call_chain);

// The numbers Linux leaves without a service fail without a message.
long sys_ni_syscall(void) { return -ENOSYS; }

}  // namespace tavro
