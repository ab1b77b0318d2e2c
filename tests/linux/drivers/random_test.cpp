// The entropy pools at kernel level: the credit of timing samples from the time-stamp counter
// (or jiffies), the sample queue, blocking and non-blocking reads of 1:8 and 1:9, poll, the
// ioctls, the sysctl rows, identifiers, the network keys' renewal, and the two hashes against
// their published answers.
#include "tests/linux/drivers/chr_fixture.h"

#include "asm/errno.h"
#include "asm/fcntl.h"
#include "asm/processor.h"
#include "linux/capability.h"
#include "linux/drivers/ld_random.h"
#include "linux/genhd.h"
#include "linux/interrupt.h"
#include "linux/jiffies.h"
#include "linux/poll.h"
#include "linux/random.h"
#include "linux/signal.h"
#include "linux/sysctl.h"
#include "linux/time.h"

namespace {

using namespace chr;

// Helpers for tests that reach into the pools and the sample queue directly. Those taking a
// descriptor must run in a kernel task, inside run() or a started reader.
class Random : public ChrMachine {
 protected:
  // The processor's record as identification leaves it for the reference processor, which
  // claims a time-stamp counter.
  void SetUp() override {
    ChrMachine::SetUp();
    // Without this bit a timing sample takes jiffies and leaves the queued counter values unread.
    boot_cpu_data.x86_capability[0] |= 1u << X86_FEATURE_TSC;
  }
  // The credit and words of the sample queued last.
  static entropy_sample last_sample() { return sample_queue[(sample_head - 1) & (sample_queue_size - 1)]; }
  // A node of minor 8 or 9 opened with flags: its descriptor. Driver code.
  static long open_random(Nodes& n, u32 minor, int flags = 2) {
    char name[8];
    tavro::snprintf(name, sizeof name, "r%u", minor);
    n.make(name, 1, minor);
    return n.open(name, flags);
  }
  // Calls the driver's file operation directly instead of going through the system call; fget and
  // fput hold the file open meanwhile.
  static int ioctl(long fd, unsigned cmd, void* arg) {
    file* f = fget((unsigned)fd);
    int r = f->f_op->ioctl(f->f_dentry->d_inode, f, cmd, (unsigned long)arg);
    fput(f);
    return r;
  }
  // Adds bits to the entropy estimate and wakes waiting readers once there is enough. A negative
  // count lowers the estimate.
  static int credit(long fd, int bits) {
    int* p = static_cast<int*>(kmalloc(4, GFP_KERNEL));
    *p = bits;
    int r = ioctl(fd, RNDADDTOENTCNT, p);
    kfree(p);
    return r;
  }
  // The current estimate in bits, through the one ioctl that needs no capability.
  static int entropy(long fd) {
    int* p = static_cast<int*>(kmalloc(4, GFP_KERNEL));
    ioctl(fd, RNDGETENTCNT, p);
    int v = *p;
    kfree(p);
    return v;
  }
};

TEST_F(Random, TimingSamplesCreditTheLogOfTheSmallestDelta) {
  struct Credit {
    const char* name;
    std::vector<u64> tsc;  // queued counter values, one sample each
    int credit;            // of the last
  };
  // The credit is the log of half the smallest of three orders of difference. From a zero state
  // 1000 gives 1000, 1000, 1000; half is 500, and its log rounds down to 8. Then 3000 gives 2000,
  // 1000, 0 and no credit, and 7000 gives 4000, 2000, 1000, again 8. For 8192 half is 4096, which
  // a 12-bit mask turns into 0.
  const std::vector<Credit> cases = {
      {"1000 from zero", {1000}, 8},
      {"then 3000: the second difference is 0", {1000, 3000}, 0},
      {"then 7000", {1000, 3000, 7000}, 8},
      {"a first 8192: half of it masked to 0", {8192}, 0},
  };
  // Each case gets an interrupt line of its own, so its differences start from an unused timing
  // state.
  int line = 20;
  for (const Credit& c : cases) {
    // The machine hands these out one per counter read, so they have to be queued before the
    // samples are taken.
    for (u64 v : c.tsc) tm_.machine().queue_tsc(v);
    entropy_sample got{};
    run([&] {
      rand_initialize_irq(line);
      for (size_t i = 0; i < c.tsc.size(); i++) add_interrupt_randomness(line);
      got = last_sample();
    });
    EXPECT_EQ(got.credit, c.credit) << c.name;
    EXPECT_EQ(got.data[1], (u32)c.tsc.back()) << c.name;
    EXPECT_EQ(got.data[0], 0x100u + (u32)line) << c.name;
    line++;
  }
}

TEST_F(Random, TheCountersHighWordGoesIntoTheNumberAndANoCreditStateCreditsNothing) {
  entropy_sample high{}, none{};
  // A high word of 5 over a low word of 1000: the 5 is xored into the sample's number, and the low
  // word is stored as it is.
  tm_.machine().queue_tsc(0x500000000ull + 1000);
  tm_.machine().queue_tsc(1000);
  run([&] {
    rand_initialize_irq(30);
    add_interrupt_randomness(30);
    high = last_sample();
    rand_initialize_irq(31);
    irq_timing[31]->no_credit = 1;
    add_interrupt_randomness(31);
    none = last_sample();
  });
  EXPECT_EQ(high.data[0], (0x100u + 30) ^ 5);
  EXPECT_EQ(high.data[1], 1000u);
  EXPECT_EQ(high.credit, 8);
  EXPECT_EQ(none.credit, 0);
}

TEST_F(Random, ADiskSamplesWithItsFirstNumber) {
  entropy_sample got{};
  bool had_state = false;
  tm_.machine().queue_tsc(1000);
  run([&] {
    gendisk disk{};
    disk.major = 3;
    disk.first_minor = 64;
    add_disk_randomness(&disk);  // no timing state yet: nothing is sampled
    u32 head = sample_head;
    rand_initialize_disk(&disk);
    // True when the timing state was allocated and allocating it queued no sample.
    had_state = disk.random != nullptr && head == sample_head;
    add_disk_randomness(&disk);
    got = last_sample();
    // The disk is a local object, so the test frees the state that was allocated for it.
    kfree(disk.random);
  });
  EXPECT_TRUE(had_state);
  // Disks are numbered from 0x100 plus their device number, as interrupts are from 0x100 plus
  // their line.
  EXPECT_EQ(got.data[0], 0x100u + MKDEV(3, 64));
  EXPECT_EQ(got.credit, 8);
}

TEST_F(Random, AboveTheTrickleThresholdOneSampleIn4096IsKept) {
  u32 heads[3] = {};
  u32 start = 0;
  run([&] {
    rand_initialize_irq(50);
    trickle_count = 0;
    // One bit above 3584, which is seven eighths of the 4096 bits the pool can hold.
    primary_pool->bits_estimate = 3585;
    start = sample_head;
    for (int i = 0; i < 3; i++) {
      add_interrupt_randomness(50);
      heads[i] = sample_head;
    }
    // The low 12 bits of the count decide: 0 and 4096 let a sample through, while 1 and 2 in the
    // loop do not.
    trickle_count = 4096;
    add_interrupt_randomness(50);
    // Replaces the value of the loop's third round. A total of start + 2 therefore also shows that
    // the third sample was dropped.
    heads[2] = sample_head;
    // Back to an empty estimate, so that later samples are not thinned out.
    primary_pool->bits_estimate = 0;
  });
  EXPECT_EQ(heads[0], start + 1) << "the count was 0";
  EXPECT_EQ(heads[1], start + 1) << "dropped";
  EXPECT_EQ(heads[2], start + 2) << "kept again at 4096";
}

TEST_F(Random, WithoutTheCounterSamplesTakeJiffies) {
  entropy_sample got{};
  u32 before = 0, after = 0;
  uint64_t rdtsc_calls = 0;
  run([&] {
    // The whole capability word is saved and put back, because the sampling code consults it on
    // each call.
    u32 saved = boot_cpu_data.x86_capability[0];
    clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
    rand_initialize_irq(40);
    // A timer tick may fall between these reads, so the sample is checked against a range and not
    // one value.
    before = (u32)jiffies;
    add_interrupt_randomness(40);
    after = (u32)jiffies;
    got = last_sample();
    boot_cpu_data.x86_capability[0] = saved;
  });
  rdtsc_calls = tm_.machine().cpu_calls(CPU_RDTSC);
  EXPECT_GE(got.data[1], before);
  EXPECT_LE(got.data[1], after);
  EXPECT_EQ(got.data[0], 0x100u + 40);
  EXPECT_EQ(rdtsc_calls, 0u);
}

TEST_F(Random, HalfAQueueWaitsWithoutWorkAndTheNextSampleSchedulesIt) {
  bool pending_at_128 = true, pending_at_129 = false;
  u32 head = 0;
  run([&] {
    u32 flags = cpu_save_flags();
    cpu_cli();  // the events thread cannot run the work in between
    // Emptying the queue by hand makes the counts below exact, whatever was sampled earlier.
    sample_head = sample_tail = 0;
    for (int i = 0; i < 128; i++) batch_entropy_store(i, i, 0);
    // Bit 0 of pending says that the work is scheduled. With 128 of 256 slots filled it is still
    // clear; the 129th sample sets it.
    pending_at_128 = sample_work.pending & 1;
    batch_entropy_store(128, 128, 0);
    pending_at_129 = sample_work.pending & 1;
    head = sample_head;
    cpu_restore_flags(flags);
  });
  EXPECT_FALSE(pending_at_128);
  EXPECT_TRUE(pending_at_129);
  EXPECT_EQ(head, 129u);
}

TEST_F(Random, AFullQueueOverwritesItsNewestSample) {
  u32 head = 0;
  entropy_sample newest{};
  run([&] {
    u32 flags = cpu_save_flags();
    cpu_cli();
    sample_head = sample_tail = 0;
    // With the tail at 0 the head stops at 255, since one more step would make a full queue look
    // empty. Samples 255 to 299 all land in slot 255, each over the one before.
    for (u32 i = 0; i < 300; i++) batch_entropy_store(i, i, 0);
    head = sample_head;
    newest = sample_queue[255];
    cpu_restore_flags(flags);
  });
  EXPECT_EQ(head, 255u) << "one short of the tail";
  EXPECT_EQ(newest.data[0], 299u) << "the slot at the head took every later sample";
}

TEST_F(Random, UrandomAnswersEveryCountAndRandomWaitsForCreditedBits) {
  // 340 and 341 lie on both sides of the most a single read of 1:8 gives; 1:9 has no such limit
  // and must return each count in full.
  const std::vector<u32> sizes = {1, 10, 11, 340, 341, 4096, 100000};
  std::vector<long> got(sizes.size());
  long nonblock = 0, avail = -1;
  run([&] {
    Nodes n;
    long u = open_random(n, 9);
    // As large as the largest count in sizes.
    KBuf b(100000);
    for (size_t i = 0; i < sizes.size(); i++) got[i] = sys_read((unsigned)u, b.get(), sizes[i]);
    // O_NONBLOCK turns the wait for entropy into -EAGAIN, which keeps this task from sleeping
    // forever on an empty estimate.
    long r = open_random(n, 8, 2 | O_NONBLOCK);
    nonblock = sys_read((unsigned)r, b.get(), 16);
    avail = entropy(r);
    sys_close((unsigned)u);
    sys_close((unsigned)r);
  });
  for (size_t i = 0; i < sizes.size(); i++) EXPECT_EQ(got[i], (long)sizes[i]) << sizes[i] << " bytes";
  EXPECT_EQ(nonblock, -EAGAIN);
  EXPECT_EQ(avail, 0) << "seeding credits nothing";
}

TEST_F(Random, ABlockedReaderIsWokenByCreditedBitsAndGetsWhatTheyCover) {
  // Static, because the reader runs as a task of its own and its lambda captures nothing.
  static long got;
  static int left;
  static task_struct* reader_task;
  got = 0;
  left = -1;
  std::function<void()> reader = [] {
    Nodes n;
    KBuf b;
    long r = open_random(n, 8);
    reader_task = current;
    got = sys_read((unsigned)r, b.get(), 16);
    left = entropy(r);
    sys_close((unsigned)r);
  };
  task_struct* t = start(&reader, "reader");
  // Sleeping in the read is the state to wait for: credit given earlier would let the read finish
  // without ever blocking.
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE; }, 20000));
  EXPECT_EQ(got, 0) << "still waiting";
  run([&] {
    Nodes n;
    long r = open_random(n, 8);
    // 100 bits cover 12 whole bytes. Those cost 96 bits, so the 16-byte read returns 12 and 4 bits
    // remain.
    credit(r, 100);
    sys_close((unsigned)r);
  });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  EXPECT_EQ(got, 12) << "100 bits cover 12 bytes";
  EXPECT_EQ(left, 4);
}

