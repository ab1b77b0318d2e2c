// Interrupt descriptors and dispatch. A driver's request_irq links its action into the line's
// chain and has the host register the line with OS/2 (line 0: the timer callback); OS/2 then
// delivers the interrupt to the host's entry, which calls do_IRQ. do_IRQ runs the chain, and
// at the end of the outermost interrupt wakes the service thread for pending softirqs instead
// of running them.
#include "asm/errno.h"
#include "asm/param.h"
#include "linux/hardirq.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kernel_stat.h"
#include "linux/random.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/module.h"
#include "asm/semaphore.h"
#include "os2/cpu.h"
#include "os2/qvthread.h"

namespace tavro {

// Until init_IRQ gives lines 0-15 their controller, every line is one of no controller: a
// request answers -ENOSYS and nothing is started.
#define QV_DESC_NONE {IRQ_DISABLED, &no_irq_type, nullptr, 1, 0, 0, SPIN_LOCK_UNLOCKED}
#define QV_DESC_X8 QV_DESC_NONE, QV_DESC_NONE, QV_DESC_NONE, QV_DESC_NONE, \
                   QV_DESC_NONE, QV_DESC_NONE, QV_DESC_NONE, QV_DESC_NONE
#define QV_DESC_X32 QV_DESC_X8, QV_DESC_X8, QV_DESC_X8, QV_DESC_X8
irq_desc_t irq_desc[NR_IRQS] = {QV_DESC_X32, QV_DESC_X32, QV_DESC_X32, QV_DESC_X32,
                                QV_DESC_X32, QV_DESC_X32, QV_DESC_X32};
static_assert(7 * 32 == NR_IRQS);
#undef QV_DESC_X32
#undef QV_DESC_X8
#undef QV_DESC_NONE

int noirqdebug;

namespace {

constexpr unsigned int kCascadeIrq = 2;
constexpr unsigned int kProbeFirstWait = HZ / 50;
constexpr unsigned int kProbeSecondWait = HZ / 10;
constexpr unsigned int kMaskLines = 32;
constexpr unsigned int kIsaLines = 16;

DECLARE_MUTEX(probe_sem);

void wait_jiffies(unsigned long n) {
  unsigned long until = qv_jiffies_now() + n;
  while (time_before(jiffies, until)) __builtin_ia32_pause();
}

void wait_while_in_progress(irq_desc_t* desc) {
  while (__atomic_load_n(&desc->status, __ATOMIC_ACQUIRE) & IRQ_INPROGRESS) __builtin_ia32_pause();
}

// Ends the probe of every line marked for it, shutting each down. Answers the lines below 32
// that fired (IRQ_WAITING cleared); counts all that fired and notes the first.
unsigned int end_probe(int* fired, int* first) {
  unsigned int mask = 0;
  for (unsigned int i = 0; i < NR_IRQS; i++) {
    irq_desc_t* desc = irq_desc + i;
    spin_lock_irq(&desc->lock);
    u32 status = desc->status;
    if (status & IRQ_AUTODETECT) {
      if (!(status & IRQ_WAITING)) {
        if (i < kMaskLines) mask |= 1u << i;
        if (fired && !(*fired)++) *first = (int)i;
      }
      desc->status = status & ~IRQ_AUTODETECT;
      desc->handler->shutdown(i);
    }
    spin_unlock_irq(&desc->lock);
  }
  return mask;
}

}  // namespace

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char* devname,
                void* dev_id) {
  if ((irqflags & SA_SHIRQ) && !dev_id)
    printk("Bad boy: %s (at 0x%x) called us without a dev_id!\n", devname,
           reinterpret_cast<u32>(__builtin_return_address(0)));
  if (irq >= NR_IRQS || !handler) return -EINVAL;
  auto* action = static_cast<irqaction*>(kmalloc(sizeof(irqaction), GFP_ATOMIC));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->flags = (u32)irqflags;
  action->mask = 0;
  action->name = devname;
  action->dev_id = dev_id;
  action->next = nullptr;
  int ret = setup_irq(irq, action);
  // The cascade answers 0 without linking the action: nothing keeps it.
  if (ret || irq == kCascadeIrq) kfree(action);
  return ret;
}
EXPORT_SYMBOL(request_irq);

