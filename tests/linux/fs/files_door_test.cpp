// The calls of open files as OS/2 programs make them through the door, captured and
// uncaptured, on a ramfs the fixture mounts through the door (on /t), with buffers in the
// programs' own memory and every pointer also passed the way a hostile program passes it:
// the round trip of open, write, seek, read and close, and a descriptor of process 1's table
// that the next uncaptured program finds; the open flags; bad descriptors and bad buffers;
// appending; offsets up to 2 GB; fcntl and dup; sendfile; the asynchronous-I/O calls, which
// find no context here; and a descriptor closed while the init program reads through it.
// After each test process 1 holds no descriptor, the open files and name buffers are back at
// their count and the drive is as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/aio.h"
#include "linux/completion.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/uio.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;
using door::pread64;
using door::pwrite64;
using names::addr;
using names::put;

// These are just the three access modes; the tests or the other flags, such as FILE_FL_CREAT, onto
// them at the open itself.
constexpr u32 O_RD = FILE_FL_RDONLY, O_WR = FILE_FL_WRONLY, O_RW = FILE_FL_RDWR;
// The page size behind the arithmetic on the hole in memory and on the last page below 2 GB.
constexpr u32 kPage = 4096;

// One call of a table: what it is, its answer and the answer it should give.
struct Row {
  // The order of the members matters, since the tables fill them by position: label, then the call
  // that yields got, then expect.
  std::string label;
  long got, expect;
};

// The rows are gathered inside a simulated program and compared here after it has ended. EXPECT
// rather than ASSERT lets one wrong answer leave the later rows reported too.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
}

class FilesDoor : public files::FilesMachine {
 protected:
  // tm_ belongs to the base class and so exists before bad_ is built from its machine. A derived
  // fixture can pass another mount point; the paths built by t() and the clean-up in TearDown
  // follow it.
  explicit FilesDoor(const char* mount_point = "/t") : bad_(tm_.machine()), at_(mount_point) {}
  // A ramfs mounted on the mount point through the door.
  void SetUp() override {
    // The base fixture goes first, because the mount is made by a program and needs a running
    // machine.
    FilesMachine::SetUp();
    // Starting at 1 makes the assertion below fail if the program never got as far as the mount.
    long mounted = 1;
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      mounted = names::mount_ramfs(ctx, d, at_);
      return 0;
    });
    ASSERT_EQ(mounted, 0);
  }
  // The mount detached (its files go with it) and its directory removed, then the fixture's
  // checks.
  void TearDown() override {
    // The detach has to come before the rmdir, since a directory that is still a mount point is
    // busy and cannot be removed. One KernelNames holds the path for both calls. The base TearDown
    // follows last, so that its checks no longer find the mount.
    run([&] {
      names::KernelNames k;
      char* at = k(at_.c_str());
      sys_umount(at, MNT_DETACH);
      sys_rmdir(at);
    });
    FilesMachine::TearDown();
  }

  // The path of a name under the mount point.
  std::string t(const std::string& name) const { return at_ + "/" + name; }
  // A copy of the path of a name under the mount point in the program's memory: its address.
  u32 name(sim::ProgramContext& ctx, const std::string& n) const { return addr(put(ctx, t(n))); }
  // Each bad pointer for a record of len bytes in place of the pointer argument: what did not
  // answer -EFAULT. From the program, after map_into.
  std::vector<std::string> refused(u32 len, const std::function<long(u32)>& call, bool written = true) {
    // Pass false for written where the call begins by reading the record, as the asynchronous-I/O
    // tests do; the flag goes on to the list of bad pointers unchanged.
    return bad_.refused(len, call, written);
  }
  // The address of a bad pointer of the fixture's list by its name.
  u32 bad(const char* which, u32 len = 1) const {
    // The list is built anew for the given length, because an entry's address can depend on it:
    // the test of bad buffers asks for 2 bytes to find the edge of the hole. A name that is not in
    // the list gives 0, the null address.
    for (const BadPointers::Entry& e : bad_.list(len, true))
      if (std::string(e.name) == which) return e.addr;
    return 0;
  }
  // main as an uncaptured and then as a captured program (with 0 and then 1); the bad
  // pointers are mapped into the first, and stay its (so they are no better for the second).
  void both_ways(const std::function<int(sim::ProgramContext&, int)>& main) {
    // Both programs must return 0, and they run one after the other on the same mount. What the
    // first leaves in the ramfs is found by the second, so a test that needs a new file puts the
    // run number into its name.
    EXPECT_EQ(run_program([&](sim::ProgramContext& ctx) {
                bad_.map_into(ctx);
                return main(ctx, 0);
              }),
              0);
    EXPECT_EQ(run_captured([&](sim::ProgramContext& ctx) { return main(ctx, 1); }), 0);
  }

  BadPointers bad_;
  std::string at_;
};


// ---- the round trip ----

TEST_F(FilesDoor, AFileIsWrittenSoughtReadAndClosedCapturedAndUncaptured) {
  // One table for each run, filled inside the programs and compared after both have ended.
  std::vector<std::vector<Row>> runs;
  std::vector<bool> same;
  both_ways([&](sim::ProgramContext& ctx, int run) {
    Door d(ctx);
    auto* out = static_cast<char*>(ctx.alloc(5000));
    auto* in = static_cast<char*>(ctx.alloc(5000));
    // The letters repeat every 26 bytes, which does not divide 4096. The second page of the file
    // therefore starts with 'o' (4096 = 157 * 26 + 14) and not with 'a', so the comparison notices
    // pages that were swapped or repeated.
    for (int i = 0; i < 5000; i++) out[i] = static_cast<char>('a' + i % 26);
    auto* segs = static_cast<iovec*>(ctx.alloc(9 * sizeof(iovec)));
    // The segments hold 1, 2, up to 9 bytes, together 45, and start 10 bytes apart, so they do not
    // touch. Nine is one more than the eight segments Linux keeps in its array on the stack
    // (UIO_FASTIOV), so the vector has to go to allocated memory.
    for (u32 i = 0; i < 9; i++) segs[i] = {out + i * 10, i + 1};
    // The run number gives "f0" and "f1", so the captured run starts from an empty file as well.
    u32 f = name(ctx, "f" + std::to_string(run));
    long fd = d.call(nr::sys_open, {f, FILE_FL_CREAT | O_RW, 0644});
    u32 n = (u32)fd;
    // The elements of a braced list are evaluated from left to right, so the calls run in the
    // order of the rows, and later rows rely on the position that earlier ones left: the write
    // ends at 5000, the lseek goes back to 0 and the read ends at 5000 again. The other tables
    // here depend on the same rule.
    std::vector<Row> rows = {{"open gives the lowest free descriptor", fd, 0},
                             {"write", d.call(nr::sys_write, {n, addr(out), 5000}), 5000},
                             {"lseek to 0", d.call(nr::sys_lseek, {n, 0, 0}), 0},
                             {"read back", d.call(nr::sys_read, {n, addr(in), 5000}), 5000}};
    same.push_back(std::memcmp(in, out, 5000) == 0);
    rows.push_back({"read at the end", d.call(nr::sys_read, {n, addr(in), 100}), 0});
    // The positioned calls carry their own offset. The lseek by 0 from the current position
    // (origin 1) further down must therefore still give 5000, the end of the earlier read, and not
    // 103.
    rows.push_back({"pwrite64 at 100", pwrite64(d, n, put(ctx, "XYZ"), 3, 100), 3});
    std::memset(in, 0, 8);
    rows.push_back({"pread64 at 100", pread64(d, n, in, 3, 100), 3});
    same.push_back(std::memcmp(in, "XYZ", 3) == 0);
    rows.push_back({"the position stayed", d.call(nr::sys_lseek, {n, 0, 1}), 5000});
    rows.push_back({"writev of 9 segments", d.call(nr::sys_writev, {n, addr(segs), 9}), 45});
    rows.push_back({"close", d.call(nr::sys_close, {n}), 0});
    // The number was given back by the first close and nothing was opened since, so the second
    // must find the slot empty.
    rows.push_back({"close again", d.call(nr::sys_close, {n}), -EBADF});
    runs.push_back(rows);
    return 0;
  });
  ASSERT_EQ(runs.size(), 2u);
  for (const std::vector<Row>& rows : runs) expect_rows(rows);
  // Two comparisons in each of the two runs make four; a run that stopped early would leave the
  // vector too short and fail here too.
  EXPECT_EQ(same, (std::vector<bool>{true, true, true, true}));
}

