// Interrupt and timer glue: the lines registered with OS/2 with a use count each, and the
// interrupt entry around do_IRQ.
#include "asm/param.h"
#include "asm/thread_info.h"
#include "asm/ptrace.h"
#include "dev32/qventry.h"
#include "dev32/qvstrat.h"
#include "linux/interrupt.h"
#include "linux/jiffies.h"
#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

qv_irq_state irq_states[QV_IRQ_LINES];

u32* const IRQHandlerArray[QV_IRQ_LINES] = {
    &IRQHandler16_PTR[0],  &IRQHandler16_PTR[1],  &IRQHandler16_PTR[2],  &IRQHandler16_PTR[3],
    &IRQHandler16_PTR[4],  &IRQHandler16_PTR[5],  &IRQHandler16_PTR[6],  &IRQHandler16_PTR[7],
    &IRQHandler16_PTR[8],  &IRQHandler16_PTR[9],  &IRQHandler16_PTR[10], &IRQHandler16_PTR[11],
    &IRQHandler16_PTR[12], &IRQHandler16_PTR[13], &IRQHandler16_PTR[14], &IRQHandler16_PTR[15],
};

namespace {

u32 irq_depth;

// Where a handler that panicked goes back to, while QV_IRQEntry runs the handlers.
void* irq_resume[5];
volatile u32 irq_resume_armed;

// false when the handlers were abandoned by a panic.
__attribute__((noinline)) bool run_handlers(pt_regs* frame) {
  if (__builtin_setjmp(irq_resume)) {
    irq_resume_armed = 0;
    return false;
  }
  irq_resume_armed = 1;
  do_IRQ(*frame);
  irq_resume_armed = 0;
  return true;
}

// OS/2's counter wraps after 49 days; the high word carries on across the wrap.
u32 ms_high, ms_last;

u32 devhlp_line(u32 fn, u32 line, u32 eax, u32 ecx) {
  devhlp_regs r = {};
  r.fn = fn;
  r.ebx = line;
  r.eax = eax;
  r.ecx = ecx;
  if (!DevHlp(&r)) return 0;
  return r.eax ? r.eax : 1;
}

}  // namespace

// jiffies counts HZ ticks: the millisecond counter scaled, so that every conversion of the
// kernel by HZ holds. jiffies is the low word of jiffies_64, so one store updates both.
void qv_update_jiffies(void) {
  u32 ms = qv_InfoSegGDTPtr ? qv_InfoSegGDTPtr->SIS_MsCount : 0;
  if (ms < ms_last) ms_high++;
  ms_last = ms;
  u64 total = (u64)ms_high << 32 | ms;
  // total * 310 does not overflow 64 bits for 1.9 million years of uptime.
  jiffies_64 = total * HZ / 1000;
}

int QV_RequestIrq(u32 line, u32 shared) {
  if (line >= QV_IRQ_LINES) return -1;
  qv_irq_state* s = &irq_states[line];
  if (atomic_read(&s->use_count) == 0) {
    if (line == 0) {
      devhlp_regs r = {};
      r.fn = DevHlp_SetTimer;
      r.eax = TimerHandler_PTR;
      if (DevHlp(&r)) return 1;
    } else {
      u32 err = devhlp_line(DevHlp_SetIRQ, line, *IRQHandlerArray[line], shared ? 1 : 0);
      if (err) return (int)err;
    }
  }
  atomic_inc(&s->use_count);
  return 0;
}

void QV_FreeIrq(u32 line) {
  if (line >= QV_IRQ_LINES) return;
  qv_irq_state* s = &irq_states[line];
  // OS/2 has no way to take a timer callback back once given; the line stays in use.
  if (line == 0) {
    if (atomic_read(&s->use_count)) atomic_set(&s->use_count, 1);
    return;
  }
  if (atomic_read(&s->use_count) == 0) return;
  if (atomic_dec_and_test(&s->use_count)) devhlp_line(DevHlp_UnSetIRQ, line, 0, 0);
}

// The end of interrupt is left to the 16-bit stub, which signals it once when the entry's
// result asks for it.
void QV_set_irq_handled(u32 line) {
  if (line >= QV_IRQ_LINES) return;
  atomic_set(&irq_states[line].handled, 1);
}

u32 QV_irq_handled(u32 line) {
  if (line == 0 || line >= QV_IRQ_LINES) return 0;
  return (u32)atomic_read(&irq_states[line].handled);
}

void QV_EoiIrq(u32 line) { DevHlp_EndOfInterrupt(line); }

u32 QV_timer_started(void) { return (u32)atomic_read(&irq_states[0].use_count); }

void QV_irq_abandon(void) {
  if (irq_resume_armed) __builtin_longjmp(irq_resume, 1);
}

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
