// The Linux primitives that its headers would expand inline: the running task, spin locks,
// read-write locks, atomic counters, the semaphore fast paths and the big kernel lock. Every
// read-modify-write is one locked instruction, so the words stay exact against interrupt-time
// code; nothing here touches the interrupt flag.
#include "asm/atomic.h"
#include "asm/semaphore.h"
#include "asm/spinlock.h"
#include "asm/thread_info.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/smp_lock.h"

namespace tavro {

namespace {
// Where the big kernel lock reports a release it does not hold.
constexpr const char* kModule = "qvszopt";
constexpr int kUnlockKernelLine = 66;
}  // namespace

spinlock_t kernel_flag = SPIN_LOCK_UNLOCKED;
EXPORT_SYMBOL(kernel_flag);

thread_info* current_thread_info(void) {
  u32 sp;
  asm("movl %%esp, %0" : "=r"(sp));
  return reinterpret_cast<thread_info*>(sp & ~(THREAD_SIZE - 1));
}
EXPORT_SYMBOL(current_thread_info);

task_struct* get_current(void) { return current_thread_info()->task; }
EXPORT_SYMBOL(get_current);

void _raw_spin_lock(spinlock_t* lock) {
  asm volatile(
      "1:\n\t"
      "lock; decb %0\n\t"
      "jns 3f\n"
      "2:\n\t"
      "pause\n\t"
      "cmpb $0, %0\n\t"
      "jle 2b\n\t"
      "jmp 1b\n"
      "3:"
      : "+m"(lock->lock)
      :
      : "memory", "cc");
}
EXPORT_SYMBOL(_raw_spin_lock);

void _raw_spin_unlock(spinlock_t* lock) {
  asm volatile("movb $1, %0" : "+m"(lock->lock) : : "memory");
}
EXPORT_SYMBOL(_raw_spin_unlock);

int _raw_spin_trylock(spinlock_t* lock) {
  s8 old = 0;
  asm volatile("xchgb %b0, %1" : "+q"(old), "+m"(lock->lock) : : "memory");
  return old > 0;
}
EXPORT_SYMBOL(_raw_spin_trylock);

// A failed attempt goes to the slow path with the word's address in %eax; the slow path
// keeps every register, so nothing but the flags is clobbered.
void _raw_read_lock(rwlock_t* rw) {
  asm volatile(
      "lock; subl $1, (%0)\n\t"
      "jns 1f\n\t"
      "call __read_lock_failed\n"
      "1:"
      :
      : "a"(rw)
      : "memory", "cc");
}
EXPORT_SYMBOL(_raw_read_lock);

void _raw_write_lock(rwlock_t* rw) {
  asm volatile(
      "lock; subl %1, (%0)\n\t"
      "jz 1f\n\t"
      "call __write_lock_failed\n"
      "1:"
      :
      : "a"(rw), "i"(RW_LOCK_BIAS)
      : "memory", "cc");
}
EXPORT_SYMBOL(_raw_write_lock);

int _raw_write_trylock(rwlock_t* rw) {
  u8 zero;
  asm volatile("lock; subl %2, %0\n\tsete %1"
               : "+m"(rw->lock), "=qm"(zero)
               : "i"(RW_LOCK_BIAS)
               : "memory", "cc");
  if (zero) return 1;
  asm volatile("lock; addl %1, %0" : "+m"(rw->lock) : "i"(RW_LOCK_BIAS) : "memory", "cc");
  return 0;
}
EXPORT_SYMBOL(_raw_write_trylock);

void atomic_add(int i, atomic_t* v) {
  asm volatile("lock; addl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}
EXPORT_SYMBOL(atomic_add);

void atomic_sub(int i, atomic_t* v) {
  asm volatile("lock; subl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}
EXPORT_SYMBOL(atomic_sub);

int atomic_sub_and_test(int i, atomic_t* v) {
  u8 c;
  asm volatile("lock; subl %2, %0\n\tsete %1"
               : "+m"(v->counter), "=qm"(c)
               : "ir"(i)
               : "memory", "cc");
  return c;
}
EXPORT_SYMBOL(atomic_sub_and_test);

void atomic_inc(atomic_t* v) {
  asm volatile("lock; incl %0" : "+m"(v->counter) : : "memory", "cc");
}
EXPORT_SYMBOL(atomic_inc);

void atomic_dec(atomic_t* v) {
  asm volatile("lock; decl %0" : "+m"(v->counter) : : "memory", "cc");
}
EXPORT_SYMBOL(atomic_dec);

int atomic_dec_and_test(atomic_t* v) {
  u8 c;
  asm volatile("lock; decl %0\n\tsete %1" : "+m"(v->counter), "=qm"(c) : : "memory", "cc");
  return c;
}
EXPORT_SYMBOL(atomic_dec_and_test);

int atomic_inc_and_test(atomic_t* v) {
  u8 c;
  asm volatile("lock; incl %0\n\tsete %1" : "+m"(v->counter), "=qm"(c) : : "memory", "cc");
  return c;
}
EXPORT_SYMBOL(atomic_inc_and_test);

int atomic_add_negative(int i, atomic_t* v) {
  u8 c;
  asm volatile("lock; addl %2, %0\n\tsets %1"
               : "+m"(v->counter), "=qm"(c)
               : "ir"(i)
               : "memory", "cc");
  return c;
}
EXPORT_SYMBOL(atomic_add_negative);

// The semaphore fast paths address `count` at %eax (its offset is 0) and pass the same
// register on to the slow-path entries.
void down(semaphore* sem) {
  asm volatile(
      "lock; decl (%0)\n\t"
      "jns 1f\n\t"
      "call __down_failed\n"
      "1:"
      :
      : "a"(sem)
      : "memory", "cc");
}
EXPORT_SYMBOL(down);

int down_interruptible(semaphore* sem) {
  int result;
  asm volatile(
      "lock; decl (%1)\n\t"
      "jns 1f\n\t"
      "call __down_failed_interruptible\n\t"
      "jmp 2f\n"
      "1:\n\t"
      "xorl %0, %0\n"
      "2:"
      : "=a"(result)
      : "0"(sem)
      : "memory", "cc");
  return result;
}
EXPORT_SYMBOL(down_interruptible);

int down_trylock(semaphore* sem) {
  int result;
  asm volatile(
      "lock; decl (%1)\n\t"
      "jns 1f\n\t"
      "call __down_failed_trylock\n\t"
      "jmp 2f\n"
      "1:\n\t"
      "xorl %0, %0\n"
      "2:"
      : "=a"(result)
      : "0"(sem)
      : "memory", "cc");
  return result;
}
EXPORT_SYMBOL(down_trylock);

// A result of 0 or less means somebody waits.
void up(semaphore* sem) {
  asm volatile(
      "lock; incl (%0)\n\t"
      "jg 1f\n\t"
      "call __up_wakeup\n"
      "1:"
      :
      : "a"(sem)
      : "memory", "cc");
}
EXPORT_SYMBOL(up);

void lock_kernel(void) {
  task_struct* task = current;
  s32 depth = task->lock_depth + 1;
  if (depth == 0) _raw_spin_lock(&kernel_flag);
  task->lock_depth = depth;
}
EXPORT_SYMBOL(lock_kernel);

void unlock_kernel(void) {
  task_struct* task = current;
  if (task->lock_depth < 0) {
    QV_BUG(kModule, kUnlockKernelLine);
    return;
  }
  if (--task->lock_depth < 0) _raw_spin_unlock(&kernel_flag);
}
EXPORT_SYMBOL(unlock_kernel);

void release_kernel_lock(task_struct* task) {
  if (task->lock_depth >= 0) _raw_spin_unlock(&kernel_flag);
}
EXPORT_SYMBOL(release_kernel_lock);

void reacquire_kernel_lock(task_struct* task) {
  if (task->lock_depth >= 0) _raw_spin_lock(&kernel_flag);
}
EXPORT_SYMBOL(reacquire_kernel_lock);

}  // namespace tavro
