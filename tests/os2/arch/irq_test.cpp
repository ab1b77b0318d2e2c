// Interrupt descriptors and do_IRQ through the machine: registration with OS/2 and its
// refusals, the chain of shared handlers on the interrupt stack, the replay of a delivery that
// came while the chain ran, and the interrupts a disabled line loses.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/cpu/interrupts.h"

#include "asm/errno.h"
#include "dev32/qvstrat.h"
#include "linux/hardirq.h"
#include "linux/irq.h"
#include "linux/kernel.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/qvmemobj.h"
#include "os2/qvthread.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

// Only the addresses of these are used, as the dev_id values that tell the actions of one line
// apart.
int g_dev_a, g_dev_b, g_dev_c;

irqreturn_t handled(int, void*, pt_regs*) { return IRQ_HANDLED; }

class Irqs : public LinuxTasks {
 protected:
  // Every test starts from freshly initialised descriptors. The log is cleared after init_IRQ so
  // that a test can compare the whole printed text with its one expected message.
  Irqs() {
    on_flat([] { init_IRQ(); });
    qv_printk_clear();
  }
  // The start value 1 is neither success nor a negative errno, so it cannot pass for an answer of
  // request_irq. The name "test" given here is the one that the "Bad boy" message repeats.
  int request(unsigned int irq, irq_handler_t handler, u32 flags, void* dev) {
    int r = 1;
    on_flat([&] { r = request_irq(irq, handler, flags, "test", dev); });
    return r;
  }
  void release(unsigned int irq, void* dev) {
    on_flat([&] { free_irq(irq, dev); });
  }
  // The count of the host's memory objects. Equal counts before and after a refused request show
  // that the record made for the action was not kept.
  u32 host_records() {
    qv_memstat m;
    QV_get_memstat(&m);
    return m.total_obj;
  }
  // Raises the line and waits until the machine has offered it.
  void interrupt(int line) {
    // The count is read before the line is raised; read afterwards, it could already include this
    // delivery and the wait would never be met. A return from here says that the line was offered,
    // not that a handler has finished, so tests wait for their own counters as well.
    uint64_t taken = tm_.machine().interrupts().taken(line);
    tm_.raise_irq(line);
    ASSERT_TRUE(wait_until([&] { return tm_.machine().interrupts().taken(line) > taken; }));
  }
  uint32_t eois(int line) { return tm_.machine().interrupts().eoi_count(line); }
  static u32 uses(unsigned int line) { return (u32)atomic_read(&irq_states[line].use_count); }
};

// ---- registration ----

struct Refusal {
  const char* name;
  unsigned int irq;
  bool with_handler;
  int want;
};

TEST_F(Irqs, RequestsThatLinkNothingKeepNothing) {
  const Refusal cases[] = {
      {"CascadeAnswersZero", 2, true, 0},
      {"NoController", 16, true, -ENOSYS},
      {"PastTheLastLine", 224, true, -EINVAL},
      {"NoHandler", 5, false, -EINVAL},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    u32 records = host_records();
    EXPECT_EQ(request(c.irq, c.with_handler ? handled : nullptr, 0, &g_dev_a), c.want);
    EXPECT_EQ(host_records(), records);
    if (c.irq < NR_IRQS) {
      EXPECT_EQ(irq_desc[c.irq].action, nullptr);
    }
    if (c.irq < QV_IRQ_LINES) {
      EXPECT_EQ(uses(c.irq), 0u);
    }
  }
}

// Sharing needs SA_SHIRQ on both the action already linked and the new one. An accepted action
// goes to the tail, so the chain keeps the order of the requests, and each linked action counts as
// one use.
TEST_F(Irqs, UnsharedRequestOnAUsedLineIsBusyAndTheFirstStays) {
  ASSERT_EQ(request(5, handled, SA_SHIRQ, &g_dev_a), 0);
  EXPECT_EQ(request(5, handled, 0, &g_dev_b), -EBUSY);
  EXPECT_EQ(request(5, handled, SA_SHIRQ, &g_dev_b), 0);  // both shared: accepted
  ASSERT_NE(irq_desc[5].action, nullptr);
  EXPECT_EQ(irq_desc[5].action->dev_id, &g_dev_a);
  EXPECT_EQ(irq_desc[5].action->next->dev_id, &g_dev_b);
  EXPECT_EQ(irq_desc[5].action->next->next, nullptr);
  EXPECT_EQ(uses(5), 2u);
}

