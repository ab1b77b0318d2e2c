// The interrupt glue: lines registered with OS/2 by use count, the entry's claim and end of
// interrupt, and the tick count it refreshes.
#include <gtest/gtest.h>

#include "dev32/qvstrat.h"
#include "linux/irq.h"
#include "linux/jiffies.h"
#include "linux/kernel_stat.h"
#include "os2/infoseg.h"
#include "os2/qvthread.h"
#include "sim/cpu/interrupts.h"
#include "tests/dev32/host_threads_fixture.h"

namespace {

using namespace tavro;
using host_threads::HostThreads;

// Fixture for the interrupt tests. Linux-side calls go through on_flat and the QV_ calls through
// ring0, and each helper carries the result out in a captured local. init_IRQ runs in the
// constructor, so it comes before any request a test makes.
class IrqGlue : public HostThreads {
 protected:
  IrqGlue() {
    on_flat([] { init_IRQ(); });
  }
  // Raises the line and answers whether do_IRQ saw it.
  bool reaches_driver(int line) {
    // Both counters are read before the line is raised, so the waits compare against the old
    // values. If do_IRQ never counts the interrupt, the waits run to their limits and the last
    // comparison answers false.
    uint32_t before = kstat_this_cpu.irqs[line];
    uint64_t taken = tm_.machine().interrupts().taken(line);
    tm_.raise_irq(line);
    wait_until([&] { return tm_.machine().interrupts().taken(line) > taken; }, 500);
    wait_until([&] { return kstat_this_cpu.irqs[line] > before; }, 200);
    return kstat_this_cpu.irqs[line] > before;
  }
  // A Linux handler on the line.
  int attach(u32 line, irq_handler_t handler, u32 flags = 0) {
    // Static, so the device id passed to request_irq is non-null and stays valid after attach
    // returns. Linux needs such an id on shared lines.
    static int dev;
    int r = -1;
    on_flat([&] { r = request_irq(line, handler, flags, "test", &dev); });
    return r;
  }
  int request(u32 line, u32 shared = 0) {
    int r = 0;
    tm_.ring0([&] { r = QV_RequestIrq(line, shared); });
    return r;
  }
  void free_line(u32 line) {
    tm_.ring0([&] { QV_FreeIrq(line); });
  }
};

TEST_F(IrqGlue, LineStaysRegisteredUntilItsLastFree) {
  struct {
    int requests, frees;
    // registered is true where requests exceed frees: 2 - 1 leaves one user. In the last case the
    // second free finds nothing left and the count must stay at 0, not fall to -1.
    bool registered;
  } cases[] = {{2, 1, true}, {2, 2, false}, {1, 0, true}, {1, 2, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requests << " requests, " << c.frees << " frees");
    for (int i = 0; i < c.requests; i++) ASSERT_EQ(request(5), 0);
    for (int i = 0; i < c.frees; i++) free_line(5);
    EXPECT_EQ(reaches_driver(5), c.registered);
    // The loop below returns what a case still holds, so the next case starts from a count of 0.
    EXPECT_EQ(atomic_read(&irq_states[5].use_count), c.registered ? c.requests - c.frees : 0);
    while (atomic_read(&irq_states[5].use_count)) free_line(5);
  }
}

TEST_F(IrqGlue, TimerStaysRegisteredAtOneAfterAnyFree) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(request(0), 0);
  free_line(0);
  free_line(0);
  EXPECT_EQ(QV_timer_started(), 1u);
  uint32_t before = kstat_this_cpu.irqs[0];
  EXPECT_TRUE(wait_until([&] { return kstat_this_cpu.irqs[0] > before; }));
}

TEST_F(IrqGlue, RefusedOrInvalidRegistrationLeavesTheCountZero) {
  // Another driver holds line 7 alone, and the timer stub is already given to OS/2.
  tm_.ring0([&] {
    devhlp_regs r = {};
    r.fn = DevHlp_SetIRQ;
    r.ebx = 7;
    r.eax = tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&IRQHandler16_3));
    ASSERT_EQ(DevHlp(&r), 0);
    r = {};
    r.fn = DevHlp_SetTimer;
    r.eax = TimerHandler_PTR;
    ASSERT_EQ(DevHlp(&r), 0);
  });
  // Asking to share does not help when the present owner does not share.
  EXPECT_NE(request(7, 1), 0);
  EXPECT_EQ(atomic_read(&irq_states[7].use_count), 0);
  EXPECT_EQ(request(0), 1);
  EXPECT_EQ(QV_timer_started(), 0u);
  EXPECT_EQ(request(16), -1);
}

