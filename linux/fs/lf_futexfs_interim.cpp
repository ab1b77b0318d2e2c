// Stand-ins for the owner of a file's signal, until asynchronous notification exists: the owner
// is recorded as it will be, and no signal is sent.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"

namespace tavro {

// With force, or while no owner is recorded, the owner becomes pid with the caller's ids.
int f_setown(file* filp, unsigned long arg, int force) {
  fown_struct* owner = &filp->f_owner;
  write_lock_irq(&owner->lock);
  if (force || !owner->pid) {
    owner->pid = (s32)arg;
    owner->uid = current->uid;
    owner->euid = current->euid;
  }
  write_unlock_irq(&owner->lock);
  return 0;
}
EXPORT_SYMBOL(f_setown);
void send_sigio(fown_struct*, int, int) {}

}  // namespace tavro
