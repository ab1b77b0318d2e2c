// A read of an open file through the door: a captured program's 4 KB pread64 at cycling
// offsets of a 1 MB ramfs file, all of it in the page cache, against the host's pread of 4 KB
// from a 1 MB host file in its cache; beside them the door's own share (a getpid from a
// captured program) and the same read from an uncaptured program, whose every call is a fork
// of process 1's task.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench.h"
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 NR_write = 4, NR_open = 5, NR_close = 6, NR_getpid = 20, NR_mount = 21, NR_mkdir = 39,
              NR_pread64 = 180;
constexpr u32 kFile = 1024 * 1024, kChunk = 4096, kPages = kFile / kChunk;
const int kCaptured = bench::pick(20000, 2000);
const int kUncaptured = bench::pick(2000, 200);
const int kGetpid = bench::pick(20000, 2000);
const int kHost = bench::pick(200000, 4000);

double ns_per(Clock::duration d, int n) { return std::chrono::duration<double, std::nano>(d).count() / n; }

class DoorReadBench : public files::FilesMachine {
 public:
  void TestBody() override {}

  void run() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");
    int made = run_program([](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      if (names::mount_ramfs(ctx, d, "/t")) return 1;
      auto* chunk = static_cast<char*>(ctx.alloc(kChunk));
      std::memset(chunk, 'r', kChunk);
      long fd = d.call(NR_open, {names::addr(names::put(ctx, "/t/big")), 0x41, 0644});  // O_CREAT | O_WRONLY
      if (fd < 0) return 3;
      for (u32 i = 0; i < kPages; i++)
        if (d.call(NR_write, {(u32)fd, names::addr(chunk), kChunk}) != kChunk) return 4;
      return d.call(NR_close, {(u32)fd}) ? 5 : 0;
    });
    bench::check(made == 0, "the 1 MB ramfs file could not be made (%d)", made);

    double captured = 0, getpid = 0, uncaptured = 0;
    int code = run_captured([&](sim::ProgramContext& ctx) { return reads(ctx, kCaptured, &captured, &getpid); });
    bench::check(code == 0, "a captured program's reads failed (%d)", code);
    code = run_program([&](sim::ProgramContext& ctx) { return reads(ctx, kUncaptured, &uncaptured, nullptr); });
    bench::check(code == 0, "an uncaptured program's reads failed (%d)", code);
    double host = host_reads();

    std::printf("door-pread-4k: %.0f ns\n", captured);
    std::printf("door-getpid: %.0f ns\n", getpid);
    std::printf("door-pread-4k-uncaptured: %.0f ns\n", uncaptured);
    std::printf("host-pread-4k: %.0f ns\n", host);
    std::printf("ratio door-read-4k: %.1f\n", captured / host);
    std::printf("ratio door-read-4k-uncaptured: %.1f\n", uncaptured / host);
    std::printf("ratio door-read-getpid: %.2f\n", captured / getpid);
  }

 private:
  // From the program: n reads of 4 KB at cycling offsets, and (when asked) n getpid calls.
  static int reads(sim::ProgramContext& ctx, int n, double* per_read, double* per_getpid) {
    door::Door d(ctx);
    long fd = d.call(NR_open, {names::addr(names::put(ctx, "/t/big")), 0, 0});
    if (fd < 0) return 1;
    auto* buf = static_cast<char*>(ctx.alloc(kChunk));
    int wrong = 0;
    // The first read takes the capture, and every page is in the cache after the writes.
    if (d.call(NR_pread64, {(u32)fd, names::addr(buf), kChunk, 0, 0}) != kChunk) return 2;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < n; i++)
      wrong += d.call(NR_pread64, {(u32)fd, names::addr(buf), kChunk, (u32)(i % kPages) * kChunk, 0}) != kChunk;
    *per_read = ns_per(Clock::now() - start, n);
    if (per_getpid) {
      start = Clock::now();
      for (int i = 0; i < kGetpid; i++) wrong += d.call(NR_getpid, {}) <= 0;
      *per_getpid = ns_per(Clock::now() - start, kGetpid);
    }
    if (buf[0] != 'r') wrong++;
    d.call(NR_close, {(u32)fd});
    return wrong ? 3 : 0;
  }

  static double host_reads() {
    char path[] = "/tmp/tavro-door-read-XXXXXX";
    int fd = mkstemp(path);
    bench::check(fd >= 0, "no host file");
    unlink(path);
    static char chunk[kChunk];
    std::memset(chunk, 'h', sizeof chunk);
    for (u32 i = 0; i < kPages; i++) bench::check(write(fd, chunk, kChunk) == kChunk, "host write failed");
    int wrong = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kHost; i++) wrong += pread(fd, chunk, kChunk, (off_t)(i % kPages) * kChunk) != kChunk;
    double per = ns_per(Clock::now() - start, kHost);
    close(fd);
    bench::check(wrong == 0, "%d host reads failed", wrong);
    return per;
  }
};

}  // namespace

int main() {
  DoorReadBench bench;
  bench.run();
  return 0;
}