bool take_interrupts;
// Starts at a value other than 0, so a handler that never ran cannot pass for a refused nested
// entry.
u32 nested_result = 0xFFFFFFFF;
irqreturn_t handler(int line, void*, pt_regs*) {
  nested_result = QV_IRQEntry((u32)line);
  return take_interrupts ? IRQ_HANDLED : IRQ_NONE;
}

TEST_F(IrqGlue, OneEoiPerTakenInterruptAndNoneForOneNobodyTook) {
  ASSERT_EQ(attach(9, handler, SA_SHIRQ), 0);
  take_interrupts = true;
  ASSERT_TRUE(reaches_driver(9));
  EXPECT_EQ(tm_.machine().interrupts().eoi_count(9), 1u);
  EXPECT_EQ(nested_result, 0u);  // an entry inside an entry is not claimed

  take_interrupts = false;  // the same line again, meant for another driver
  ASSERT_TRUE(reaches_driver(9));
  // The count is cumulative: still 1 means the second interrupt added none.
  EXPECT_EQ(tm_.machine().interrupts().eoi_count(9), 1u);
  EXPECT_EQ(QV_irq_handled(9), 0u);
}

os2_gis* gis;
u32 ms_seen, jiffies_seen;
irqreturn_t note_time(int, void*, pt_regs*) {
  ms_seen = gis->SIS_MsCount;
  jiffies_seen = jiffies;
  return IRQ_HANDLED;
}

TEST_F(IrqGlue, JiffiesAreTheMillisecondCounterInTicks) {
  gis = tm_.machine().gis();
  ASSERT_EQ(attach(4, note_time), 0);
  ASSERT_TRUE(reaches_driver(4));
  // 310 ticks to 1000 ms, so 10000 ms gives 3100. The product is taken in 64 bits because it
  // passes 32 bits after about 13.8 million ms.
  EXPECT_EQ(jiffies_seen, (u32)((u64)ms_seen * 310 / 1000));
}

TEST(TickCount, CarriesOnAcrossTheMillisecondCounterWrap) {
  struct {
    u32 ms_before, ms_after;
    u64 want;
  } cases[] = {
      {1000, 2000, 620},
      {0xFFFFFF00u, 0x100, ((1ull << 32) + 0x100) * 310 / 1000},
  };
  // In the second case 0xFFFFFF00 to 0x100 is a wrap, so the total is 2^32 + 256 ms, or 1331439941
  // ticks; without the carry it would be 79.
  for (auto& c : cases) {
    os2_gis g = {};
    qv_InfoSegGDTPtr = &g;
    g.SIS_MsCount = c.ms_before;
    qv_update_jiffies();
    g.SIS_MsCount = c.ms_after;
    qv_update_jiffies();
    EXPECT_EQ(jiffies_64, c.want) << c.ms_before;
    EXPECT_EQ(jiffies, (u32)c.want);
  }
  // The pointer still names a local of the loop, which is gone by now.
  qv_InfoSegGDTPtr = nullptr;
}

struct Spin {
  u32 start, end;
  u64 rounds;
};
void spin_on_jiffies(void* arg) {
  auto* s = static_cast<Spin*>(arg);
  s->start = jiffies;
  // The bound of 2^31 rounds turns a count that stands still into a failed test instead of a hang.
  for (s->rounds = 0; jiffies == s->start && s->rounds < (1ull << 31); s->rounds++)
    __builtin_ia32_pause();
  s->end = jiffies;
}

TEST_F(IrqGlue, SpinnerAtRingZeroSeesJiffiesMove) {
  ASSERT_EQ(request(0), 0);
  Spin s = {};
  tm_.on_flat_stack(spin_on_jiffies, &s);
  EXPECT_NE(s.end, s.start);
}

}  // namespace