TEST_F(FilesDoor, ADescriptorOfProcessOnesTableIsTheNextUncapturedProgramsToo) {
  // The starting values differ from the expected answers, so a call that was never made shows up
  // as a failure.
  long fd = -1, wrote = 0, sought = 1, read = 0, closed = 1, again = 0;
  std::string got;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // The program ends without closing the descriptor. It stays in process 1's table, and its
    // number reaches the second program through the test's own variable.
    fd = d.call(nr::sys_open, {name(ctx, "shared"), FILE_FL_CREAT | O_RW, 0600});
    wrote = d.call(nr::sys_write, {(u32)fd, addr(put(ctx, "shared")), 6});
    return 0;
  });
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* buf = static_cast<char*>(ctx.alloc(16));
    // The file's position outlived the first program and stands at 6, behind what was written.
    // Without this seek the read would find the end of the file and answer 0.
    sought = d.call(nr::sys_lseek, {(u32)fd, 0, 0});
    read = d.call(nr::sys_read, {(u32)fd, addr(buf), 16});
    // A negative answer is an error number and must not turn into a huge length.
    got.assign(buf, read > 0 ? (size_t)read : 0);
    closed = d.call(nr::sys_close, {(u32)fd});
    again = d.call(nr::sys_close, {(u32)fd});
    return 0;
  });
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(wrote, 6);
  EXPECT_EQ(sought, 0);
  EXPECT_EQ(read, 6);
  EXPECT_EQ(got, "shared");
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(again, -EBADF);
}

// ---- the open flags ----

TEST_F(FilesDoor, OpenFlagsDecideWhatIsOpenedMadeOrRefused) {
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // This takes a full path, so that the mount point itself and names like "d/" or "." can be
    // opened; the name goes through t() at the call where that is wanted.
    auto open = [&](const std::string& n, u32 flags, u32 mode = 0644) {
      return d.call(nr::sys_open, {addr(put(ctx, n)), flags, mode});
    };
    // A failed open gives a negative number, which is skipped. The tests close what they open
    // because the last rows count on descriptor 0 being the lowest free one.
    auto close = [&](long fd) {
      if (fd >= 0) d.call(nr::sys_close, {(u32)fd});
    };
    // The target is stored as given, so callers pass a full path through t(); the name of the link
    // is taken under the mount point.
    auto link = [&](const std::string& target, const std::string& n) {
      return d.call(nr::sys_symlink, {addr(put(ctx, target)), name(ctx, n)});
    };
    auto* buf = static_cast<char*>(ctx.alloc(16));
    // Ten bytes go in first, so that the size of 0 measured after O_TRUNC can only come from
    // truncation.
    long e = open(t("e"), FILE_FL_CREAT | O_WR);
    d.call(nr::sys_write, {(u32)e, addr(put(ctx, "0123456789")), 10});
    close(e);

    long trunc = open(t("e"), FILE_FL_CREAT | FILE_FL_TRUNC | O_WR);
    // Seeking by 0 from the end (origin 2) answers the size of the file.
    rows.push_back({"O_CREAT|O_TRUNC truncates an existing file", d.call(nr::sys_lseek, {(u32)trunc, 0, 2}), 0});
    close(trunc);
    rows.push_back({"O_CREAT|O_EXCL on a file", open(t("e"), FILE_FL_CREAT | FILE_FL_EXCL | O_WR), -EEXIST});
    // The target is never made, so the link exists while what it points to does not. With O_EXCL
    // the last link is not followed, and its own name is enough for -EEXIST.
    link(t("nowhere"), "dangling");
    rows.push_back({"O_CREAT|O_EXCL on a dangling link", open(t("dangling"), FILE_FL_CREAT | FILE_FL_EXCL | O_WR),
                    -EEXIST});

    // The mode governs later opens and not the descriptor creat hands out, so even mode 0 leaves a
    // descriptor that can write. creat opens for writing alone, which is why the read is refused.
    long c = d.call(nr::sys_creat, {name(ctx, "c0"), 0});
    rows.push_back({"creat with mode 0 opens", c >= 0, 1});
    rows.push_back({"... for writing", d.call(nr::sys_write, {(u32)c, addr(buf), 1}), 1});
    rows.push_back({"... only", d.call(nr::sys_read, {(u32)c, addr(buf), 1}), -EBADF});
    close(c);

    // In Linux access mode 3 asks for the permission to read and to write, but gives a descriptor
    // that can do neither. Since writing is part of what it asks for, a directory is refused with
    // -EISDIR, just as with O_WRONLY.
    long three = open(t("e"), 3);
    rows.push_back({"access mode 3 opens a file", three >= 0, 1});
    rows.push_back({"... without reading", d.call(nr::sys_read, {(u32)three, addr(buf), 1}), -EBADF});
    rows.push_back({"... or writing", d.call(nr::sys_write, {(u32)three, addr(buf), 1}), -EBADF});
    close(three);
    rows.push_back({"access mode 3 on a directory", open(at_, 3), -EISDIR});
    rows.push_back({"O_WRONLY on a directory", open(at_, O_WR), -EISDIR});
    rows.push_back({"O_DIRECTORY on a file", open(t("e"), O_RD | FILE_FL_DIRECTORY), -ENOTDIR});
    link(t("e"), "ln");
    rows.push_back({"O_NOFOLLOW on a link", open(t("ln"), O_RD | FILE_FL_NOFOLLOW), -ELOOP});
    long through = open(t("ln"), O_RD);
    rows.push_back({"a link is followed", through >= 0, 1});
    close(through);
    rows.push_back({"O_CREAT of a name with a slash after it", open(t("d/"), FILE_FL_CREAT | O_WR), -EISDIR});
    rows.push_back({"O_CREAT of .", open(t("."), FILE_FL_CREAT | O_WR), -EISDIR});

    // Chains of dangling links: the 32nd's target is made, a 33rd is one too many.
    for (int i = 1; i <= 32; i++) link(t("a" + std::to_string(i + 1)), "a" + std::to_string(i));
    // a1 points to a2 and so on up to a32, which points to a33. That name does not exist yet, so
    // O_CREAT makes the file there, after 32 links have been followed.
    long made = open(t("a1"), FILE_FL_CREAT | O_WR);
    rows.push_back({"32 chained links with O_CREAT", made >= 0, 1});
    close(made);
    // Without O_CREAT this open succeeds only if the open through the chain really made a33.
    long target = open(t("a33"), O_RD);
    rows.push_back({"... made their last target", target >= 0, 1});
    close(target);
    // The same chain with one link more: b33 points to b34, and following it would be the 33rd
    // step.
    for (int i = 1; i <= 33; i++) link(t("b" + std::to_string(i + 1)), "b" + std::to_string(i));
    rows.push_back({"33 chained links", open(t("b1"), FILE_FL_CREAT | O_WR), -ELOOP});

    // Everything opened before has been closed, so the refused open would have taken descriptor 0.
    // That the next open gets 0 shows that the failure gave the number back.
    long direct = open(t("e"), O_RD | FILE_FL_DIRECT);
    long next = open(t("e"), O_RD);
    rows.push_back({"O_DIRECT without direct I/O", direct, -EINVAL});
    rows.push_back({"the next open gets the same descriptor", next, 0});
    close(next);
    return 0;
  });
  expect_rows(rows);
}

