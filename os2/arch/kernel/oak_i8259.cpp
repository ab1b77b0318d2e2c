// The interrupt controllers of Linux's bookkeeping, the start-up of the descriptors, and the
// controller's and timer's system devices. OS/2 masks, acknowledges and ends interrupts: no
// controller operation here touches the hardware.
#include "asm/processor.h"
#include "asm/timer.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/kernel.h"
#include "linux/spinlock.h"
#include "linux/sysdev.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

spinlock_t i8259A_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr unsigned int kIsaLines = 16;
constexpr unsigned int kCascadeIrq = 2;
constexpr unsigned int kFpuIrq = 13;

void enable_8259A_irq(unsigned int) {}
void disable_8259A_irq(unsigned int) {}
void mask_and_ack_8259A(unsigned int) {}

unsigned int startup_8259A_irq(unsigned int irq) {
  enable_8259A_irq(irq);
  return 0;
}

void end_8259A_irq(unsigned int irq) {
  const irq_desc_t* desc = irq_desc + irq;
  if (!(desc->status & (IRQ_DISABLED | IRQ_INPROGRESS)) && desc->action) enable_8259A_irq(irq);
}

unsigned int startup_none(unsigned int) { return 0; }
void enable_none(unsigned int) {}
void disable_none(unsigned int) {}
// There is no local APIC to acknowledge a line of no controller.
void ack_none(unsigned int irq) { printk("unexpected IRQ trap at vector %02x\n", irq); }

irqreturn_t math_error_irq(int, void*, pt_regs*) { return IRQ_HANDLED; }
irqreturn_t no_action(int, void*, pt_regs*) { return IRQ_NONE; }

irqaction fpu_irq = {math_error_irq, 0, 0, "fpu", nullptr, nullptr};
irqaction irq2 = {no_action, 0, 0, "cascade", nullptr, nullptr};
irqaction irq0 = {timer_interrupt, SA_INTERRUPT, 0, "timer", nullptr, nullptr};

void init_bsp_APIC(void) {}
void apic_intr_init(void) {}

int i8259A_resume(sys_device*) {
  init_8259A(0);
  return 0;
}

int timer_resume(sys_device*) {
  setup_timer();
  return 0;
}

sysdev_class i8259_sysdev_class = {.resume = i8259A_resume, .kset = {.kobj = {.name = "i8259"}}};
sys_device device_i8259A = {0, &i8259_sysdev_class};
sysdev_class timer_sysclass = {.resume = timer_resume, .kset = {.kobj = {.name = "timer"}}};
sys_device device_timer = {0, &timer_sysclass};

}  // namespace

hw_interrupt_type i8259A_irq_type = {"XT-PIC",           startup_8259A_irq, disable_8259A_irq,
                                     enable_8259A_irq,   disable_8259A_irq, mask_and_ack_8259A,
                                     end_8259A_irq,      nullptr};
hw_interrupt_type no_irq_type = {"none",       startup_none, disable_none, enable_none,
                                 disable_none, ack_none,     enable_none,  nullptr};

// OS/2 acknowledges every interrupt itself: only the ack slot is chosen, never auto-EOI here.
void init_8259A(int auto_eoi) {
  u32 flags;
  spin_lock_irqsave(&i8259A_lock, flags);
  i8259A_irq_type.ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;
  spin_unlock_irqrestore(&i8259A_lock, flags);
}

void init_ISA_irqs(void) {
  init_bsp_APIC();
  init_8259A(0);
  for (unsigned int i = 0; i < NR_IRQS; i++) {
    irq_desc[i].status = IRQ_DISABLED;
    irq_desc[i].action = nullptr;
    irq_desc[i].depth = 1;
    irq_desc[i].handler = i < kIsaLines ? &i8259A_irq_type : &no_irq_type;
  }
}

void pre_intr_init_hook(void) { init_ISA_irqs(); }

// The cascade line links nothing (setup_irq ignores line 2).
void intr_init_hook(void) {
  apic_intr_init();
  setup_irq(kCascadeIrq, &irq2);
}

// The start-up hooks do not look at setup_irq's answer.
void time_init_hook(void) { setup_irq(0, &irq0); }

void pre_setup_arch_hook(void) {}
void trap_init_hook(void) {}
void setup_timer(void) {}

// OS/2 owns the descriptor table: no interrupt gate is installed for the lines.
void init_IRQ(void) {
  pre_intr_init_hook();
  intr_init_hook();
  setup_timer();
  // An FPU that reports its errors through line 13 rather than by exception.
  if (boot_cpu_data.hard_math && !(boot_cpu_data.x86_capability[0] & X86_FEATURE_FPU))
    setup_irq(kFpuIrq, &fpu_irq);
}

int i8259A_init_sysfs(void) {
  int error = sysdev_class_register(&i8259_sysdev_class);
  if (!error) error = sysdev_register(&device_i8259A);
  return error;
}

int init_timer_sysfs(void) {
  int error = sysdev_class_register(&timer_sysclass);
  if (!error) error = sysdev_register(&device_timer);
  return error;
}

device_initcall(i8259A_init_sysfs);
device_initcall(init_timer_sysfs);

}  // namespace tavro
