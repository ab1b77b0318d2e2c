// The execution side of a machine, without memory: processor, clock, events, threads,
// interrupts and ports over plain information segments. The calling test thread is attached
// as thread 1 of a program process.
#pragma once
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "os2/infoseg.h"
#include "sim/cpu/clock.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/interrupts.h"
#include "sim/os2/events.h"
#include "sim/os2/ports.h"
#include "sim/os2/threads.h"

namespace sim::test {

struct Rig {
  explicit Rig(double factor = 1.0, IrqStubCall irq_stub = nullptr,
               TimerStubCall timer_stub = nullptr)
      : clock(factor, &gis),
        cpu(&lis, &clock),
        events(cpu, clock),
        threads(cpu, events),
        interrupts(cpu, clock, irq_stub ? irq_stub : [](uint32_t, int) { return false; },
                   timer_stub ? timer_stub : [](uint32_t) {}) {
    program = threads.create_process();
    self = threads.attach_current(program);
  }

  tavro::os2_gis gis{};
  tavro::os2_lis lis{};
  Clock clock;
  Cpu cpu;
  Events events;
  Threads threads;
  Interrupts interrupts;
  Ports ports;
  uint16_t program = 0;
  ThreadContext* self = nullptr;
};

// Waits (real time, generous) until `done` holds; answers whether it did.
inline bool eventually(const std::function<bool()>& done, int seconds = 10) {
  for (int i = 0; i < seconds * 1000; ++i) {
    if (done()) return true;
    timespec pause{0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return done();
}

}  // namespace sim::test
