// System calls 128 and 129 from OS/2 programs through the door: a module loaded from a
// program's own memory and removed by another program, the refused pointers and lengths, and
// the capability.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/dev32/door_fixture.h"
#include "tests/linux/kernel/module_image.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/kallsyms.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/vmalloc.h"
#include "os2/qvmemobj.h"
#include "sim/memory/vm.h"

extern "C" int QVRX_INITCALL_6percpu_modinit(void);

namespace {

using namespace tavro;
using module_image::Image;

constexpr u32 kInitModule = 128;
constexpr u32 kDeleteModule = 129;
constexpr u32 kHole = 0x1000;  // nothing of a program lies there

class ModuleDoor : public door::DoorMachine {
 protected:
  ModuleDoor() {
    num_physpages = linux_tasks::kMemPages;
    boot();
    static volatile u32 done;
    done = 0;
    start_task(+[](void*) {
      QVRX_INITCALL_6percpu_modinit();
      done = 1;
    }, nullptr, "percpu");
    EXPECT_TRUE(wait_until([] { return done != 0; }));
    qv_printk_clear();
  }
  ~ModuleDoor() override { num_physpages = 0; }

  static size_t held() {
    size_t n = 0;
    for (list_head* l = memobjs.next; l != &memobjs; l = l->next) n++;
    for (vm_struct* a = vmlist; a; a = a->next) n++;
    return n;
  }

  // In the program's memory: the bytes, or the text with its NUL.
  static u32 copy_in(sim::ProgramContext& ctx, const void* data, size_t n) {
    void* at = ctx.alloc((u32)n);
    std::memcpy(at, data, n);
    return reinterpret_cast<u32>(at);
  }
  static u32 text(sim::ProgramContext& ctx, const std::string& s) { return copy_in(ctx, s.c_str(), s.size() + 1); }
};

TEST_F(ModuleDoor, OneProgramLoadsAnotherRemovesAndBadPointersFault) {
  Image im = Image::read("tm_base");
  size_t before = 0, after_refusals = 0;
  long bad_image = 0, past = 0, no_args = 0, loaded = 1;
  task_struct* loader = nullptr;
  u32 driver_memory = 0;
  ASSERT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, 4096, 0xFFFFFFFF, &driver_memory), 0);
  ASSERT_GE(driver_memory, 0xC0000000u);
  run_captured(
      [&](sim::ProgramContext& ctx) {
        door::Door d(ctx);
        u32 image = copy_in(ctx, im.bytes.data(), im.bytes.size());
        u32 args = text(ctx, "");
        u32 len = (u32)im.bytes.size();
        // Twice: the first round may grow the allocators' caches, the second must keep nothing.
        for (int round = 0; round < 2; round++) {
          if (round) before = held();
          bad_image = d.call(kInitModule, {driver_memory, 4096, args});
          past = d.call(kInitModule, {image, len + (1u << 20), args});
          no_args = d.call(kInitModule, {image, len, 0});
        }
        after_refusals = held();
        loaded = d.call(kInitModule, {image, len, args});
        return 0;
      },
      &loader);
  EXPECT_EQ(bad_image, -EFAULT);
  EXPECT_EQ(past, -EFAULT);
  EXPECT_EQ(no_args, -EFAULT);
  EXPECT_EQ(after_refusals, before);  // nothing kept of the refused calls
  EXPECT_EQ(loaded, 0) << qv_printk_text();
  ASSERT_NE(find_module("tm_base"), nullptr);
  EXPECT_EQ(*reinterpret_cast<int*>(kallsyms_lookup_name("tm_base:tm_counter")), 1000);
  ASSERT_NE(loader, nullptr);
  EXPECT_NE(loader->flags & PF_SUPERPRIV, 0u);

  long unmapped = 0, removed = 1;
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    unmapped = d.call(kDeleteModule, {kHole, 0});
    removed = d.call(kDeleteModule, {text(ctx, "tm_base"), 0});
    return 0;
  });
  EXPECT_EQ(unmapped, -EFAULT);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(find_module("tm_base"), nullptr);
}

TEST_F(ModuleDoor, WithoutTheCapabilityBothCallsAreRefused) {
  Image im = Image::read("tm_base");
  init_task.cap_effective &= ~(1u << CAP_SYS_MODULE);  // the programs' tasks inherit it
  long load = 0, remove = 0;
  task_struct* task = nullptr;
  run_captured(
      [&](sim::ProgramContext& ctx) {
        door::Door d(ctx);
        load = d.call(kInitModule, {copy_in(ctx, im.bytes.data(), im.bytes.size()), (u32)im.bytes.size(), text(ctx, "")});
        remove = d.call(kDeleteModule, {text(ctx, "tm_base"), 0});
        return 0;
      },
      &task);
  init_task.cap_effective |= 1u << CAP_SYS_MODULE;
  EXPECT_EQ(load, -EPERM);
  EXPECT_EQ(remove, -EPERM);
  EXPECT_EQ(find_module("tm_base"), nullptr);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->flags & PF_SUPERPRIV, 0u);
}

}  // namespace

namespace {

// A fixed-seed storm of hostile calls of rows 128 and 129: images, lengths, argument strings
// and names anywhere, a real image now and then. Every call answers; whatever loaded is a whole
// tm_base that the same storm can remove.
TEST_F(ModuleDoor, AStormOfHostileCallsGetsAnswersAndNoFault) {
  Image im = Image::read("tm_base");
  constexpr int kCalls = 500;
  std::vector<long> results;
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    u32 image = copy_in(ctx, im.bytes.data(), im.bytes.size());
    u32 len = (u32)im.bytes.size();
    u32 empty = text(ctx, ""), name = text(ctx, "tm_base"), args = text(ctx, "tm_x=1");
    u32 unterminated = copy_in(ctx, std::string(64, 'n').data(), 64);
    const u32 images[] = {image, image + 1, kHole, 0, 0xC0001000, 0xFFFFF000};
    const u32 lengths[] = {0, 51, 52, len - 1, len, len + 4096, len + (1u << 20), 0x4000001, 0xFFFFFFFF};
    const u32 strings[] = {empty, args, name, unterminated, kHole, 0, 0xC0001000};
    u32 state = 128;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return state >> 8;
    };
    for (int i = 0; i < kCalls; i++) {
      if (next() % 2)
        results.push_back(d.call(kInitModule, {images[next() % 6], lengths[next() % 9], strings[next() % 7]}));
      else
        results.push_back(d.call(kDeleteModule, {strings[next() % 7], next() % 2 ? 0x800u : 0u}));
    }
    d.call(kDeleteModule, {name, 0});
    return 0;
  });
  ASSERT_EQ(results.size(), (size_t)kCalls);
  for (long r : results)
    EXPECT_TRUE(r == 0 || r == -EFAULT || r == -ENOEXEC || r == -ENOMEM || r == -ENOENT || r == -EEXIST ||
                r == -EINVAL)
        << r;
  EXPECT_EQ(find_module("tm_base"), nullptr);
}

}  // namespace