TEST_F(Irqs, FreeOfAnUnknownDevIdSaysSoAndChangesNothing) {
  ASSERT_EQ(request(9, handled, SA_SHIRQ, &g_dev_a), 0);
  release(9, &g_dev_b);
  EXPECT_EQ(std::string(qv_printk_text()), "Trying to free free IRQ9\n");
  ASSERT_NE(irq_desc[9].action, nullptr);
  EXPECT_EQ(irq_desc[9].action->dev_id, &g_dev_a);
  EXPECT_EQ(uses(9), 1u);
  // Freeing the last action is what disables the line again; the failed call above left both the
  // action and the use count alone.
  release(9, &g_dev_a);
  EXPECT_EQ(irq_desc[9].action, nullptr);
  EXPECT_TRUE(irq_desc[9].status & IRQ_DISABLED);
  EXPECT_EQ(uses(9), 0u);
}

TEST_F(Irqs, LineRefusedByOs2IsBusyUnlinkedAndDisabledUntilOs2AcceptsIt) {
  constexpr uint32_t kOtherDriver = 77;
  sim::Interrupts& irqs = tm_.machine().interrupts();
  ASSERT_TRUE(irqs.set_irq(7, 0x12340000, false, kOtherDriver));  // holds line 7 alone
  u32 records = host_records();
  EXPECT_EQ(request(7, handled, 0, &g_dev_a), -EBUSY);
  EXPECT_EQ(host_records(), records);
  EXPECT_EQ(irq_desc[7].action, nullptr);
  EXPECT_TRUE(irq_desc[7].status & IRQ_DISABLED);
  // Depth 1 with IRQ_DISABLED is the state that init_IRQ gives a line, so the refusal puts the
  // descriptor back where it started. The same request later takes the depth from 1 to 0.
  EXPECT_EQ(irq_desc[7].depth, 1u);
  EXPECT_EQ(uses(7), 0u);

  ASSERT_TRUE(irqs.unset_irq(7, kOtherDriver));
  EXPECT_EQ(request(7, handled, 0, &g_dev_a), 0);
  EXPECT_EQ(uses(7), 1u);
  EXPECT_FALSE(irq_desc[7].status & IRQ_DISABLED);
  EXPECT_EQ(irq_desc[7].depth, 0u);
}

TEST_F(Irqs, SharedRequestWithoutDevIdIsNamedAndStillServed) {
  EXPECT_EQ(request(10, handled, SA_SHIRQ, nullptr), 0);
  // The message ends in an address that varies, so only its start is compared: rfind with position
  // 0 matches a prefix and nothing later.
  EXPECT_EQ(std::string(qv_printk_text()).rfind("Bad boy: test (at 0x", 0), 0u) << qv_printk_text();
}

// ---- dispatch ----

struct Seen {
  // What the handlers saw, slot i belonging to the handler that calls note with i. The counter
  // runs is raised last, and the test waits for it before reading the slots.
  volatile u32 runs;
  u32 order[3];
  s32 preempt[3];
  bool irqs_on[3];
  thread_info* stack[3];
  u32 handled_mark[3];
};
Seen chain, guarded;
volatile u32 sequence;

void note(Seen* s, int i) {
  sequence = sequence + 1;
  s->order[i] = sequence;
  s->preempt[i] = current_thread_info()->preempt_count;
  s->irqs_on[i] = !cpu_irqs_disabled();
  s->stack[i] = current_thread_info();
  s->handled_mark[i] = (u32)atomic_read(&irq_states[5].handled);
  s->runs = s->runs + 1;
}

irqreturn_t first(int, void*, pt_regs*) {
  note(&chain, 0);
  // Declining leaves the event unclaimed, so the second handler must still find the mark at 0.
  return IRQ_NONE;
}
irqreturn_t second(int, void*, pt_regs*) {
  note(&chain, 1);
  return IRQ_HANDLED;
}
// A second report of the event would overwrite this mark with 1.
irqreturn_t third(int, void*, pt_regs*) {
  note(&chain, 2);
  atomic_set(&irq_states[5].handled, 2);
  return IRQ_HANDLED;
}
irqreturn_t guarded_one(int, void*, pt_regs*) {
  note(&guarded, 0);
  return IRQ_HANDLED;
}

// The test sets go and stop, the task sets spinning. The task's own thread_info is kept in ti, to
// be compared with the one the handlers run on.
struct Spinner {
  volatile u32 go, spinning, stop;
  thread_info* ti;
};

void spin(void* arg) {
  auto* s = static_cast<Spinner*>(arg);
  s->ti = current_thread_info();
  // Ring 0 is not preempted: a spin that began before the fork returned to its parent would
  // keep the parent, and so the test, from going on.
  while (!s->go) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&s->go), 1, 0);
  cpu_sti();
  s->spinning = 1;
  while (!s->stop) __builtin_ia32_pause();
}