TEST_F(Random, ASignalEndsABlockedRead) {
  static long got;
  got = 0;
  std::function<void()> reader = [] {
    Nodes n;
    KBuf b;
    long r = open_random(n, 8);
    got = sys_read((unsigned)r, b.get(), 16);
    sys_close((unsigned)r);
  };
  task_struct* t = start(&reader, "reader");
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE; }, 20000));
  // No entropy is credited in this test, so the signal is what ends the sleep.
  run([t] { send_sig(SIGUSR1, t, 1); });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  // Nothing had been read when the signal came, so the read gives the restart code and not a byte
  // count.
  EXPECT_EQ(got, -ERESTARTSYS);
}

TEST_F(Random, ABlockingReadGivesAtMost340BytesAndPollFollowsTheEstimate) {
  long big = 0;
  unsigned empty_mask = 0, some_mask = 0;
  int full = 0, zero = 1;
  run([&] {
    Nodes n;
    KBuf b(1000);
    long r = open_random(n, 8);
    file* f = fget((unsigned)r);
    // A null table asks for the mask without registering a waiter.
    empty_mask = f->f_op->poll(f, nullptr);
    credit(r, 100);
    some_mask = f->f_op->poll(f, nullptr);
    fput(f);
    // Far more than fits: the estimate stops at the pool's 4096 bits.
    credit(r, 100000);
    full = entropy(r);
    // 4096 bits would cover 512 bytes, so the result is bounded by the limit on a single read and
    // not by the estimate.
    big = sys_read((unsigned)r, b.get(), 1000);
    // The same in the other direction: the estimate stops at 0 instead of turning negative.
    credit(r, -100000);
    zero = entropy(r);
    sys_close((unsigned)r);
  });
  // Writable only, POLLOUT | POLLWRNORM. The credited bits add POLLIN | POLLRDNORM, 0x41, which
  // makes 0x145.
  EXPECT_EQ(empty_mask, 0x104u);
  EXPECT_EQ(some_mask, 0x145u);
  EXPECT_EQ(full, 4096);
  EXPECT_GT(big, 0);
  EXPECT_LE(big, 340);
  EXPECT_EQ(zero, 0);
}

