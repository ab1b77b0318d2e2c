// Pages of a captured program's memory pinned for I/O: each one reachable through its kernel
// mapping while pinned, also after the program has freed the memory or ended; bad ranges
// refused with nothing pinned; the last reference of each page giving it back, from interrupt
// code through the work item; the machine's blocks and locks as they were afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "tests/dev32/door_fixture.h"

#include "asm/errno.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "os2/cpu.h"
#include "linux/mm.h"
#include "linux/page-flags.h"
#include "linux/workqueue.h"
#include "os2/devhlp.h"
#include "os2/qvmemobj.h"
#include "tests/os2/arch/probe_row.h"

namespace {

using namespace tavro;
using door::Door;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

constexpr u32 kPinRow = 31;  // a probe: pins, and does what the action says
constexpr u32 kPage = 4096;
constexpr int kMaxPages = 4;
constexpr int kLine = 5;

enum Action : u32 {
  kPinAndRelease,  // pins, reads and marks every page, drops every reference
  kPinAndKeep,     // pins and keeps the pages for the test to release
  kIrqsOff,        // pins one page and drops it with interrupts disabled
};

// What the probe saw, for the test to check afterwards.
struct Seen {
  long answer;
  u32 first_word[kMaxPages];
  bool flagged[kMaxPages];
  int count[kMaxPages];
  bool mapped_after_release;
};
Seen g_seen;
page* g_kept[kMaxPages];
int g_nkept;

bool mapped(const page* p) { return DevHlp_VMVerifyRange(reinterpret_cast<u32>(page_address(p)), kPage, false) == 0; }

long probe_pin(u32 addr, u32 npages, u32 write, u32 action) {
  // More pages than there is room for are refused before anything is stored.
  page* pages[kMaxPages] = {};
  long got = QV_pin_program_pages(addr, (int)npages, (int)write, pages);
  g_seen.answer = got;
  for (long i = 0; i < got; i++) {
    auto* words = static_cast<u32*>(page_address(pages[i]));
    g_seen.first_word[i] = words[0];
    g_seen.flagged[i] = PagePinned(pages[i]);
    g_seen.count[i] = page_count(pages[i]);
    if (write) words[2] = 0xC0DE0000 + (u32)i;
  }
  if (got <= 0) return got;
  switch (action) {
    case kPinAndRelease:
      for (long i = 0; i < got; i++) put_page(pages[i]);
      break;
    case kPinAndKeep:
      for (long i = 0; i < got; i++) g_kept[i] = pages[i];
      g_nkept = (int)got;
      break;
    case kIrqsOff: {
      for (long i = 1; i < got; i++) put_page(pages[i]);
      u32 flags = cpu_save_flags();
      cpu_cli();
      put_page(pages[0]);
      cpu_restore_flags(flags);
      // Nothing has given up the processor since: the work item has not run.
      g_seen.mapped_after_release = mapped(pages[0]);
      flush_scheduled_work();
      break;
    }
  }
  return got;
}

irqreturn_t release_in_interrupt(int, void*, pt_regs*) {
  for (int i = 0; i < g_nkept; i++) put_page(g_kept[i]);
  g_nkept = 0;
  return IRQ_HANDLED;
}

u32 pages_of(u32 addr, u32 len) {
  return (u32)((((u64)addr + len + kPage - 1) >> 12) - (addr >> 12));
}

class Pinning : public door::DoorMachine {
 protected:
  void SetUp() override {
    g_seen = {};
    g_nkept = 0;
    boot();
    run([] { init_workqueues(); });
  }

  void run(const std::function<void()>& body) {
    ASSERT_TRUE(run_task(+[](void* a) { (*static_cast<const std::function<void()>*>(a))(); },
                         const_cast<std::function<void()>*>(&body), "pin"));
  }

  // What is handed out and locked now, from the host side.
  door::Held held() { return door::held(tm_.machine()); }

  ProbeRow pin_row_{kPinRow, entry_of(probe_pin)};
  door::BadPointers bad_{tm_.machine()};
};


TEST_F(Pinning, GivesTheProgramsPagesThroughKernelMappingsAndTakesNothingAway) {
  door::Held before{}, after{};
  long warm = 0, pinned = 0;
  u32 marks[3] = {};
  run_captured([&](sim::ProgramContext& ctx) {
    auto* buf = static_cast<u32*>(ctx.alloc(4 * kPage));
    for (u32 i = 0; i < 4; i++) buf[i * kPage / 4] = 0x5EED0000 + i;
    Door d(ctx);
    u32 at = reinterpret_cast<u32>(buf);
    // The first pin makes the descriptors' cache; measure from the second.
    warm = d.call(kPinRow, {at, 1, 0, kPinAndRelease});
    before = held();
    pinned = d.call(kPinRow, {at + kPage + 100, 3, 1, kPinAndRelease});
    after = held();
    for (u32 i = 0; i < 3; i++) marks[i] = buf[(i + 1) * kPage / 4 + 2];
    return 0;
  });
  EXPECT_EQ(warm, 1);
  ASSERT_EQ(pinned, 3) << "from the page holding the address";
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(g_seen.first_word[i], 0x5EED0001u + (u32)i) << i;
    EXPECT_TRUE(g_seen.flagged[i]) << i;
    EXPECT_EQ(g_seen.count[i], 1) << i;
    EXPECT_EQ(marks[i], 0xC0DE0000u + (u32)i) << "the kernel mapping writes the program's page " << i;
  }
  EXPECT_EQ(after, before);
}