TEST_F(Irqs, SharedChainRunsInOrderOnTheInterruptStackAndIsClaimedOnce) {
  ASSERT_EQ(request(5, first, SA_SHIRQ, &g_dev_a), 0);
  ASSERT_EQ(request(5, second, SA_SHIRQ, &g_dev_b), 0);
  ASSERT_EQ(request(5, third, SA_SHIRQ, &g_dev_c), 0);
  ASSERT_EQ(request(6, guarded_one, SA_INTERRUPT, &g_dev_a), 0);
  // Static, because the wait below reads it from a lambda without captures, and because the task
  // keeps using it through its pointer.
  static Spinner s;
  boot(spin, &s, "spinner");
  s.go = 1;
  ASSERT_TRUE(wait_until([] { return s.spinning != 0; }));
  uint32_t eoi_before = eois(5);
  interrupt(5);
  ASSERT_TRUE(wait_until([] { return chain.runs == 3; }));
  interrupt(6);
  ASSERT_TRUE(wait_until([] { return guarded.runs == 1; }));
  // Released only after both lines have been served, so that each interrupt arrives over a running
  // task.
  s.stop = 1;

  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chain.order[i], (u32)i + 1);
    // Exactly one offset in the hardirq bits: the handler runs one interrupt level deep, not zero
    // and not two.
    EXPECT_EQ(chain.preempt[i] & HARDIRQ_MASK, HARDIRQ_OFFSET);
    EXPECT_TRUE(chain.irqs_on[i]);
    EXPECT_NE(chain.stack[i], s.ti);
  }
  // Claimed by the second handler, once: the third found the mark set and nobody set it again.
  EXPECT_EQ(chain.handled_mark[1], 0u);
  EXPECT_EQ(chain.handled_mark[2], 1u);
  EXPECT_EQ((u32)atomic_read(&irq_states[5].handled), 2u);
  // The last handler raises its counter before it returns, so the end of interrupt may still be to
  // come and has to be waited for.
  EXPECT_TRUE(wait_until([&] { return eois(5) == eoi_before + 1; }));
  EXPECT_EQ(eois(5), eoi_before + 1);
  // A first action with SA_INTERRUPT keeps interrupts off for the chain.
  EXPECT_FALSE(guarded.irqs_on[0]);
  EXPECT_EQ(guarded.preempt[0] & HARDIRQ_MASK, HARDIRQ_OFFSET);
}

struct Direct {
  bool irqs_on_in_handler, irqs_off_after;
  s32 preempt_after;
};
Direct direct;
irqreturn_t enables(int, void*, pt_regs*) {
  direct.irqs_on_in_handler = !cpu_irqs_disabled();
  return IRQ_HANDLED;
}

TEST_F(Irqs, DoIrqReturnsWithInterruptsDisabled) {
  ASSERT_EQ(request(11, enables, 0, &g_dev_a), 0);
  // Calls do_IRQ as a plain function, with the line number in orig_eax and interrupts off, as an
  // interrupt gate leaves them. The action lacks SA_INTERRUPT, so its handler sees them on, and
  // do_IRQ has to turn them off again. The state is recorded before cpu_sti, which would hide it.
  on_flat([] {
    pt_regs frame = {};
    frame.orig_eax = 11;
    s32 before = current_thread_info()->preempt_count;
    cpu_cli();
    do_IRQ(frame);
    direct.irqs_off_after = cpu_irqs_disabled();
    direct.preempt_after = current_thread_info()->preempt_count - before;
    cpu_sti();
  });
  EXPECT_TRUE(direct.irqs_on_in_handler);
  EXPECT_TRUE(direct.irqs_off_after);
  EXPECT_EQ(direct.preempt_after, 0);
}

volatile u32 replay_runs;
irqreturn_t delivers_again(int irq, void*, pt_regs*) {
  replay_runs = replay_runs + 1;
  // Only the first run delivers again. The nested do_IRQ finds the chain in progress and leaves
  // the delivery pending; the outer one then runs the chain again, and that second run delivers
  // nothing, so the count stops at 2.
  if (replay_runs == 1) {
    // As another delivery of the line would while the chain runs.
    pt_regs frame = {};
    frame.orig_eax = irq;
    do_IRQ(frame);
  }
  return IRQ_HANDLED;
}

TEST_F(Irqs, DeliveryDuringTheChainRunsItExactlyOnceMore) {
  ASSERT_EQ(request(12, delivers_again, 0, &g_dev_a), 0);
  interrupt(12);
  ASSERT_TRUE(wait_until([] { return replay_runs >= 2; }));
  // Settled: nothing runs it a third time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(replay_runs, 2u);
  // A leftover IRQ_INPROGRESS would make the next delivery merely pend, with nobody to run it.
  EXPECT_FALSE(irq_desc[12].status & (IRQ_PENDING | IRQ_INPROGRESS));
}

