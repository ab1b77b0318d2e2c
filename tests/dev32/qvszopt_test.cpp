// The out-of-line locks, atomic counters and semaphore fast paths: their results, the words
// they leave behind, and their exactness when several host threads race on one word.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "asm/atomic.h"
#include "asm/semaphore.h"
#include "asm/spinlock.h"
#include "os2/cpu.h"

namespace {

using tavro::atomic_t;
using tavro::RW_LOCK_BIAS;
using tavro::rwlock_t;
using tavro::semaphore;
using tavro::spinlock_t;

uint8_t low_byte(const spinlock_t& l) { return static_cast<uint8_t>(l.lock); }
uint32_t word(const rwlock_t& rw) { return rw.lock; }

TEST(SpinLock, TrylockTakesAFreeLockAndLeavesAHeldOneHeld) {
  struct Case {
    uint32_t word;
    int taken;
  } const cases[] = {{1, 1}, {0, 0}, {0xFF, 0}, {0x80, 0}};
  for (const Case& c : cases) {
    spinlock_t l{c.word};
    EXPECT_EQ(tavro::_raw_spin_trylock(&l), c.taken) << "byte " << c.word;
    // The byte ends at 0 in all four cases, so even a failed try writes it: 0xFF and 0x80 count as
    // held and become 0.
    EXPECT_EQ(low_byte(l), 0) << "byte " << c.word;
  }
}

TEST(SpinLock, UnlockStoresOneWhateverTheByteHeld) {
  // From 0xFF an increment would give 0, so these bytes tell a plain store from a counted unlock.
  for (uint32_t word : {0x00u, 0xFFu, 0x01u, 0xFEu, 0x80u}) {
    spinlock_t l{word};
    tavro::_raw_spin_unlock(&l);
    EXPECT_EQ(low_byte(l), 1) << "byte " << word;
  }
}

TEST(SpinLock, LockTakesAFreeLock) {
  spinlock_t l = SPIN_LOCK_UNLOCKED;
  tavro::_raw_spin_lock(&l);
  EXPECT_EQ(low_byte(l), 0);
  EXPECT_TRUE(tavro::spin_is_locked(&l));
  tavro::_raw_spin_unlock(&l);
  EXPECT_FALSE(tavro::spin_is_locked(&l));
}

TEST(ReadWriteLock, WriteTrylockTakesOnlyAWhollyFreeLock) {
  struct Case {
    uint32_t word;
    int taken;
    uint32_t after;
  } const cases[] = {
      {RW_LOCK_BIAS, 1, 0},
      {RW_LOCK_BIAS - 1, 0, RW_LOCK_BIAS - 1},  // one reader
      {RW_LOCK_BIAS - 3, 0, RW_LOCK_BIAS - 3},
      {0, 0, 0},                                // a writer
  };
  for (const Case& c : cases) {
    rwlock_t rw{c.word};
    EXPECT_EQ(tavro::_raw_write_trylock(&rw), c.taken) << std::hex << c.word;
    // A failed try must leave the word as it found it; with one reader that is RW_LOCK_BIAS - 1.
    EXPECT_EQ(word(rw), c.after) << std::hex << c.word;
  }
}

TEST(ReadWriteLock, ReadersCountDownFromTheBiasAndAWriterTakesAll) {
  rwlock_t rw = RW_LOCK_UNLOCKED;
  tavro::_raw_read_lock(&rw);
  tavro::_raw_read_lock(&rw);
  // A reader takes 1 and a writer takes the whole bias, so two readers leave RW_LOCK_BIAS - 2 and
  // a writer leaves 0.
  EXPECT_EQ(word(rw), RW_LOCK_BIAS - 2);
  tavro::_raw_read_unlock(&rw);
  tavro::_raw_read_unlock(&rw);
  EXPECT_EQ(word(rw), RW_LOCK_BIAS);
  tavro::_raw_write_lock(&rw);
  EXPECT_EQ(word(rw), 0u);
  tavro::_raw_write_unlock(&rw);
  EXPECT_EQ(word(rw), RW_LOCK_BIAS);
}

// The slow paths spin against another host thread here; on the machine the other side is
// interrupt-time code. Whether the waiter has reached its spin loop by the time the holder
// lets go does not matter: either way it must end holding the lock.
TEST(ReadWriteLock, ReaderWaitsUntilTheWriterLeaves) {
  rwlock_t rw = RW_LOCK_UNLOCKED;
  tavro::_raw_write_lock(&rw);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    tavro::_raw_read_lock(&rw);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  tavro::_raw_write_unlock(&rw);
  reader.join();
  EXPECT_EQ(word(rw), RW_LOCK_BIAS - 1);
}

TEST(ReadWriteLock, WriterWaitsUntilTheReadersLeave) {
  rwlock_t rw = RW_LOCK_UNLOCKED;
  tavro::_raw_read_lock(&rw);
  tavro::_raw_read_lock(&rw);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    tavro::_raw_write_lock(&rw);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One reader remains after this, at RW_LOCK_BIAS - 1, and that must be enough to keep the writer
  // out.
  tavro::_raw_read_unlock(&rw);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  tavro::_raw_read_unlock(&rw);
  writer.join();
  EXPECT_EQ(word(rw), 0u);
}

TEST(Atomic, OperationsAnswerFromTheNewValue) {
  enum Op { Add, Sub, SubAndTest, Inc, Dec, DecAndTest, IncAndTest, AddNegative };
  // The answer comes from the sum, not from the old value: add_negative of -1 on 0 reaches -1 and
  // answers 1, while 1 on -1 reaches 0 and answers 0.
  struct Case {
    const char* name;
    Op op;
    int32_t before, amount;
    int answer;  // -1: the operation answers nothing
    int32_t after;
  } const cases[] = {
      {"add", Add, 5, 3, -1, 8},
      {"add wraps", Add, INT32_MAX, 1, -1, INT32_MIN},
      {"sub", Sub, 5, 7, -1, -2},
      {"sub_and_test to zero", SubAndTest, 7, 7, 1, 0},
      {"sub_and_test not zero", SubAndTest, 7, 6, 0, 1},
      {"inc", Inc, -1, 0, -1, 0},
      {"dec", Dec, 0, 0, -1, -1},
      {"dec_and_test to zero", DecAndTest, 1, 0, 1, 0},
      {"dec_and_test below zero", DecAndTest, 0, 0, 0, -1},
      {"inc_and_test from -1", IncAndTest, -1, 0, 1, 0},
      {"inc_and_test from 0", IncAndTest, 0, 0, 0, 1},
      {"add_negative of -1 on 0", AddNegative, 0, -1, 1, -1},
      {"add_negative to zero", AddNegative, -1, 1, 0, 0},
      {"add_negative stays positive", AddNegative, 2, -1, 0, 1},
  };
  for (const Case& c : cases) {
    atomic_t v = ATOMIC_INIT(c.before);
    // Operations without an answer leave this -1 in place, so one comparison below serves them
    // too.
    int answer = -1;
    switch (c.op) {
      case Add: tavro::atomic_add(c.amount, &v); break;
      case Sub: tavro::atomic_sub(c.amount, &v); break;
      case SubAndTest: answer = tavro::atomic_sub_and_test(c.amount, &v); break;
      case Inc: tavro::atomic_inc(&v); break;
      case Dec: tavro::atomic_dec(&v); break;
      case DecAndTest: answer = tavro::atomic_dec_and_test(&v); break;
      case IncAndTest: answer = tavro::atomic_inc_and_test(&v); break;
      case AddNegative: answer = tavro::atomic_add_negative(c.amount, &v); break;
    }
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(tavro::atomic_read(&v), c.after) << c.name;
  }
}

constexpr int kThreads = 4;
constexpr int kRounds = 200000;

// The threads share one body and get no lock from here. They are joined before the return, which
// keeps body and the locals it refers to alive for as long as they are used.
template <typename Body>
void race(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) body();
    });
  for (auto& th : threads) th.join();
}

