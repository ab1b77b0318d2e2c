// The processor's privileged instructions. They cannot execute in the simulated machine, so
// each is a call into the machine's pseudo module "CPU", which keeps the interrupt flag, the
// port space and the descriptor-table register. CPUID and the EFLAGS toggle test of the ID
// and AC bits go through the machine too, so that what the driver finds out about its
// processor does not depend on the host's. Other ordinary instructions (locked operations,
// pause, the FPU's) are executed for real by the driver.
#pragma once
#include "os2/imports.h"

namespace tavro {

// Ordinals of the pseudo module "CPU".
enum : u16 {
  CPU_CLI = 1,       // () -> clears IF
  CPU_STI = 2,       // () -> sets IF; a pending interrupt is taken at once
  CPU_SAVEFLAGS = 3, // () -> u32 flags image; only bit 9 (IF) is meaningful
  CPU_RESTOREFLAGS = 4, // (u32 flags) -> IF from bit 9
  CPU_HLT = 5,       // () -> waits for the next interrupt (IF must be set)
  CPU_IN8 = 6,       // (u32 port) -> u32
  CPU_IN16 = 7,
  CPU_IN32 = 8,
  CPU_OUT8 = 9,      // (u32 port, u32 value)
  CPU_OUT16 = 10,
  CPU_OUT32 = 11,
  CPU_SGDT = 12,     // (u8 image[6]) -> limit word, then linear base
  CPU_CALLF16 = 13,  // (u32 far16 entry, void* register block) -> u32: far call to 16:16 code
  CPU_CLTS = 14,     // ()
  CPU_READCR = 15,   // (u32 n) -> u32
  CPU_WRITECR = 16,  // (u32 n, u32 value)
  CPU_INVLPG = 17,   // (u32 linear)
  CPU_RDMSR = 18,    // (u32 msr, u32* lo, u32* hi)
  CPU_WRMSR = 19,    // (u32 msr, u32 lo, u32 hi)
  CPU_CPUID = 20,    // (u32 leaf, u32 regs[4]) -> regs EAX, EBX, ECX, EDX
  CPU_EFLAGS_TOGGLES = 21,  // (u32 mask) -> the bits of mask that an EFLAGS write could change
  CPU_RDTSC = 22,    // (u32* lo, u32* hi): the time-stamp counter
};

constexpr u32 X86_EFLAGS_CF = 0x0001;
constexpr u32 X86_EFLAGS_IF = 0x0200;

extern os2_import qvimp_cpu_cli, qvimp_cpu_sti, qvimp_cpu_saveflags, qvimp_cpu_restoreflags,
    qvimp_cpu_hlt, qvimp_cpu_in8, qvimp_cpu_in16, qvimp_cpu_in32, qvimp_cpu_out8,
    qvimp_cpu_out16, qvimp_cpu_out32, qvimp_cpu_sgdt, qvimp_cpu_callf16, qvimp_cpu_clts,
    qvimp_cpu_readcr, qvimp_cpu_writecr, qvimp_cpu_invlpg, qvimp_cpu_rdmsr, qvimp_cpu_wrmsr,
    qvimp_cpu_cpuid, qvimp_cpu_eflags_toggles, qvimp_cpu_rdtsc;

template <typename Fn>
inline Fn os2_entry(const os2_import& imp) { return reinterpret_cast<Fn>(imp.address); }

inline void cpu_cli() { os2_entry<void (*)()>(qvimp_cpu_cli)(); }
inline void cpu_sti() { os2_entry<void (*)()>(qvimp_cpu_sti)(); }
inline u32 cpu_save_flags() { return os2_entry<u32 (*)()>(qvimp_cpu_saveflags)(); }
inline void cpu_restore_flags(u32 f) { os2_entry<void (*)(u32)>(qvimp_cpu_restoreflags)(f); }
inline bool cpu_irqs_disabled() { return !(cpu_save_flags() & X86_EFLAGS_IF); }
inline void cpu_hlt() { os2_entry<void (*)()>(qvimp_cpu_hlt)(); }
inline u8 inb(u32 port) { return (u8)os2_entry<u32 (*)(u32)>(qvimp_cpu_in8)(port); }
inline u16 inw(u32 port) { return (u16)os2_entry<u32 (*)(u32)>(qvimp_cpu_in16)(port); }
inline u32 inl(u32 port) { return os2_entry<u32 (*)(u32)>(qvimp_cpu_in32)(port); }
inline void outb(u8 v, u32 port) { os2_entry<void (*)(u32, u32)>(qvimp_cpu_out8)(port, v); }
inline void outw(u16 v, u32 port) { os2_entry<void (*)(u32, u32)>(qvimp_cpu_out16)(port, v); }
inline void outl(u32 v, u32 port) { os2_entry<void (*)(u32, u32)>(qvimp_cpu_out32)(port, v); }
inline void cpu_sgdt(u8 image[6]) { os2_entry<void (*)(u8*)>(qvimp_cpu_sgdt)(image); }
inline u32 cpu_callf16(u32 far16, void* regs) {
  return os2_entry<u32 (*)(u32, void*)>(qvimp_cpu_callf16)(far16, regs);
}
inline void cpu_clts() { os2_entry<void (*)()>(qvimp_cpu_clts)(); }
inline u32 cpu_read_cr(u32 n) { return os2_entry<u32 (*)(u32)>(qvimp_cpu_readcr)(n); }
inline void cpu_write_cr(u32 n, u32 v) { os2_entry<void (*)(u32, u32)>(qvimp_cpu_writecr)(n, v); }
inline void cpu_invlpg(u32 lin) { os2_entry<void (*)(u32)>(qvimp_cpu_invlpg)(lin); }
inline void cpu_rdmsr(u32 msr, u32* lo, u32* hi) {
  os2_entry<void (*)(u32, u32*, u32*)>(qvimp_cpu_rdmsr)(msr, lo, hi);
}
inline void cpu_wrmsr(u32 msr, u32 lo, u32 hi) {
  os2_entry<void (*)(u32, u32, u32)>(qvimp_cpu_wrmsr)(msr, lo, hi);
}
inline void cpuid(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  u32 regs[4];
  os2_entry<void (*)(u32, u32*)>(qvimp_cpu_cpuid)(leaf, regs);
  *eax = regs[0];
  *ebx = regs[1];
  *ecx = regs[2];
  *edx = regs[3];
}
// Only on a processor whose CPUID claims the counter; elsewhere it is the invalid-opcode trap.
inline u64 cpu_rdtsc() {
  u32 lo, hi;
  os2_entry<void (*)(u32*, u32*)>(qvimp_cpu_rdtsc)(&lo, &hi);
  return (u64)hi << 32 | lo;
}
inline u32 cpu_eflags_toggles(u32 mask) { return os2_entry<u32 (*)(u32)>(qvimp_cpu_eflags_toggles)(mask); }

}  // namespace tavro
