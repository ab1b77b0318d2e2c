// Reading a drive file system file: a Linux task opens a 1 MB file of C:\TAVRO, reads it in
// 64 KB reads through the security helpers and closes it, with the file's bytes in the host's
// page cache. Cached: the same file, its dentry and inode in the caches; uncached: a fresh
// copy each time, looked up through the daemon first. Against the host's own open, 64 KB
// reads and close of the same bytes. The goal (cached at most twice the host's time) is
// reported, never enforced. Then the costs of the list write-backs: a link and its unlink
// (each rewrites the master's list, the unlink deleting its entry and count), and a sync.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/slab.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 kFile = 1024 * 1024, kChunk = 64 * 1024, kChunks = kFile / kChunk;
const int kCached = bench::pick(300, 5);
const int kUncached = bench::pick(100, 3);
const int kHost = bench::pick(3000, 20);
const int kLinks = bench::pick(300, 3);
constexpr double kGoal = 2.0;

double mb_per_s(Clock::duration d, int files) {
  return files * (kFile / 1048576.0) / std::chrono::duration<double>(d).count();
}

double micros(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

// One open, 1 MB in 64 KB reads and close of a kernel name: the bytes read, or -errno.
long read_whole(const char* name, char* buf) {
  long fd = sys_open(name, 0, 0);
  if (fd < 0) return fd;
  long total = 0;
  for (u32 i = 0; i < kChunks; i++) {
    long n = sys_read((unsigned int)fd, buf, kChunk);
    if (n < 0) total = n;
    if (total < 0) break;
    total += n;
  }
  sys_close((unsigned int)fd);
  return total;
}

class ZavfsBench : public zavfs::ZavfsMachine {
 public:
  void TestBody() override {}

  void run() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");
    std::string bytes(kFile, 'z');
    write_host("big", bytes);
    for (int i = 0; i < kUncached; i++) write_host("copies/" + std::to_string(i), bytes);
    static char names[128][16];
    for (int i = 0; i < kUncached && i < 128; i++) std::snprintf(names[i], sizeof names[i], "/copies/%d", i);
    bench::check(kUncached <= 128, "too many copies");

    static long wrong;
    static char* buf;
    wrong = 0;
    buf = nullptr;
    // Timed from the host around each task (the host's clock is no code for a task's stack).
    auto timed = [this](const std::function<void()>& body) {
      Clock::time_point start = Clock::now();
      ZavfsMachine::run(body);
      return Clock::now() - start;
    };
    timed([] {
      buf = static_cast<char*>(kmalloc(kChunk, GFP_KERNEL));
      names::KernelNames k;
      // The first read brings the name into the caches.
      if (!buf || read_whole(k("/big"), buf) != kFile) wrong++;
    });
    bench::check(wrong == 0, "the first read failed");
    Clock::duration cached = timed([] {
      names::KernelNames k;
      char* big = k("/big");
      for (int i = 0; i < kCached; i++) wrong += read_whole(big, buf) != kFile;
    });
    Clock::duration uncached = timed([] {
      names::KernelNames k;
      for (int i = 0; i < kUncached; i++) wrong += read_whole(k(names[i]), buf) != kFile;
    });
    ZavfsMachine::run([] {
      if (buf[0] != 'z' || buf[kChunk - 1] != 'z') wrong++;
      kfree(buf);
    });
    bench::check(wrong == 0, "%ld drive reads failed", wrong);
    Clock::duration links = timed([] {
      names::KernelNames k;
      char* big = k("/big");
      char* name = k("/big2");
      for (int i = 0; i < kLinks; i++) wrong += sys_link(big, name) != 0 || sys_unlink(name) != 0;
    });
    Clock::duration syncs = timed([] {
      for (int i = 0; i < kLinks; i++) wrong += sys_sync() != 0;
    });
    bench::check(wrong == 0, "%ld links or syncs failed", wrong);
    double native = host_reads(host("big").string());
    double zc = mb_per_s(cached, kCached), zu = mb_per_s(uncached, kUncached);
    std::printf("zavfs-read-cached: %.0f MB/s\n", zc);
    std::printf("zavfs-read-uncached: %.0f MB/s\n", zu);
    std::printf("host-read: %.0f MB/s\n", native);
    // Time over the host's time: the host's rate over the drive's.
    std::printf("ratio zavfs-read-cached: %.2f (goal %.1f: %s)\n", native / zc, kGoal,
                native / zc <= kGoal ? "met" : "not met");
    std::printf("ratio zavfs-read-uncached: %.2f\n", native / zu);
    std::printf("zavfs-link-unlink: %.1f us\n", micros(links, kLinks));
    std::printf("zavfs-sync: %.1f us\n", micros(syncs, kLinks));
  }

 private:
  static double host_reads(const std::string& path) {
    static char buf[kChunk];
    int wrong = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kHost; i++) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) {
        wrong++;
        continue;
      }
      long total = 0;
      for (u32 c = 0; c < kChunks; c++) total += read(fd, buf, kChunk);
      wrong += total != kFile;
      close(fd);
    }
    double rate = mb_per_s(Clock::now() - start, kHost);
    bench::check(wrong == 0, "%d host reads failed", wrong);
    return rate;
  }
};

}  // namespace

int main() {
  ZavfsBench bench;
  bench.run();
  return 0;
}