// ---- bad descriptors and buffers ----

TEST_F(FilesDoor, BadDescriptorsAreRefusedByEveryCall) {
  std::vector<Row> rows;
  both_ways([&](sim::ProgramContext& ctx, int run) {
    Door d(ctx);
    auto* buf = static_cast<char*>(ctx.alloc(64));
    auto* res = static_cast<loff_t*>(ctx.alloc(8));
    auto* seg = static_cast<iovec*>(ctx.alloc(sizeof(iovec)));
    *seg = {buf, 8};
    // Both runs use the same name; the second finds the file already there, which FILE_FL_CREAT
    // without FILE_FL_EXCL allows.
    long ro = d.call(nr::sys_open, {name(ctx, "f"), FILE_FL_CREAT | O_RD, 0644});
    long wo = d.call(nr::sys_open, {name(ctx, "f"), O_WR});
    // This number is closed at once and nothing is opened successfully afterwards, so it stays a
    // number that was valid and no longer is until the end of the run.
    long gone = d.call(nr::sys_open, {name(ctx, "f"), O_RD});
    d.call(nr::sys_close, {(u32)gone});
    // Three kinds of bad number: one far above those in use, one that is -1 when taken as signed,
    // and one whose slot was used and emptied.
    const std::pair<const char*, u32> bad[] = {{"999", 999}, {"0xFFFFFFFF", 0xFFFFFFFF}, {"a closed one", (u32)gone}};
    for (auto [what, fd] : bad) {
      std::string w = std::string(what) + (run ? " (captured)" : "");
      // All ten calls are made while the list is built, before the body adds the first row. The
      // other arguments are good ones, so the descriptor alone can be the reason for a refusal.
      for (auto [call, got] : std::initializer_list<std::pair<const char*, long>>{
               {"read", d.call(nr::sys_read, {fd, addr(buf), 8})},
               {"write", d.call(nr::sys_write, {fd, addr(buf), 8})},
               {"lseek", d.call(nr::sys_lseek, {fd, 0, 0})},
               {"_llseek", d.call(nr::sys_llseek, {fd, 0, 0, addr(res), 0})},
               {"readv", d.call(nr::sys_readv, {fd, addr(seg), 1})},
               {"pread64", pread64(d, fd, buf, 8, 0)},
               {"fcntl", d.call(nr::sys_fcntl, {fd, FCNTL_GETFL, 0})},
               {"dup", d.call(nr::sys_dup, {fd})},
               {"dup2", d.call(nr::sys_dup2, {fd, 20})},
               {"close", d.call(nr::sys_close, {fd})}}) {
        rows.push_back({w + ": " + call, got, -EBADF});
      }
    }
    // Here the descriptor is open and the buffer good; the access mode of the open alone makes the
    // answer -EBADF.
    rows.push_back({"a write on O_RDONLY", d.call(nr::sys_write, {(u32)ro, addr(buf), 8}), -EBADF});
    rows.push_back({"a pwrite64 on O_RDONLY", pwrite64(d, (u32)ro, buf, 8, 0), -EBADF});
    rows.push_back({"a read on O_WRONLY", d.call(nr::sys_read, {(u32)wo, addr(buf), 8}), -EBADF});
    rows.push_back({"a readv on O_WRONLY", d.call(nr::sys_readv, {(u32)wo, addr(seg), 1}), -EBADF});
    // Both the position and the descriptor are wrong, so the answer tells which is checked first:
    // -EBADF here would mean that the descriptor was looked up before the sign of the position was
    // tested.
    rows.push_back({"pread64 of a negative position, before the descriptor",
                    pread64(d, (u32)gone, buf, 8, 0x8000000000000000ULL), -EINVAL});
    d.call(nr::sys_close, {(u32)ro});
    d.call(nr::sys_close, {(u32)wo});
    return 0;
  });
  expect_rows(rows);
}

TEST_F(FilesDoor, BadBuffersAreRefusedWithoutAFaultAndLeaveThePositionAndSize) {
  std::vector<Row> rows;
  std::vector<std::string> wrong;
  u64 taken = 0, released = 0;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    sim::Vm& vm = tm_.machine().vm();
    // Taken after map_into, so that the locks counted are those of the calls below. The counts
    // grow for the whole life of the machine, which is why the differences are compared.
    u64 taken_before = vm.locks_taken(), released_before = vm.locks_released();
    Door d(ctx);
    auto* data = static_cast<char*>(ctx.alloc(100));
    std::memset(data, 'q', 100);
    u32 fd = (u32)d.call(nr::sys_open, {name(ctx, "f"), FILE_FL_CREAT | O_RW, 0644});
    d.call(nr::sys_write, {fd, addr(data), 100});
    // Position 10 differs from both 0 and the size of 100, so a refused call that moved it would
    // be seen.
    d.call(nr::sys_lseek, {fd, 10, 0});
    // The entry for a record of 2 bytes starts one byte before the hole, so that its second byte
    // falls into it; adding 1 gives the hole itself.
    u32 hole = bad("into a hole", 2) + 1;        // the first byte of the hole
    u32 two_pages = hole - 2 * kPage;            // its second page is the hole
    auto* segs = static_cast<iovec*>(ctx.alloc(2 * sizeof(iovec)));
    // The first segment is good and the second is not. The readv must then report the 20 bytes
    // already delivered instead of the error.
    segs[0] = {data, 20};
    segs[1] = {reinterpret_cast<void*>(hole), 20};
    // The rows run in order and share one position: it is 10 after the refused reads, 100 after
    // the seek that measures the size, 0 before the readv and 20 behind it. The _llseek then moves
    // to 50 before it fails to store its result, so its -EFAULT does not mean that nothing
    // happened.
    rows = {
        {"read into null", d.call(nr::sys_read, {fd, 0, 10}), -EFAULT},
        {"read into a hole", d.call(nr::sys_read, {fd, hole, 10}), -EFAULT},
        {"read of 8 KB whose second page is a hole", d.call(nr::sys_read, {fd, two_pages, 2 * kPage}), -EFAULT},
        {"read into driver memory", d.call(nr::sys_read, {fd, bad("driver memory"), 10}), -EFAULT},
        {"the position stayed", d.call(nr::sys_lseek, {fd, 0, 1}), 10},
        {"write from a hole", d.call(nr::sys_write, {fd, hole, 10}), -EFAULT},
        {"the size stayed", d.call(nr::sys_lseek, {fd, 0, 2}), 100},
        {"readv of an unmapped vector", d.call(nr::sys_readv, {fd, bad("never mapped"), 2}), -EFAULT},
        {"lseek to 0", d.call(nr::sys_lseek, {fd, 0, 0}), 0},
        {"readv with a bad second segment gives the first one's bytes", d.call(nr::sys_readv, {fd, addr(segs), 2}), 20},
        {"_llseek with a bad result pointer", d.call(nr::sys_llseek, {fd, 0, 50, hole, 0}), -EFAULT},
        {"the position moved all the same", d.call(nr::sys_lseek, {fd, 0, 1}), 50},
    };
    // Offset 0 from the current position moves nothing, so the call can be repeated for each bad
    // pointer; the record is the 8-byte result.
    wrong = refused(8, [&](u32 p) { return d.call(nr::sys_llseek, {fd, 0, 0, p, 1}); });
    d.call(nr::sys_close, {fd});
    // Taken after the close, so that the whole sequence of calls is covered, the refused ones
    // included.
    taken = vm.locks_taken() - taken_before;
    released = vm.locks_released() - released_before;
    return 0;
  });
  expect_rows(rows);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_EQ(taken, released) << "every lock of the program's memory was given back";
}

