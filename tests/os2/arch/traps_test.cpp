// The trap side OS/2 leaves to Linux: the stack-trace printer's walk of its 8 KB block, the
// NMI dispatcher, the NMI-watchdog bookkeeping and the double-fault record.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"

#include "asm/errno.h"
#include "asm/pgtable.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "linux/hardirq.h"
#include "linux/kernel.h"
#include "linux/nmi.h"
#include "linux/sched.h"

namespace {

using namespace tavro;

// Drives the trace printer, the NMI dispatcher, the watchdog switches and a static task-state
// record, and checks the printk text and the globals they leave behind. The tests that check
// printed text empty the printk buffer first, because it is read whole and matched from its first
// character. Tests that need a current task or a real call chain use the Flat fixture and pass
// their body to on_flat; the others call straight from the test. g_frames and g_nmi carry what was
// seen inside those bodies to the expectations made afterwards.
std::string printed() { return qv_printk_text(); }

// Builds the form in which the trace shows one code word, padded to eight hex digits: 0x12345
// becomes " [<00012345>] ".
std::string frame_line(unsigned long addr) {
  char text[32];
  std::snprintf(text, sizeof text, " [<%08lx>] ", addr);
  return text;
}

// ---- the trace ----

// An 8 KB block that is no stack: the walk reads exactly its words.
struct alignas(8192) Block {
  // 2048 words of four bytes fill the 8 KB, and the alignment puts the block's end at the next
  // multiple of 8192 above any word in it.
  unsigned long words[2048];
};
Block g_block;

TEST(ShowTrace, WalksFromItsStartToTheBlockEndPrintingCodeWords) {
  const auto code = reinterpret_cast<unsigned long>(&show_trace);
  const auto more_code = reinterpret_cast<unsigned long>(&do_nmi);
  g_block = {};
  g_block.words[2040] = code;
  g_block.words[2041] = 0x12345678;  // not code
  g_block.words[2043] = more_code;
  // Word 2030 is a genuine code address two words under the start at 2032, so it would show up if
  // the walk went down or began at the block's base.
  g_block.words[2030] = reinterpret_cast<unsigned long>(&set_nmi_callback);  // below the start
  qv_printk_clear();
  show_trace(nullptr, &g_block.words[2032]);
  std::string text = printed();
  // Searching backwards from position 0 can match only there, so this tests how the text starts.
  EXPECT_EQ(text.rfind("Call Trace:\n", 0), 0u);
  EXPECT_NE(text.find(frame_line(code)), std::string::npos);
  EXPECT_NE(text.find(frame_line(more_code)), std::string::npos);
  EXPECT_LT(text.find(frame_line(code)), text.find(frame_line(more_code)));
  EXPECT_EQ(text.find(frame_line(reinterpret_cast<unsigned long>(&set_nmi_callback))), std::string::npos);
  EXPECT_EQ(text.find("12345678"), std::string::npos);
  const std::string tail = " ==============================\n\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(ShowTrace, StartedFourBytesBelowTheEndPrintsOnlyItsLines) {
  g_block = {};
  // Word 2047 is the last of the block and 7 is no code address, so one word is examined and only
  // the heading and the closing line remain.
  g_block.words[2047] = 7;
  qv_printk_clear();
  show_trace(nullptr, &g_block.words[2047]);
  EXPECT_EQ(printed(), "Call Trace:\n ==============================\n\n");
}

struct Frames {
  // Slot 0 is filled by first, 1 by second and 2 by third, each with the address its function
  // returns to.
  unsigned long returns[3];
  std::string text;
} g_frames;

// The three functions must each keep a frame: noinline stops them merging, and the empty asm after
// the call stops it becoming a tail call, which would take the return address off the stack.
__attribute__((noinline)) void third(void) {
  g_frames.returns[2] = reinterpret_cast<unsigned long>(__builtin_return_address(0));
  show_trace(nullptr, nullptr);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void second(void) {
  g_frames.returns[1] = reinterpret_cast<unsigned long>(__builtin_return_address(0));
  third();
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void first(void) {
  g_frames.returns[0] = reinterpret_cast<unsigned long>(__builtin_return_address(0));
  second();
  asm volatile("" ::: "memory");
}

class Flat : public host_threads::HostThreads {};

TEST_F(Flat, ThreeFramesDeepEveryReturnAddressIsShownInOrder) {
  qv_printk_clear();
  on_flat([] { first(); });
  std::string text = printed();
  EXPECT_EQ(text.rfind("Call Trace:\n", 0), 0u);
  // third returns into second, so slot 2 holds an address inside second, and slot 1 likewise one
  // inside first.
  size_t into_second = text.find(frame_line(g_frames.returns[2]));
  size_t into_first = text.find(frame_line(g_frames.returns[1]));
  ASSERT_NE(into_second, std::string::npos) << text;
  ASSERT_NE(into_first, std::string::npos) << text;
  EXPECT_LT(into_second, into_first);  // upward: the innermost caller first
  const std::string tail = " ==============================\n\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(Reports, StackAndRegistersOnlySayTheyWereCalled) {
  qv_printk_clear();
  show_stack(nullptr, nullptr);
  show_registers(nullptr);
  EXPECT_EQ(printed(), "show_stack() called!\nshow_registers() called!\n");
}

// ---- NMI ----

struct NmiSeen {
  pt_regs* regs;
  int cpu;
  s32 preempt_inside;
  int calls;
  // Set by the test before the NMI; the probe hands it back to the dispatcher.
  int answer;
} g_nmi;

int nmi_probe(pt_regs* regs, int cpu) {
  g_nmi.regs = regs;
  g_nmi.cpu = cpu;
  // Read inside the callback, since the raised count is gone once do_nmi returns.
  g_nmi.preempt_inside = current_thread_info()->preempt_count;
  g_nmi.calls++;
  return g_nmi.answer;
}

TEST_F(Flat, NmiRunsTheCallbackAtNmiLevelAndCountsOnce) {
  pt_regs regs{};
  // Run with a callback answering 0 and one answering 1; the counts and levels expected are the
  // same for both.
  for (int answer : {0, 1}) {
    g_nmi = {};
    g_nmi.answer = answer;
    u32 count_before = irq_stat[0].__nmi_count;
    s32 before = -1, after = -1;
    on_flat([&] {
      before = current_thread_info()->preempt_count;
      set_nmi_callback(nmi_probe);
      do_nmi(&regs, 0);
      unset_nmi_callback();
      do_nmi(&regs, 0);  // the dummy callback: nothing called
      after = current_thread_info()->preempt_count;
    });
    SCOPED_TRACE(answer);
    EXPECT_EQ(g_nmi.calls, 1);
    EXPECT_EQ(g_nmi.regs, &regs);
    EXPECT_EQ(g_nmi.cpu, 0);
    // The count is 0x10000 higher during the callback and must be back at its old value after both
    // NMIs.
    EXPECT_EQ(g_nmi.preempt_inside, before + 0x10000);
    EXPECT_EQ(after, before);
    // Both do_nmi calls are counted, the one that met the dummy callback too.
    EXPECT_EQ(irq_stat[0].__nmi_count, count_before + 2);
  }
}

// ---- the watchdog's bookkeeping ----

TEST(Watchdog, TheLocalApicSourceIsReservedOnceAtATime) {
  EXPECT_EQ(reserve_lapic_nmi(), 0);
  EXPECT_EQ(reserve_lapic_nmi(), -EBUSY);
  release_lapic_nmi();
  EXPECT_EQ(reserve_lapic_nmi(), 0);
  // Leaves the source free again, as the reservation outlives this test.
  release_lapic_nmi();
}

TEST(Watchdog, TheTimerWatchdogSwitchesOffAndOnAgain) {
  nmi_active = 1;
  nmi_watchdog = 1;
  disable_timer_nmi_watchdog();
  // Off is recorded as -1, not 0, and the enable call below turns exactly that state back into 1.
  EXPECT_EQ(nmi_active, -1);
  EXPECT_EQ(nmi_watchdog, 0);
  disable_timer_nmi_watchdog();  // already off: nothing
  EXPECT_EQ(nmi_active, -1);
  enable_timer_nmi_watchdog();
  EXPECT_EQ(nmi_active, 1);
  EXPECT_EQ(nmi_watchdog, 1);
  enable_timer_nmi_watchdog();  // already on
  EXPECT_EQ(nmi_active, 1);
  nmi_watchdog = 2;  // a local-APIC watchdog is not the timer's to switch
  disable_timer_nmi_watchdog();
  EXPECT_EQ(nmi_active, 1);
  EXPECT_EQ(nmi_watchdog, 2);
  nmi_active = nmi_watchdog = 0;
}

// ---- the double-fault record ----

TEST(DoubleFault, TheTaskStateRecordIsDataOnly) {
  const tss_struct& t = doublefault_tss;
  EXPECT_EQ(t.esp0, t.esp);
  EXPECT_EQ(t.esp0 % 4, 0u);
  EXPECT_EQ(t.ss0, 0x68);
  EXPECT_EQ(t.ss, 0x68);
  EXPECT_EQ(t.es, 0x7B);
  EXPECT_EQ(t.ds, 0x7B);
  EXPECT_EQ(t.cs, 0x60);
  EXPECT_EQ(t.eflags, 0x82u);
  EXPECT_EQ(t.io_bitmap_base, 0x8000);
  // The entry address depends on linking, so it is only required to be set.
  EXPECT_NE(t.eip, 0u);
  // The processor fixes the layout of a 32-bit task-state segment, with CR3 at byte 28.
  EXPECT_EQ(__builtin_offsetof(tss_struct, __cr3), 28u);
}

}  // namespace
