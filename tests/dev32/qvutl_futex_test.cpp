// Futexes between threads of OS/2 programs through the door: waits and wakes, requeues, time-
// outs and refusals. A program's words are its own memory, keyed by page and OS/2 process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "tests/dev32/door_fixture.h"

#include "asm/uaccess.h"
#include "linux/fs.h"
#include "linux/futex.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "tests/os2/arch/probe_row.h"

extern "C" int QVRX_INITCALL_6init(void);

namespace {

using namespace tavro;
using door::Door;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

constexpr u32 kFutex = 240;
constexpr u32 kWaitRow = 31;  // a probe: sys_futex, telling the test which task waits
constexpr u32 kWait = 0, kWake = 1, kFd = 2, kRequeue = 3;
constexpr u32 kClose = 6, kFcntl = 55, kGetOwn = 9, kGetSig = 11, kYield = 158;

std::atomic<int> g_waiters;
std::atomic<task_struct*> g_waiting[8];

long probe_futex(u32* uaddr, int op, int val, tavro::timespec* utime, u32* uaddr2) {
  int n = g_waiters.fetch_add(1);
  if (n < 8) g_waiting[n] = current;
  return sys_futex(uaddr, op, val, utime, uaddr2, 0);
}

bool all_asleep(int n) {
  for (int i = 0; i < 3000; i++) {
    bool asleep = g_waiters.load() >= n;
    for (int w = 0; asleep && w < n; w++)
      asleep = g_waiting[w].load() && g_waiting[w].load()->state == TASK_INTERRUPTIBLE;
    if (asleep) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

u32 word(const void* p) { return reinterpret_cast<u32>(p); }

class DoorFutex : public door::DoorMachine {
 protected:
  // Time-outs end at the timer softirq the OS/2 tick brings.
  DoorFutex() : DoorMachine(10.0, true) {
    // The file system's caches, so that futexfs mounts.
    linux_tasks::with_vfs_caches();
    qv_printk_clear();
    g_waiters = 0;
    for (auto& w : g_waiting) w = nullptr;
  }
  void boot_futexes() {
    boot();
    on_flat([] { QVRX_INITCALL_6init(); }, &init_task);
  }
  static bool buckets_empty() {
    for (const futex_hash_bucket& b : futex_queues)
      if (b.chain.next != &b.chain) return false;
    return true;
  }
  ProbeRow wait_row_{kWaitRow, entry_of(probe_futex)};
};

// Waiter threads of one program, each with a door of its own: n of them wait on `at` through
// the probe; then `then` runs on the program's first thread. Answers what each wait answered.
std::vector<long> with_waiters(sim::ProgramContext& ctx, int n, u32* at,
                               const std::function<void(Door&)>& then) {
  std::vector<long> results(n, 0x7EEEEEEE);
  std::vector<uint32_t> tids(n);
  for (int i = 0; i < n; i++)
    ctx.api->DosCreateThread(&tids[i], [&ctx, &results, i, at] {
      Door d(ctx);
      results[i] = d.call(kWaitRow, {word(at), kWait, 0, 0, 0});
    });
  Door d(ctx);
  if (all_asleep(n)) then(d);
  for (uint32_t tid : tids) ctx.api->DosWaitThread(tid);
  return results;
}

TEST_F(DoorFutex, WaitWakeRequeueAndTheirAnswers) {
  boot_futexes();
  long woke = 0, wrong = 0, nr0 = 0, requeued = 0, second = 0, op4 = 0, fd65 = 0, fd = -1, signalled = -1;
  long closed = 1, closed_signalled = 1, owner = -1, signal_owner = 0, signum = 0;
  std::vector<long> one, two, four;
  run_program([&](sim::ProgramContext& ctx) {
    auto* w = static_cast<u32*>(ctx.alloc(8));
    w[0] = w[1] = 0;
    Door d(ctx);
    wrong = d.call(kFutex, {word(w), kWait, 1, 0, 0});
    one = with_waiters(ctx, 1, w, [&](Door& d) { woke = d.call(kFutex, {word(w), kWake, 1, 0, 0}); });
    g_waiters = 0;
    two = with_waiters(ctx, 1, w, [&](Door& d) { nr0 = d.call(kFutex, {word(w), kWake, 0, 0, 0}); });
    g_waiters = 0;
    four = with_waiters(ctx, 4, w, [&](Door& d) {
      requeued = d.call(kFutex, {word(w), kRequeue, 1, 2, word(w + 1)});
      second = d.call(kFutex, {word(w + 1), kWake, 10, 0, 0});
      d.call(kFutex, {word(w), kWake, 10, 0, 0});
    });
    op4 = d.call(kFutex, {word(w), 4, 0, 0, 0});
    fd65 = d.call(kFutex, {word(w), kFd, 65, 0, 0});
    fd = d.call(kFutex, {word(w), kFd, 0, 0, 0});
    signalled = d.call(kFutex, {word(w), kFd, 29, 0, 0});
    owner = d.call(kFcntl, {(u32)fd, kGetOwn, 0});
    signal_owner = d.call(kFcntl, {(u32)signalled, kGetOwn, 0});
    signum = d.call(kFcntl, {(u32)signalled, kGetSig, 0});
    closed = d.call(kClose, {(u32)fd});
    closed_signalled = d.call(kClose, {(u32)signalled});
    return 0;
  });
  EXPECT_EQ(wrong, -EWOULDBLOCK);
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(one, std::vector<long>{0});
  EXPECT_EQ(nr0, 1);  // nr 0 still wakes one
  EXPECT_EQ(two, std::vector<long>{0});
  EXPECT_EQ(requeued, 3);  // one woken, two moved
  EXPECT_EQ(second, 2);    // the moved two wait on the second word
  EXPECT_EQ(four, (std::vector<long>{0, 0, 0, 0}));
  EXPECT_EQ(op4, -ENOSYS);
  EXPECT_EQ(fd65, -EINVAL);
  EXPECT_EQ(fd, 0) << "the lowest descriptor of process 1's table";
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(owner, 0) << "without a signal no owner is recorded";
  EXPECT_GT(signal_owner, 0) << "the caller owns the signal";
  EXPECT_EQ(signum, 29);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(closed_signalled, 0);
  EXPECT_TRUE(buckets_empty());
  EXPECT_EQ(std::string(qv_printk_text()).find("Badness"), std::string::npos);
}

struct Refusal {
  const char* name;
  u32 offset_or_address;  // below 16: an offset into the program's word, else an address
  long expect;
};

// futexfs's root, found among the super blocks by its magic.
dentry* futexfs_root() {
  for (list_head* p = super_blocks.next; p != &super_blocks; p = p->next) {
    super_block* sb = list_entry(p, super_block, s_list);
    if (sb->s_magic == 0xBAD1DEA) return sb->s_root;
  }
  return nullptr;
}

TEST_F(DoorFutex, WordsOutsideTheProgramsMemoryAreRefusedWithoutAFault) {
  boot_futexes();
  dentry* root = futexfs_root();
  ASSERT_NE(root, nullptr);
  const s32 root_refs = atomic_read(&root->d_count);
  const u32 driver = reinterpret_cast<u32>(&futex_queues[0]);
  const Refusal cases[] = {
      {"misaligned", 2, -EINVAL},      {"null", 0, -EFAULT},
      {"unmapped page", 0x0F000000, -EFAULT}, {"the kernel half", 0xC0000000, -EFAULT},
      {"a driver address", driver, -EFAULT},
  };
  std::vector<long> got, got_fd;
  run_program([&](sim::ProgramContext& ctx) {
    auto* w = static_cast<u32*>(ctx.alloc(8));
    Door d(ctx);
    for (const Refusal& c : cases) {
      u32 at = c.offset_or_address < 16 && c.offset_or_address ? word(w) + c.offset_or_address
                                                               : c.offset_or_address;
      got.push_back(d.call(kFutex, {at, kWait, 0, 0, 0}));
      got_fd.push_back(d.call(kFutex, {at, kFd, 29, 0, 0}));
    }
    return 0;
  });
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], cases[i].expect) << cases[i].name;
    EXPECT_EQ(got_fd[i], cases[i].expect) << "FUTEX_FD, " << cases[i].name;
  }
  // A refused FUTEX_FD keeps no reference to futexfs's root (nor its mount).
  EXPECT_EQ(atomic_read(&root->d_count), root_refs);
}

