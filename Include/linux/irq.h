// The descriptors of the 224 interrupt lines Linux knows. OS/2 owns the interrupt controller:
// the controller records only keep Linux's bookkeeping, and only lines 0 to 15 reach OS/2
// (line 0 is OS/2's timer callback).
#pragma once
#include "asm/spinlock.h"
#include "linux/interrupt.h"
#include "linux/kernel_stat.h"
#include "linux/types.h"

namespace tavro {

// Line status bits.
constexpr u32 IRQ_INPROGRESS = 0x01;  // the chain runs
constexpr u32 IRQ_DISABLED = 0x02;
constexpr u32 IRQ_PENDING = 0x04;     // an interrupt came that the chain has not seen yet
constexpr u32 IRQ_REPLAY = 0x08;
constexpr u32 IRQ_AUTODETECT = 0x10;  // being probed
constexpr u32 IRQ_WAITING = 0x20;     // probed and not fired yet

struct hw_interrupt_type {
  const char* typename_;  // Linux's `typename`, a C++ keyword
  unsigned int (*startup)(unsigned int irq);
  void (*shutdown)(unsigned int irq);
  void (*enable)(unsigned int irq);
  void (*disable)(unsigned int irq);
  void (*ack)(unsigned int irq);
  void (*end)(unsigned int irq);
  void (*set_affinity)(unsigned int irq, unsigned long mask);
} __packed;
static_assert(sizeof(hw_interrupt_type) == 32);

// The lock guards status, depth and the chain; paths outside do_IRQ take it with interrupts
// disabled.
struct irq_desc_t {
  u32 status;
  hw_interrupt_type* handler;
  irqaction* action;
  u32 depth;  // nesting of disables
  u32 irq_count;
  u32 irqs_unhandled;
  spinlock_t lock;
} __packed;
static_assert(sizeof(irq_desc_t) == 28);

extern irq_desc_t irq_desc[NR_IRQS];
extern hw_interrupt_type i8259A_irq_type;  // "XT-PIC", lines 0-15
extern hw_interrupt_type no_irq_type;      // "none", lines 16-223
extern spinlock_t i8259A_lock;
// Set by "noirqdebug": do_IRQ then skips note_interrupt.
extern int noirqdebug;

int setup_irq(unsigned int irq, irqaction* new_action);
// The or of the handlers' results.
int handle_IRQ_event(unsigned int irq, pt_regs* regs, irqaction* action);
void note_interrupt(unsigned int irq, irq_desc_t* desc, irqreturn_t action_ret);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int can_request_irq(unsigned int irq, unsigned long irqflags);
unsigned long probe_irq_on(void);
unsigned int probe_irq_mask(unsigned long mask);
int probe_irq_off(unsigned long mask);

// Start-up: the descriptors, the cascade, and the FPU's line where it needs one.
void init_IRQ(void);
void init_ISA_irqs(void);
void init_8259A(int auto_eoi);
void pre_intr_init_hook(void);
void intr_init_hook(void);
void time_init_hook(void);
void pre_setup_arch_hook(void);
void trap_init_hook(void);
// No /proc here: both create nothing.
void init_irq_proc(void);
void register_irq_proc(unsigned int irq);

// Boot option "noirqdebug": 1.
int noirqdebug_setup(char* str);
// The "i8259" and "timer" system devices (initcalls).
int i8259A_init_sysfs(void);
int init_timer_sysfs(void);

}  // namespace tavro
