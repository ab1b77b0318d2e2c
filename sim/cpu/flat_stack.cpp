// The flat stacks the host layer runs Linux code on.
#include "sim/cpu/flat_stack.h"

#include <cstring>
#include <stdexcept>

#include "asm/thread_info.h"

extern "C" void tavro_sim_switch_stack(uint32_t stack_top, void (*fn)(void*), void* arg);

namespace sim {

static_assert(kFlatStackSize == tavro::THREAD_SIZE);

void run_on_stack(uint32_t stack_top, void (*fn)(void*), void* arg) {
  if (!fn) throw std::invalid_argument("run_on_stack: no function");
  // Below this the call could not even hold its own frame.
  if (stack_top < kFlatStackSize) throw std::invalid_argument("run_on_stack: bad stack top");
  tavro_sim_switch_stack(stack_top, fn, arg);
}

uint32_t prepare_flat_stack(void* block, void* task) {
  auto base = reinterpret_cast<uintptr_t>(block);
  if (!block || base % kFlatStackSize)
    throw std::invalid_argument("prepare_flat_stack: block is not 8 KB-aligned");
  auto* ti = static_cast<tavro::thread_info*>(block);
  std::memset(ti, 0, sizeof *ti);
  ti->task = static_cast<tavro::task_struct*>(task);
  return static_cast<uint32_t>(base + kFlatStackSize);
}

}  // namespace sim