TEST(Atomic, RacingThreadsReachTheExactTotal) {
  atomic_t v = ATOMIC_INIT(0);
  std::atomic<int> zeros{0};
  race([&] {
    tavro::atomic_add(3, &v);
    tavro::atomic_inc(&v);
    tavro::atomic_sub(2, &v);
    tavro::atomic_dec(&v);
  });
  // A round adds 3 + 1 - 2 - 1 = 1, so 4 * 200000 rounds end at 800000. The next race takes off
  // one per round and so ends exactly at zero.
  EXPECT_EQ(tavro::atomic_read(&v), kThreads * kRounds);

  // Exactly one decrement of all sees the counter reach zero.
  race([&] {
    if (tavro::atomic_dec_and_test(&v)) zeros++;
  });
  EXPECT_EQ(tavro::atomic_read(&v), 0);
  EXPECT_EQ(zeros.load(), 1);
}

TEST(SpinLock, RacingThreadsAreKeptApart) {
  spinlock_t l = SPIN_LOCK_UNLOCKED;
  // Not atomic, so two threads inside the lock at once could lose an addition and the total would
  // fall short of 800000.
  long plain = 0;
  race([&] {
    tavro::_raw_spin_lock(&l);
    plain = plain + 1;
    tavro::_raw_spin_unlock(&l);
  });
  EXPECT_EQ(plain, long(kThreads) * kRounds);
  EXPECT_EQ(low_byte(l), 1);
}

