// Machine checks: the poll for corrected errors starts when the boot processor has both the
// exception and the architecture, says so once, and re-arms itself every 4650 ticks on the
// shared work queue; "nomce" does not stop it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"

#include "asm/errno.h"
#include "asm/mce.h"
#include "asm/processor.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/workqueue.h"
#include "os2/cpu.h"

extern "C" int QVRX_INITCALL_6init_nonfatal_mce_checker(void);

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

constexpr u32 kMce = 1u << 7, kMca = 1u << 14;
const char kStarted[] = "<6>Machine check exception polling timer started.\n";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Mce : public LinuxTasks {
 protected:
  // The machine's clock at 100 times real time: 4650 ticks pass in about 47 ms.
  Mce() : LinuxTasks(100.0, true) {}
  // Boots with the shared work queue and starts the poll as the level-6 initcall does.
  int start_poll(u32 features, int disabled = 0) {
    boot();
    boot_cpu_data.x86_capability[0] = features;
    mce_disabled = disabled;
    static int result;
    result = 1;
    task_struct* t = start_task(+[](void*) {
      init_workqueues();
      result = QVRX_INITCALL_6init_nonfatal_mce_checker();
    }, nullptr, "initcall");
    EXPECT_TRUE(wait_until([t] { return finished(t); }));
    return result;
  }
};

TEST_F(Mce, WithoutTheExceptionOrTheArchitectureNothingIsQueued) {
  qv_printk_clear();
  EXPECT_EQ(start_poll(kMca), -ENODEV);
  for (u32 features : {kMce, 0u}) {
    boot_cpu_data.x86_capability[0] = features;
    static int result;
    result = 1;
    task_struct* t = start_task(+[](void*) { result = QVRX_INITCALL_6init_nonfatal_mce_checker(); }, nullptr);
    ASSERT_TRUE(wait_until([t] { return finished(t); }));
    EXPECT_EQ(result, -ENODEV) << std::hex << features;
  }
  EXPECT_EQ(mce_poll_work()->pending, 0u);
  EXPECT_EQ(count(qv_printk_text(), kStarted), 0u);
}

struct Rearms {
  std::set<u32> expiries;
};

void watch_rearms(Rearms* r, size_t want, int ms) {
  for (int i = 0; i < ms && r->expiries.size() < want; i++) {
    if (mce_poll_work()->pending) r->expiries.insert(mce_poll_work()->timer.expires);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(Mce, ThePollSaysSoOnceAndReArmsEvery4650Ticks) {
  qv_printk_clear();
  u32 started_at = (u32)jiffies;
  ASSERT_EQ(start_poll(kMce | kMca), 0);
  Rearms r;
  watch_rearms(&r, 4, 5000);
  ASSERT_GE(r.expiries.size(), 4u);
  std::vector<u32> at(r.expiries.begin(), r.expiries.end());
  EXPECT_GE(at[0], started_at + (u32)MCE_RATE);
  for (size_t i = 1; i < at.size(); i++) {
    EXPECT_GE(at[i] - at[i - 1], (u32)MCE_RATE) << i;
    // Re-armed from its run, which a busy host may bring late at this clock (ten milliseconds
    // of the host's are a second of the machine's): never a period skipped.
    EXPECT_LT(at[i] - at[i - 1], 2 * (u32)MCE_RATE) << i;
  }
  EXPECT_EQ(count(qv_printk_text(), kStarted), 1u);
  EXPECT_EQ(nr_mce_banks, 0u);
  EXPECT_EQ(tm_.machine().cpu_calls(CPU_RDMSR), 0u);  // no bank is read
}

TEST_F(Mce, NomceLeavesThePollRunning) {
  ASSERT_EQ(start_poll(kMce | kMca, 1), 0);
  Rearms r;
  watch_rearms(&r, 2, 5000);
  EXPECT_GE(r.expiries.size(), 2u);
  mcheck_init(&boot_cpu_data);  // returns at once
}

TEST(MceDefaults, NothingIsCountedAndTheVectorReportsUnexpectedChecks) {
  EXPECT_EQ(mce_disabled, 0);
  EXPECT_EQ(nr_mce_banks, 0u);
  qv_printk_clear();
  machine_check_vector(nullptr, 0);
  EXPECT_EQ(std::string(qv_printk_text()), "<3>CPU#0: Unexpected int18 (Machine Check).\n");
}

}  // namespace