TEST_F(Random, IoctlsNeedTheAdministratorButForTheCount) {
  struct {
    int getpool_neg, addentropy_neg, unknown, getent, without_cap[5];
    int getpool, words, estimate_at_1;
  } s{};
  run([&] {
    Nodes n;
    long r = open_random(n, 8);
    // 200 ints leave room for the two header ints and all 128 words of the pool.
    int* p = static_cast<int*>(kmalloc(4 * 200, GFP_KERNEL));
    credit(r, 77);
    p[0] = -1;
    s.getpool_neg = ioctl(r, RNDGETPOOL, p);
    // p[0] goes in as 3 and comes back as the pool's word count; p[1] comes back as the estimate.
    p[0] = 3;
    s.getpool = ioctl(r, RNDGETPOOL, p);
    s.words = p[0];
    s.estimate_at_1 = p[1];
    // For this command p[0] is the number of bits to credit and p[1] the size of the data; a
    // negative credit is refused.
    p[0] = -1;
    p[1] = 0;
    s.addentropy_neg = ioctl(r, RNDADDENTROPY, p);
    s.unknown = ioctl(r, 0x5299, p);
    // Dropped only after the calls above, which need it. From here on reading the estimate still
    // works, while the five commands in cmds answer -EPERM.
    drop_capability(CAP_SYS_ADMIN);
    s.getent = ioctl(r, RNDGETENTCNT, p);
    const unsigned cmds[] = {RNDADDTOENTCNT, RNDGETPOOL, RNDADDENTROPY, RNDZAPENTCNT, RNDCLEARPOOL};
    for (int i = 0; i < 5; i++) s.without_cap[i] = ioctl(r, cmds[i], p);
    kfree(p);
    sys_close((unsigned)r);
  });
  EXPECT_EQ(s.getpool_neg, -EFAULT);
  EXPECT_EQ(s.getpool, 0);
  EXPECT_EQ(s.words, 128) << "the primary pool's word count";
  EXPECT_EQ(s.estimate_at_1, 77);
  EXPECT_EQ(s.addentropy_neg, -EINVAL);
  EXPECT_EQ(s.unknown, -EINVAL);
  EXPECT_EQ(s.getent, 0);
  for (int v : s.without_cap) EXPECT_EQ(v, -EPERM);
}

