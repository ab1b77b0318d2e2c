// Blocking and waking by event through OS/2, as the kernel's host functions offer it.
#include <gtest/gtest.h>

#include <atomic>

#include "os2/devhlp.h"
#include "os2/qv_host_services.h"
#include "os2/vdh.h"
#include "sim/harness.h"
#include "sim/os2/events.h"

namespace {

using namespace tavro;

constexpr u32 kEvent = 0xC0DE0001;
// -1 means the sleeper has not come back yet.
std::atomic<int> sleeper_result{-1};

void sleeper() { sleeper_result = QV_sleep(kEvent, 0xFFFFFFFF); }

TEST(HostEvents, SleepTimesOutAndWakeupWithNobodyWakesNone) {
  sim::MachineConfig config;
  config.clock_factor = 20;
  sim::TestMachine tm(config);
  u8 slept = 0;
  int woken = -1;
  tm.ring0([&] {
    slept = QV_sleep(kEvent, 200);
    woken = QV_wakeup(kEvent, 1);
  });
  EXPECT_EQ(slept, PB_TIMEOUT);
  EXPECT_EQ(woken, 0);
}

TEST(HostEvents, WakeupEndsTheSleepOfABlockedThread) {
  sim::TestMachine tm;
  u32 tid = 0;
  tm.ring0([&] { ASSERT_NE(VDHCreateThread(&tid, sleeper), 0u); });
  // The wakeup must wait until the thread is blocked: sent earlier it would find nobody and return
  // 0, as in the test above. The wait ends after 5000 turns of 1 ms, about five seconds.
  for (int i = 0; i < 5000 && tm.machine().events().blocked_on(kEvent) == 0; i++) usleep(1000);
  int woken = 0;
  tm.ring0([&] { woken = QV_wakeup(kEvent, 1); });
  EXPECT_EQ(woken, 1);
  // The return of QV_wakeup does not mean the sleeper has run again, so its result is polled for.
  for (int i = 0; i < 5000 && sleeper_result < 0; i++) usleep(1000);
  EXPECT_EQ(sleeper_result, PB_WOKEN);
}

}  // namespace
