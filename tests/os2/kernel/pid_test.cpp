// Process ids: the bitmap's search with its wrap and its bounds, the four hashes with shared
// records, and the size of the hashes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "sim/harness.h"

#include "asm/bitops.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

task_struct boot_task;

class Pids : public ::testing::Test {
 protected:
  // The hashes and the bitmap as start-up leaves them, with `pages` of memory.
  void start(u32 pages = 16384) {
    max_pfn = pages;
    run([] {
      pidhash_init();
      pidmap_init();
    });
  }
  // body as kernel code with the boot task as current; it must not call the C library.
  void run(void (*body)()) {
    tm_.on_flat_stack([](void* b) { reinterpret_cast<void (*)()>(b)(); }, reinterpret_cast<void*>(body),
                      &boot_task);
  }
  // Marks ids [from, to) used in the bitmap, installing pages as the search would.
  static void take_range(int from, int to) {
    for (int id = from; id < to; id++) {
      pidmap_t* map = &pidmap_array[id / BITS_PER_PAGE];
      if (!test_and_set_bit(id % BITS_PER_PAGE, map->page)) atomic_dec(&map->nr_free);
    }
  }
  sim::TestMachine tm_;
};

int got[4];

TEST_F(Pids, NextIdAfterTheLastOneWrapsTo300AtPidMax) {
  start();
  run([] {
    last_pid = 32767;
    got[0] = alloc_pidmap();
    got[1] = alloc_pidmap();
  });
  EXPECT_EQ(got[0], 300);
  EXPECT_EQ(got[1], 301);
}

TEST_F(Pids, NoIdAtOrAbovePidMax) {
  struct Case {
    const char* what;
    int pid_max, last_pid, used_from, used_to;
    int want;
  } const cases[] = {
      // 300 to 399 in use under pid_max 400: nothing left, however the search starts.
      {"all used below a low pid_max", 400, 350, 300, 400, -1},
      {"all used, search from the top", 400, 399, 300, 400, -1},
      // The default: with 300 to 32767 taken the answer is no id, not 32768.
      {"all used at the default", PID_MAX_DEFAULT, 32767, 300, PID_MAX_DEFAULT, -1},
      {"one left behind the start", 400, 350, 301, 400, 300},
      // A pid_max beyond what the bitmap describes stops at the bitmap's end.
      {"pid_max beyond the bitmap, last id at its end", 5000000, PID_MAX_LIMIT - 1, 0, 0, 300},
      {"pid_max beyond the bitmap, one before the end", 5000000, PID_MAX_LIMIT - 2, 0, 0, PID_MAX_LIMIT - 1},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    static const Case* now;
    now = &c;
    run([] {
      // A fresh bitmap but id 0, pages installed for the range.
      for (pidmap_t& m : pidmap_array) {
        if (m.page) tavro::memset(m.page, 0, 4096);
        atomic_set(&m.nr_free, BITS_PER_PAGE);
      }
      set_bit(0, pidmap_array[0].page);
      atomic_dec(&pidmap_array[0].nr_free);
      for (int e = now->used_from / BITS_PER_PAGE; now->used_to && e <= (now->used_to - 1) / BITS_PER_PAGE; e++)
        if (!pidmap_array[e].page) pidmap_array[e].page = reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL));
      take_range(now->used_from, now->used_to);
      pid_max = now->pid_max;
      last_pid = now->last_pid;
      got[0] = alloc_pidmap();
    });
    EXPECT_EQ(got[0], c.want);
    EXPECT_LT(got[0], c.pid_max < PID_MAX_LIMIT ? c.pid_max : PID_MAX_LIMIT);
  }
}

TEST_F(Pids, AFreedIdIsHandedOutAgainAfterTheWrap) {
  start();
  run([] {
    pid_max = 310;
    for (int i = 0; i < 10; i++) got[0] = alloc_pidmap();  // 1 .. 10
    last_pid = 309;
    take_range(300, 310);
    free_pidmap(305);
    got[1] = alloc_pidmap();
    got[2] = alloc_pidmap();
  });
  EXPECT_EQ(got[1], 305);
  EXPECT_EQ(got[2], -1);
}

