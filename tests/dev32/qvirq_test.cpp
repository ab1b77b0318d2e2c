// The interrupt glue: lines registered with OS/2 by use count, the entry's claim and end of
// interrupt, and the tick count it refreshes.
#include <gtest/gtest.h>

#include "dev32/qvsched_interim.h"
#include "dev32/qvstrat.h"
#include "linux/jiffies.h"
#include "os2/infoseg.h"
#include "os2/qvthread.h"
#include "sim/interrupts.h"
#include "tests/dev32/host_threads_fixture.h"

namespace {

using namespace tavro;
using host_threads::HostThreads;

class IrqGlue : public HostThreads {
 protected:
  // Raises the line and answers whether the driver's entry saw it.
  bool reaches_driver(int line) {
    uint32_t before = qv_sched_interim.do_irq;
    uint64_t taken = tm_.machine().interrupts().taken(line);
    tm_.raise_irq(line);
    wait_until([&] { return tm_.machine().interrupts().taken(line) > taken; }, 500);
    wait_until([&] { return qv_sched_interim.do_irq > before; }, 200);
    return qv_sched_interim.do_irq > before;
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
    bool registered;
  } cases[] = {{2, 1, true}, {2, 2, false}, {1, 0, true}, {1, 2, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requests << " requests, " << c.frees << " frees");
    for (int i = 0; i < c.requests; i++) ASSERT_EQ(request(5), 0);
    for (int i = 0; i < c.frees; i++) free_line(5);
    EXPECT_EQ(reaches_driver(5), c.registered);
    EXPECT_EQ(atomic_read(&irq_states[5].use_count), c.registered ? c.requests - c.frees : 0);
    while (atomic_read(&irq_states[5].use_count)) free_line(5);
  }
}

TEST_F(IrqGlue, TimerStaysRegisteredAtOneAfterAnyFree) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(request(0), 0);
  free_line(0);
  free_line(0);
  EXPECT_EQ(QV_timer_started(), 1u);
  uint32_t before = qv_sched_interim.do_irq;
  EXPECT_TRUE(wait_until([&] { return qv_sched_interim.do_irq > before; }));
  EXPECT_EQ(qv_sched_interim.last_irq_line, 0u);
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
  EXPECT_NE(request(7, 1), 0);
  EXPECT_EQ(atomic_read(&irq_states[7].use_count), 0);
  EXPECT_EQ(request(0), 1);
  EXPECT_EQ(QV_timer_started(), 0u);
  EXPECT_EQ(request(16), -1);
}

bool take_interrupts;
u32 nested_result = 0xFFFFFFFF;
void handler(u32 line) {
  nested_result = QV_IRQEntry(line);
  if (take_interrupts) QV_set_irq_handled(line);
}

TEST_F(IrqGlue, OneEoiPerTakenInterruptAndNoneForOneNobodyTook) {
  qv_sched_interim.irq_handler = handler;
  ASSERT_EQ(request(9, 1), 0);
  take_interrupts = true;
  ASSERT_TRUE(reaches_driver(9));
  EXPECT_EQ(tm_.machine().interrupts().eoi_count(9), 1u);
  EXPECT_EQ(nested_result, 0u);  // an entry inside an entry is not claimed

  take_interrupts = false;  // the same line again, meant for another driver
  ASSERT_TRUE(reaches_driver(9));
  EXPECT_EQ(tm_.machine().interrupts().eoi_count(9), 1u);
  EXPECT_EQ(QV_irq_handled(9), 0u);
}

os2_gis* gis;
u32 ms_seen, jiffies_seen;
void note_time(u32) {
  ms_seen = gis->SIS_MsCount;
  jiffies_seen = jiffies;
}

TEST_F(IrqGlue, JiffiesAreTheMillisecondCounterInTicks) {
  gis = tm_.machine().gis();
  qv_sched_interim.irq_handler = note_time;
  ASSERT_EQ(request(4), 0);
  ASSERT_TRUE(reaches_driver(4));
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
  qv_InfoSegGDTPtr = nullptr;
}

struct Spin {
  u32 start, end;
  u64 rounds;
};
void spin_on_jiffies(void* arg) {
  auto* s = static_cast<Spin*>(arg);
  s->start = jiffies;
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