TEST_F(Pinning, BadRangesAreRefusedWithNothingPinned) {
  const u32 len = 2 * kPage;
  std::vector<std::string> wrong;
  door::Held before{}, after{};
  long read_only = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    auto* own = static_cast<u32*>(ctx.alloc(kPage));
    d.call(kPinRow, {reinterpret_cast<u32>(own), 1, 1, kPinAndRelease});
    before = held();
    wrong = bad_.refused(len, [&](u32 p) { return d.call(kPinRow, {p, pages_of(p, len), 1, kPinAndRelease}); });
    // Too many pages for any program's memory, from its own page.
    for (u32 n : {0x7FFFFFFFu, 0xBFFFFu}) {
      long huge = d.call(kPinRow, {reinterpret_cast<u32>(own), n, 1, kPinAndRelease});
      if (huge != -EFAULT) wrong.push_back(std::to_string(n) + " pages: " + std::to_string(huge));
    }
    after = held();
    // The read-only page is the program's to give when the device only reads it.
    for (const auto& e : bad_.list(len, true))
      if (std::string(e.name) == "read-only") read_only = d.call(kPinRow, {e.addr, 1, 0, kPinAndRelease});
    return 0;
  });
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_only, 1);
}

TEST_F(Pinning, ALastReferenceWithInterruptsDisabledGoesThroughTheWorkItem) {
  door::Held before{}, after{};
  long pinned = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    auto* own = static_cast<u32*>(ctx.alloc(2 * kPage));
    Door d(ctx);
    d.call(kPinRow, {reinterpret_cast<u32>(own), 1, 0, kPinAndRelease});
    before = held();
    pinned = d.call(kPinRow, {reinterpret_cast<u32>(own), 2, 0, kIrqsOff});
    after = held();
    return 0;
  });
  ASSERT_EQ(pinned, 2);
  EXPECT_TRUE(g_seen.mapped_after_release) << "released at once";
  EXPECT_EQ(after, before) << "the work item gave it back";
}

// The program frees its buffer, then ends, while its pages are pinned: the frames stay until
// an interrupt handler drops the last reference, and the work item gives them back.
TEST_F(Pinning, PagesStayWhileTheProgramFreesItsMemoryAndEndsAndGoWhenAnInterruptReleasesThem) {
  door::Held before{}, pinned_held{};
  long pinned = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* warm = static_cast<u32*>(ctx.alloc(kPage));
    d.call(kPinRow, {reinterpret_cast<u32>(warm), 1, 0, kPinAndRelease});
    void* object = nullptr;
    if (ctx.api->DosAllocMem(&object, 3 * kPage)) return 1;
    auto* buf = static_cast<u32*>(object);
    for (u32 i = 0; i < 3; i++) buf[i * kPage / 4] = 0xAB000000 + i;
    before = held();
    pinned = d.call(kPinRow, {reinterpret_cast<u32>(buf), 3, 1, kPinAndKeep});
    ctx.api->DosFreeMem(object);
    pinned_held = held();
    return 0;
  });
  ASSERT_EQ(pinned, 3);
  EXPECT_EQ(pinned_held.locks, before.locks + 1);
  u32 words[3] = {};
  run([&] {
    for (int i = 0; i < g_nkept; i++) words[i] = static_cast<u32*>(page_address(g_kept[i]))[0];
  });
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(words[i], 0xAB000000u + i) << "still the program's bytes " << i;
  door::Held ended = held();
  EXPECT_EQ(ended.locks, before.locks + 1);
  u32 mappings[3] = {};
  for (int i = 0; i < 3; i++) mappings[i] = reinterpret_cast<u32>(g_kept[i]->virtual_);
  int r = -1;
  on_flat([&] {
    init_IRQ();
    r = request_irq(kLine, release_in_interrupt, 0, "pin", nullptr);
  });
  ASSERT_EQ(r, 0);
  tm_.raise_irq(kLine);
  ASSERT_TRUE(wait_until([] { return g_nkept == 0; }));
  run([] { flush_scheduled_work(); });
  on_flat([] { free_irq(kLine, nullptr); });
  door::Held released = held();
  EXPECT_EQ(released.locks, before.locks);
  EXPECT_EQ(released.counts.locks, before.counts.locks);
  for (u32 m : mappings) EXPECT_FALSE(tm_.machine().vm().verify_access(m, kPage, false)) << "mapping gone";
}

}  // namespace
