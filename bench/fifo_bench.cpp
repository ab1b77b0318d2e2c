// Bytes through a FIFO: a writer program's 4096-byte writes read in 4096-byte reads by a
// reader program, both captured and both uncaptured (every call a fork of process 1's task),
// on a ramfs FIFO, against a host pipe between two host threads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench.h"
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/fs.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_mknod = 14, NR_mount = 21, NR_mkdir = 39;
constexpr u32 kChunk = 4096;
// A whole multiple of kChunk, so the loops that send kChunk at a time stop exactly here: 64 MB is
// 16384 writes, 1 MB is 256.
const u32 kBytes = bench::pick(64u << 20, 1u << 20);

double mb_per_s(Clock::duration d) {
  return (double)kBytes / (1 << 20) / std::chrono::duration<double>(d).count();
}

// Uses the test fixture without a test runner: main calls run(), which does the set-up itself, so
// TestBody stays empty.
class FifoBench : public files::FilesMachine {
 public:
  void TestBody() override {}

  void run() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");
    // The exit code tells which step failed: 1 for the mount, 3 for the FIFO node.
    int made = run_program([](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      if (names::mount_ramfs(ctx, d, "/t")) return 1;
      return d.call(NR_mknod, {names::addr(names::put(ctx, "/t/fifo")), S_IFIFO | 0600, 0}) ? 3 : 0;
    });
    bench::check(made == 0, "the ramfs FIFO could not be made (%d)", made);
    // The initialisers run left to right, so the three transfers never overlap and compete for the
    // host.
    double captured = pair(true), uncaptured = pair(false), host = host_pipe();
    std::printf("fifo: %.1f MB/s\n", captured);
    std::printf("fifo-uncaptured: %.1f MB/s\n", uncaptured);
    std::printf("host-pipe: %.1f MB/s\n", host);
    std::printf("ratio fifo: %.1f\n", host / captured);
    std::printf("ratio fifo-uncaptured: %.1f\n", host / uncaptured);
  }

 private:
  // A writer and a reader program, timed from the reader's open to its last byte.
  double pair(bool captured) {
    // Written by the reader program through its reference capture, so it may be read only after
    // that program has been waited for.
    Clock::duration took{};
    uint16_t reader = start_program(
        [&](sim::ProgramContext& ctx) {
          door::Door d(ctx);
          auto* buf = static_cast<char*>(ctx.alloc(kChunk));
          // A blocking open of a FIFO for reading waits until a writer opens it, so the clock
          // below leaves out the writer's start-up.
          long fd = d.call(NR_open, {names::addr(names::put(ctx, "/t/fifo")), FILE_FL_RDONLY, 0});
          if (fd < 0) return 1;
          Clock::time_point start = Clock::now();
          u32 got = 0;
          // Short reads are fine, since got grows by what each call returned. End of file or an
          // error breaks out before n is added, so a negative result never reaches got.
          for (long n; got < kBytes; got += (u32)n)
            if ((n = d.call(NR_read, {(u32)fd, names::addr(buf), kChunk})) <= 0) break;
          took = Clock::now() - start;
          d.call(NR_close, {(u32)fd});
          return got == kBytes && buf[0] == 'f' ? 0 : 2;
        },
        captured);
    uint16_t writer = start_program(
        [&](sim::ProgramContext& ctx) {
          door::Door d(ctx);
          auto* buf = static_cast<char*>(ctx.alloc(kChunk));
          std::memset(buf, 'f', kChunk);
          long fd = d.call(NR_open, {names::addr(names::put(ctx, "/t/fifo")), FILE_FL_WRONLY, 0});
          if (fd < 0) return 1;
          int wrong = 0;
          // sent advances even after a short or failed write, so the loop is bounded and the
          // failures show in the exit code.
          for (u32 sent = 0; sent < kBytes; sent += kChunk)
            wrong += d.call(NR_write, {(u32)fd, names::addr(buf), kChunk}) != (long)kChunk;
          d.call(NR_close, {(u32)fd});
          return wrong ? 2 : 0;
        },
        captured);
    // Both programs use this frame's locals by reference, so neither may outlive the call.
    uint32_t w = wait_program(writer), r = wait_program(reader);
    // Either side exits with 1 if its open failed and 2 if the transfer went wrong.
    bench::check(w == 0 && r == 0, "the %s pair failed (writer %u, reader %u)", captured ? "captured" : "uncaptured",
                 w, r);
    return mb_per_s(took);
  }

  static double host_pipe() {
    int fds[2];
    bench::check(pipe(fds) == 0, "no host pipe");
    std::atomic<bool> ok{true};
    Clock::time_point start = Clock::now();
    std::thread writer([&] {
      static char chunk[kChunk];
      std::memset(chunk, 'h', sizeof chunk);
      for (u32 sent = 0; sent < kBytes; sent += kChunk)
        if (write(fds[1], chunk, kChunk) != (ssize_t)kChunk) ok = false;
    });
    static char buf[kChunk];
    u32 got = 0;
    for (ssize_t n; got < kBytes; got += (u32)n)
      if ((n = read(fds[0], buf, kChunk)) <= 0) break;
    Clock::duration took = Clock::now() - start;
    // The writer must be finished before its descriptor is closed and before ok is read.
    writer.join();
    close(fds[0]);
    close(fds[1]);
    bench::check(ok && got == kBytes, "the host pipe lost bytes");
    return mb_per_s(took);
  }
};

}  // namespace

int main() {
  FifoBench bench;
  bench.run();
  return 0;
}
