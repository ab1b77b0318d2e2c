// A fault in driver code is an OS/2 system trap: one report of the trap, the instruction, the
// registers and the thread goes to the screen and to standard error, and the machine stops
// (the process ends with kTrapExitStatus). The processor's exceptions reach it as host
// signals taken in driver code; the machine raises one itself for an instruction its
// processor lacks (CPUID without CPUID). Faults of machine code stay machine bugs.
#pragma once
#include <cstdint>

namespace sim {

class PhysicalMemory;

// The exit status of a machine stopped by a system trap.
constexpr int kTrapExitStatus = 3;

enum : uint32_t {
  kTrapDivide = 0x00,
  kTrapBreakpoint = 0x03,
  kTrapInvalidOpcode = 0x06,
  kTrapGeneralProtection = 0x0D,
  kTrapPageFault = 0x0E,
};

struct TrapFrame {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
  uint32_t eip = 0, eflags = 0;
  uint32_t cr2 = 0;  // the faulting address of a page fault
};

// The screen the report is also written to (the machine's, while one exists; null: none).
void set_trap_screen(PhysicalMemory* phys);

// The report on the screen of that memory alone (what system_trap shows there).
void show_trap(PhysicalMemory& phys, uint32_t trap, const TrapFrame& frame);

// Reports the trap and ends the process. Safe in a signal handler: it takes no lock and
// allocates nothing.
[[noreturn]] void system_trap(uint32_t trap, const TrapFrame& frame);

}  // namespace sim
