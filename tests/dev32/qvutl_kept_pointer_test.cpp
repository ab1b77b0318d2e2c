// Pointers a program hands the kernel to use later (the tid word of set_tid_address) meet
// every way a program's task ends: the word is written only where it is the program's own
// writable memory at that moment, whatever limit the task runs under by then; anything else
// is left alone, and nothing traps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/address_space.h"
#include "sim/memory/vm.h"
#include "tests/dev32/door_fixture.h"

#include "linux/futex.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "os2/devhlp.h"
#include "tests/os2/arch/probe_row.h"

extern "C" int QVRX_INITCALL_6init(void);

namespace {

using namespace tavro;
using door::Door;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

constexpr u32 kExit = 1, kKill = 37, kExitGroup = 252;
constexpr u32 kSetTidRow = 31;   // a probe: set_tid_address, then waits for the free
constexpr u32 kWaitRow = 35;     // a probe: sys_futex, telling the test which task waits
constexpr u32 kPage = 4096;
constexpr u32 kValidPage = sim::kUserLimit - 7 * kPage;
constexpr u32 kUnmapped = 0x7FFFFFFF;  // as a hostile program gave it
constexpr u32 kArmed = 0x5A5A5A5A;
constexpr auto kBound = std::chrono::seconds(60);

// The probe's caller waits, once it has set the word, until another thread of its program
// has freed the memory behind it: the free comes between the call and every use.
std::atomic<bool> g_wait_for_free, g_tid_set, g_freed;
long probe_set_tid(int* tidptr) {
  long pid = sys_set_tid_address(tidptr);
  g_tid_set = true;
  while (g_wait_for_free && !g_freed) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&g_freed), 10, 0);
  return pid;
}

std::atomic<task_struct*> g_waiter;
long probe_futex(u32* uaddr, int op, int val, tavro::timespec* utime, u32* uaddr2) {
  g_waiter = current;
  return sys_futex(uaddr, op, val, utime, uaddr2, 0);
}

template <typename Done>
bool wait_for(Done done) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

enum class Kept { KernelHalf, Unmapped, ReadOnly, Freed, Valid };
enum class End { Exit, ExitGroup, FatalSignal, Close, ProgramEnds, RequestEnds };

const char* name_of(Kept k) {
  switch (k) {
    case Kept::KernelHalf: return "KernelHalf";
    case Kept::Unmapped: return "Unmapped";
    case Kept::ReadOnly: return "ReadOnly";
    case Kept::Freed: return "Freed";
    case Kept::Valid: return "Valid";
  }
  return "";
}

const char* name_of(End e) {
  switch (e) {
    case End::Exit: return "Exit";
    case End::ExitGroup: return "ExitGroup";
    case End::FatalSignal: return "FatalSignal";
    case End::Close: return "Close";
    case End::ProgramEnds: return "ProgramEnds";
    case End::RequestEnds: return "RequestEnds";
  }
  return "";
}

class KeptPointer : public door::DoorMachine,
                    public ::testing::WithParamInterface<std::tuple<Kept, End>> {
 protected:
  KeptPointer() {
    qv_printk_clear();
    g_wait_for_free = false;
    g_tid_set = false;
    g_freed = false;
    g_waiter = nullptr;
  }
  door::BadPointers bad_{tm_.machine()};
  ProbeRow tid_row_{kSetTidRow, entry_of(probe_set_tid)};
  ProbeRow wait_row_{kWaitRow, entry_of(probe_futex)};
};

u32 address_named(const door::BadPointers& bad, const char* name) {
  for (const auto& e : bad.list(4))
    if (std::string(e.name) == name) return e.addr;
  return 0;
}

TEST_P(KeptPointer, IsWrittenOnlyIntoTheProgramsOwnWritableMemory) {
  const auto [kept, end] = GetParam();
  boot();
  on_flat([] { QVRX_INITCALL_6init(); }, &init_task);
  const u32 driver_page = address_named(bad_, "driver memory");
  ASSERT_NE(driver_page, 0u);
  const bool captured = end != End::RequestEnds;
  const bool waiter = kept == Kept::Valid && end == End::RequestEnds;
  g_wait_for_free = kept == Kept::Freed;
  long pid = 0, waited = 0x7EEEEEEE;
  uint16_t program = start_program(
      [&](sim::ProgramContext& ctx) {
        bad_.map_into(ctx);
        if (!tm_.machine().vm().map_program(kValidPage, kPage, true, ctx.pid)) return 1;
        auto* valid = reinterpret_cast<u32*>(kValidPage);
        *valid = kArmed;
        void* object = nullptr;
        if (ctx.api->DosAllocMem(&object, kPage)) return 1;
        *static_cast<u32*>(object) = kArmed;
        u32 at = 0;
        switch (kept) {
          case Kept::KernelHalf: at = driver_page; break;
          case Kept::Unmapped: at = kUnmapped; break;
          case Kept::ReadOnly: at = address_named(bad_, "read-only"); break;
          case Kept::Freed: at = reinterpret_cast<u32>(object); break;
          case Kept::Valid: at = kValidPage; break;
        }
        // Left open when the program's end is to close it.
        alignas(Door) unsigned char room[sizeof(Door)];
        Door* d = new (room) Door(ctx);
        uint32_t waiting = 0, freeing = 0;
        if (waiter) {
          ctx.api->DosCreateThread(&waiting, [&] {
            Door w(ctx);
            waited = w.call(kWaitRow, {at, FUTEX_WAIT, kArmed, 0, 0});
          });
          if (!wait_for([] {
                task_struct* t = g_waiter.load();
                return t && t->state == TASK_INTERRUPTIBLE;
              }))
            return 2;
        }
        if (kept == Kept::Freed)
          ctx.api->DosCreateThread(&freeing, [&] {
            while (!g_tid_set) ctx.api->DosSleep(1);
            ctx.api->DosFreeMem(object);
            g_freed = true;
          });
        pid = d->call(kSetTidRow, {at});
        if (freeing) ctx.api->DosWaitThread(freeing);
        switch (end) {
          case End::Exit: d->call(kExit, {0}); break;
          case End::ExitGroup: d->call(kExitGroup, {0}); break;
          case End::FatalSignal: d->call(kKill, {static_cast<u32>(pid), SIGTERM}); break;
          default: break;
        }
        if (waiting) ctx.api->DosWaitThread(waiting);
        if (end != End::ProgramEnds) d->~Door();
        return 0;
      },
      captured);
  EXPECT_EQ(wait_program(program), 0u);
  EXPECT_GT(pid, 1);
  EXPECT_TRUE(bad_.untouched());
  const bool written = kept == Kept::Valid;
  EXPECT_EQ(*reinterpret_cast<u32*>(kValidPage), written ? 0u : kArmed);
  if (waiter) EXPECT_EQ(waited, 0);
  EXPECT_EQ(std::string(qv_printk_text()).find("Badness"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptPointer,
    ::testing::Combine(::testing::Values(Kept::KernelHalf, Kept::Unmapped, Kept::ReadOnly, Kept::Freed,
                                         Kept::Valid),
                       ::testing::Values(End::Exit, End::ExitGroup, End::FatalSignal, End::Close,
                                         End::ProgramEnds, End::RequestEnds)),
    [](const ::testing::TestParamInfo<std::tuple<Kept, End>>& i) {
      return std::string(name_of(std::get<0>(i.param))) + "_" + name_of(std::get<1>(i.param));
    });

}  // namespace