int setup_irq(unsigned int irq, irqaction* new_action) {
  if (irq == kCascadeIrq) return 0;
  if (irq >= NR_IRQS) return -EINVAL;
  irq_desc_t* desc = irq_desc + irq;
  if (desc->handler == &no_irq_type) return -ENOSYS;
  if (new_action->flags & SA_SAMPLE_RANDOM) rand_initialize_irq((int)irq);

  u32 flags;
  spin_lock_irqsave(&desc->lock, flags);
  irqaction* tail = desc->action;
  if (tail) {
    if (!(tail->flags & new_action->flags & SA_SHIRQ)) {
      spin_unlock_irqrestore(&desc->lock, flags);
      return -EBUSY;
    }
    while (tail->next) tail = tail->next;
    tail->next = new_action;
  } else {
    desc->action = new_action;
    desc->depth = 0;
    desc->status &= ~(IRQ_DISABLED | IRQ_AUTODETECT | IRQ_WAITING | IRQ_INPROGRESS);
    desc->handler->startup(irq);
  }
  if (QV_RequestIrq(irq, (new_action->flags & SA_SHIRQ) ? 1 : 0)) {
    // OS/2 refused the line: no interrupt would ever come. The action goes, and a line left
    // without actions is as it was before the request.
    if (tail) {
      tail->next = nullptr;
    } else {
      desc->action = nullptr;
      desc->status |= IRQ_DISABLED;
      desc->depth = 1;
      desc->handler->shutdown(irq);
    }
    spin_unlock_irqrestore(&desc->lock, flags);
    return -EBUSY;
  }
  spin_unlock_irqrestore(&desc->lock, flags);
  register_irq_proc(irq);
  return 0;
}

void free_irq(unsigned int irq, void* dev_id) {
  if (irq >= NR_IRQS) return;
  irq_desc_t* desc = irq_desc + irq;
  u32 flags;
  spin_lock_irqsave(&desc->lock, flags);
  for (irqaction *action = desc->action, *prev = nullptr; action; prev = action, action = action->next) {
    if (action->dev_id != dev_id) continue;
    QV_FreeIrq(irq);
    if (prev)
      prev->next = action->next;
    else
      desc->action = action->next;
    if (!desc->action) {
      desc->status |= IRQ_DISABLED;
      desc->handler->shutdown(irq);
    }
    spin_unlock_irqrestore(&desc->lock, flags);
    wait_while_in_progress(desc);
    kfree(action);
    return;
  }
  printk("Trying to free free IRQ%d\n", irq);
  spin_unlock_irqrestore(&desc->lock, flags);
}
EXPORT_SYMBOL(free_irq);

int handle_IRQ_event(unsigned int irq, pt_regs* regs, irqaction* action) {
  u32 status = 1;
  int retval = 0;
  bool claimed = false;
  if (!(action->flags & SA_INTERRUPT)) cpu_sti();
  for (; action; action = action->next) {
    status |= action->flags;
    retval |= action->handler((int)irq, action->dev_id, regs);
    if ((retval & IRQ_HANDLED) && !claimed) {
      QV_set_irq_handled(irq);
      claimed = true;
    }
  }
  if (status & SA_SAMPLE_RANDOM) add_interrupt_randomness((int)irq);
  cpu_cli();
  return retval;
}

// Nothing reports lines that nobody claims.
void note_interrupt(unsigned int, irq_desc_t*, irqreturn_t) {}

unsigned int do_IRQ(pt_regs regs) {
  unsigned int irq = (u32)regs.orig_eax & 0xFF;
  if (irq >= NR_IRQS) return 1;
  irq_desc_t* desc = irq_desc + irq;
  thread_info* ti = current_thread_info();
  ti->preempt_count += HARDIRQ_OFFSET;
  kstat_this_cpu.irqs[irq]++;

  spin_lock(&desc->lock);
  desc->handler->ack(irq);
  u32 status = (desc->status & ~(IRQ_REPLAY | IRQ_WAITING)) | IRQ_PENDING;
  irqaction* action = nullptr;
  // A chain already running on this line (a delivery that came meanwhile) or a disabled line
  // only leaves IRQ_PENDING: the running loop repeats, or the line stays unclaimed.
  if (!(status & (IRQ_DISABLED | IRQ_INPROGRESS)) && desc->action) {
    action = desc->action;
    status &= ~IRQ_PENDING;
    status |= IRQ_INPROGRESS;
  }
  desc->status = status;
  if (action) {
    for (;;) {
      spin_unlock(&desc->lock);
      irqreturn_t ret = handle_IRQ_event(irq, &regs, action);
      spin_lock(&desc->lock);
      if (!noirqdebug) note_interrupt(irq, desc, ret);
      if (!(desc->status & IRQ_PENDING)) break;
      desc->status &= ~IRQ_PENDING;
    }
    desc->status &= ~IRQ_INPROGRESS;
  }
  desc->handler->end(irq);
  spin_unlock(&desc->lock);

  ti->preempt_count -= HARDIRQ_OFFSET;
  if (!in_interrupt() && local_softirq_pending()) QV_wakeup_softirq();
  return 1;
}

