// The lock of the task list, of the parent and child links and of the pid hashes.
#include "linux/module.h"
#include "linux/sched.h"

namespace tavro {

rwlock_t tasklist_lock = RW_LOCK_UNLOCKED;
EXPORT_SYMBOL(tasklist_lock);

}  // namespace tavro