class NoPools : public Random {
 protected:
  // Set in the constructor, because gtest runs that before SetUp, where the machine is brought up.
  NoPools() { fail_pools_ = true; }
};

TEST_F(NoPools, TheDevicesAnswerEioAndPollNothing) {
  struct {
    long rd, urd, wr, ioc;
    unsigned poll;
    bool primary_missing;
  } s{};
  run([&] {
    Nodes n;
    KBuf b;
    long r = open_random(n, 8), u = open_random(n, 9);
    s.rd = sys_read((unsigned)r, b.get(), 16);
    s.urd = sys_read((unsigned)u, b.get(), 16);
    s.wr = sys_write((unsigned)u, b.get(), 16);
    s.ioc = ioctl(r, RNDGETENTCNT, b.get());
    file* f = fget((unsigned)r);
    // With no pools the mask is 0: neither readable nor writable.
    s.poll = f->f_op->poll(f, nullptr);
    fput(f);
    s.primary_missing = primary_pool == nullptr;
    sys_close((unsigned)r);
    sys_close((unsigned)u);
  });
  EXPECT_TRUE(s.primary_missing);
  EXPECT_EQ(s.rd, -EIO);
  EXPECT_EQ(s.urd, -EIO);
  EXPECT_EQ(s.wr, -EIO);
  EXPECT_EQ(s.ioc, -EIO);
  EXPECT_EQ(s.poll, 0u);
}