// ---- a disabled line ----

volatile u32 disabled_runs;
irqreturn_t count_disabled(int, void*, pt_regs*) {
  disabled_runs = disabled_runs + 1;
  return IRQ_HANDLED;
}

TEST_F(Irqs, DisabledLineLosesItsInterruptAndEnableDoesNotReplayIt) {
  ASSERT_EQ(request(8, count_disabled, 0, &g_dev_a), 0);
  on_flat([] { disable_irq(8); });
  uint32_t eoi_before = eois(8);
  interrupt(8);
  EXPECT_EQ(disabled_runs, 0u);
  EXPECT_EQ(eois(8), eoi_before);  // unclaimed
  // The lost delivery leaves only this flag. Enabling the line adds IRQ_REPLAY without running the
  // handler, and the next real delivery clears both flags, which is why the count then reaches 1
  // and not 2.
  EXPECT_TRUE(irq_desc[8].status & IRQ_PENDING);

  on_flat([] { enable_irq(8); });
  EXPECT_EQ(disabled_runs, 0u);
  EXPECT_TRUE(irq_desc[8].status & IRQ_REPLAY);
  EXPECT_EQ(irq_desc[8].depth, 0u);

  interrupt(8);
  ASSERT_TRUE(wait_until([] { return disabled_runs == 1; }));
  EXPECT_TRUE(wait_until([&] { return eois(8) == eoi_before + 1; }));
  EXPECT_FALSE(irq_desc[8].status & (IRQ_PENDING | IRQ_REPLAY));

  qv_printk_clear();
  // The depth is already 0 here. The extra enable must be reported and must not take the unsigned
  // depth below zero.
  on_flat([] { enable_irq(8); });
  EXPECT_EQ(std::string(qv_printk_text()).rfind("enable_irq(8) unbalanced from ", 0), 0u) << qv_printk_text();
  EXPECT_EQ(irq_desc[8].depth, 0u);
}

TEST_F(Irqs, NestedDisablesNeedAsManyEnables) {
  ASSERT_EQ(request(3, count_disabled, 0, &g_dev_a), 0);
  // Both kinds of disable count alike: the depth goes from 0 to 2, the first enable brings it to 1
  // with the line still off, and only the second reaches 0.
  on_flat([] {
    disable_irq_nosync(3);
    disable_irq(3);
    enable_irq(3);
  });
  EXPECT_EQ(irq_desc[3].depth, 1u);
  EXPECT_TRUE(irq_desc[3].status & IRQ_DISABLED);
  on_flat([] { enable_irq(3); });
  EXPECT_FALSE(irq_desc[3].status & IRQ_DISABLED);
}

TEST_F(Irqs, CanRequestOnlyAFreeOrBothSharedLine) {
  ASSERT_EQ(request(4, handled, SA_SHIRQ, &g_dev_a), 0);
  ASSERT_EQ(request(14, handled, 0, &g_dev_a), 0);
  EXPECT_EQ(can_request_irq(3, 0), 1);
  EXPECT_EQ(can_request_irq(4, SA_SHIRQ), 1);
  EXPECT_EQ(can_request_irq(4, 0), 0);
  EXPECT_EQ(can_request_irq(14, SA_SHIRQ), 0);
  EXPECT_EQ(can_request_irq(224, 0), 0);
}

TEST_F(Irqs, InitNamesTheControllersAndLinksOnlyWhatItMust) {
  EXPECT_STREQ(irq_desc[0].handler->typename_, "XT-PIC");
  EXPECT_STREQ(irq_desc[15].handler->typename_, "XT-PIC");
  EXPECT_STREQ(irq_desc[16].handler->typename_, "none");
  EXPECT_STREQ(irq_desc[223].handler->typename_, "none");
  for (unsigned int i = 0; i < NR_IRQS; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(irq_desc[i].action, nullptr);  // no FPU line without an FPU record
    EXPECT_EQ(irq_desc[i].depth, 1u);
    EXPECT_TRUE(irq_desc[i].status & IRQ_DISABLED);
  }
}

TEST_F(Irqs, UnexpectedTrapOnALineOfNoControllerIsReported) {
  on_flat([] {
    pt_regs frame = {};
    frame.orig_eax = 0x30;
    cpu_cli();
    do_IRQ(frame);
    cpu_sti();
  });
  EXPECT_EQ(std::string(qv_printk_text()), "unexpected IRQ trap at vector 30\n");
}

TEST_F(Irqs, NoirqdebugSaysSo) {
  int r = 0;
  on_flat([&] { r = noirqdebug_setup(nullptr); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(noirqdebug, 1);
  EXPECT_EQ(std::string(qv_printk_text()), "IRQ lockup detection disabled\n");
}

}  // namespace
