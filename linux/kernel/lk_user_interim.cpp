// Stand-in for per-user accounting, until its code exists: the superuser's record alone, with
// its reference and process counts.
#include "linux/sched.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The boot task's: one reference, one process.
user_struct root_user = {
    .__count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .files = ATOMIC_INIT(0),
    .uidhash_list = LIST_HEAD_INIT(root_user.uidhash_list),
    .uid = 0,
};

// No other record exists yet, and the superuser's is never freed while referenced.
void free_uid(user_struct* up) {
  if (up) atomic_dec(&up->__count);
}

void switch_uid(user_struct* new_user) {
  task_struct* me = current;
  user_struct* old = me->user;
  atomic_inc(&new_user->processes);
  atomic_dec(&old->processes);
  me->user = new_user;
  free_uid(old);
}

}  // namespace tavro