// ---- appending ----

TEST_F(FilesDoor, AppendingWritesAtTheEndUntilFsetflClearsIt) {
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* ten = put(ctx, "0123456789");
    // The test opens for reading too, because it reads back the first bytes at the end.
    u32 fd = (u32)d.call(nr::sys_open, {name(ctx, "log"), FILE_FL_CREAT | FILE_FL_APPEND | O_RW, 0644});
    d.call(nr::sys_write, {fd, addr(ten), 10});
    // The seek does move the position, but with O_APPEND a write first goes to the end: ten bytes
    // written at 10 leave the position at 20 and not at 10.
    rows.push_back({"lseek to 0", d.call(nr::sys_lseek, {fd, 0, 0}), 0});
    rows.push_back({"a write lands at the end", d.call(nr::sys_write, {fd, addr(ten), 10}), 10});
    rows.push_back({"the position is the new size", d.call(nr::sys_lseek, {fd, 0, 1}), 20});
    // Linux lets O_APPEND win over the offset of pwrite64, so the ten bytes land at 20 and the
    // size becomes 30.
    rows.push_back({"pwrite64 at 0 appends", pwrite64(d, fd, ten, 10, 0), 10});
    rows.push_back({"the size", d.call(nr::sys_lseek, {fd, 0, 2}), 30});
    // F_GETFL gives the access mode and the status flags. FILE_FL_CREAT mattered for the open
    // alone and is not shown.
    rows.push_back({"F_GETFL shows O_APPEND", d.call(nr::sys_fcntl, {fd, FCNTL_GETFL, 0}), (long)(O_RW | FILE_FL_APPEND)});
    // F_SETFL with 0 clears the status flags but cannot change the access mode, so the next row
    // still finds O_RW.
    rows.push_back({"F_SETFL clears it", d.call(nr::sys_fcntl, {fd, FCNTL_SETFL, 0}), 0});
    rows.push_back({"F_GETFL shows it gone", d.call(nr::sys_fcntl, {fd, FCNTL_GETFL, 0}), (long)O_RW});
    // Now that appending is off, the seek decides where the next write goes.
    d.call(nr::sys_lseek, {fd, 0, 0});
    rows.push_back({"the next write at 0", d.call(nr::sys_write, {fd, addr(put(ctx, "abc")), 3}), 3});
    rows.push_back({"overwrote", d.call(nr::sys_lseek, {fd, 0, 2}), 30});
    auto* back = static_cast<char*>(ctx.alloc(4));
    pread64(d, fd, back, 4, 0);
    // Three bytes were replaced, and the fourth is still the '3' of the first "0123456789". A
    // write that had appended would have left "0123" here.
    rows.push_back({"what is at 0", std::memcmp(back, "abc3", 4) == 0, 1});
    d.call(nr::sys_close, {fd});
    return 0;
  });
  expect_rows(rows);
}

TEST_F(FilesDoor, TwoProgramsAppendingRecordsLeaveEveryRecordWhole) {
  auto appender = [&](char c) {
    // The letter is captured by value because the inner function runs after appender has returned.
    return [this, c](sim::ProgramContext& ctx) {
      Door d(ctx);
      auto* rec = static_cast<char*>(ctx.alloc(100));
      std::memset(rec, c, 100);
      // Both programs open the file for themselves, so each has its own position and only O_APPEND
      // keeps their records apart. Whichever comes first makes the file, the other opens it.
      u32 fd = (u32)d.call(nr::sys_open, {name(ctx, "log"), FILE_FL_CREAT | FILE_FL_APPEND | O_WR, 0644});
      int short_writes = 0;
      // The count of short or failed writes becomes the program's exit code, so waiting for 0
      // below checks all 50 writes.
      for (int i = 0; i < 50; i++) short_writes += d.call(nr::sys_write, {fd, addr(rec), 100}) != 100;
      d.call(nr::sys_close, {fd});
      return short_writes;
    };
  };
  // Both are started before either is waited for, so that their writes can overlap.
  uint16_t a = start_program(appender('A'), false), b = start_program(appender('B'), false);
  EXPECT_EQ(wait_program(a), 0u);
  EXPECT_EQ(wait_program(b), 0u);
  std::string content;
  long size = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // Room for one record more than the 2 * 50 * 100 = 10000 bytes expected, so that extra data
    // would show in the size instead of being cut off.
    auto* all = static_cast<char*>(ctx.alloc(10100));
    u32 fd = (u32)d.call(nr::sys_open, {name(ctx, "log"), O_RD});
    size = d.call(nr::sys_read, {fd, addr(all), 10100});
    content.assign(all, size > 0 ? (size_t)size : 0);
    d.call(nr::sys_close, {fd});
    return 0;
  });
  EXPECT_EQ(size, 10000);
  int as = 0, bs = 0, torn = 0;
  // A record is whole if all of its 100 bytes are the same letter; a mixture of both, or anything
  // else, counts as torn.
  for (size_t at = 0; at + 100 <= content.size(); at += 100) {
    std::string rec = content.substr(at, 100);
    if (rec == std::string(100, 'A'))
      as++;
    else if (rec == std::string(100, 'B'))
      bs++;
    else
      torn++;
  }
  EXPECT_EQ(as, 50);
  EXPECT_EQ(bs, 50);
  EXPECT_EQ(torn, 0);
}

// ---- offsets up to 2 GB ----

TEST_F(FilesDoor, OffsetsReachTwoGbLessOneAndNoFurther) {
  std::vector<Row> rows;
  bool zeros_then_the_byte = false;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* res = static_cast<loff_t*>(ctx.alloc(8));
    auto* page = static_cast<char*>(ctx.alloc(kPage));
    u32 fd = (u32)d.call(nr::sys_open, {name(ctx, "big"), FILE_FL_CREAT | O_RW, 0644});
    // The result is set to -1 before the call, so a call that answers 0 without storing a position
    // gives -1 and not the position of an earlier row. Otherwise the helper returns the error
    // number or the stored position.
    auto llseek = [&](u32 high, u32 low, u32 origin) {
      *res = -1;
      long r = d.call(nr::sys_llseek, {fd, high, low, addr(res), origin});
      return r ? r : (long)*res;
    };
    // The three refused seeks must leave the position at 0x7FFFFFFF. The byte written at
    // 0x7FFFFFFE makes that the size as well, so a read of a page at 0x7FFFF000 gets 0x7FFFFFFF -
    // 0x7FFFF000 = 4095 bytes. The offset 0xFFFFFFFF is -1 as a signed number, one before the
    // start.
    rows = {
        {"_llseek to 2 GB - 1", llseek(0, 0x7FFFFFFF, 0), 0x7FFFFFFF},
        {"_llseek to 2 GB", llseek(0, 0x80000000, 0), -EINVAL},
        {"_llseek with high word 1", llseek(1, 0, 0), -EINVAL},
        {"_llseek with high word 0x80000000", llseek(0x80000000, 0, 0), -EINVAL},
        {"the position stayed", llseek(0, 0, 1), 0x7FFFFFFF},
        {"lseek to 0", d.call(nr::sys_lseek, {fd, 0, 0}), 0},
        {"lseek -1 from 0", d.call(nr::sys_lseek, {fd, 0xFFFFFFFF, 1}), -EINVAL},
        {"lseek with origin 3", d.call(nr::sys_lseek, {fd, 0, 3}), -EINVAL},
        {"_llseek with origin 3", llseek(0, 0, 3), -EINVAL},
        {"one byte at 2 GB - 2", pwrite64(d, fd, put(ctx, "!"), 1, 0x7FFFFFFE), 1},
        {"the end", d.call(nr::sys_lseek, {fd, 0, 2}), 0x7FFFFFFF},
        {"pread64 of 4096 bytes at 2 GB - 4096", pread64(d, fd, page, kPage, 0x7FFFF000), 4095},
    };
    // The byte stands at 0x7FFFFFFE - 0x7FFFF000 = 4094 in the page, behind 4094 zeros that were
    // never written. The lengths are given outright because the text contains NULs.
    zeros_then_the_byte = std::string(page, 4095) == std::string(4094, '\0') + "!";
    d.call(nr::sys_close, {fd});
    return 0;
  });
  expect_rows(rows);
  EXPECT_TRUE(zeros_then_the_byte);
  u32 pages = 0;
  // The page cache is looked at from the kernel's side, where the file's mapping can be reached.
  // If the open fails, pages stays 0 and the check below fails.
  run([&] {
    names::KernelNames k;
    file* f = filp_open(k(t("big").c_str()), (int)O_RD, 0);
    if (!IS_ERR(f)) {
      pages = f->f_mapping->nrpages;
      // filp_open gave a reference of its own, with no descriptor behind it, so fput and not a
      // close gives it back.
      fput(f);
    }
  });
  EXPECT_EQ(pages, 1u) << "only the last page was ever made";
}

