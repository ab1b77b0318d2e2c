// A fixed-seed storm of vectored reads and writes of the test file as a program would make
// them: segments in its own memory, in memory it never had, in the kernel half, at null and
// wrapping the address space, with lengths from 0 to 4 GB - 1; and readahead calls with any
// descriptor, offset and count. Nothing may fault, kernel memory is never written, and every
// answer is a byte count within the request or a plain error.
#include "tests/mm/page_cache_fixture.h"

#include <cstring>

#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/uaccess.h"
#include "linux/file.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/uio.h"

namespace page_cache {
namespace {

TestFile f;

constexpr u32 kSeed = 0x5eed2022;
constexpr int kRounds = 400;
constexpr u32 kProgramBytes = 4 * 4096;
constexpr u32 kKernelBytes = 4096;

struct Storm {
  u32 program;     // the program's own memory
  u8* kernel;      // kernel memory no program may reach
  u32 seed;
  int bad_answers; // answers outside the allowed ones
  int reads, writes, faults, refused;
  volatile u32 done;
};
Storm storm;

u32 next(u32* seed) {
  *seed = *seed * 1103515245 + 12345;
  return *seed >> 8;
}

void* pick_base(u32* seed) {
  switch (next(seed) % 7) {
    case 0: return reinterpret_cast<void*>(0x30000000);  // never handed out
    case 1: return storm.kernel;
    case 2: return nullptr;
    case 3: return reinterpret_cast<void*>(0xFFFFF000);
    default: return reinterpret_cast<void*>(storm.program + next(seed) % kProgramBytes);
  }
}

size_t pick_length(u32* seed) {
  const size_t lengths[] = {0, 1, 100, 4095, 4096, 5000, kProgramBytes, 0x7FFFFFFF, 0x80000000,
                            0xFFFFFFFF};
  return lengths[next(seed) % (sizeof lengths / sizeof lengths[0])];
}

void rage(void*) {
  current->rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  current_thread_info()->addr_limit = USER_DS;
  u32 seed = storm.seed;
  for (int round = 0; round < kRounds; round++) {
    iovec iov[3];
    unsigned long segs = 1 + next(&seed) % 3;
    size_t asked = 0;
    for (unsigned long i = 0; i < segs; i++) {
      iov[i].iov_base = pick_base(&seed);
      iov[i].iov_len = pick_length(&seed);
      asked += iov[i].iov_len;
    }
    loff_t pos = next(&seed) % (6 * 4096);
    f.filp.f_flags = next(&seed) % 4 == 0 ? FILE_FL_APPEND : 0;
    ssize_t answer;
    if (next(&seed) % 2) {
      answer = generic_file_readv(&f.filp, iov, segs, &pos);
      storm.reads++;
    } else {
      answer = generic_file_writev(&f.filp, iov, segs, &pos);
      storm.writes++;
    }
    if (answer == -EFAULT) storm.faults++;
    if (answer == -EINVAL) storm.refused++;
    if (answer < 0 ? answer != -EFAULT && answer != -EINVAL && answer != -EFBIG
                   : (size_t)answer > asked)
      storm.bad_answers++;
    // Keep the file small, so that reads find data and writes go on extending it.
    if (i_size_read(&f.ino) > 8 * 4096) vmtruncate(&f.ino, 4096);
  }
  current_thread_info()->addr_limit = KERNEL_DS;
  static files_struct files;
  files = {};
  spin_lock_init(&files.file_lock);
  files.max_fds = NR_OPEN_DEFAULT;
  files.fd = files.fd_array;
  files.fd[3] = &f.filp;
  current->files = &files;
  for (int round = 0; round < kRounds; round++) {
    int fd = (int)(next(&seed) % 8) - 2;
    loff_t offset = ((loff_t)next(&seed) << 32 | next(&seed)) - (next(&seed) % 2 ? 0 : 0x4000000000000000LL);
    long answer = sys_readahead(fd, offset, next(&seed));
    if (answer != 0 && answer != -EBADF) storm.bad_answers++;
  }
  current->files = nullptr;
  storm.done = 1;
}

class FileStorm : public PageCache {};

TEST_F(FileStorm, ProgramsReachOnlyTheirOwnMemoryAndGetPlainAnswers) {
  test_mapping::init(&f, 4 * 4096);
  run([] {
    for (u32 i = 0; i < 4; i++) test_mapping::cached_page(&f, i, true);
    storm.kernel = static_cast<u8*>(kmalloc(kKernelBytes, GFP_KERNEL));
  });
  std::memset(storm.kernel, 0xC3, kKernelBytes);
  storm.program = tm_.machine().vm().low_allocate(kProgramBytes);
  std::memset(reinterpret_cast<void*>(storm.program), 0x11, kProgramBytes);
  storm.seed = kSeed;
  boot();
  start_task(rage, nullptr, "program");
  ASSERT_TRUE(wait_until([] { return storm.done != 0; }, 20000)) << "seed " << kSeed;
  EXPECT_EQ(storm.bad_answers, 0) << "seed " << kSeed;
  for (u32 i = 0; i < kKernelBytes; i++) ASSERT_EQ(storm.kernel[i], 0xC3) << "byte " << i;
  // Every kind of request came up.
  EXPECT_GT(storm.reads, 50);
  EXPECT_GT(storm.writes, 50);
  EXPECT_GT(storm.faults, 10);
  EXPECT_GT(storm.refused, 10);
}

}  // namespace
}  // namespace page_cache
