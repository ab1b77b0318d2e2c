// Harness tasks whose signal state a test chooses: the identity, process group, session and
// handlers the next task prepared gets (tests/linux/kernel/signal_tasks.cpp).
#pragma once
// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"

#include "linux/sched.h"
#include "linux/signal.h"

namespace signal_tasks {

using namespace tavro;

struct Identity {
  u32 uid = 100;
  s32 pgrp = 50, session = 50;
  u32 caps = 0;
  u32 handler = SIGH_DFL;  // for every signal but SIGKILL and SIGSTOP
};
extern Identity next;

// A Prepare of the fixture: the forked child's records get `next`.
void give_signal_state(task_struct* child, void* arg);

// A body that sleeps uninterruptibly until release_parked (driver code): a target signals
// cannot wake.
void park(void*);
void release_parked();

class SignalTasks : public linux_tasks::LinuxTasks {
 protected:
  // Timed waits end at the timer softirq the OS/2 tick brings.
  SignalTasks() : LinuxTasks(10.0, true) {}
  task_struct* start(linux_tasks::Body body, void* arg, const char* name, Identity id = {}) {
    next = id;
    return start_task(body, arg, name, give_signal_state);
  }
  ~SignalTasks() override { on_flat([] { release_parked(); }, &init_task); }
};

}  // namespace signal_tasks
