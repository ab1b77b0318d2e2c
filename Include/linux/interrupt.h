// Interrupt handlers and the work they defer: registered actions per line, the softirq vectors
// with their pending word, and tasklets. Softirqs never run on OS/2's interrupt path: the end
// of the outermost interrupt wakes the host's service thread, which runs them.
#pragma once
#include "asm/atomic.h"
#include "asm/bitops.h"
#include "asm/ptrace.h"
#include "linux/hardirq.h"
#include "linux/percpu.h"
#include "linux/types.h"

namespace tavro {

struct task_struct;
struct notifier_block;

// ---- handlers ----

typedef int irqreturn_t;
constexpr irqreturn_t IRQ_NONE = 0;
constexpr irqreturn_t IRQ_HANDLED = 1;

// Action flags. Macros, as the C library's SA_INTERRUPT of the same value may already be.
#ifndef SA_INTERRUPT
#define SA_INTERRUPT 0x20000000u  // the chain runs with interrupts disabled
#endif
#define SA_SHIRQ 0x04000000u          // the line may be shared
#define SA_SAMPLE_RANDOM 0x10000000u  // interrupts feed the entropy pool

typedef irqreturn_t (*irq_handler_t)(int irq, void* dev_id, pt_regs* regs);

struct irqaction {
  irq_handler_t handler;
  u32 flags;
  u32 mask;
  const char* name;
  void* dev_id;  // identifies the registrant for free_irq
  irqaction* next;
} __packed;
static_assert(sizeof(irqaction) == 24);

// 0, -EINVAL (line above 223 or no handler), -ENOMEM, -ENOSYS (a line of no controller), or
// -EBUSY (line taken, or refused by OS/2).
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char* devname,
                void* dev_id);
void free_irq(unsigned int irq, void* dev_id);

// Runs the handlers of the line in regs.orig_eax's low byte; answers 1.
unsigned int do_IRQ(struct pt_regs regs);

// ---- softirqs ----

enum : u32 {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ = 1,
  NET_TX_SOFTIRQ = 2,
  NET_RX_SOFTIRQ = 3,
  SCSI_SOFTIRQ = 4,
  TASKLET_SOFTIRQ = 5,
};
constexpr u32 NR_SOFTIRQS = 32;

struct softirq_action {
  void (*action)(softirq_action* a);
  void* data;
} __packed;
static_assert(sizeof(softirq_action) == 8);

extern softirq_action softirq_vec[NR_SOFTIRQS];

inline u32 local_softirq_pending(void) { return irq_stat[0].__softirq_pending; }

void open_softirq(int nr, void (*action)(softirq_action* a), void* data);
// Marks the vector pending; outside interrupt context wakes ksoftirqd/0 when it sleeps. The
// _irqoff form expects interrupts disabled.
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
// Runs what is pending, unless called in interrupt context (or with bottom halves off).
void do_softirq(void);

// Bottom halves off and on again; local_bh_enable runs what became pending meanwhile.
inline void local_bh_disable(void) { current_thread_info()->preempt_count += SOFTIRQ_OFFSET; }
void local_bh_enable(void);

void softirq_init(void);
int spawn_ksoftirqd(void);
// The body of ksoftirqd/<cpu>: runs softirqs left over by the interrupt path at nice 19.
int ksoftirqd(void* bind_cpu);
// ksoftirqd/0, or null while it has not been made. (Not a row of the per-CPU table.)
extern task_struct* per_cpu__ksoftirqd;

// ---- tasklets ----

enum : u32 {
  TASKLET_STATE_SCHED = 0,  // queued
  TASKLET_STATE_RUN = 1,    // running
};

struct tasklet_struct {
  tasklet_struct* next;
  volatile u32 state;
  atomic_t count;  // non-zero: disabled
  void (*func)(u32 data);
  u32 data;
} __packed;
static_assert(sizeof(tasklet_struct) == 20);

#define DECLARE_TASKLET(name, func, data) ::tavro::tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), func, data}
#define DECLARE_TASKLET_DISABLED(name, func, data) \
  ::tavro::tasklet_struct name = {nullptr, 0, ATOMIC_INIT(1), func, data}

void tasklet_init(tasklet_struct* t, void (*func)(u32), u32 data);
void __tasklet_schedule(tasklet_struct* t);
void __tasklet_hi_schedule(tasklet_struct* t);
// Waits until t is neither queued nor running (from a task only: in interrupt context it says
// so and returns at once).
void tasklet_kill(tasklet_struct* t);

inline void tasklet_schedule(tasklet_struct* t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet_struct* t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_hi_schedule(t);
}
inline void tasklet_disable_nosync(tasklet_struct* t) { atomic_inc(&t->count); }
inline void tasklet_enable(tasklet_struct* t) { atomic_dec(&t->count); }
inline void tasklet_hi_enable(tasklet_struct* t) { atomic_dec(&t->count); }

}  // namespace tavro