TEST_F(DoorFutex, TimeOutsAndBadTimes) {
  boot_futexes();
  long zero = 0, hundred = 0, negative = 0, fraction = 0, bad = 0;
  u32 zero_took = 0, hundred_took = 0;
  run_program([&](sim::ProgramContext& ctx) {
    auto* w = static_cast<u32*>(ctx.alloc(4));
    auto* ts = static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)));
    *w = 0;
    Door d(ctx);
    auto timed = [&](s32 sec, s32 nsec, u32* took) {
      *ts = {sec, nsec};
      u32 start = jiffies;
      long r = d.call(kFutex, {word(w), kWait, 0, word(ts), 0});
      if (took) *took = jiffies - start;
      return r;
    };
    zero = timed(0, 0, &zero_took);
    hundred = timed(0, 100000000, &hundred_took);
    negative = timed(-1, 0, nullptr);
    fraction = timed(0, 1000000000, nullptr);
    bad = d.call(kFutex, {word(w), kWait, 0, 0x0F000000, 0});
    return 0;
  });
  // The wait ends at the next tick (about 10 jiffies), but how late a loaded host brings the
  // program back is the host's: the bound only tells a time-out from a wait that never ends
  // (5 s of machine time, far above any real lateness).
  constexpr u32 kLate = 5 * HZ;
  EXPECT_EQ(zero, -ETIMEDOUT);
  EXPECT_LE(zero_took, kLate);
  EXPECT_EQ(hundred, -ETIMEDOUT);
  EXPECT_GE(hundred_took, 32u);
  EXPECT_LE(hundred_took, 32u + kLate);
  EXPECT_EQ(negative, -EINVAL);
  EXPECT_EQ(fraction, -EINVAL);
  EXPECT_EQ(bad, -EFAULT);
  EXPECT_TRUE(buckets_empty());
}