// ---- a sampled line ----

volatile u32 g_handled;
// The handler does nothing but count; raise_with watches the counter to learn that an interrupt
// was taken.
irqreturn_t count_irq(int, void*, pt_regs*) {
  g_handled = g_handled + 1;
  return IRQ_HANDLED;
}

// Takes the same path as the tests above, but from real interrupts: handler, sample, queue, work,
// pool, and finally the blocked reader.
class SampledLine : public Random {
 protected:
  static constexpr int kLine = 9;
  void SetUp() override {
    Random::SetUp();
    g_handled = 0;
    int r = -1;
    // SA_SAMPLE_RANDOM makes the kernel take a timing sample for the interrupts on this line.
    run([&] { r = request_irq(kLine, count_irq, SA_SAMPLE_RANDOM, "sampled", nullptr); });
    ASSERT_EQ(r, 0);
  }
  void TearDown() override {
    // Freed while the machine still runs, hence before the base class's TearDown. The null id has
    // to match the one given to request_irq.
    run([] { free_irq(kLine, nullptr); });
    Random::TearDown();
  }
  // The line raised once for each counter value, each taken before the next.
  void raise_with(const std::vector<u64>& tsc) {
    for (u64 v : tsc) {
      // Queued before the line is raised, since the interrupt reads the counter as it is taken.
      tm_.machine().queue_tsc(v);
      u32 before = g_handled;
      tm_.raise_irq(kLine);
      // Raising again before the handler ran could merge two interrupts into one and leave a
      // counter value over for the next sample.
      ASSERT_TRUE(wait_until([before] { return g_handled > before; }, 20000));
    }
  }
  // A reader of 16 bytes of 1:8, started; its answer lands in *got.
  task_struct* start_reader(long* got) {
    // The task outlives this call, so both the target pointer and the body are static. One reader
    // at a time: a second call would redirect the first one's answer.
    static long* out;
    out = got;
    static std::function<void()> body = [] {
      Nodes n;
      KBuf b;
      long r = open_random(n, 8);
      *out = sys_read((unsigned)r, b.get(), 16);
      sys_close((unsigned)r);
    };
    return start(&body, "reader");
  }
};

