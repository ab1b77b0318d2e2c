// The Linux lock operations over the out-of-line primitives. The interrupt-saving forms are
// expanded here, in the caller: save the flags, disable interrupts, take the lock; after the
// release re-enable interrupts only if the saved flags had them enabled.
#pragma once
#include "asm/spinlock.h"
#include "os2/cpu.h"

namespace tavro {

inline void spin_lock(spinlock_t* l) { _raw_spin_lock(l); }
inline void spin_unlock(spinlock_t* l) { _raw_spin_unlock(l); }
inline int spin_trylock(spinlock_t* l) { return _raw_spin_trylock(l); }
inline void read_lock(rwlock_t* rw) { _raw_read_lock(rw); }
inline void read_unlock(rwlock_t* rw) { _raw_read_unlock(rw); }
inline void write_lock(rwlock_t* rw) { _raw_write_lock(rw); }
inline void write_unlock(rwlock_t* rw) { _raw_write_unlock(rw); }
inline int write_trylock(rwlock_t* rw) { return _raw_write_trylock(rw); }

#define spin_lock_irqsave(lock, flags) \
  do { (flags) = ::tavro::cpu_save_flags(); ::tavro::cpu_cli(); ::tavro::_raw_spin_lock(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) \
  do { ::tavro::_raw_spin_unlock(lock); ::tavro::cpu_restore_flags(flags); } while (0)

inline void spin_lock_irq(spinlock_t* l) {
  cpu_cli();
  _raw_spin_lock(l);
}
inline void spin_unlock_irq(spinlock_t* l) {
  _raw_spin_unlock(l);
  cpu_sti();
}

inline void read_lock_irq(rwlock_t* rw) {
  cpu_cli();
  _raw_read_lock(rw);
}
inline void read_unlock_irq(rwlock_t* rw) {
  _raw_read_unlock(rw);
  cpu_sti();
}
inline void write_lock_irq(rwlock_t* rw) {
  cpu_cli();
  _raw_write_lock(rw);
}
inline void write_unlock_irq(rwlock_t* rw) {
  _raw_write_unlock(rw);
  cpu_sti();
}

}  // namespace tavro
