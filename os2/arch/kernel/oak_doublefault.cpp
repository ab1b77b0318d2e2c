// oak_doublefault: the task-state record a double-fault task would run with. OS/2 owns the
// double-fault task and nothing installs this one: it is data, completed at start-up with the
// physical address of the kernel page directory.
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "asm/traps.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/qvinit.h"
#include "os2/qvmemobj.h"

namespace tavro {

namespace {

constexpr u16 kKernelCs = 0x60;
constexpr u16 kKernelDs = 0x68;
constexpr u16 kUserDs = 0x7B;
constexpr u32 kEflags = 0x82;
constexpr u16 kNoIoBitmap = 0x8000;
constexpr u32 kParkMs = 10000;

u32 doublefault_stack[DOUBLEFAULT_STACKSIZE / 4];

// What the double-fault task would run: one line with the GDT, then it stays where it is, in
// timed blocks, for good.
[[noreturn]] void doublefault_fn(void) {
  u8 gdt[6];
  cpu_sgdt(gdt);
  u16 limit = (u16)(gdt[0] | gdt[1] << 8);
  u32 base = (u32)gdt[2] | (u32)gdt[3] << 8 | (u32)gdt[4] << 16 | (u32)gdt[5] << 24;
  printk("double fault, gdt at %08lx [%d bytes]\n", (unsigned long)base, limit + 1);
  for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&doublefault_stack), kParkMs, 0);
}

}  // namespace

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

tss_struct doublefault_tss = {
    .esp0 = reinterpret_cast<u32>(doublefault_stack + DOUBLEFAULT_STACKSIZE / 4),
    .ss0 = kKernelDs,
    .eip = reinterpret_cast<u32>(doublefault_fn),
    .eflags = kEflags,
    .esp = reinterpret_cast<u32>(doublefault_stack + DOUBLEFAULT_STACKSIZE / 4),
    .es = kUserDs,
    .cs = kKernelCs,
    .ss = kKernelDs,
    .ds = kUserDs,
    .io_bitmap_base = kNoIoBitmap,
};

void QV_init_doublefault(void) { doublefault_tss.__cr3 = QV__pa(swapper_pg_dir); }

}  // namespace tavro
