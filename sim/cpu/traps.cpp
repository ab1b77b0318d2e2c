/*
 * Formats a system trap report as six fixed-size text lines, paints them over the text screen and
 * writes them to standard error. report_lines serves both entry points: show_trap stops after the
 * screen, while system_trap also writes to descriptor 2 and ends the process. Since system_trap
 * may run in a signal handler, the lines live on the stack and the screen is found through an
 * atomic pointer.
 */
#include "sim/cpu/traps.h"

#include <unistd.h>

#include <atomic>

#include "sim/cpu/cpu.h"
#include "sim/memory/physmem.h"

namespace sim {

namespace {

std::atomic<PhysicalMemory*> g_screen{nullptr};

constexpr uint32_t kScreenPhys = 0xB8000;
constexpr int kColumns = 80, kRows = 25;
constexpr uint8_t kAttr = 0x4F;  // white on red

// A line of the report, built without the C library's formatting (a signal handler runs it).
struct Line {
  // put and hex stop at 95 characters, which keeps a byte free for the newline system_trap
  // appends. There is no terminator: n alone gives the length.
  char text[96];
  int n = 0;
  Line& put(const char* s) {
    while (*s && n < (int)sizeof text - 1) text[n++] = *s++;
    return *this;
  }
  Line& hex(uint32_t v, int digits) {
    // Takes the highest digit first: trap 0x0E with 4 digits starts at shift 12 and gives "000e".
    for (int shift = (digits - 1) * 4; shift >= 0 && n < (int)sizeof text - 1; shift -= 4)
      text[n++] = "0123456789abcdef"[(v >> shift) & 15];
    return *this;
  }
  Line& reg(const char* name, uint32_t v) { return put(name).put("=").hex(v, 8).put(" "); }
};

const char* trap_name(uint32_t trap) {
  switch (trap) {
    case kTrapDivide: return "divide error";
    case kTrapBreakpoint: return "breakpoint";
    case kTrapInvalidOpcode: return "invalid opcode";
    case kTrapGeneralProtection: return "general protection";
    case kTrapPageFault: return "page fault";
    default: return "exception";
  }
}

// Rewrites all 25 rows, blanks included, so nothing of the earlier screen shows through. A cell is
// the character, then its attribute, so row 1 starts at 0xB8000 + 160 = 0xB80A0.
void to_screen(PhysicalMemory* phys, const Line* lines, int count) {
  uint8_t row[kColumns * 2];
  for (int r = 0; r < kRows; r++) {
    for (int c = 0; c < kColumns; c++) {
      row[c * 2] = r < count && c < lines[r].n ? (uint8_t)lines[r].text[c] : ' ';
      row[c * 2 + 1] = kAttr;
    }
    phys->write(kScreenPhys + (uint32_t)(r * kColumns * 2), row, sizeof row);
  }
}

constexpr int kLines = 6;

void report_lines(uint32_t trap, const TrapFrame& f, Line (&lines)[kLines]) {
  lines[0].put("TRAP ").hex(trap, 4).put(" ").put(trap_name(trap)).put(" in driver code");
  lines[1].reg("EAX", f.eax).reg("EBX", f.ebx).reg("ECX", f.ecx).reg("EDX", f.edx);
  lines[2].reg("ESI", f.esi).reg("EDI", f.edi).reg("EBP", f.ebp).reg("ESP", f.esp);
  lines[3].reg("EIP", f.eip).reg("FLG", f.eflags);
  if (trap == kTrapPageFault) lines[3].reg("CR2", f.cr2);
  ThreadContext* t = current_thread();
  lines[4].put("PID=").hex(t ? t->pid : 0, 4).put(" TID=").hex(t ? t->tid : 0, 4);
  lines[5].put("The system detected an internal processing error and is stopped.");
}

}  // namespace

void set_trap_screen(PhysicalMemory* phys) { g_screen.store(phys); }

void show_trap(PhysicalMemory& phys, uint32_t trap, const TrapFrame& frame) {
  Line lines[kLines];
  report_lines(trap, frame, lines);
  to_screen(&phys, lines, kLines);
}

void system_trap(uint32_t trap, const TrapFrame& f) {
  Line lines[kLines];
  report_lines(trap, f, lines);
  if (PhysicalMemory* phys = g_screen.load()) to_screen(phys, lines, kLines);
  for (Line& l : lines) {
    l.text[l.n++] = '\n';
    (void)!write(2, l.text, (size_t)l.n);
  }
  // _exit runs no exit handlers or static destructors, which could trip over state the fault
  // interrupted.
  _exit(kTrapExitStatus);
}

}  // namespace sim
