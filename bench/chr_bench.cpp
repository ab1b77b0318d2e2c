// The character devices on the machine: urandom's bytes per second for reads of 16, 512, 4096
// and 65536 bytes from a kernel task and from a captured program through the door (32768 for
// the largest: a program's data area is 64 KB), against get_random_bytes of the same sizes; 64 KB reads of zero in MB/s; null writes per second
// through the door.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "tests/linux/drivers/chr_fixture.h"

#include "linux/random.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6;
// Divided by the size to get the number of reads: 524288 of 16 bytes or 128 of 65536. The short
// run's 64 KB still gives one read of the largest size, so no count is 0.
const u32 kBytes = bench::pick(8u << 20, 64u << 10);  // per urandom figure
const int kZeroReads = bench::pick(5000, 100);
const int kNullWrites = bench::pick(20000, 1000);
const u32 kSizes[] = {16, 512, 4096, 65536};
constexpr u32 kDoorMost = 32768;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Raised inside the kernel tasks and looked at once, after the figures are printed. The
// program-side loops keep their own count and report it through their exit code.
int g_failed;

class ChrBench : public chr::ChrMachine {
 public:
  void TestBody() override {}

  void run_all() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");
    make_nodes();
    for (u32 size : kSizes) {
      std::string s = std::to_string(size);
      // A program's data area holds 64 KB in all: its largest read is 32 KB.
      u32 door_size = size < kDoorMost ? size : kDoorMost;
      std::string ds = std::to_string(door_size);
      // The three run one after another. For 65536 the door reads 32768 at a time, so its figure
      // is printed under 32768, while its ratio keeps the name 65536 and divides by
      // get_random_bytes called with 65536. Both sides are bytes per second, so the differing
      // sizes still compare.
      double kernel = kernel_reads(size), door = door_reads(door_size), bytes = random_bytes(size);
      std::printf("urandom-kernel-%s: %.0f bytes/s\n", s.c_str(), kernel);
      std::printf("urandom-door-%s: %.0f bytes/s\n", ds.c_str(), door);
      std::printf("get-random-bytes-%s: %.0f bytes/s\n", s.c_str(), bytes);
      std::printf("ratio urandom-kernel-%s: %.2f\n", s.c_str(), kernel / bytes);
      std::printf("ratio urandom-door-%s: %.2f\n", ds.c_str(), door / bytes);
    }
    std::printf("zero-read-64k: %.1f MB/s\n", zero_reads());
    std::printf("null-write-door: %.0f writes/s\n", null_writes());
    bench::check(g_failed == 0, "%d device calls failed", g_failed);
    TearDown();
  }

 private:
  void make_nodes() {
    run([] {
      // Linux's memory devices, all of major 1: minor 9 is urandom, 5 zero, 3 null. The chain
      // stops at the first node that fails and counts one failure.
      chr::Nodes n;
      if (n.make("urandom", 1, 9) || n.make("zero", 1, 5) || n.make("null", 1, 3)) g_failed++;
    });
  }

  // Bytes per second of reads of size from a kernel task.
  double kernel_reads(u32 size) {
    // Static so that the captureless task body can read them; both are set before the task starts.
    static u32 n, s;
    s = size;
    n = kBytes / size;
    // The clock starts before the task does, so opening the node and getting the buffer are part
    // of the figure, unlike in door_reads, which times its loop alone.
    Clock::time_point start = Clock::now();
    run([] {
      chr::Nodes nodes;
      chr::KBuf b(s);
      long fd = nodes.open("urandom", 0);
      for (u32 i = 0; i < n; i++)
        if (sys_read((unsigned)fd, b.get(), s) != (ssize_t)s) g_failed++;
      sys_close((unsigned)fd);
    });
    return (double)n * size / seconds(Clock::now() - start);
  }

  double random_bytes(u32 size) {
    static u32 n, s;
    s = size;
    n = kBytes / size;
    Clock::time_point start = Clock::now();
    run([] {
      chr::KBuf b(s);
      // get_random_bytes returns nothing, so there is no result to count.
      for (u32 i = 0; i < n; i++) get_random_bytes(b.get(), (int)s);
    });
    return (double)n * size / seconds(Clock::now() - start);
  }

  double door_reads(u32 size) {
    u32 n = kBytes / size;
    double per_second = 0;
    // Exit code 1 means that the node did not open, 2 that at least one read came back short or
    // failed; the check after the run prints it.
    int code = run_captured([&](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      long fd = d.call(NR_open, {names::addr(names::put(ctx, "/t/urandom")), 0, 0});
      if (fd < 0) return 1;
      char* buf = static_cast<char*>(ctx.alloc(size));
      int wrong = 0;
      Clock::time_point start = Clock::now();
      // Each comparison adds 0 or 1, so the timed loop runs to its end even after a bad read.
      for (u32 i = 0; i < n; i++) wrong += d.call(NR_read, {(u32)fd, names::addr(buf), size}) != (long)size;
      per_second = (double)n * size / seconds(Clock::now() - start);
      d.call(NR_close, {(u32)fd});
      return wrong ? 2 : 0;
    });
    bench::check(code == 0, "urandom reads through the door failed (%d)", code);
    return per_second;
  }

  double zero_reads() {
    Clock::time_point start = Clock::now();
    run([] {
      chr::Nodes nodes;
      chr::KBuf b(65536);
      long fd = nodes.open("zero", 0);
      for (int i = 0; i < kZeroReads; i++)
        if (sys_read((unsigned)fd, b.get(), 65536) != 65536) g_failed++;
      sys_close((unsigned)fd);
    });
    // MB here is 2^20 bytes: 5000 reads of 64 KB make 312.5 MB. The cast comes first, so the
    // product is formed in floating point and cannot overflow an int.
    return (double)kZeroReads * 65536 / (1 << 20) / seconds(Clock::now() - start);
  }

  double null_writes() {
    double per_second = 0;
    int code = run_captured([&](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      // Flag 1 opens the node write-only.
      long fd = d.call(NR_open, {names::addr(names::put(ctx, "/t/null")), 1, 0});
      if (fd < 0) return 1;
      char* buf = names::put(ctx, "0123456789abcdef");
      int wrong = 0;
      Clock::time_point start = Clock::now();
      // The text is exactly 16 characters, and null must claim to have taken all 16 for the write
      // to count as good.
      for (int i = 0; i < kNullWrites; i++) wrong += d.call(NR_write, {(u32)fd, names::addr(buf), 16}) != 16;
      per_second = kNullWrites / seconds(Clock::now() - start);
      d.call(NR_close, {(u32)fd});
      return wrong ? 2 : 0;
    });
    bench::check(code == 0, "null writes through the door failed (%d)", code);
    return per_second;
  }
};

}  // namespace

int main() {
  ChrBench bench;
  bench.run_all();
  return 0;
}
