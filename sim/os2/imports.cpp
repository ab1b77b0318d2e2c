// The services the driver imports, by module and ordinal: the processor's privileged
// instructions (the machine's pseudo module "CPU"), OS/2 kernel values (DOSCALLS) and the
// virtual device helpers (MVDM). Every one runs as machine code: the driver thread that calls
// it cannot be parked inside it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/doscalls.h"
#include "sim/cpu/control_regs.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/stack_switch.h"
#include "sim/cpu/traps.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/os2/os2api.h"
#include "sim/os2/ports.h"
#include "sim/os2/threads.h"

namespace sim {

Machine& the_machine() { return *Machine::current(); }

namespace {

void require_native_stack(const char* what) {
  if (!on_native_stack()) {
    std::fprintf(stderr, "sim: %s called off the thread's own stack\n", what);
    std::abort();
  }
}

}  // namespace
}  // namespace sim

// The instructions themselves; reached through the entries of machine_thunks.S, which run
// them on the thread's native stack.
extern "C" {
using sim::the_machine;
namespace {
// Every instruction of the pseudo module counts itself.
sim::Machine& counted(uint16_t ordinal) {
  sim::Machine& m = the_machine();
  m.count_cpu_call(ordinal);
  return m;
}
}  // namespace
void sim_cpu_hlt() { counted(tavro::CPU_HLT).cpu().hlt(); }
// The slow path of sim_flags_sti: IF was set with a stop deferred.
void sim_cpu_deferred_park() {
  sim::MachineCode mc;
  sim::detail::take_deferred_park();
}
uint32_t sim_cpu_in8(uint32_t port) { sim::MachineCode mc; return counted(tavro::CPU_IN8).ports().in(port, 1); }
uint32_t sim_cpu_in16(uint32_t port) { sim::MachineCode mc; return counted(tavro::CPU_IN16).ports().in(port, 2); }
uint32_t sim_cpu_in32(uint32_t port) { sim::MachineCode mc; return counted(tavro::CPU_IN32).ports().in(port, 4); }
void sim_cpu_out8(uint32_t port, uint32_t v) { sim::MachineCode mc; counted(tavro::CPU_OUT8).ports().out(port, v, 1); }
void sim_cpu_out16(uint32_t port, uint32_t v) { sim::MachineCode mc; counted(tavro::CPU_OUT16).ports().out(port, v, 2); }
void sim_cpu_out32(uint32_t port, uint32_t v) { sim::MachineCode mc; counted(tavro::CPU_OUT32).ports().out(port, v, 4); }
void sim_cpu_sgdt(uint8_t* image) { sim::MachineCode mc; counted(tavro::CPU_SGDT).gdt().sgdt(image); }
uint32_t sim_cpu_callf16(uint32_t far16, void* regs) { return counted(tavro::CPU_CALLF16).call_far16(far16, regs); }

// The processor's control state belongs to OS/2: the registers answer what was last written
// (what a protected-mode, paging OS/2 shows at first); TLB flushes change nothing.
void sim_cpu_clts() { sim::MachineCode mc; counted(tavro::CPU_CLTS).control_regs().clts(); }
uint32_t sim_cpu_readcr(uint32_t n) { sim::MachineCode mc; return counted(tavro::CPU_READCR).control_regs().read(n); }
void sim_cpu_writecr(uint32_t n, uint32_t v) { sim::MachineCode mc; counted(tavro::CPU_WRITECR).control_regs().write(n, v); }
void sim_cpu_invlpg(uint32_t lin) { sim::MachineCode mc; counted(tavro::CPU_INVLPG).control_regs().invlpg(lin); }
// OS/2 owns the model-specific registers: they read as 0 and writes change nothing.
void sim_cpu_rdmsr(uint32_t, uint32_t* lo, uint32_t* hi) {
  counted(tavro::CPU_RDMSR);
  *lo = 0;
  *hi = 0;
}
void sim_cpu_wrmsr(uint32_t, uint32_t, uint32_t) { counted(tavro::CPU_WRMSR); }
// CPUID and the EFLAGS toggle test answer from the machine's processor description. CPUID on
// a processor without it is the invalid-opcode trap at the driver's instruction.
void sim_cpu_cpuid(uint32_t leaf, uint32_t* regs, uint32_t driver_eip) {
  sim::Machine& m = counted(tavro::CPU_CPUID);
  if (!m.config().processor.cpuid) {
    sim::TrapFrame f;
    f.eax = leaf;
    f.eip = driver_eip;
    sim::system_trap(sim::kTrapInvalidOpcode, f);
  }
  m.cpuid(leaf, regs);
}
// The time-stamp counter exists when CPUID claims it (leaf 1 EDX bit 4); else RDTSC is the
// invalid-opcode trap.
void sim_cpu_rdtsc(uint32_t* lo, uint32_t* hi, uint32_t driver_eip) {
  sim::Machine& m = counted(tavro::CPU_RDTSC);
  auto leaf1 = m.config().processor.leaves.find(1);
  bool tsc = m.config().processor.cpuid && leaf1 != m.config().processor.leaves.end() && (leaf1->second[3] & 0x10);
  if (!tsc) {
    sim::TrapFrame f;
    f.eip = driver_eip;
    sim::system_trap(sim::kTrapInvalidOpcode, f);
  }
  uint64_t v = m.rdtsc();
  *lo = static_cast<uint32_t>(v);
  *hi = static_cast<uint32_t>(v >> 32);
}
uint32_t sim_cpu_eflags_toggles(uint32_t mask) { return counted(tavro::CPU_EFLAGS_TOGGLES).eflags_toggles(mask); }

// 0 when the caller runs on its thread's native stack; else the native stack pointer the
// kernel stack-switch routine saved when the driver left it.
uint32_t sim_machine_call_sp() {
  sim::ThreadContext* t = sim::current_thread();
  if (!t) return 0;
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (sp >= t->stack_lo && sp < t->stack_hi) return 0;
  uint32_t saved = *sim_stack_switch_slot();
  if (!saved) {
    static const char msg[] = "sim: machine call from a stack the machine does not know\n";
    (void)!write(2, msg, sizeof msg - 1);
    abort();
  }
  return saved;
}

#define ENTRY(name) void name()
ENTRY(sim_entry_hlt); ENTRY(sim_entry_in8); ENTRY(sim_entry_in16);
ENTRY(sim_entry_in32); ENTRY(sim_entry_out8); ENTRY(sim_entry_out16); ENTRY(sim_entry_out32);
ENTRY(sim_entry_sgdt); ENTRY(sim_entry_callf16); ENTRY(sim_entry_clts); ENTRY(sim_entry_readcr);
ENTRY(sim_entry_writecr); ENTRY(sim_entry_invlpg); ENTRY(sim_entry_rdmsr); ENTRY(sim_entry_wrmsr);
ENTRY(sim_entry_cpuid); ENTRY(sim_entry_eflags_toggles); ENTRY(sim_entry_rdtsc);
#undef ENTRY
}

