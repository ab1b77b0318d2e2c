// Linux code on a flat 8 KB stack: the runner, `current` found from the stack pointer, and
// the big kernel lock, whose nesting lives in the current task. The functions run on the
// flat stack record what they see in plain variables; the checks come after the runner
// has returned to the test's own stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/cpu/flat_stack.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/smp_lock.h"

namespace {

using tavro::task_struct;
using tavro::thread_info;

// One 8 KB, 8 KB-aligned block prepared for `task`.
struct FlatStack {
  // The block's size equals its alignment, as aligned_alloc wants a size that is a multiple of the
  // alignment.
  explicit FlatStack(task_struct* task)
      : block(std::aligned_alloc(sim::kFlatStackSize, sim::kFlatStackSize)),
        top(sim::prepare_flat_stack(block, task)) {}
  ~FlatStack() { std::free(block); }
  // The destructor frees the block, so a copy would free it a second time.
  FlatStack(const FlatStack&) = delete;
  FlatStack& operator=(const FlatStack&) = delete;

  uintptr_t base() const { return reinterpret_cast<uintptr_t>(block); }
  // Returns once fn has returned, so arg may point at the caller's locals.
  void run(void (*fn)(void*), void* arg) { sim::run_on_stack(top, fn, arg); }

  // Must stay declared before top: members are initialised in declaration order, and top is
  // computed from the allocated block.
  void* block;
  uint32_t top;
};

// A depth of -1 means the task does not hold the big kernel lock, 0 that it holds it once. A
// merely zeroed task would therefore count as a holder.
task_struct make_task(int32_t lock_depth = -1) {
  task_struct t{};
  t.lock_depth = lock_depth;
  return t;
}

struct Seen {
  uintptr_t local;
  uintptr_t frame;
  thread_info* info;
  task_struct* task;
  task_struct* current_task;
};

// Runs on the flat stack. The volatile local has a real stack address to record, and the task is
// read both through get_current() and through `current`, so that a test can compare the two.
void look_around(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  volatile int local = 0;
  seen->local = reinterpret_cast<uintptr_t>(&local);
  seen->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  seen->info = tavro::current_thread_info();
  seen->task = tavro::get_current();
  seen->current_task = current;
}

// The thread_info occupies the bottom of the block and the stack grows down towards it, so a local
// must lie between the two. With %esp at 16n before the call, the return address goes to 16n-4 and
// the saved %ebp to 16n-8, which leaves a remainder of 8.
TEST(FlatStack, FunctionRunsOnTheBlockWithAlignedCall) {
  task_struct task = make_task();
  FlatStack stack(&task);
  Seen seen{};
  stack.run(look_around, &seen);
  EXPECT_GT(seen.local, stack.base() + sizeof(thread_info));
  EXPECT_LT(seen.local, stack.base() + sim::kFlatStackSize);
  // The call was made with %esp on 16 bytes: return address and saved %ebp lie above the frame.
  EXPECT_EQ(seen.frame % 16, 8u);
}

// Both stacks exist before either runs, so a `current` kept in one global instead of derived from
// the stack pointer would give the wrong task for one of them.
TEST(FlatStack, CurrentIsTheTaskNamedAtTheStackBase) {
  task_struct first = make_task(), second = make_task();
  FlatStack a(&first), b(&second);
  Seen in_a{}, in_b{};
  a.run(look_around, &in_a);
  b.run(look_around, &in_b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(in_a.info), a.base());
  EXPECT_EQ(in_a.task, &first);
  EXPECT_EQ(in_a.current_task, &first);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(in_b.info), b.base());
  EXPECT_EQ(in_b.current_task, &second);
}

TEST(FlatStack, PreparingClearsTheThreadInformation) {
  void* block = std::aligned_alloc(sim::kFlatStackSize, sim::kFlatStackSize);
  // A nonzero pattern, so that zeros found later can only come from the preparation.
  std::memset(block, 0xA5, sim::kFlatStackSize);
  task_struct task = make_task();
  uint32_t top = sim::prepare_flat_stack(block, &task);
  auto* info = static_cast<thread_info*>(block);
  EXPECT_EQ(top, reinterpret_cast<uintptr_t>(block) + sim::kFlatStackSize);
  EXPECT_EQ(info->task, &task);
  const auto* bytes = static_cast<const unsigned char*>(block);
  // Starts behind the task pointer, which is the first member and the one field that is not zero.
  for (size_t i = sizeof(task_struct*); i < sizeof(thread_info); i++) EXPECT_EQ(bytes[i], 0) << i;
  std::free(block);
}

