// Interrupt and timer glue: the lines registered with OS/2 with a use count each, the
// handled mark, and the way back into the entry for a handler that panicked.
#include "dev32/qventry.h"
#include "os2/devhlp.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

qv_irq_state irq_states[QV_IRQ_LINES];
void* qv_irq_resume[5];
volatile u32 qv_irq_resume_armed;

u32* const IRQHandlerArray[QV_IRQ_LINES] = {
    &IRQHandler16_PTR[0],  &IRQHandler16_PTR[1],  &IRQHandler16_PTR[2],  &IRQHandler16_PTR[3],
    &IRQHandler16_PTR[4],  &IRQHandler16_PTR[5],  &IRQHandler16_PTR[6],  &IRQHandler16_PTR[7],
    &IRQHandler16_PTR[8],  &IRQHandler16_PTR[9],  &IRQHandler16_PTR[10], &IRQHandler16_PTR[11],
    &IRQHandler16_PTR[12], &IRQHandler16_PTR[13], &IRQHandler16_PTR[14], &IRQHandler16_PTR[15],
};

namespace {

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

bool QV_tick_running(void) { return QV_timer_started() && !Irqs_Disabled; }

void QV_irq_abandon(void) {
  if (qv_irq_resume_armed) __builtin_longjmp(qv_irq_resume, 1);
}

}  // namespace tavro
