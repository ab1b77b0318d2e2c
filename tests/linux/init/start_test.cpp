// Pieces of the start-up run as tasks: the initcall runner's checks, the unpacker's message in
// the panic of populate_rootfs, and the checks that stop the boot (no FPU, a 386).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/os2/events.h"

#include "asm/processor.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/cpu.h"
#include "os2/qvinit.h"
#include "os2/qvvars.h"

namespace tavro {
// Declared here so that a test can plant an unpacking error before populate_rootfs runs.
extern const char* qv_unpack_to_rootfs_message;
}

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class StartUp : public LinuxTasks {
 protected:
  explicit StartUp(const sim::MachineConfig& config = LinuxTasks::config(50.0)) : LinuxTasks(config, false) {
    // Set again for each test, since the variable is static. The tests that stop the boot wait for
    // it to reach 0, the sign that OS/2 has been let go on.
    init_count = 0xFF;  // OS/2 waits for the INIT request
    P_INIT_COUNT = &init_count;
  }
  // Static so that the address in P_INIT_COUNT stays valid after the fixture object is gone, and
  // so that lambdas without captures can read it.
  static u16 init_count;
};
u16 StartUp::init_count;

struct Ran {
  // Written last by each task, after the other fields, so that they are complete once the waiting
  // test sees it nonzero. Where the called function must not return, it has to stay 0.
  volatile u32 done;
  volatile s32 preempt_count;
  volatile u32 irqs_disabled;
};

int well_behaved(void) { return 0; }
// Leaves two things wrong at once, yet only one line is expected for it, and that line names the
// interrupts. The -5 it returns is not reported either.
int leaves_irqs_off_and_preemption_raised(void) {
  current_thread_info()->preempt_count += 2;
  cpu_cli();
  return -5;
}
int leaves_preemption_lowered(void) {
  current_thread_info()->preempt_count -= 1;
  return 0;
}

// The last row comes after two that leave state behind, and no line is expected for it.
const initcall_t kTable[] = {well_behaved, leaves_irqs_off_and_preemption_raised, leaves_preemption_lowered,
                             well_behaved};

// Pads to eight digits to match the printed address: 0x1234 becomes 0x00001234.
std::string hex(const void* p) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08lx", reinterpret_cast<unsigned long>(p));
  return b;
}

TEST_F(StartUp, InitcallChecksReportAndRestoreWhatARowLeftBehind) {
  boot();
  static Ran r;
  start_task(+[](void* a) {
    Ran* r = static_cast<Ran*>(a);
    init_workqueues();  // as the first kernel thread has before the table: it flushes their work
    // Cleared after init_workqueues, so that only what the table run prints is compared.
    qv_printk_clear();
    run_initcall_table(kTable, kTable + 4);
    // Both are read inside the task, straight after the run, because they describe the running
    // thread and its processor and not the host's test thread.
    r->preempt_count = current_thread_info()->preempt_count;
    r->irqs_disabled = cpu_irqs_disabled();
    r->done = 1;
  }, &r, "initcalls");
  ASSERT_TRUE(wait_until([] { return r.done != 0; }));
  EXPECT_EQ(r.preempt_count, 0);
  EXPECT_EQ(r.irqs_disabled, 0u);
  EXPECT_EQ(printk_text(), "error in initcall at " + hex(reinterpret_cast<void*>(leaves_irqs_off_and_preemption_raised)) +
                       ": returned with disabled interrupts\n"
                       "error in initcall at " + hex(reinterpret_cast<void*>(leaves_preemption_lowered)) +
                       ": returned with preemption imbalance\n");
}

TEST_F(StartUp, InitcallDebugAnnouncesEachRow) {
  boot();
  static Ran r;
  start_task(+[](void* a) {
    init_workqueues();
    qv_printk_clear();
    initcall_debug = 1;
    run_initcall_table(kTable, kTable + 1);
    // The switch is global, so it is put back before the task reports; otherwise later table runs
    // would announce their rows too.
    initcall_debug = 0;
    static_cast<Ran*>(a)->done = 1;
  }, &r, "initcalls");
  ASSERT_TRUE(wait_until([] { return r.done != 0; }));
  // The address, then what the symbol look-up makes of it, as ": %s()".
  std::string text = printk_text();
  std::string first = "<7>Calling initcall " + hex(reinterpret_cast<void*>(well_behaved)) + ": ";
  // rfind from position 0 can match only at the very start. The symbol's name is left open: the
  // checks below ask only that the text ends in "()" and that its first new line is also its last
  // character, which makes it a single line.
  EXPECT_EQ(text.rfind(first, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "()\n") << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST_F(StartUp, UnpackErrorIsPrintedAsTextNotAFormat) {
  boot();
  // If this text were used as a format, %s and %n would consume arguments that nobody passed. Both
  // must come out literally.
  qv_unpack_to_rootfs_message = "junk %s%n in archive";
  static Ran r;
  start_task(+[](void* a) {
    populate_rootfs();
    static_cast<Ran*>(a)->done = 1;
  }, &r, "populate");
  ASSERT_TRUE(wait_until([] { return init_count == 0; }, 10000)) << printk_text();
  std::string text = printk_text();
  EXPECT_NE(text.find("<0>**** PANIC! ****\njunk %s%n in archive"), std::string::npos) << text;
  EXPECT_EQ(r.done, 0u);
}

TEST_F(StartUp, NoCoprocessorStopsTheBootTaskAndLetsOs2GoOn) {
  boot();
  static Ran r;
  boot_cpu_data.hard_math = 0;
  task_struct* t = start_task(+[](void* a) {
    qv_printk_clear();
    check_fpu_works();
    static_cast<Ran*>(a)->done = 1;
  }, &r, "boot");
  ASSERT_TRUE(wait_until([] { return init_count == 0; }));
  ASSERT_TRUE(wait_until([&] { return blocked(t); }));
  // One look could catch the task in a passing wait; finding it still blocked 50 ms later shows
  // that it stays stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(blocked(t));
  EXPECT_EQ(r.done, 0u);
  EXPECT_EQ(printk_text(), "<0>No coprocessor found and no math emulation present.\n<0>Giving up.\n");
  EXPECT_EQ(qv_sysstate & QV_SYS_PANIC, 0u) << "no panic";
}

// A machine whose processor can change neither the alignment-check nor the identification
// flag: identification finds a 386.
class On386 : public StartUp {
 protected:
  On386() : StartUp(config()) {}
  // Static because it is called to build the argument of the base constructor, before the object
  // exists.
  static sim::MachineConfig config() {
    sim::MachineConfig c = LinuxTasks::config(50.0);
    c.processor.alignment_check = false;
    c.processor.cpuid = false;
    return c;
  }
};

TEST_F(On386, TheBootIsRefused) {
  boot();
  static Ran r;
  boot_cpu_data.hlt_works_ok = 0;
  start_task(+[](void* a) {
    check_cpu_bugs();
    static_cast<Ran*>(a)->done = 1;
  }, &r, "boot");
  ASSERT_TRUE(wait_until([] { return init_count == 0; }, 10000));
  std::string text = printk_text();
  EXPECT_NE(text.find("Kernel requires i486+ for 'invlpg' and other features"), std::string::npos)
      << text;
  EXPECT_EQ(r.done, 0u);
}

}  // namespace