TEST_F(SampledLine, JitteredInterruptsLiftTheEstimateAndWakeABlockedReader) {
  static long got;
  got = 0;
  task_struct* t = start_reader(&got);
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE; }, 20000));
  std::vector<u64> tsc;
  u64 at = 0;
  // A fixed seed makes the irregular spacing the same on every run.
  u32 seed = 12345;
  // 300 samples are well past half the queue, so the work that moves them into the pools is
  // scheduled on the way.
  for (int i = 0; i < 300; i++) {
    seed = seed * 1103515245 + 12345;
    // Steps of 2000 to 7999 counts, so the differences between successive steps seldom vanish and
    // most samples can earn credit.
    at += 2000 + (seed >> 16) % 6000;
    tsc.push_back(at);
  }
  raise_with(tsc);
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000)) << "the queued samples' work woke the reader";
  EXPECT_GT(got, 0);
}

TEST_F(SampledLine, EvenlySpacedInterruptsCreditOnlyTheFirstAndTheReaderStaysBlocked) {
  static long got;
  got = 0;
  task_struct* t = start_reader(&got);
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE; }, 20000));
  std::vector<u64> tsc;
  // 129 samples: the last schedules the work that takes them all.
  for (int i = 1; i <= 129; i++) tsc.push_back(1000ull * (u64)i);
  // Counter values 1000, 2000, 3000 and so on: the first sample earns 8 bits as a lone 1000 does;
  // from the second on the step is constant, a difference is 0 and nothing is credited.
  raise_with(tsc);
  // Tail equal to head means the queue was taken, and a clear pending bit means no further run is
  // waiting.
  ASSERT_TRUE(wait_until([] { return sample_tail == sample_head && !(sample_work.pending & 1); }, 20000));
  int estimate = -1;
  // Summed over both pools, so the check holds wherever the 8 bits ended up.
  run([&] { estimate = primary_pool->bits_estimate + secondary_pool->bits_estimate; });
  EXPECT_EQ(estimate, 8) << "only the first sample credits";
  s32 state = t->state;
  EXPECT_EQ(state, TASK_INTERRUPTIBLE) << "the reader waits on";
  EXPECT_EQ(got, 0);
  // Ends the reader, which would otherwise still be blocked in its read when the fixture is torn
  // down.
  run([&] { send_sig(SIGUSR1, t, 1); });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
}

// ---- sysctl ----

// A binary sysctl of kernel.random.<row> by a kernel task: its answer; the old value's bytes
// in old (len bytes asked), the new value from new_bytes when given.
long random_sysctl(int row, void* old, size_t* oldlen, const void* newval, size_t newlen) {
  // Three 4-byte ints: the path kern, random, row.
  int* name = static_cast<int*>(kmalloc(12, GFP_KERNEL));
  name[0] = CTL_KERN;
  name[1] = KERN_RANDOM;
  name[2] = row;
  long r = do_sysctl(name, 3, old, oldlen, const_cast<void*>(newval), newlen);
  kfree(name);
  return r;
}

// The value and its length in kernel memory, for sysctl rows that are one int. The constructor
// allocates and the destructor frees, so an object belongs inside a kernel task.
struct IntRow {
  int* v;
  size_t* len;
  IntRow() : v(static_cast<int*>(kmalloc(4, GFP_KERNEL))), len(static_cast<size_t*>(kmalloc(4, GFP_KERNEL))) {}
  ~IntRow() {
    kfree(v);
    kfree(len);
  }
  // Returns the sysctl's answer; the value itself lands in *v.
  long read(int row) {
    *len = 4;
    return random_sysctl(row, v, len, nullptr, 0);
  }
  long write(int row, int value) {
    *v = value;
    return random_sysctl(row, nullptr, nullptr, v, 4);
  }
};

