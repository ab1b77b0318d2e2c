// Small host services for the kernel, and the start-up steps OS/2 leaves with nothing to do.
#include "asm/thread_info.h"
#include "asm/uaccess.h"
#include "linux/hardirq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "os2/devhlp.h"
#include "os2/qv_host_services.h"

namespace tavro {

namespace {
// Nanoseconds of one tick at 310 ticks a second.
constexpr u64 kTickNs = 3225806;
// Linear addresses from here up are the system's; callers only test for non-zero.
constexpr unsigned long kSystemArena = 0xF0000000;
}  // namespace

// Callers store into an accepted range without locking it, so a program's range must be its
// own mapped memory; a kernel caller's is only bounded.
int QV_access_ok(int type, const void* addr, unsigned long size) {
  u32 at = (u32)addr;
  u32 limit = current_thread_info()->addr_limit;
  if (size == 0) {
    if (at > limit) return 0;
  } else {
    u32 last = at + (u32)size - 1;
    if (last < at || last >= limit) return 0;
    if (limit != KERNEL_DS && DevHlp_VMVerifyRange(at, (u32)size, type == VERIFY_WRITE)) return 0;
  }
  return (unsigned long)addr >= kSystemArena ? 1 : 2;
}

int QV_program_range_ok(int type, const void* addr, unsigned long size) {
  u32 at = (u32)addr;
  u32 last = at + (u32)size - 1;
  if (size == 0 || last < at || last >= USER_DS) return 0;
  return DevHlp_VMVerifyRange(at, (u32)size, type == VERIFY_WRITE) ? 0 : 1;
}

int QV_kept_pointer_ok(int type, const void* addr, unsigned long size) {
  if (!test_thread_flag(QV_TIF_PROGRAM)) return QV_access_ok(type, addr, size);
  if (in_interrupt()) return 0;
  return QV_program_range_ok(type, addr, size);
}

// The count is read whole (high word again after the low one): the tick calls this inside
// xtime_lock's write section, so the sequence lock cannot serve here.
unsigned long long sched_clock(void) { return qv_read_jiffies_64() * kTickNs; }

void* _alloca(qv_alloca_room* room, size_t size) {
  if (size > sizeof room->bytes) return nullptr;
  return room->bytes;
}

// Memory is reclaimed through the shrinkers alone; there is nothing to kill.
void out_of_memory(void) {}

// OS/2 has already sized, zoned and handed out the machine's memory, and there is one CPU.
void mem_init(void) {}
void build_all_zonelists(void) {}
void smp_prepare_boot_cpu(void) {}
void page_alloc_init(void) {}
void smp_prepare_cpus(unsigned int) {}
void __buggy_fxsr_alignment(void) {}

void __you_cannot_kmalloc_that_much(void) { printk(KERN_EMERG "You cannot kmalloc that much\n"); }

int software_suspend(void) { return -1; }

}  // namespace tavro
