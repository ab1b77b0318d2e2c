// Timer and softirq costs on the machine: mod_timer/del_timer pairs on the wheel, and the
// latency from a tasklet scheduled in an interrupt handler to its run on the service thread
// (the interrupt's end, the service thread's wake-up and its softirq round).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "sim/cpu/interrupts.h"
#include "sim/harness.h"

#include "dev32/qventry.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/jiffies.h"
#include "linux/sched.h"
#include "linux/timer.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

task_struct g_task;
const int kPairs = bench::pick(2000000, 4000);
const int kLatencies = bench::pick(2000, 200);
int g_failed;  // pairs that did not find the timer idle and then pending
constexpr int kLine = 5;

timer_list g_timer;
// The callback a timer must have; each pair deletes the timer right after arming it, 100 or more
// ticks ahead.
void never_runs(u32) {}

void init(void*) {
  init_IRQ();
  init_timers();
  softirq_init();
  init_timer(&g_timer);
  g_timer.function = never_runs;
}

void timer_pairs(void*) {
  for (int i = 0; i < kPairs; i++) {
    // The expiry cycles from 100 to 355 ticks ahead, so i = 256 is back at 100. mod_timer answers
    // 0 only for a timer that was not pending, which holds because the previous pair deleted it.
    if (mod_timer(&g_timer, jiffies + 100 + (i & 255)) != 0) g_failed++;
    if (del_timer(&g_timer) != 1) g_failed++;
  }
}

// Time-stamp counter readings. main polls ran_at while the tasklet writes it, hence volatile; 0
// means the tasklet has not run yet.
volatile u64 scheduled_at, ran_at;
void note_run(u32) { ran_at = __builtin_ia32_rdtsc(); }
DECLARE_TASKLET(g_tasklet, note_run, 0);

irqreturn_t schedule_it(int, void*, pt_regs*) {
  scheduled_at = __builtin_ia32_rdtsc();
  tasklet_schedule(&g_tasklet);
  return IRQ_HANDLED;
}
int g_dev;
int g_attached;
// The body returns nothing, so request_irq's answer is left here for main to check; 0 is success.
void attach(void*) { g_attached = request_irq(kLine, schedule_it, 0, "bench", &g_dev); }

// Counter ticks per nanosecond, measured over a sleep: 600,000,000 ticks in 200,000,000 ns give
// 3.0.
double tsc_per_ns() {
  auto t0 = std::chrono::steady_clock::now();
  u64 c0 = __builtin_ia32_rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  u64 c1 = __builtin_ia32_rdtsc();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
  return (double)(c1 - c0) / took.count();
}

}  // namespace

int main() {
  sim::TestMachine tm;
  sim::Machine& m = tm.machine();
  IRQHandler16_PTR[kLine] = m.far16_of_code(reinterpret_cast<uint32_t>(&IRQHandler16_5));
  qv_InfoSegGDTPtr = m.gis();
  qv_InfoSegLDTPtr = m.lis();
  tm.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  tm.on_flat_stack(init, nullptr, &g_task);

  auto start = std::chrono::steady_clock::now();
  tm.on_flat_stack(timer_pairs, nullptr, &g_task);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  bench::check(g_failed == 0, "%d of %d timer calls failed", g_failed, 2 * kPairs);
  std::printf("time-timer-mod-del-pairs: %.0f pairs/s\n", kPairs / took.count());

  u32 service = 0;
  // Started after the timer pairs are timed and before the first interrupt, as the tasklet runs on
  // this thread.
  tm.ring0([&] { service = ZAV_start_service_thread(&zav_service_thread_id); });
  bench::check(service != 0, "the service thread did not start");
  tm.on_flat_stack(attach, nullptr, &g_task);
  bench::check(g_attached == 0, "the handler was not attached (%d)", g_attached);
  double rate = tsc_per_ns();
  std::vector<double> us;
  for (int i = 0; i < kLatencies; i++) {
    // Cleared before the interrupt is raised: later could wipe out the new stamp, and not at all
    // would end the wait on the previous round's.
    ran_at = 0;
    tm.raise_irq(kLine);
    int64_t give_up = sim::monotonic_ns() + bench::kWaitBoundNs;
    while (!ran_at) {
      if (sim::monotonic_ns() > give_up) bench::no_end("the tasklet's run");
      std::this_thread::yield();
    }
    // Ticks to microseconds: at 3 ticks per ns, 15,000 ticks are 5 us.
    us.push_back((double)(ran_at - scheduled_at) / rate / 1000.0);
  }
  std::sort(us.begin(), us.end());
  std::printf("time-handler-tasklet-to-run-median: %.1f us\n", us[us.size() / 2]);
  // Of 2000 sorted samples this is index 1980, of 200 index 198.
  std::printf("time-handler-tasklet-to-run-p99: %.1f us\n", us[us.size() * 99 / 100]);
  return 0;
}