// ---- fcntl and dup ----

TEST_F(FilesDoor, DupAndFcntlWorkOnTheCallersTable) {
  std::vector<std::vector<Row>> runs;
  both_ways([&](sim::ProgramContext& ctx, int) {
    Door d(ctx);
    // The table is empty at the start of a run, so these get 0 and 1, and the numbers in the rows
    // below follow from that.
    u32 a = (u32)d.call(nr::sys_open, {name(ctx, "a"), FILE_FL_CREAT | O_RW, 0644});  // 0
    u32 b = (u32)d.call(nr::sys_open, {name(ctx, "b"), FILE_FL_CREAT | O_RW, 0644});  // 1
    d.call(nr::sys_write, {a, addr(put(ctx, "from a")), 6});
    // dup2 onto b drops b's own file and makes b a second name for a's open file, whose position
    // is 6 after the write. The close-on-exec flag set by F_SETFD belongs to one descriptor, so
    // copy 5 still has 0, while the status flags of F_SETFL belong to the open file. 64 is the
    // highest signal number, and 65 is refused.
    std::vector<Row> rows = {
        {"dup gives the lowest", d.call(nr::sys_dup, {a}), 2},
        {"dup2 onto itself", d.call(nr::sys_dup2, {b, b}), (long)b},
        {"dup2 onto an open descriptor", d.call(nr::sys_dup2, {a, b}), (long)b},
        {"which now is a's file", d.call(nr::sys_lseek, {b, 0, 1}), 6},
        {"F_DUPFD gives the lowest at or above its argument", d.call(nr::sys_fcntl, {a, FCNTL_DUPFD, 5}), 5},
        {"F_DUPFD again", d.call(nr::sys_fcntl, {a, FCNTL_DUPFD, 5}), 6},
        {"F_SETFD", d.call(nr::sys_fcntl, {a, FCNTL_SETFD, 1}), 0},
        {"F_GETFD", d.call(nr::sys_fcntl, {a, FCNTL_GETFD, 0}), 1},
        {"F_GETFD of the copy", d.call(nr::sys_fcntl, {5, FCNTL_GETFD, 0}), 0},
        {"F_SETFL O_NONBLOCK", d.call(nr::sys_fcntl, {a, FCNTL_SETFL, FILE_FL_NONBLOCK}), 0},
        {"F_GETFL", d.call(nr::sys_fcntl, {a, FCNTL_GETFL, 0}), (long)(O_RW | FILE_FL_NONBLOCK)},
        {"F_SETOWN", d.call(nr::sys_fcntl, {a, FCNTL_SETOWN, 4321}), 0},
        {"F_GETOWN", d.call(nr::sys_fcntl, {a, FCNTL_GETOWN, 0}), 4321},
        {"fcntl 12", d.call(nr::sys_fcntl, {a, 12, 0}), -EINVAL},
        {"fcntl64 12 of no record, the lock layer's answer", d.call(nr::sys_fcntl64, {a, 12, 0}), -EFAULT},
        {"F_SETSIG 64", d.call(nr::sys_fcntl, {a, FCNTL_SETSIG, 64}), 0},
        {"F_GETSIG", d.call(nr::sys_fcntl, {a, FCNTL_GETSIG, 0}), 64},
        {"F_SETSIG 65", d.call(nr::sys_fcntl, {a, FCNTL_SETSIG, 65}), -EINVAL},
        {"an unknown command", d.call(nr::sys_fcntl, {a, 77, 0}), -EINVAL},
    };
    // These are the descriptors the rows leave open: a, b, the dup at 2 and the two from F_DUPFD.
    // They must all go, or the second run or the fixture's checks would find them.
    for (u32 fd : {0u, 1u, 2u, 5u, 6u}) d.call(nr::sys_close, {fd});
    runs.push_back(rows);
    return 0;
  });
  ASSERT_EQ(runs.size(), 2u);
  for (const std::vector<Row>& rows : runs) expect_rows(rows);
}

// ---- sendfile ----

TEST_F(FilesDoor, SendfileBetweenRamfsFilesIsRefusedForWantOfSendpage) {
  long answer = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 in = (u32)d.call(nr::sys_open, {name(ctx, "in"), FILE_FL_CREAT | O_RW, 0644});
    u32 out = (u32)d.call(nr::sys_open, {name(ctx, "out"), FILE_FL_CREAT | O_RW, 0644});
    d.call(nr::sys_write, {in, addr(put(ctx, "data")), 4});
    // A null offset means that the input's own position is used, which is 4 after the write and
    // thus the end. A transfer that was let through would find nothing and answer 0, so -EINVAL
    // shows that the call itself was refused.
    answer = d.call(nr::sys_sendfile, {out, in, 0, 4});
    d.call(nr::sys_close, {in});
    d.call(nr::sys_close, {out});
    return 0;
  });
  EXPECT_EQ(answer, -EINVAL);
}