namespace sim {
namespace {

// MVDM 150: a ring-0 thread at `routine`; answers non-zero and stores its id.
uint32_t vdh_create_thread(uint32_t* tid, void (*routine)()) {
  MachineCode mc;
  require_native_stack("VDHCreateThread");
  if (the_machine().config().fail_thread_create || the_machine().thread_create_refused()) return 0;
  return the_machine().threads().create_ring0(tid, routine);
}

// MVDM 151: ends the calling thread.
void vdh_exit_thread() {
  require_native_stack("VDHExitThread");
  the_machine().threads().exit_current();
}

// The 16-bit DOSCALLS of driver INIT: pointers are 16:16, results 16-bit; the calling
// process is the INIT thread's (the system's).
uint16_t caller_pid() {
  ThreadContext* t = current_thread();
  return t ? t->pid : Threads::kSystemPid;
}

void* far_to_ptr(uint32_t far16) {
  uint32_t linear = 0;
  if (!far16 || !the_machine().gdt().to_linear(far16, &linear)) return nullptr;
  return reinterpret_cast<void*>(linear);
}

// A zero-ended string of at most `limit` characters behind a 16:16 pointer.
bool far_string(uint32_t far16, std::string* out, size_t limit = 1024) {
  auto* p = static_cast<const char*>(far_to_ptr(far16));
  if (!p) return false;
  size_t n = strnlen(p, limit + 1);
  if (n > limit) return false;
  out->assign(p, n);
  return true;
}

// The strings of an OS/2 list (ending with an empty one) behind a 16:16 pointer, kept whole.
const char* far_list(uint32_t far16) { return static_cast<const char*>(far_to_ptr(far16)); }

uint32_t dos_open16(uint32_t name, uint32_t phandle, uint32_t paction, uint32_t size,
                    uint32_t attribute, uint32_t openflag, uint32_t openmode, uint32_t) {
  MachineCode mc;
  require_native_stack("DosOpen");
  Os2* sys = Os2::current();
  std::string path;
  auto* handle = static_cast<uint16_t*>(far_to_ptr(phandle));
  auto* action = static_cast<uint16_t*>(far_to_ptr(paction));
  if (!sys) return os2::ERROR_FILE_NOT_FOUND;
  if (!far_string(name, &path, 259) || !handle) return os2::ERROR_INVALID_PARAMETER;
  uint32_t h = 0, a = 0;
  uint16_t rc = Os2Api(*sys, caller_pid()).DosOpen(path.c_str(), &h, &a, size, attribute,
                                                   openflag & 0xFFFF, openmode & 0xFFFF);
  if (rc) return rc;
  *handle = static_cast<uint16_t>(h);
  if (action) *action = static_cast<uint16_t>(a);
  return 0;
}

uint32_t dos_close16(uint32_t handle) {
  MachineCode mc;
  require_native_stack("DosClose");
  Os2* sys = Os2::current();
  if (!sys) return tavro::ERROR_INVALID_HANDLE;
  return Os2Api(*sys, caller_pid()).DosClose(handle & 0xFFFF);
}

uint32_t dos_execpgm16(uint32_t failname, uint32_t faillen, uint32_t flags, uint32_t args,
                       uint32_t env, uint32_t resultcodes, uint32_t pgmname) {
  MachineCode mc;
  require_native_stack("DosExecPgm");
  Os2* sys = Os2::current();
  std::string program;
  if (!sys) return os2::ERROR_FILE_NOT_FOUND;
  if (!far_string(pgmname, &program, 259)) return os2::ERROR_INVALID_PARAMETER;
  auto* fail = static_cast<char*>(far_to_ptr(failname));
  ResultCodes result;
  uint16_t rc = Os2Api(*sys, caller_pid())
                    .DosExecPgm(fail, fail ? faillen & 0xFFFF : 0, flags & 0xFFFF, far_list(args),
                                far_list(env), &result, program.c_str());
  if (auto* out = static_cast<tavro::os2_resultcodes*>(far_to_ptr(resultcodes)); out && !rc) {
    out->codeTerminate = static_cast<uint16_t>(result.codeTerminate);
    out->codeResult = static_cast<uint16_t>(result.codeResult);
  }
  return rc;
}

template <typename F>
uint32_t addr(F* f) {
  return reinterpret_cast<uint32_t>(f);
}

}  // namespace

bool Machine::resolve_import(const std::string& module, uint16_t ordinal, uint8_t kind,
                             uint32_t* out) {
  uint32_t v = 0;
  if (module == "CPU" && kind == tavro::OS2_IMPORT_FUNCTION) {
    switch (ordinal) {
      // The interrupt flag: leaf routines, no machine call on their fast path.
      case tavro::CPU_CLI: v = addr(sim_flags_cli); break;
      case tavro::CPU_STI: v = addr(sim_flags_sti); break;
      case tavro::CPU_SAVEFLAGS: v = addr(sim_flags_save); break;
      case tavro::CPU_RESTOREFLAGS: v = addr(sim_flags_restore); break;
      case tavro::CPU_HLT: v = addr(sim_entry_hlt); break;
      case tavro::CPU_IN8: v = addr(sim_entry_in8); break;
      case tavro::CPU_IN16: v = addr(sim_entry_in16); break;
      case tavro::CPU_IN32: v = addr(sim_entry_in32); break;
      case tavro::CPU_OUT8: v = addr(sim_entry_out8); break;
      case tavro::CPU_OUT16: v = addr(sim_entry_out16); break;
      case tavro::CPU_OUT32: v = addr(sim_entry_out32); break;
      case tavro::CPU_SGDT: v = addr(sim_entry_sgdt); break;
      case tavro::CPU_CALLF16: v = addr(sim_entry_callf16); break;
      case tavro::CPU_CLTS: v = addr(sim_entry_clts); break;
      case tavro::CPU_READCR: v = addr(sim_entry_readcr); break;
      case tavro::CPU_WRITECR: v = addr(sim_entry_writecr); break;
      case tavro::CPU_INVLPG: v = addr(sim_entry_invlpg); break;
      case tavro::CPU_RDMSR: v = addr(sim_entry_rdmsr); break;
      case tavro::CPU_WRMSR: v = addr(sim_entry_wrmsr); break;
      case tavro::CPU_CPUID: v = addr(sim_entry_cpuid); break;
      case tavro::CPU_EFLAGS_TOGGLES: v = addr(sim_entry_eflags_toggles); break;
      case tavro::CPU_RDTSC: v = addr(sim_entry_rdtsc); break;
      default: return false;
    }
  } else if (module == "DOSCALLS" && kind == tavro::OS2_IMPORT_VALUE) {
    switch (ordinal) {
      case tavro::DOSCALLS_FlatDS: v = flat_ds_; break;
      case tavro::DOSCALLS_IODelayCount: v = reinterpret_cast<uint32_t>(&io_delay_count_); break;
      default: return false;
    }
  } else if (module == "DOSCALLS" && kind == tavro::OS2_IMPORT_FUNCTION) {
    switch (ordinal) {
      case tavro::DOSCALLS_DosOpen16: v = addr(dos_open16); break;
      case tavro::DOSCALLS_DosClose16: v = addr(dos_close16); break;
      case tavro::DOSCALLS_DosExecPgm16: v = addr(dos_execpgm16); break;
      default: return false;
    }
  } else if (module == "MVDM" && kind == tavro::OS2_IMPORT_FUNCTION) {
    switch (ordinal) {
      case tavro::MVDM_VDHCreateThread: v = addr(vdh_create_thread); break;
      case tavro::MVDM_VDHExitThread: v = addr(vdh_exit_thread); break;
      default: return false;
    }
  } else {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace sim