TEST(FlatStack, MisalignedBlockIsRefused) {
  // Two blocks long, so that base + 4096 still has 8 KB behind it and only its alignment is wrong.
  void* block = std::aligned_alloc(sim::kFlatStackSize, 2 * sim::kFlatStackSize);
  task_struct task = make_task();
  EXPECT_THROW(sim::prepare_flat_stack(static_cast<char*>(block) + 4096, &task),
               std::invalid_argument);
  // Null passes an alignment test, so it is a case of its own.
  EXPECT_THROW(sim::prepare_flat_stack(nullptr, &task), std::invalid_argument);
  std::free(block);
}

// The big kernel lock.

class BigKernelLock : public ::testing::Test {
 protected:
  // The flag and the printk text are global and outlive a test; one test here ends with the flag
  // taken.
  void SetUp() override {
    tavro::kernel_flag = SPIN_LOCK_UNLOCKED;
    tavro::qv_printk_clear();
  }
};

// 1 when the lock is free, 0 when it is taken.
uint8_t flag_byte() { return static_cast<uint8_t>(tavro::kernel_flag.lock); }

struct Step {
  uint8_t flag;
  int32_t depth;
};

struct NestingRun {
  Step after[4];
};

// Has to run on a flat stack, because the depth read after each step belongs to the task found
// through the stack pointer.
void nest_twice(void* arg) {
  auto* run = static_cast<NestingRun*>(arg);
  void (*steps[])() = {tavro::lock_kernel, tavro::lock_kernel, tavro::unlock_kernel,
                       tavro::unlock_kernel};
  for (int i = 0; i < 4; i++) {
    steps[i]();
    run->after[i] = {flag_byte(), current->lock_depth};
  }
}

TEST_F(BigKernelLock, NestedLockTakesTheFlagOnceAndReleasesItOnce) {
  task_struct task = make_task();
  FlatStack stack(&task);
  NestingRun run{};
  stack.run(nest_twice, &run);
  // Depth goes -1, 0, 1, 0, -1. The flag changes only on the first lock and the last unlock; the
  // inner pair just counts.
  const Step expected[] = {{0, 0}, {0, 1}, {0, 0}, {1, -1}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(run.after[i].flag, expected[i].flag) << "after step " << i;
    EXPECT_EQ(run.after[i].depth, expected[i].depth) << "after step " << i;
  }
  EXPECT_EQ(task.lock_depth, -1);
}

void unlock_once(void*) { tavro::unlock_kernel(); }

TEST_F(BigKernelLock, UnlockWithoutTheLockIsABugAndReleasesNothing) {
  task_struct task = make_task(-1);
  // The flag says the lock is taken but not by whom; the task's depth of -1 is what shows that it
  // is not the holder.
  tavro::kernel_flag.lock = 0;  // held by some other task
  FlatStack stack(&task);
  stack.run(unlock_once, nullptr);
  EXPECT_NE(std::string(tavro::qv_printk_text()).find("BUG at qvszopt:66!"), std::string::npos)
      << tavro::qv_printk_text();
  EXPECT_EQ(flag_byte(), 0);
  EXPECT_EQ(task.lock_depth, -1);
}

// Both calls get the task as an argument, so this test needs no flat stack. For depth 2 the flag
// goes 0, 1, 0 while the depth stays 2, which lets the nesting resume after the switch.
TEST_F(BigKernelLock, TaskSwitchDropsAndRetakesTheLockOfAHolderOnly) {
  struct Case {
    int32_t depth;
    uint8_t flag_before, flag_released, flag_reacquired;
  } const cases[] = {
      {0, 0, 1, 0},   // holds it once
      {2, 0, 1, 0},   // nested: still one spin lock
      {-1, 0, 0, 0},  // someone else holds it: left alone
      {-1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    task_struct task = make_task(c.depth);
    // Set for each case, since the one before may have left the flag in another state.
    tavro::kernel_flag.lock = c.flag_before;
    tavro::release_kernel_lock(&task);
    EXPECT_EQ(flag_byte(), c.flag_released) << "depth " << c.depth;
    tavro::reacquire_kernel_lock(&task);
    EXPECT_EQ(flag_byte(), c.flag_reacquired) << "depth " << c.depth;
    EXPECT_EQ(task.lock_depth, c.depth);
  }
}

}  // namespace