TEST_F(FilesDoor, TheAsynchronousCallsAnswerAsNoContextCanBeMade) {
  // Read by a task of its own, which the switch to has left with no reference a task that
  // ended before still held.
  auto counts = [&] {
    // The reference count and the number of mappings of init_mm are taken together, before and
    // after both runs, so that a failed setup that left a ring mapped or a reference held would be
    // seen.
    std::pair<int, int> c;
    run([&] { c = {atomic_read(&init_mm.mm_count), (int)init_mm.map_count}; });
    return c;
  };
  std::pair<int, int> before = counts();
  std::vector<std::vector<std::string>> wrong;
  std::vector<std::vector<Row>> runs;
  both_ways([&](sim::ProgramContext& ctx, int) {
    Door d(ctx);
    auto* id = static_cast<u32*>(ctx.alloc(8));
    auto* ev = static_cast<io_event*>(ctx.alloc(sizeof(io_event)));
    auto* cb = static_cast<iocb*>(ctx.alloc(sizeof(iocb)));
    auto* list = static_cast<u32*>(ctx.alloc(4));
    std::memset(cb, 0, sizeof *cb);
    *list = addr(cb);
    // The id is written before each setup, because the call reads it first and refuses one that is
    // not 0.
    auto setup = [&](u32 nr, u32 value) {
      *id = value;
      return d.call(nr::sys_io_setup, {nr, addr(id)});
    };
    // 65536 events pass the limit and fail later, with -ENOMEM; 65537 are stopped at the limit
    // with -EAGAIN. The last setup leaves the id at 0, which the first destroy then passes. The
    // submit of 0x40000000 requests would need a list of 0x40000000 * 4 = 2^32 bytes, a size that
    // no longer fits in 32 bits.
    std::vector<Row> rows = {
        {"setup with a context id already there", setup(1, 5), -EINVAL},
        {"setup of 0 events", setup(0, 0), -EINVAL},
        {"setup of a negative number", setup(0xFFFFFFFF, 0), -EINVAL},
        {"setup past 2^28 bytes of requests", setup(1677722, 0), -EINVAL},
        {"setup past the limit of events", setup(65537, 0), -EAGAIN},
        {"setup of one event pins no page", setup(1, 0), -ENOMEM},
        {"setup of the most events", setup(65536, 0), -ENOMEM},
        {"destroy", d.call(nr::sys_io_destroy, {*id}), -EINVAL},
        {"destroy of 0", d.call(nr::sys_io_destroy, {0}), -EINVAL},
        {"getevents", d.call(nr::sys_io_getevents, {0, 1, 1, addr(ev), 0}), -EINVAL},
        {"getevents with min above nr", d.call(nr::sys_io_getevents, {0, 2, 1, addr(ev), 0}), -EINVAL},
        {"submit of a negative count", d.call(nr::sys_io_submit, {0, 0xFFFFFFFF, addr(list)}), -EINVAL},
        {"submit", d.call(nr::sys_io_submit, {0, 1, addr(list)}), -EINVAL},
        {"submit of none", d.call(nr::sys_io_submit, {0, 0, 0}), -EINVAL},
        {"submit of a count past the caller's memory", d.call(nr::sys_io_submit, {0, 0x40000000, addr(list)}), -EFAULT},
        {"cancel", d.call(nr::sys_io_cancel, {0, addr(cb), addr(ev)}), -EINVAL},
    };
    // Without a context, the calls never reach their other pointers, however bad.
    for (const BadPointers::Entry& e : bad_.list(sizeof(io_event), true)) {
      *list = e.addr;
      // In the submit, the list itself stays good memory and only the request pointer stored in it
      // is bad. The answer must be -EINVAL for the missing context and not -EFAULT.
      for (auto [call, got] : std::initializer_list<std::pair<const char*, long>>{
               {"destroy", d.call(nr::sys_io_destroy, {e.addr})},
               {"getevents into", d.call(nr::sys_io_getevents, {0, 1, 1, e.addr, 0})},
               {"getevents with its time-out at", d.call(nr::sys_io_getevents, {0, 1, 1, addr(ev), e.addr})},
               {"submit of a request at", d.call(nr::sys_io_submit, {0, 1, addr(list)})},
               {"cancel with its result at", d.call(nr::sys_io_cancel, {0, addr(cb), e.addr})}})
        rows.push_back({std::string(call) + " " + e.name, got, -EINVAL});
    }
    runs.push_back(rows);
    // These pointers are different: the calls read through them before they look for a context, so
    // a bad one does give -EFAULT although no context exists.
    wrong.push_back(refused(4, [&](u32 p) { return d.call(nr::sys_io_setup, {1, p}); }, false));
    wrong.push_back(refused(4, [&](u32 p) { return d.call(nr::sys_io_submit, {0, 1, p}); }, false));
    // Of the iocb, cancel reads the key only: its first 12 bytes.
    wrong.push_back(refused(12, [&](u32 p) { return d.call(nr::sys_io_cancel, {0, p, addr(ev)}); }, false));
    return 0;
  });
  ASSERT_EQ(runs.size(), 2u);
  for (const std::vector<Row>& rows : runs)
    for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  for (const std::vector<std::string>& w : wrong) EXPECT_TRUE(w.empty()) << ::testing::PrintToString(w);
  // Taken the same way as before, by a new task, so that the two pairs can be compared.
  std::pair<int, int> after = counts();
  EXPECT_EQ(after.first, before.first) << "init_mm's references";
  EXPECT_EQ(after.second, before.second) << "every ring's mapping went with it";
  // The count of events in use over all contexts; a setup that failed after adding its events has
  // to take them off again.
  EXPECT_EQ(atomic_read(&aio_nr), 0);
}


// ---- a descriptor closed under a reader ----

// A file whose read sleeps until released and notes what it holds when it wakes, and whose
// release notes whether the read had returned.
struct Slow {
  // The fields are volatile because the test's own thread polls reading and looks at released
  // while the simulated programs run.
  completion go;
  volatile int reading;
  volatile int count_at_wake;
  volatile int read_returned;
  volatile int released;
  volatile int released_before_return;
};
// A single global object, since the file operations receive no argument that could lead to the
// test's state; the test resets it at its start.
Slow slow;

// reading is set before the sleep, so the test knows that the file is in use when it sees it. The
// reference count is taken after the wake, when the descriptor has long been closed. The buffer is
// left alone and the full count returned, so the program's answer is 16.
int slow_read(file* f, char*, unsigned int count, loff_t*) {
  slow.reading = 1;
  wait_for_completion(&slow.go);
  slow.count_at_wake = atomic_read(&f->f_count);
  slow.read_returned = 1;
  return (int)count;
}

// Runs when the last reference goes. If read_returned is still 0 then, the file was released under
// the reader.
int slow_release(inode*, file*) {
  slow.released = 1;
  slow.released_before_return = !slow.read_returned;
  return 0;
}

// Members that are not set stay null, so the file knows how to be read and released and nothing
// else.
constexpr file_operations slow_fops_of() {
  file_operations f = {};
  f.read = slow_read;
  f.release = slow_release;
  return f;
}
const file_operations slow_fops = slow_fops_of();

TEST_F(FilesDoor, ADescriptorClosedWhileTheInitProgramReadsItKeepsItsFileUntilTheReadReturns) {
  // The reset must come before init_completion, or it would wipe out the completion's wait queue.
  slow = {};
  int fd = -1;
  run([&] { init_completion(&slow.go); });
  // The file goes straight into process 1's table, which the init program reads from and the
  // uncaptured program closes from. The table is empty, so the number is 0.
  run_in_process1([&] { fd = install(open_on(test_file("slow", &slow_fops), test_, (int)O_RD)); });
  ASSERT_EQ(fd, 0);
  // Counted with the slow file open. After the 300 files have gone the count must be the same, as
  // the sleeping reader still keeps that one.
  u32 files_open = objects_in_use(filp_cachep);
  long answer = 0;
  uint16_t init = start_init_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* buf = static_cast<char*>(ctx.alloc(16));
    answer = d.call(nr::sys_read, {(u32)fd, addr(buf), 16});
    return 0;
  });
  // The close has to wait until the read is under way; before that, the init program could find
  // its descriptor gone and get -EBADF.
  ASSERT_TRUE(wait_until([] { return slow.reading == 1; }, 20000));
  long closed = 1;
  std::vector<long> opened;
  int table_size = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    closed = d.call(nr::sys_close, {(u32)fd});
    // 300 files at once are more than the table holds at first, so it is replaced by a larger one
    // while the reader sleeps. The first open takes the number just closed, 0, and the last gets
    // 299.
    for (int i = 0; i < 300; i++)
      opened.push_back(d.call(nr::sys_open, {name(ctx, "g" + std::to_string(i)), FILE_FL_CREAT | O_WR, 0644}));
    for (long f : opened) d.call(nr::sys_close, {(u32)f});
    return 0;
  });
  // Read after the files are closed; the table keeps the size it has grown to.
  table_size = qv_init_task->files->max_fds;
  EXPECT_EQ(objects_in_use(filp_cachep), files_open) << "the 300 files went, the reader's stays";
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(slow.released, 0) << "the reader's reference keeps the file";
  EXPECT_EQ(opened.front(), 0) << "the closed descriptor is free again";
  EXPECT_EQ(opened.back(), 299);
  EXPECT_EQ(table_size, 1024) << "the table grew under the reader";
  // The reader wakes here, with the file held by its own reference alone. Once the read is over
  // that reference goes too, and the release runs.
  run([] { complete(&slow.go); });
  EXPECT_EQ(wait_program(init), 0u);
  EXPECT_EQ(answer, 16);
  EXPECT_EQ(slow.count_at_wake, 1) << "only the reader held the file";
  EXPECT_EQ(slow.released, 1);
  EXPECT_EQ(slow.released_before_return, 0);
}

