// Rates of the generic read and write paths over a 1 MB test file whose pages are cached: reads
// through generic_file_read in 4 KB and 64 KB calls into a kernel buffer and into program
// memory under the user limit, and buffered writes of the whole file into new pages and over
// cached ones; each against a memcpy of the same bytes on the host.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "sim/harness.h"
#include "sim/memory/vm.h"
#include "tests/mm/test_mapping.h"

#include "asm/resource.h"
#include "asm/uaccess.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/init.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/writeback.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

constexpr u32 kFileBytes = 1 << 20;
constexpr u32 kBuffer = 64 * 1024;
constexpr u32 kMemPages = 16384;  // the memory the file system's caches are sized for: 64 MB
const int kRounds = bench::pick(64, 2);  // passes over the whole file per run
const int kRuns = bench::pick(5, 1);     // runs per figure

task_struct g_task;
// The caches' start gives the task that builds them the first root.
fs_struct g_fs = {ATOMIC_INIT(1), RW_LOCK_UNLOCKED, 022, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
test_mapping::TestFile g_file;
u8* g_kernel_buffer;
u8* g_program_buffer;

struct Pass {
  u8* buffer;
  u32 chunk;
  u32 limit;
};
Pass g_pass;
int g_failed;  // calls that did not move all their bytes, or set-up that failed

void init(void*) {
  g_task.fs = &g_fs;
  kmem_cache_init();
  radix_tree_init();
  // The file's inode joins an instance of its own, where throttled writers' write-back finds it.
  unnamed_dev_init();
  vfs_caches_init(kMemPages);
  if (!test_mapping::attach(&g_file)) g_failed++;
  g_kernel_buffer = static_cast<u8*>(kmalloc(kBuffer, GFP_KERNEL));
  if (!g_kernel_buffer) g_failed++;
  for (u32 i = 0; i < kFileBytes / PAGE_SIZE; i++)
    if (!test_mapping::cached_page(&g_file, i, true)) g_failed++;
}

// A call that moved less than asked is counted and ends its pass, whose position would never
// reach the end of the file.
void reads(void*) {
  current_thread_info()->addr_limit = g_pass.limit;
  for (int r = 0; r < kRounds; r++) {
    loff_t pos = 0;
    while (pos < kFileBytes)
      if (generic_file_read(&g_file.filp, reinterpret_cast<char*>(g_pass.buffer), g_pass.chunk, &pos) !=
          (ssize_t)g_pass.chunk) {
        g_failed++;
        break;
      }
  }
  current_thread_info()->addr_limit = KERNEL_DS;
}

// The whole file from the kernel buffer.
void write_pass() {
  loff_t pos = 0;
  while (pos < kFileBytes)
    if (generic_file_write(&g_file.filp, reinterpret_cast<const char*>(g_kernel_buffer), kBuffer, &pos) !=
        (ssize_t)kBuffer) {
      g_failed++;
      return;
    }
}

void writes(void*) {
  current_thread_info()->addr_limit = KERNEL_DS;
  for (int r = 0; r < kRounds; r++) write_pass();
}

void new_pages(void*) {
  current_thread_info()->addr_limit = KERNEL_DS;
  for (int r = 0; r < kRounds; r++) {
    truncate_inode_pages(&g_file.ino.i_data, 0);
    i_size_write(&g_file.ino, 0);
    write_pass();
  }
}

// MB per second of one run of kRounds passes over the file.
template <typename Passes>
double run_rate(Passes passes) {
  auto start = std::chrono::steady_clock::now();
  passes();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return (double)kRounds * kFileBytes / (1 << 20) / took.count();
}

// The machine's passes (fn) and the host copying the same bytes in the same chunks, kRuns
// runs of each taken in turn, so that the host's other work weighs on both alike; the best of
// each, since that work only ever slows a run down.
void rates(sim::TestMachine& tm, void (*fn)(void*), u32 chunk, double* machine, double* host) {
  std::vector<u8> file(kFileBytes, 1), buffer(kBuffer);
  *machine = *host = 0;
  for (int run = 0; run < kRuns; run++) {
    *machine = std::max(*machine, run_rate([&] { tm.on_flat_stack(fn, nullptr, &g_task); }));
    bench::check(g_failed == 0, "%d reads or writes moved less than asked", g_failed);
    *host = std::max(*host, run_rate([&] {
      for (int r = 0; r < kRounds; r++)
        for (u32 at = 0; at < kFileBytes; at += chunk) {
          std::memcpy(buffer.data(), file.data() + at, chunk);
          asm volatile("" : : "r"(buffer.data()) : "memory");
        }
    }));
  }
}

}  // namespace

int main() {
  sim::TestMachine tm;
  g_task.prio = g_task.static_prio = 120;
  g_task.rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  test_mapping::init(&g_file, kFileBytes);
  // Throttled writers write pages back through writepage, which ends their write-back at once.
  g_file.ops.writepages = nullptr;
  tm.on_flat_stack(init, nullptr, &g_task);
  bench::check(g_failed == 0, "the buffer or the file's %u pages were not made", kFileBytes / PAGE_SIZE);
  g_program_buffer = reinterpret_cast<u8*>(tm.machine().vm().low_allocate(kBuffer));
  bench::check(g_program_buffer != nullptr, "no program memory for the buffer");
  ratelimit_pages = 16;

  struct Read {
    const char* name;
    u8* buffer;
    u32 chunk, limit;
  } const cases[] = {{"read-4k-kernel", g_kernel_buffer, 4096, KERNEL_DS},
                     {"read-64k-kernel", g_kernel_buffer, kBuffer, KERNEL_DS},
                     {"read-4k-program", g_program_buffer, 4096, USER_DS},
                     {"read-64k-program", g_program_buffer, kBuffer, USER_DS}};
  for (const Read& c : cases) {
    g_pass = {c.buffer, c.chunk, c.limit};
    double mb, base;
    rates(tm, reads, c.chunk, &mb, &base);
    std::printf("%s: %.0f MB-per-second\n", c.name, mb);
    std::printf("ratio %s/memcpy: %.3f\n", c.name, mb / base);
  }
  struct Write {
    const char* name;
    void (*fn)(void*);
  } const writes_of[] = {{"write-over-cached", writes}, {"write-new-pages", new_pages}};
  for (const Write& w : writes_of) {
    double mb, base;
    rates(tm, w.fn, kBuffer, &mb, &base);
    std::printf("%s: %.0f MB-per-second\n", w.name, mb);
    std::printf("ratio %s/memcpy: %.3f\n", w.name, mb / base);
  }
  return 0;
}