// ---- disabling and enabling lines ----

// OS/2 does not mask a disabled line: an interrupt that comes while `depth` is above 0 only
// sets IRQ_PENDING, goes unclaimed and is lost. enable_irq does not replay it either: a replay
// from task context would run the handlers outside an interrupt. Drivers see the next one.
void disable_irq_nosync(unsigned int irq) {
  if (irq >= NR_IRQS) return;
  irq_desc_t* desc = irq_desc + irq;
  u32 flags;
  spin_lock_irqsave(&desc->lock, flags);
  if (!desc->depth++) {
    desc->status |= IRQ_DISABLED;
    desc->handler->disable(irq);
  }
  spin_unlock_irqrestore(&desc->lock, flags);
}

void disable_irq(unsigned int irq) {
  if (irq >= NR_IRQS) return;
  disable_irq_nosync(irq);
  if (irq_desc[irq].action) synchronize_irq(irq);
}

void synchronize_irq(unsigned int irq) {
  if (irq < NR_IRQS) wait_while_in_progress(irq_desc + irq);
}

// See disable_irq_nosync: IRQ_REPLAY only records that an interrupt was lost.
void enable_irq(unsigned int irq) {
  if (irq >= NR_IRQS) return;
  irq_desc_t* desc = irq_desc + irq;
  u32 flags;
  spin_lock_irqsave(&desc->lock, flags);
  if (desc->depth == 0) {
    printk("enable_irq(%u) unbalanced from %p\n", irq, __builtin_return_address(0));
  } else {
    if (desc->depth == 1) {
      u32 status = desc->status & ~IRQ_DISABLED;
      if ((status & (IRQ_PENDING | IRQ_REPLAY)) == IRQ_PENDING) status |= IRQ_REPLAY;
      desc->status = status;
      desc->handler->enable(irq);
    }
    desc->depth--;
  }
  spin_unlock_irqrestore(&desc->lock, flags);
}

int can_request_irq(unsigned int irq, unsigned long irqflags) {
  if (irq >= NR_IRQS) return 0;
  irqaction* action = irq_desc[irq].action;
  if (!action) return 1;
  return (action->flags & irqflags & SA_SHIRQ) ? 1 : 0;
}

// ---- probing ----

unsigned long probe_irq_on(void) {
  down(&probe_sem);
  for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
    irq_desc_t* desc = irq_desc + i;
    spin_lock_irq(&desc->lock);
    if (!desc->action) desc->handler->startup(i);
    spin_unlock_irq(&desc->lock);
  }
  wait_jiffies(kProbeFirstWait);
  for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
    irq_desc_t* desc = irq_desc + i;
    spin_lock_irq(&desc->lock);
    if (!desc->action) {
      desc->status |= IRQ_AUTODETECT | IRQ_WAITING;
      if (desc->handler->startup(i)) desc->status |= IRQ_PENDING;
    }
    spin_unlock_irq(&desc->lock);
  }
  wait_jiffies(kProbeSecondWait);
  unsigned long val = 0;
  for (unsigned int i = 0; i < NR_IRQS; i++) {
    irq_desc_t* desc = irq_desc + i;
    spin_lock_irq(&desc->lock);
    u32 status = desc->status;
    if (status & IRQ_AUTODETECT) {
      if (!(status & IRQ_WAITING)) {
        // It fired before anything asked it to: spurious.
        desc->status = status & ~IRQ_AUTODETECT;
        desc->handler->shutdown(i);
      } else if (i < kMaskLines) {
        val |= 1ul << i;
      }
    }
    spin_unlock_irq(&desc->lock);
  }
  return val;
}
EXPORT_SYMBOL(probe_irq_on);

unsigned int probe_irq_mask(unsigned long mask) {
  unsigned int fired = end_probe(nullptr, nullptr) & ((1u << kIsaLines) - 1);
  up(&probe_sem);
  return fired & (unsigned int)mask;
}

int probe_irq_off(unsigned long) {
  int found = 0, fired = 0;
  end_probe(&fired, &found);
  up(&probe_sem);
  return fired > 1 ? -found : found;
}
EXPORT_SYMBOL(probe_irq_off);

// ---- no /proc ----

void init_irq_proc(void) {}
void register_irq_proc(unsigned int) {}

int noirqdebug_setup(char*) {
  noirqdebug = 1;
  printk("IRQ lockup detection disabled\n");
  return 1;
}
__setup("noirqdebug", noirqdebug_setup);

}  // namespace tavro
