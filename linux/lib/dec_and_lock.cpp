// atomic_dec_and_lock: drops a reference, and takes the lock only for the drop that reaches 0,
// so that the last holder can unlink the object before anybody finds it again.
#include "asm/atomic.h"
#include "linux/spinlock.h"

namespace tavro {

int atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock) {
  for (;;) {
    s32 counter = atomic_read(atomic);
    if (counter - 1 == 0) break;
    s32 expected = counter;
    if (__atomic_compare_exchange_n(&atomic->counter, &expected, counter - 1, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return 0;
  }
  spin_lock(lock);
  if (atomic_dec_and_test(atomic)) return 1;
  spin_unlock(lock);
  return 0;
}

}  // namespace tavro