TEST_F(DoorFutex, ASignalToAWaiterInterruptsIt) {
  boot_futexes();
  std::vector<long> results;
  run_program([&](sim::ProgramContext& ctx) {
    auto* w = static_cast<u32*>(ctx.alloc(4));
    *w = 0;
    results = with_waiters(ctx, 1, w, [&](Door& d) {
      d.call(37, {static_cast<u32>(g_waiting[0].load()->pid), static_cast<u32>(SIGUSR1)});
    });
    return 0;
  });
  EXPECT_EQ(results, std::vector<long>{-EINTR});
  EXPECT_TRUE(buckets_empty());
}

// Two processes: the second cannot name the first one's word, and its own alias of the same
// page is keyed by its own process, so it wakes nobody there.
TEST_F(DoorFutex, AnotherProcessNeverWakesTheWaiter) {
  boot_futexes();
  std::atomic<u32> shared_word{0}, other_pid{0};
  std::atomic<long> foreign{1}, alias{1};
  std::atomic<bool> other_done{false};
  std::vector<long> results;
  uint16_t waiter = start_program(
      [&](sim::ProgramContext& ctx) {
        auto* w = static_cast<u32*>(ctx.alloc(4));
        *w = 0;
        results = with_waiters(ctx, 1, w, [&](Door& d) {
          shared_word = word(w);
          while (!other_done.load()) ctx.api->DosSleep(1);
          d.call(kFutex, {word(w), kWake, 1, 0, 0});
        });
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([&] { return shared_word.load() != 0; }, 5000));
  sim::Vm& vm = tm_.machine().vm();
  uint16_t other = start_program(
      [&](sim::ProgramContext& ctx) {
        other_pid = ctx.pid;
        Door d(ctx);
        foreign = d.call(kFutex, {shared_word.load(), kWake, 1, 0, 0});
        // The same page, shared into this process at an address of its own.
        u32 page = shared_word.load() & ~4095u, global = 0, mine = 0;
        if (vm.process_to_global(0, page, 4096, &global) == 0 &&
            vm.global_to_process(0, global, 4096, &mine, ctx.pid) == 0)
          alias = d.call(kFutex, {mine + (shared_word.load() & 4095u), kWake, 1, 0, 0});
        other_done = true;
        return 0;
      },
      false);
  EXPECT_EQ(wait_program(other), 0u);
  EXPECT_EQ(wait_program(waiter), 0u);
  EXPECT_EQ(foreign, -EFAULT);
  EXPECT_EQ(alias, 0);  // keyed by its own process: nobody waits there
  EXPECT_EQ(results, std::vector<long>{0});  // woken only by its own process
  EXPECT_TRUE(buckets_empty());
}

// A captured program's thread waits; an uncaptured thread of the same process wakes it.
TEST_F(DoorFutex, ACapturedAndAnUncapturedThreadOfOneProcessMeet) {
  boot_futexes();
  long waited = 0x7EEEEEEE, woke = 0, yielded = 1;
  run_captured([&](sim::ProgramContext& ctx) {
    auto* w = static_cast<u32*>(ctx.alloc(4));
    *w = 0;
    Door d(ctx), d2(ctx);
    uint32_t tid = 0;
    // The waker's door was opened by the captured thread: its only request runs while the
    // captured task sleeps in the driver.
    ctx.api->DosCreateThread(&tid, [&] {
      all_asleep(1);
      woke = d2.call(kFutex, {word(w), kWake, 1, 0, 0});
      // The woken task is picked: this call's task waits to be switched to again.
      yielded = d2.call(kYield, {});
    });
    waited = d.call(kWaitRow, {word(w), kWait, 0, 0, 0});
    // Back at ring 3 the captured task has given up the processor: the waker's task, which
    // may still wait for it, finishes while this thread waits for its thread.
    ctx.api->DosWaitThread(tid);
    return 0;
  });
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(yielded, 0);
  EXPECT_EQ(waited, 0);
  EXPECT_TRUE(buckets_empty());
}

}  // namespace
