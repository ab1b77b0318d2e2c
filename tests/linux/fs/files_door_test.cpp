// The calls of open files as OS/2 programs make them through the door, captured and
// uncaptured, with buffers in their own memory and every pointer also passed the way a hostile
// program passes it: the asynchronous-I/O calls, which find no context in this system.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"

#include "asm/errno.h"
#include "linux/aio.h"
#include "linux/sched.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;

enum : u32 {
  NR_io_setup = 245,
  NR_io_destroy = 246,
  NR_io_getevents = 247,
  NR_io_submit = 248,
  NR_io_cancel = 249,
};

u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

class FilesDoor : public files::FilesMachine {
 protected:
  FilesDoor() : bad_(tm_.machine()) {}
  // Each bad pointer for a record of len bytes in place of the pointer argument: what did not
  // answer -EFAULT. From the program, after map_into.
  std::vector<std::string> refused(u32 len, const std::function<long(u32)>& call, bool written = true) {
    return bad_.refused(len, call, written);
  }
  // main as an uncaptured and then as a captured program; the bad pointers are mapped into
  // the first, and stay its (so they are no better for the second).
  void both_ways(const sim::ProgramMain& main) {
    EXPECT_EQ(run_program([&](sim::ProgramContext& ctx) {
                bad_.map_into(ctx);
                return main(ctx);
              }),
              0);
    EXPECT_EQ(run_captured(main), 0);
  }

  BadPointers bad_;
};

// One row of the results of the asynchronous-I/O calls here.
struct AioRow {
  const char* label;
  long got, expect;
};

TEST_F(FilesDoor, TheAsynchronousCallsAnswerAsNoContextCanBeMade) {
  // Read by a task of its own, which the switch to has left with no reference a task that
  // ended before still held.
  auto counts = [&] {
    std::pair<int, int> c;
    run([&] { c = {atomic_read(&init_mm.mm_count), (int)init_mm.map_count}; });
    return c;
  };
  std::pair<int, int> before = counts();
  std::vector<std::vector<std::string>> wrong;
  std::vector<std::vector<AioRow>> runs;
  both_ways([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* id = static_cast<u32*>(ctx.alloc(8));
    auto* ev = static_cast<io_event*>(ctx.alloc(sizeof(io_event)));
    auto* cb = static_cast<iocb*>(ctx.alloc(sizeof(iocb)));
    auto* list = static_cast<u32*>(ctx.alloc(4));
    std::memset(cb, 0, sizeof *cb);
    *list = addr(cb);
    auto setup = [&](u32 nr, u32 value) {
      *id = value;
      return d.call(NR_io_setup, {nr, addr(id)});
    };
    std::vector<AioRow> rows = {
        {"setup with a context id already there", setup(1, 5), -EINVAL},
        {"setup of 0 events", setup(0, 0), -EINVAL},
        {"setup of a negative number", setup(0xFFFFFFFF, 0), -EINVAL},
        {"setup past 2^28 bytes of requests", setup(1677722, 0), -EINVAL},
        {"setup past the limit of events", setup(65537, 0), -EAGAIN},
        {"setup of one event pins no page", setup(1, 0), -ENOMEM},
        {"setup of the most events", setup(65536, 0), -ENOMEM},
        {"destroy", d.call(NR_io_destroy, {*id}), -EINVAL},
        {"destroy of 0", d.call(NR_io_destroy, {0}), -EINVAL},
        {"getevents", d.call(NR_io_getevents, {0, 1, 1, addr(ev), 0}), -EINVAL},
        {"getevents with min above nr", d.call(NR_io_getevents, {0, 2, 1, addr(ev), 0}), -EINVAL},
        {"submit of a negative count", d.call(NR_io_submit, {0, 0xFFFFFFFF, addr(list)}), -EINVAL},
        {"submit", d.call(NR_io_submit, {0, 1, addr(list)}), -EINVAL},
        {"submit of none", d.call(NR_io_submit, {0, 0, 0}), -EINVAL},
        {"submit of a count past the caller's memory", d.call(NR_io_submit, {0, 0x40000000, addr(list)}), -EFAULT},
        {"cancel", d.call(NR_io_cancel, {0, addr(cb), addr(ev)}), -EINVAL},
    };
    runs.push_back(rows);
    wrong.push_back(refused(4, [&](u32 p) { return d.call(NR_io_setup, {1, p}); }, false));
    wrong.push_back(refused(4, [&](u32 p) { return d.call(NR_io_submit, {0, 1, p}); }, false));
    // Of the iocb, cancel reads the key only: its first 12 bytes.
    wrong.push_back(refused(12, [&](u32 p) { return d.call(NR_io_cancel, {0, p, addr(ev)}); }, false));
    return 0;
  });
  ASSERT_EQ(runs.size(), 2u);
  for (const std::vector<AioRow>& rows : runs)
    for (const AioRow& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  for (const std::vector<std::string>& w : wrong) EXPECT_TRUE(w.empty()) << ::testing::PrintToString(w);
  std::pair<int, int> after = counts();
  EXPECT_EQ(after.first, before.first) << "init_mm's references";
  EXPECT_EQ(after.second, before.second) << "every ring's mapping went with it";
  EXPECT_EQ(atomic_read(&aio_nr), 0);
}

}  // namespace