// ---- sendfile's offset gone meanwhile ----

// A target whose sendpage waits, the first time, for the test to let it go on.
struct Sink {
  // waiting tells that the first sendpage has begun and go lets it continue, so between the two
  // the test can change the program's memory in the middle of a sendfile.
  completion go;
  volatile int waiting;
  volatile u32 bytes;
};
Sink sink;
// Set by a thread of the program and polled by the test's thread.
std::atomic<bool> offset_freed;

// The first call alone waits: waiting is never set back during the test, so a further call would
// go straight through. Returning the whole size tells sendfile that the piece was taken in full.
int waiting_sendpage(file*, page*, int, unsigned int size, loff_t* pos, int) {
  if (!sink.waiting) {
    sink.waiting = 1;
    wait_for_completion(&sink.go);
  }
  sink.bytes += size;
  *pos += size;
  return (int)size;
}

constexpr file_operations sink_fops_of() {
  file_operations f = {};
  f.sendpage = waiting_sendpage;
  return f;
}
const file_operations sink_fops = sink_fops_of();

TEST_F(FilesDoor, SendfileWhoseOffsetIsFreedWhileItSendsAnswersEfaultAfterTheData) {
  // As with the slow file, the state is cleared first and the completion set up afterwards.
  sink = {};
  offset_freed = false;
  int out = -1;
  run([&] { init_completion(&sink.go); });
  run_in_process1([&] { out = install(open_on(test_file("sink", &sink_fops), test_, (int)O_WR)); });
  long answer = 0;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        void* mem = nullptr;
        // The offset gets memory of its own, so that it can be freed without touching the rest of
        // the program's memory. A failed allocation ends the program with 1, which the wait below
        // reports.
        if (ctx.api->DosAllocMem(&mem, kPage)) return 1;
        auto* off = static_cast<off_t*>(mem);
        *off = 0;
        u32 in = (u32)d.call(nr::sys_open, {name(ctx, "in"), FILE_FL_CREAT | O_RW, 0644});
        // The input's own position is now 10, but sendfile starts at the offset given, 0, and so
        // has all ten bytes to send.
        d.call(nr::sys_write, {in, addr(put(ctx, "0123456789")), 10});
        uint32_t tid = 0;
        // The thread waits until sendpage is running. By then sendfile has read the offset, so
        // freeing the page can only spoil the store of the new one. The flag is set after the
        // free, and the test lets the transfer go on only when it sees it.
        ctx.api->DosCreateThread(&tid, [&ctx, mem] {
          while (!sink.waiting) ctx.api->DosSleep(1);
          ctx.api->DosFreeMem(mem);
          offset_freed = true;
        });
        answer = d.call(nr::sys_sendfile, {(u32)out, in, addr(off), 10});
        // The thread uses ctx by reference, so it has to end before the program's function
        // returns.
        ctx.api->DosWaitThread(tid);
        d.call(nr::sys_close, {in});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return offset_freed.load(); }, 20000));
  run([] { complete(&sink.go); });
  EXPECT_EQ(wait_program(pid), 0u);
  // The test itself put this descriptor into process 1's table, so it is closed there, after the
  // program that used it has ended.
  run_in_process1([&] { sys_close((unsigned int)out); });
  // All ten bytes arrived, yet the answer is an error: storing the offset comes after the
  // transfer, and its failure hides the count.
  EXPECT_EQ(sink.bytes, 10u) << "the data went";
  EXPECT_EQ(answer, -EFAULT) << "the new offset could not be written back";
}

// ---- listing directories ----

// One record of a listing as the buffer holds it.
struct Dirent {
  // Wide enough for both formats; the narrow one fills them from 4-byte fields.
  u64 ino = 0, off = 0;
  u32 reclen = 0, type = 0;
  std::string name;
};

// The records of n bytes of linux_dirent (wide: linux_dirent64), with what the format leaves
// unwritten checked to keep the fill byte: "" when every record is laid out right.
std::string parse(const u8* b, long n, bool wide, std::vector<Dirent>* out) {
  // Copies a field of 2, 4 or 8 bytes into a zeroed 64-bit value, which on this little-endian
  // machine gives its number. memcpy does not mind a field that is not aligned.
  auto get = [&](long at, int size) {
    u64 v = 0;
    std::memcpy(&v, b + at, (size_t)size);
    return v;
  };
  // An error answer makes n negative, so the loop does not run and no record is stored; the caller
  // has to look at the number of records as well as at the text returned.
  for (long at = 0; at < n;) {
    Dirent e;
    // The wide record has an 8-byte inode and offset, the length at 16, the type at 18 and the
    // name at 19. The narrow one has 4-byte fields, the length at 8 and the name at 10, with the
    // type in the record's last byte.
    e.ino = get(at, wide ? 8 : 4);
    e.off = get(at + (wide ? 8 : 4), wide ? 8 : 4);
    e.reclen = (u32)get(at + (wide ? 16 : 8), 2);
    long name_at = at + (wide ? 19 : 10);
    e.name = reinterpret_cast<const char*>(b + name_at);
    u32 len = (u32)e.name.size();
    // Wide: 19 bytes, the name and its NUL, rounded up to 8. Narrow: 10 bytes, the name, its NUL
    // and the type, rounded up to 4. For "abcde" that is (5 + 27) & ~7 = 32 and (5 + 15) & ~3 =
    // 20.
    u32 expect = wide ? (len + 27) & ~7u : (len + 15) & ~3u;
    // Returning here also keeps a wrong length, 0 above all, from steering the loop.
    if (e.reclen != expect) return e.name + ": reclen " + std::to_string(e.reclen);
    e.type = wide ? b[at + 18] : b[at + e.reclen - 1];
    // In the narrow format the last byte holds the type and was written, so it is left out of the
    // check. For "a" the name and NUL take bytes 10 and 11, the type byte 15, and 12 to 14 must
    // still hold the fill.
    long open_end = wide ? at + e.reclen : at + e.reclen - 1;
    for (long i = name_at + len + 1; i < open_end; i++)
      if (b[i] != 0xA5) return e.name + ": a byte the format leaves open was written";
    out->push_back(e);
    at += e.reclen;
  }
  return "";
}

