// What the host's threads need of a new machine: the kernel's stack switch known, the stubs'
// far pointers carrying the code selector, the information segments in place. Without the
// test framework, so that benchmarks use it too.
#pragma once
#include <cstdint>

#include "dev32/qventry.h"
#include "os2/qvvars.h"
#include "sim/harness.h"

namespace host_threads {

using namespace tavro;

inline void (*irq_stub_of(int line))(stub16_regs*) {
  static void (*const stubs[16])(stub16_regs*) = {
      IRQHandler16_0,  IRQHandler16_1,  IRQHandler16_2,  IRQHandler16_3,
      IRQHandler16_4,  IRQHandler16_5,  IRQHandler16_6,  IRQHandler16_7,
      IRQHandler16_8,  IRQHandler16_9,  IRQHandler16_10, IRQHandler16_11,
      IRQHandler16_12, IRQHandler16_13, IRQHandler16_14, IRQHandler16_15};
  return stubs[line];
}

inline void prepare_host_threads(sim::TestMachine& tm) {
  sim::Machine& m = tm.machine();
  for (int line = 0; line < 16; line++)
    IRQHandler16_PTR[line] = m.far16_of_code(reinterpret_cast<uint32_t>(irq_stub_of(line)));
  TimerHandler_PTR = m.far16_of_code(reinterpret_cast<uint32_t>(&TimerHandler16));
  qv_InfoSegGDTPtr = m.gis();
  qv_InfoSegLDTPtr = m.lis();
  tm.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
}

}  // namespace host_threads
