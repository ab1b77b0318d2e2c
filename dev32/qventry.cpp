// State of the stack switches and the DevHlp path, the flat data descriptor's privilege fix,
// and the C++ sides the assembly entries call.
#include "dev32/qventry.h"
#include "dev32/qvstrat.h"
#include "os2/cpu.h"
#include "os2/vdh.h"

namespace tavro {

extern "C" {
u32 fInitStack;
volatile u16 SMP_Lock;
u32 intSwitchStack, TKSSBase, privateStack;
u32 fWrongDPL = 1;
u32 SelRef;
u32 oldDPL;
u8 gdtsave[6];

u32 qv_switch_lock(void) {
  u32 flags = cpu_save_flags();
  cpu_cli();
  while (__atomic_exchange_n(&SMP_Lock, (u16)1, __ATOMIC_ACQUIRE) == 1) __builtin_ia32_pause();
  return flags;
}

void qv_switch_unlock(u32 flags) {
  __atomic_store_n(&SMP_Lock, (u16)0, __ATOMIC_RELEASE);
  cpu_restore_flags(flags);
}
}

namespace {

constexpr u32 DESC_DPL_MASK = 3u << 13;  // in the descriptor's high double word

volatile u32* flat_ds_high_word() {
  cpu_sgdt(gdtsave);
  u32 base = gdtsave[2] | (u32)gdtsave[3] << 8 | (u32)gdtsave[4] << 16 | (u32)gdtsave[5] << 24;
  return reinterpret_cast<volatile u32*>(base + (os2_flat_ds() & ~7u) + 4);
}

}  // namespace

// The driver runs its flat stacks at ring 0 on the flat data selector, whose descriptor OS/2
// hands out with DPL 3; while on them the descriptor says DPL 0. Callers hold SMP_Lock.
extern "C" void ZAV_FixSelDPL(void) {
  if (fWrongDPL != 1) return;
  if (SelRef == 0) {
    volatile u32* high = flat_ds_high_word();
    u32 word = *high;
    if ((word & DESC_DPL_MASK) == 0) {
      fWrongDPL = 0;
    } else {
      oldDPL = word;
      *high = word & ~DESC_DPL_MASK;
    }
  }
  SelRef++;
}

extern "C" void ZAV_RestoreSelDPL(void) {
  if (fWrongDPL != 1) return;
  if (SelRef == 1) *flat_ds_high_word() = oldDPL;
  SelRef--;
}

extern "C" {

void qv_read_kernel_pointers(void) { GetTKSSBase(); }

u32 qv_call_strategy(u32 packet) { return QV_Strategy(reinterpret_cast<QV_RP*>(packet)); }
u32 qv_call_ustrategy(u32 packet) { return QV_UStrategy(reinterpret_cast<QV_RP*>(packet)); }
u32 qv_call_idc(u32 function, u32 record) {
  return IDCEntry(function, reinterpret_cast<void*>(record));
}
u32 qv_call_irq(u32 line) { return QV_IRQEntry(line); }

void iodelay32_(u32 count) {
  u32 unit = os2_io_delay_count();
  while (count--) {
    for (u32 n = unit; n; n--) asm volatile("" ::: "memory");  // the compiler keeps the count
  }
}

}  // extern "C"

}  // namespace tavro