TEST_F(FilesDoor, ListingsLayOutTheirRecordsByteByByteAndResumeAtEveryRecordsOffset) {
  // The lengths lie at the edges of the rounding: a name of 4 fills its record exactly in both
  // formats (24 and 16 bytes), while one of 5 needs the next size (32 and 20).
  const std::vector<std::string> names = {"a", "abcd", "abcde", std::string(23, 'x'), std::string(24, 'y')};
  std::vector<Row> rows;
  std::vector<std::string> wrong;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    d.call(nr::sys_mkdir, {name(ctx, "d"), 0755});
    for (const std::string& n : names) d.call(nr::sys_close, {(u32)d.call(nr::sys_open, {name(ctx, "d/" + n), FILE_FL_CREAT | O_WR, 0644})});
    // A directory among the files, so that both types occur beyond the two dots; it is also the
    // one removed while open further down.
    d.call(nr::sys_mkdir, {name(ctx, "d/sub"), 0755});
    auto* buf = static_cast<u8*>(ctx.alloc(1024));
    long fd = d.call(nr::sys_open, {name(ctx, "d"), O_RD});
    for (bool wide : {true, false}) {
      std::string w = wide ? "getdents64: " : "getdents: ";
      // The descriptor is shared by both formats, so the second pass has to start again from the
      // first entry.
      d.call(nr::sys_lseek, {(u32)fd, 0, 0});
      std::memset(buf, 0xA5, 1024);
      long n = d.call(wide ? nr::sys_getdents64 : nr::sys_getdents, {(u32)fd, addr(buf), 1024});
      std::vector<Dirent> got;
      std::string fault = parse(buf, n, wide, &got);
      if (!fault.empty()) wrong.push_back(w + fault);
      // Seeking by 0 from the current position reads where the listing stopped without moving it.
      long pos = d.call(nr::sys_lseek, {(u32)fd, 0, 1});
      // Besides the five files there are ".", ".." and "sub", eight entries in all.
      rows.push_back({w + "every name and the dots", (long)got.size(), (long)names.size() + 3});
      if (got.empty()) continue;
      rows.push_back({w + "the last d_off is the position", (long)got.back().off, pos});
      for (size_t i = 0; i < got.size(); i++) {
        bool dir = got[i].name == "." || got[i].name == ".." || got[i].name == "sub";
        // 4 is DT_DIR and 8 is DT_REG, the type values that Linux puts into directory entries.
        rows.push_back({w + got[i].name + "'s type", (long)got[i].type, dir ? 4 : 8});
        // Nothing follows the last record, so there is no resumption to compare.
        if (i + 1 == got.size()) break;
        // Each d_off resumes behind its record.
        d.call(nr::sys_lseek, {(u32)fd, (u32)got[i].off, 0});
        std::memset(buf, 0xA5, 1024);
        long m = d.call(wide ? nr::sys_getdents64 : nr::sys_getdents, {(u32)fd, addr(buf), 1024});
        std::vector<Dirent> rest;
        parse(buf, m, wide, &rest);
        // Resuming behind entry i must give all that follow it: with eight entries and i = 0,
        // seven.
        rows.push_back({w + "resumed behind " + got[i].name, (long)rest.size(), (long)(got.size() - i - 1)});
        if (!rest.empty() && rest[0].name != got[i + 1].name) wrong.push_back(w + "resumed at " + rest[0].name);
      }
    }
    // Bytes the format leaves open by the name's length: linux_dirent 16, 16, 20, 36, 36.
    d.call(nr::sys_lseek, {(u32)fd, 0, 0});
    auto* one = static_cast<u8*>(ctx.alloc(64));
    // old_readdir gives one entry a call, with the offset at byte 4, the length of the name at 8
    // and the name at 10. Its offset is the position of the entry itself, so the two calls show 0
    // and 1, whereas getdents gives the position behind the entry.
    for (int call = 0; call < 2; call++) {
      std::memset(one, 0xA5, 64);
      rows.push_back({"old_readdir stores one entry", d.call(nr::old_readdir, {(u32)fd, addr(one), 1}), 1});
      u32 off = 0, namlen = 0;
      std::memcpy(&off, one + 4, 4);
      std::memcpy(&namlen, one + 8, 2);
      rows.push_back({"old_readdir's own position", (long)off, call});
      rows.push_back({"old_readdir's name and NUL", (long)std::strlen(reinterpret_cast<char*>(one + 10)), (long)namlen});
      rows.push_back({"old_readdir writes nothing behind the NUL", one[10 + namlen + 1], 0xA5});
    }
    rows.push_back({"position after two old_readdir calls", d.call(nr::sys_lseek, {(u32)fd, 0, 1}), 2});
    // Ten bytes cannot hold even the smallest record. While entries remain that is -EINVAL; at the
    // end no record has to be stored, and the same buffer gives 0.
    rows.push_back({"a 10-byte buffer before the end", d.call(nr::sys_getdents, {(u32)fd, addr(buf), 10}), -EINVAL});
    // Reads on until the answer is 0, the end of the directory, or an error.
    while (d.call(nr::sys_getdents64, {(u32)fd, addr(buf), 1024}) > 0) {
    }
    rows.push_back({"a 10-byte buffer at the end", d.call(nr::sys_getdents, {(u32)fd, addr(buf), 10}), 0});
    rows.push_back({"old_readdir at the end", d.call(nr::old_readdir, {(u32)fd, addr(one), 1}), 0});
    d.call(nr::sys_close, {(u32)fd});
    // A file lists nothing; a directory removed while open neither.
    long f = d.call(nr::sys_open, {name(ctx, "d/a"), O_RD});
    rows.push_back({"a file", d.call(nr::sys_getdents64, {(u32)f, addr(buf), 1024}), -ENOTDIR});
    d.call(nr::sys_close, {(u32)f});
    // Opened before the rmdir, so the descriptor stays valid while the directory it stands for has
    // been removed; the listing must notice that and answer -ENOENT.
    long gone = d.call(nr::sys_open, {name(ctx, "d/sub"), O_RD});
    rows.push_back({"rmdir while open", d.call(nr::sys_rmdir, {name(ctx, "d/sub")}), 0});
    rows.push_back({"a removed directory", d.call(nr::sys_getdents64, {(u32)gone, addr(buf), 1024}), -ENOENT});
    rows.push_back({"old_readdir of it", d.call(nr::old_readdir, {(u32)gone, addr(one), 1}), -ENOENT});
    d.call(nr::sys_close, {(u32)gone});
    rows.push_back({"a bad descriptor", d.call(nr::sys_getdents, {999, addr(buf), 1024}), -EBADF});
    return 0;
  });
  expect_rows(rows);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  std::vector<std::string> paths;
  for (const std::string& n : names) paths.push_back(t("d/" + n));
  std::string dir = t("d");
  // The files have to go before the directory, since rmdir refuses one that is not empty; "sub"
  // was removed by the program already.
  run([&] {
    names::KernelNames k;
    for (const std::string& p : paths) sys_unlink(k(p.c_str()));
    sys_rmdir(k(dir.c_str()));
  });
}

TEST_F(FilesDoor, ListingsIntoMemoryAProgramDoesNotOwnAnswerEfaultAndKeepThePosition) {
  std::vector<std::string> wrong;
  // -1 is no position, so a program that never reached the seek fails the check.
  long pos = -1;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    // The mount point is listed itself, as "." is there even in an empty ramfs. Its record needs
    // 19 + 1 + 1 = 21 bytes, rounded to 24, in the wide format and 10 + 1 + 2 = 13, rounded to 16,
    // in the narrow one; old_readdir writes 10 + 1 + 1 = 12 without rounding. A buffer of that
    // length lets the call get as far as the bad memory.
    long fd = d.call(nr::sys_open, {addr(put(ctx, at_)), O_RD});
    // The first entry, ".", takes 24 and 16 bytes, or 12 of old_readdir's.
    for (auto [call, nr, len] : {std::tuple<const char*, u32, u32>{"getdents", nr::sys_getdents, 16},
                                 {"getdents64", nr::sys_getdents64, 24}, {"old_readdir", nr::old_readdir, 12}})
      for (const std::string& r : refused(len, [&](u32 p) { return d.call(nr, {(u32)fd, p, len}); }))
        wrong.push_back(std::string(call) + " " + r);
    // All three calls share this descriptor, so a single refused listing that had moved on would
    // leave a position other than 0.
    pos = d.call(nr::sys_lseek, {(u32)fd, 0, 1});
    d.call(nr::sys_close, {(u32)fd});
    return 0;
  });
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_EQ(pos, 0) << "nothing was listed";
}

}  // namespace
