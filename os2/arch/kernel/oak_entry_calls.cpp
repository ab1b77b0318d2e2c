// What the gate's assembly calls: the interrupt flag, the scheduler and the exit hooks, under
// names it can reach.
#include "linux/sched.h"
#include "os2/cpu.h"
#include "os2/qv_host_services.h"

namespace tavro {

// The numbers the assembly uses.
static_assert((1u << TIF_NEED_RESCHED) == 0x08);
static_assert(__builtin_offsetof(thread_info, flags) == 8);

extern "C" {
void qv_gate_cli(void) { cpu_cli(); }
void qv_gate_sti(void) { cpu_sti(); }
void qv_gate_schedule(void) { schedule(); }
void qv_gate_schedule_tail(task_struct* prev) { schedule_tail(prev); }
void qv_gate_trace(pt_regs* regs, int entryexit) { do_syscall_trace(regs, entryexit); }
void qv_gate_notify(pt_regs* regs, u32 flags) { do_notify_resume(regs, nullptr, flags); }
}

}  // namespace tavro