TEST_F(Random, PoolsizeResizesThePrimaryPoolToARowOfTheLayoutTable) {
  struct Size {
    int bytes;
    long answer;
    u32 words;
  };
  // A size is rounded up to the next row: 1000 bytes give 256 words (1024 bytes) and 100 give 32
  // words (128 bytes). 16000 exceeds the largest row and is refused, which leaves the 2048 words
  // of the previous resize.
  const Size sizes[] = {{1000, 0, 256}, {100, 0, 32}, {8192, 0, 2048}, {16000, -EINVAL, 2048}};
  long answers[4];
  u32 words[4];
  int avail_after = -1, avail_direct = -2, poolsize = 0;
  run([&] {
    IntRow row;
    for (int i = 0; i < 4; i++) {
      answers[i] = row.write(1, sizes[i].bytes);
      words[i] = primary_pool->word_count;
    }
    // Set through the pointer after the resizes, so that row 2 can be seen to read the current
    // pool and not an earlier one.
    primary_pool->bits_estimate = 1234;
    row.read(2);
    avail_after = *row.v;
    avail_direct = primary_pool->bits_estimate;
    row.read(1);
    // In bytes: 2048 words of 4.
    poolsize = *row.v;
  });
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(answers[i], sizes[i].answer) << sizes[i].bytes;
    EXPECT_EQ(words[i], sizes[i].words) << sizes[i].bytes;
  }
  EXPECT_EQ(avail_after, 1234) << "entropy_avail is the new pool's";
  EXPECT_EQ(avail_direct, 1234);
  EXPECT_EQ(poolsize, 8192);
}

TEST_F(Random, ARefillTakesAtMost85BytesWhateverTheWakeThreshold) {
  long threshold = 1, got = 0;
  int left = 0;
  run([&] {
    IntRow row;
    // Row 3 is the read wake threshold in bits. At 4096 it would ask for the whole pool if the
    // size of a refill followed it without a limit.
    threshold = row.write(3, 4096);
    primary_pool->bits_estimate = 4096;
    Nodes n;
    KBuf b;
    long u = open_random(n, 9);
    // One byte of 1:9 is enough to make the secondary pool refill itself from the primary one.
    got = sys_read((unsigned)u, b.get(), 1);
    left = primary_pool->bits_estimate;
    sys_close((unsigned)u);
    row.write(3, 64);
  });
  EXPECT_EQ(threshold, 0);
  EXPECT_EQ(got, 1);
  // 85 bytes are 680 bits, so 3416 remain.
  EXPECT_EQ(left, 4096 - 85 * 8);
}

TEST_F(Random, UuidIsNewEachReadAndBootIdStays) {
  unsigned char uuid[2][16], boot[2][16];
  run([&] {
    unsigned char* buf = static_cast<unsigned char*>(kmalloc(16, GFP_KERNEL));
    size_t* len = static_cast<size_t*>(kmalloc(4, GFP_KERNEL));
    for (int i = 0; i < 2; i++) {
      *len = 16;
      // Row 6 is the uuid and row 5 the boot id. The length is set anew before each call because
      // the sysctl writes the length it returned to the same place.
      random_sysctl(6, buf, len, nullptr, 0);
      tavro::memcpy(uuid[i], buf, 16);
      *len = 16;
      random_sysctl(5, buf, len, nullptr, 0);
      tavro::memcpy(boot[i], buf, 16);
    }
    kfree(buf);
    kfree(len);
  });
  EXPECT_NE(std::string(reinterpret_cast<char*>(uuid[0]), 16), std::string(reinterpret_cast<char*>(uuid[1]), 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(boot[0]), 16), std::string(reinterpret_cast<char*>(boot[1]), 16));
  // boot[1] was just found equal to boot[0], so one of them is enough.
  for (auto* u : {uuid[0], uuid[1], boot[0]}) {
    EXPECT_EQ(u[6] >> 4, 4) << "version 4";
    // The top two bits of byte 8 are binary 10.
    EXPECT_EQ(u[8] >> 6, 2) << "the DCE variant";
  }
}

TEST_F(Random, TheIpIdKeyIsRenewedOnlyAfter300Seconds) {
  u32 first = 0, same = 0, later = 0;
  run([&] {
    first = secure_ip_id(0x0A000001);
    // The clock is moved by hand instead of waiting. After 250 seconds the key is still in use;
    // the next 100 bring the total to 350, past the limit.
    xtime.tv_sec += 250;
    same = secure_ip_id(0x0A000001);
    xtime.tv_sec += 100;
    later = secure_ip_id(0x0A000001);
  });
  EXPECT_EQ(first, same);
  EXPECT_NE(first, later);
}

