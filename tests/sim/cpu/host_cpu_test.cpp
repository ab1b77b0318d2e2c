/*
 * Checks that the ring-0, program and interrupt threads of the simulated machine share one host
 * CPU: the one named in TAVRO_HOST_CPU, or one the machine picks when the variable is absent or
 * unusable. The variable is set before a Rig or Cpu is built. Code on each kind of thread notes
 * sched_getcpu() in a global atomic, which is then compared with the expected CPU. The thread that
 * builds a Rig is pinned as well, and has its former CPU set again after detach_current() and the
 * end of the Rig.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "tests/sim/cpu/rig.h"

namespace sim::test {
namespace {

Rig* g_rig;
std::atomic<int> g_ring0_cpu{-1}, g_program_cpu{-1}, g_interrupt_cpu{-1};

void note_ring0_cpu() { g_ring0_cpu = sched_getcpu(); }

// Searching the allowed set keeps the number usable where the process may run on only some CPUs;
// with CPUs 2 and 3 allowed it gives 3.
int last_allowed_cpu() {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  return 0;
}

// Sets TAVRO_HOST_CPU for the life of a test; null clears it.
class HostCpuVariable {
 public:
  explicit HostCpuVariable(const char* value) {
    if (value)
      setenv("TAVRO_HOST_CPU", value, 1);
    else
      unsetenv("TAVRO_HOST_CPU");
  }
  // Clears the variable rather than bringing back a value it had before the test.
  ~HostCpuVariable() { unsetenv("TAVRO_HOST_CPU"); }
};

// Ring-0 threads, program threads and the interrupt thread all run on the machine's CPU.
void expect_every_thread_on(Rig& rig, int cpu) {
  g_rig = &rig;
  g_ring0_cpu = g_program_cpu = g_interrupt_cpu = -1;
  ASSERT_TRUE(rig.interrupts.set_irq(5, 0x10, false));
  ASSERT_NE(rig.threads.create_ring0(nullptr, note_ring0_cpu), 0u);
  uint16_t tid = rig.threads.start_thread(rig.program, [] { g_program_cpu = sched_getcpu(); });
  ASSERT_NE(tid, 0);
  // After the join the program thread's answer is final; the other two threads are not joined, so
  // theirs are polled for.
  rig.threads.join(rig.program, tid);
  rig.interrupts.raise(5);
  ASSERT_TRUE(eventually([] { return g_ring0_cpu >= 0 && g_interrupt_cpu >= 0; }));
  EXPECT_EQ(g_ring0_cpu, cpu);
  EXPECT_EQ(g_program_cpu, cpu);
  EXPECT_EQ(g_interrupt_cpu, cpu);
}

bool note_interrupt_cpu(uint32_t, int) {
  g_interrupt_cpu = sched_getcpu();
  return true;
}

TEST(SimHostCpu, NamedCpuCarriesEveryMachineThread) {
  int cpu = last_allowed_cpu();
  HostCpuVariable named(std::to_string(cpu).c_str());
  Rig rig(1.0, note_interrupt_cpu);
  EXPECT_EQ(rig.cpu.host_cpu(), cpu);
  expect_every_thread_on(rig, cpu);
}

TEST(SimHostCpu, WithoutANameTheMachineStaysOnTheCpuItStartedOn) {
  HostCpuVariable unnamed(nullptr);
  Rig rig(1.0, note_interrupt_cpu);
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  EXPECT_TRUE(CPU_ISSET(rig.cpu.host_cpu(), &allowed));
  expect_every_thread_on(rig, rig.cpu.host_cpu());
}

TEST(SimHostCpu, ANameThatIsNoUsableCpuFallsBackToTheCurrentOne) {
  // 3y has a character left over after its number, and 100000 lies beyond CPU_SETSIZE, which is
  // 1024 with glibc.
  for (const char* bad : {"x", "-1", "3y", "100000"}) {
    SCOPED_TRACE(bad);
    HostCpuVariable named(bad);
    testing::internal::CaptureStderr();
    {
      Cpu cpu(nullptr);
      cpu_set_t allowed;
      sched_getaffinity(0, sizeof allowed, &allowed);
      EXPECT_TRUE(CPU_ISSET(cpu.host_cpu(), &allowed));
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("TAVRO_HOST_CPU"), std::string::npos);
  }
}

TEST(SimHostCpu, ADetachedThreadMayRunAnywhereAgain) {
  cpu_set_t before, pinned, after;
  sched_getaffinity(0, sizeof before, &before);
  {
    Rig rig;
    sched_getaffinity(0, sizeof pinned, &pinned);
    EXPECT_EQ(CPU_COUNT(&pinned), 1);
    EXPECT_TRUE(CPU_ISSET(rig.cpu.host_cpu(), &pinned));
    rig.threads.detach_current();
  }
  sched_getaffinity(0, sizeof after, &after);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
}  // namespace sim::test