task_struct a, b;

TEST_F(Pids, OneProcessGroupRecordServesBothMembers) {
  start();
  static int count_two, hashed_after_one, count_after_one, gone_after_both, usage_of_a;
  run([] {
    a.pid = 400;
    b.pid = 401;
    atomic_set(&a.usage, 2);
    atomic_set(&b.usage, 2);
    attach_pid(&a, PIDTYPE_PGID, 400);
    attach_pid(&b, PIDTYPE_PGID, 400);
    struct pid* rec = find_pid(PIDTYPE_PGID, 400);
    count_two = rec && rec == &a.pids[PIDTYPE_PGID].pid ? atomic_read(&rec->count) : -1;
    usage_of_a = atomic_read(&a.usage);
    detach_pid(&a, PIDTYPE_PGID);
    hashed_after_one = find_pid(PIDTYPE_PGID, 400) == rec;
    count_after_one = atomic_read(&rec->count);
    detach_pid(&b, PIDTYPE_PGID);
    gone_after_both = find_pid(PIDTYPE_PGID, 400) == nullptr;
  });
  EXPECT_EQ(count_two, 2);
  EXPECT_EQ(usage_of_a, 3);  // the record holds its task
  EXPECT_EQ(hashed_after_one, 1);
  EXPECT_EQ(count_after_one, 1);
  EXPECT_EQ(gone_after_both, 1);
}

TEST_F(Pids, AnIdGoesBackOnlyWhenNoHashHoldsIt) {
  start();
  static int kept, freed, found;
  run([] {
    pid_max = 1000;
    last_pid = 499;
    a.pid = alloc_pidmap();  // 500
    atomic_set(&a.usage, 2);
    attach_pid(&a, PIDTYPE_PID, a.pid);
    attach_pid(&a, PIDTYPE_SID, a.pid);
    found = find_task_by_pid(500) == &a;
    detach_pid(&a, PIDTYPE_PID);
    kept = test_bit(500, pidmap_array[0].page);
    detach_pid(&a, PIDTYPE_SID);
    freed = !test_bit(500, pidmap_array[0].page);
  });
  EXPECT_EQ(found, 1);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(freed, 1);
}

TEST_F(Pids, HashSizeFollowsMemoryBetween16And4096Buckets) {
  struct Case {
    u32 pages;
    int shift;
  } const cases[] = {{16384, 9}, {256, 4}, {0, 4}, {1u << 20, 12}, {1u << 22, 12}};
  for (const Case& c : cases) {
    max_pfn = c.pages;
    qv_printk_clear();
    run([] { pidhash_init(); });
    EXPECT_EQ(pidhash_shift, c.shift) << c.pages;
    int size = 1 << c.shift;
    EXPECT_EQ(std::string(qv_printk_text()),
              "PID hash table entries: " + std::to_string(size) + " (order " + std::to_string(c.shift) +
                  ": " + std::to_string(size * 8) + " bytes)\n");
  }
}

TEST_F(Pids, TheBootTaskHoldsIdZeroInEveryHash) {
  start();
  static int found[4], used, usage;
  run([] {
    for (u32 t = 0; t < PIDTYPE_MAX; t++) found[t] = find_pid(static_cast<pid_type>(t), 0) != nullptr;
    used = test_bit(0, pidmap_array[0].page);
    usage = atomic_read(&boot_task.usage);
  });
  for (int t = 0; t < 4; t++) EXPECT_EQ(found[t], 1) << t;
  EXPECT_EQ(used, 1);
  EXPECT_EQ(usage, 4);
  EXPECT_EQ(atomic_read(&pidmap_array[0].nr_free), BITS_PER_PAGE - 1);
}

}  // namespace