TEST(ReadWriteLock, RacingWritersAreKeptApartAndReadersSeeNoHalfUpdate) {
  rwlock_t rw = RW_LOCK_UNLOCKED;
  // volatile forces a real read and write at each use, so a reader does look at both counters.
  volatile long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop changes it while the threads run. Threads 1 and 3 write and 0
    // and 2 read, so a ends at 2 * 50000 = 100000.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds / 4; i++) {
        if (t % 2) {
          tavro::_raw_write_lock(&rw);
          a = a + 1;
          b = b + 1;
          tavro::_raw_write_unlock(&rw);
        } else {
          tavro::_raw_read_lock(&rw);
          // a and b differ only between a writer's two additions, so a difference here means a
          // reader got in beside a writer.
          if (a != b) torn++;
          tavro::_raw_read_unlock(&rw);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, long(kThreads / 2) * (kRounds / 4));
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(word(rw), RW_LOCK_BIAS);
}

// The trylock slow path takes the semaphore's wait lock with interrupts disabled. The
// machine's processor is not part of these tests; its interrupt flag is a variable here.
uint32_t fake_flags;
// The slow path is recognised by this count, as the fast path does not touch the interrupt flag.
int fake_cli_calls;
void fake_cli() { fake_flags &= ~tavro::X86_EFLAGS_IF, fake_cli_calls++; }
void fake_sti() { fake_flags |= tavro::X86_EFLAGS_IF; }
uint32_t fake_save_flags() { return fake_flags; }
void fake_restore_flags(uint32_t f) {
  fake_flags = (fake_flags & ~tavro::X86_EFLAGS_IF) | (f & tavro::X86_EFLAGS_IF);
}

class Semaphore : public ::testing::Test {
 protected:
  // The entries hold 32-bit addresses and are global, so they are set before each test, together
  // with a flag that starts with interrupts enabled.
  void SetUp() override {
    tavro::qvimp_cpu_cli.address = reinterpret_cast<uint32_t>(&fake_cli);
    tavro::qvimp_cpu_sti.address = reinterpret_cast<uint32_t>(&fake_sti);
    tavro::qvimp_cpu_saveflags.address = reinterpret_cast<uint32_t>(&fake_save_flags);
    tavro::qvimp_cpu_restoreflags.address = reinterpret_cast<uint32_t>(&fake_restore_flags);
    fake_flags = tavro::X86_EFLAGS_IF;
    fake_cli_calls = 0;
  }
};

TEST_F(Semaphore, TrylockTakesAFreeUnitAndGivesBackAFailedAttempt) {
  struct Case {
    int32_t count, sleepers;
    int answer;
    int32_t count_after;
    bool slow_path;
  } const cases[] = {
      {2, 0, 0, 1, false},
      {1, 0, 0, 0, false},
      {0, 0, 1, 0, true},
      // A holder and a sleeper: the sleeper's unit goes back with the attempt's.
      {-1, 1, 1, 0, true},
  };
  // The attempt first takes one unit. From -1 with one sleeper it reaches -2; the slow path
  // returns the attempt's unit and the sleeper's, giving 0, and clears sleepers. From 0 it reaches
  // -1 and returns to 0.
  for (const Case& c : cases) {
    semaphore sem;
    tavro::sema_init(&sem, c.count);
    sem.sleepers = c.sleepers;
    fake_cli_calls = 0;
    EXPECT_EQ(tavro::down_trylock(&sem), c.answer) << "count " << c.count;
    EXPECT_EQ(tavro::atomic_read(&sem.count), c.count_after) << "count " << c.count;
    if (c.slow_path) {
      EXPECT_EQ(sem.sleepers, 0) << "count " << c.count;
    }
    EXPECT_EQ(fake_cli_calls > 0, c.slow_path) << "count " << c.count;
    EXPECT_EQ(fake_flags, tavro::X86_EFLAGS_IF) << "interrupts restored, count " << c.count;
    EXPECT_FALSE(tavro::spin_is_locked(&sem.wait.lock)) << "count " << c.count;
  }
}

TEST_F(Semaphore, TrylockLeavesDisabledInterruptsDisabled) {
  semaphore sem;
  tavro::sema_init(&sem, 0);
  fake_flags = 0;
  // Interrupts were off at the call, so the slow path must restore the saved flag and not simply
  // enable them.
  EXPECT_EQ(tavro::down_trylock(&sem), 1);
  EXPECT_EQ(fake_flags, 0u);
}

TEST_F(Semaphore, UncontendedDownAndUpOnlyCount) {
  semaphore sem;
  tavro::sema_init(&sem, 1);
  tavro::down(&sem);
  EXPECT_EQ(tavro::atomic_read(&sem.count), 0);
  tavro::up(&sem);
  EXPECT_EQ(tavro::atomic_read(&sem.count), 1);
  EXPECT_EQ(tavro::down_interruptible(&sem), 0);
  EXPECT_EQ(tavro::atomic_read(&sem.count), 0);
  tavro::up(&sem);
  EXPECT_EQ(tavro::atomic_read(&sem.count), 1);
  EXPECT_EQ(fake_cli_calls, 0);
}

}  // namespace
