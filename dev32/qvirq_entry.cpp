// The interrupt entry around do_IRQ: the tick count refreshed, a nesting guard, the register
// frame, the interrupted task's identity lent, and the claim and end-of-interrupt bits for the
// 16-bit stub.
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "dev32/qventry.h"
#include "dev32/qvstrat.h"
#include "linux/interrupt.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {

u32 irq_depth;

// false when the handlers were abandoned by a panic (QV_irq_abandon).
__attribute__((noinline)) bool run_handlers(pt_regs* frame) {
  if (__builtin_setjmp(qv_irq_resume)) {
    qv_irq_resume_armed = 0;
    return false;
  }
  qv_irq_resume_armed = 1;
  do_IRQ(*frame);
  qv_irq_resume_armed = 0;
  return true;
}

}  // namespace

u32 QV_IRQEntry(u32 line) {
  if (irq_depth != 0) return 0;
  qv_update_jiffies();
  // After a panic at interrupt level no handler runs: every interrupt goes unclaimed.
  if (__atomic_load_n(&qv_linux_dead, __ATOMIC_SEQ_CST)) {
    qv_call_depth = 0;
    return line < QV_IRQ_LINES ? line : 0;
  }
  irq_depth++;
  if (line >= QV_IRQ_LINES) {
    irq_depth--;
    qv_call_depth = 0;
    return 0;
  }
  // Each interrupt is claimed only by a handler that took this one.
  atomic_set(&irq_states[line].handled, 0);
  pt_regs frame = {};
  frame.orig_eax = (s32)line;
  frame.xcs = 3;
  frame.eflags = X86_EFLAGS_VM;
  QV_enter_irq_current();
  s32 count_at_entry = current_thread_info()->preempt_count;
  __atomic_add_fetch(&qv_in_ISR, 1, __ATOMIC_SEQ_CST);
  bool finished = run_handlers(&frame);
  __atomic_sub_fetch(&qv_in_ISR, 1, __ATOMIC_SEQ_CST);
  u32 result = line;
  if (!finished) {
    // A handler panicked: the interrupt ends here, with the count it came in with and one end
    // of interrupt, so that OS/2 goes on.
    current_thread_info()->preempt_count = count_at_entry;
    result |= QV_IRQ_CLAIMED | QV_IRQ_EOI;
  } else if (QV_irq_handled(line)) {
    result |= QV_IRQ_CLAIMED | QV_IRQ_EOI;
  }
  QV_leave_irq_current();
  irq_depth--;
  qv_call_depth = 0;
  return result;
}

}  // namespace tavro