// ---- hashes ----

TEST(RandomHashes, Sha1OfThePaddedAbcBlock) {
  // The three letters followed by the padding byte 0x80, already as a big-endian word. The last
  // word, 0x18, is the message length of 24 bits.
  u32 block[16] = {0x61626380};
  block[15] = 0x18;
  // SHA-1's standard initial state. The function updates it in place, so after a single block it
  // holds the finished digest.
  u32 digest[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  sha1_compress(digest, block);
  const u32 want[5] = {0xA9993E36, 0x4706816A, 0xBA3E2571, 0x7850C26C, 0x9CD0D89D};
  for (int i = 0; i < 5; i++) EXPECT_EQ(digest[i], want[i]) << i;
}

// MD4's three rounds as RFC 1320 writes them out, over 8 words instead of 16.
u32 reference_half_md4(u32 buf[4], const u32 x[8]) {
  auto rot = [](u32 v, int s) { return (v << s) | (v >> (32 - s)); };
  auto F = [](u32 x, u32 y, u32 z) { return (x & y) | (~x & z); };
  // The majority of the three bits, written out as in the RFC.
  auto G = [](u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  a = rot(a + F(b, c, d) + x[0], 3);
  d = rot(d + F(a, b, c) + x[1], 7);
  c = rot(c + F(d, a, b) + x[2], 11);
  b = rot(b + F(c, d, a) + x[3], 19);
  a = rot(a + F(b, c, d) + x[4], 3);
  d = rot(d + F(a, b, c) + x[5], 7);
  c = rot(c + F(d, a, b) + x[6], 11);
  b = rot(b + F(c, d, a) + x[7], 19);
  // MD4's additive constants for rounds two and three; round one adds none.
  const u32 k2 = 0x5A827999, k3 = 0x6ED9EBA1;
  // Round two takes the odd words first, then the even ones: 1, 3, 5, 7, 0, 2, 4, 6, with shifts
  // 3, 5, 9, 13.
  a = rot(a + G(b, c, d) + x[1] + k2, 3);
  d = rot(d + G(a, b, c) + x[3] + k2, 5);
  c = rot(c + G(d, a, b) + x[5] + k2, 9);
  b = rot(b + G(c, d, a) + x[7] + k2, 13);
  a = rot(a + G(b, c, d) + x[0] + k2, 3);
  d = rot(d + G(a, b, c) + x[2] + k2, 5);
  c = rot(c + G(d, a, b) + x[4] + k2, 9);
  b = rot(b + G(c, d, a) + x[6] + k2, 13);
  // Round three takes the words in the order 3, 7, 2, 6, 1, 5, 0, 4, with shifts 3, 9, 11, 15.
  a = rot(a + H(b, c, d) + x[3] + k3, 3);
  d = rot(d + H(a, b, c) + x[7] + k3, 9);
  c = rot(c + H(d, a, b) + x[2] + k3, 11);
  b = rot(b + H(c, d, a) + x[6] + k3, 15);
  a = rot(a + H(b, c, d) + x[1] + k3, 3);
  d = rot(d + H(a, b, c) + x[5] + k3, 9);
  c = rot(c + H(d, a, b) + x[0] + k3, 11);
  b = rot(b + H(c, d, a) + x[4] + k3, 15);
  // The working values are added to the old state and do not replace it, so the result depends on
  // the incoming state as well.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
  return buf[1];
}

TEST(RandomHashes, HalfMd4FollowsMd4sRounds) {
  // Includes zero, all ones and a lone top bit, to exercise carries and rotations.
  u32 in[8] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, 0xDEADBEEF, 0, 0xFFFFFFFF, 0x80000000};
  // Two equal copies, since both functions change the state they are given.
  u32 ours[4] = {1, 2, 3, 4}, theirs[4] = {1, 2, 3, 4};
  u32 r1 = half_md4_transform(ours, in);
  u32 r2 = reference_half_md4(theirs, in);
  EXPECT_EQ(r1, r2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(ours[i], theirs[i]) << i;
}

}  // namespace
