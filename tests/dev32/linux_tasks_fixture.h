// The scheduler running on a test machine (tests/dev32/linux_tasks.h) as a test fixture: boot
// it, start tasks from the test, and let tasks fork more.
#pragma once
#include <string>

#include "tests/dev32/host_threads_fixture.h"
#include "tests/dev32/linux_tasks.h"
#include "sim/os2/events.h"

#include "linux/kernel.h"

namespace linux_tasks {

class LinuxTasks : public host_threads::HostThreads {
 protected:
  explicit LinuxTasks(double clock_factor = 10.0, bool tick = false)
      : LinuxTasks(config(clock_factor), tick) {}
  LinuxTasks(const sim::MachineConfig& config, bool tick) : HostThreads(config), tick_(tick) {
    allocate(tm_);
    tm_.bound_waits(host_threads::kWaitBoundMs, [this] { return describe(tm_); });
  }

  // Returns once pid 1 sleeps and the boot task waits in its idle routine; then `first` (if
  // any) is started as start_task does.
  void boot(Body first = nullptr, void* arg = nullptr, const char* name = "first") {
    ASSERT_TRUE(linux_tasks::boot(tm_, tick_));
    if (first) start_task(first, arg, name);
  }
  task_struct* start_task(Body body, void* arg, const char* name = "task", Prepare prepare = nullptr,
                          u32 flags = kSpawnFlags) {
    return linux_tasks::start_task(tm_, body, arg, name, prepare, flags);
  }
  // body(arg) on a task of its own, waited for and collected (linux_tasks::run_task).
  bool run_task(Body body, void* arg, const char* name = "task", Prepare prepare = nullptr) {
    return linux_tasks::run_task(tm_, body, arg, name, prepare);
  }
  // Whether a thread of the machine sleeps on `event` (a task sleeps on its own record).
  bool blocked(const void* event) {
    return tm_.machine().events().blocked_on(reinterpret_cast<u32>(event)) != 0;
  }
  // What printk has kept, read as driver code.
  std::string printk_text() {
    const char* text = nullptr;
    on_flat([&] { text = qv_printk_text(); });
    return text;
  }

 public:
  static task_struct* spawn(Body body, void* arg, const char* name = "task", Prepare prepare = nullptr,
                            u32 flags = kSpawnFlags) {
    return linux_tasks::spawn(body, arg, name, prepare, flags);
  }
  [[noreturn]] static void exit_task() { linux_tasks::exit_task(); }
  static bool finished(const task_struct* p) { return linux_tasks::finished(p); }
  static bool idle_returned() { return linux_tasks::idle_returned(); }
  static task_struct* init_process() { return linux_tasks::init_process(); }

 private:
  bool tick_;
};

}  // namespace linux_tasks
