// The three I/O schedulers on one fixed request pattern through the null RAM disk, whose
// thread serves one request at a time and counts a modelled time for each (a fixed cost and a
// cost per sector of head travel) on the disk's own clock, ending it once every other task is
// idle or waiting. Two synchronous readers stream far apart, one read outstanding each; an
// asynchronous writer streams between them; 1,000 writes land at pseudo-random sectors. Per
// scheduler: head travel, turns, bios per request, read latency and run time (on the disk's
// clock), requests per second and host CPU per request; the first dispatches go to standard
// error. Ratios are each scheduler over noop.
// With one read outstanding per reader, the only read queued when one ends is the other
// reader's, 4,000,000 sectors off: noop swings the head across for almost every read. Every
// worker submits what it can while a request is served, so the streamer's writes are queued
// early: deadline serves them in sorted batches between the readers' reads (a scattered write
// is a batch of its own), and its travel is about 0.6 of noop's; anticipation's idling keeps
// one reader's stream going, and its travel is about a hundredth of noop's.
// The workers' own time counts as nothing on the disk's clock, so noop's pattern is the same on
// a busy host as on an idle one. The schedulers' own timers (deadline's expiries,
// anticipation's wait and think time) still run on the machine's clock, which follows the
// host's: on a busy host deadline's figures move by a thousandth and anticipation's by tens of
// percent of its small travel.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "sim/cpu/clock.h"
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"

#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/jiffies.h"
#include "linux/kdev_t.h"
#include "linux/mm.h"
#include "linux/sched.h"

extern "C" int QVRX_INITCALL_4deadline_slab_setup(void);
extern "C" int QVRX_INITCALL_4as_slab_setup(void);

namespace {

using namespace tavro;
using tmrd::rd;

constexpr u32 kCapacity = 8000000;  // sectors: about 4 GB
constexpr u32 kApart = 4000000;
const int kReads = bench::pick(512, 32);      // 4 KB each, per reader
const int kStream = bench::pick(1024, 64);    // 4 KB bios
const int kScattered = bench::pick(1000, 64);

// A worker's bios: how many ended, and who waits for them.
struct Worker {
  volatile int ended;
  task_struct* task;
  u64 latency_sum, latency_worst;  // reads, in microseconds of the disk's clock
  u64 submitted_at;
};

struct Pattern {
  block_device* bdev;
  page* shared;  // the null disk never touches data
  Worker readers[2], stream, scattered;
  volatile int done;
  volatile bool go;  // every worker starts once all four exist
};
Pattern pat;

int ended(bio* b, unsigned int, int) {
  if (b->bi_size) return 1;
  auto* w = static_cast<Worker*>(b->bi_private);
  bool read = !(b->bi_rw & 1);
  bio_put(b);
  if (read) {
    u64 t = rd.motion.clock_us - w->submitted_at;
    w->latency_sum += t;
    if (t > w->latency_worst) w->latency_worst = t;
  }
  w->ended++;
  wake_up_process(w->task);
  return 0;
}

void submit(Worker* w, int dir, u32 sector, bool sync) {
  bio* b = bio_alloc(GFP_KERNEL, 1);
  b->bi_bdev = pat.bdev;
  b->bi_sector = sector;
  b->bi_io_vec[0] = {pat.shared, 4096, 0};
  b->bi_vcnt = 1;
  b->bi_size = 4096;
  b->bi_end_io = ended;
  b->bi_private = w;
  if (sync) b->bi_rw |= 1u << BIO_RW_SYNC;
  w->submitted_at = rd.motion.clock_us;
  submit_bio(dir, b);
}

void wait_go(Worker* w) {
  w->task = current;
  while (!pat.go) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }
}

void wait_for(Worker* w, int n) {
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (w->ended >= n) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

int reader(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  wait_go(w);
  u32 base = w == &pat.readers[0] ? 0 : kApart;
  for (int i = 0; i < kReads; i++) {
    submit(w, READ, base + 8 * (u32)i, true);
    wait_for(w, i + 1);
  }
  pat.done++;
  return 0;
}

int streamer(void*) {
  Worker* w = &pat.stream;
  wait_go(w);
  for (int i = 0; i < kStream; i++) submit(w, WRITE, kApart / 2 + 8 * (u32)i, false);
  wait_for(w, kStream);
  pat.done++;
  return 0;
}

int scatterer(void*) {
  Worker* w = &pat.scattered;
  wait_go(w);
  u32 seed = 12345;
  for (int i = 0; i < kScattered; i++) {
    seed = seed * 1103515245u + 12345u;
    submit(w, WRITE, (seed >> 8) % (kCapacity / 8 - 1) * 8, false);
  }
  wait_for(w, kScattered);
  pat.done++;
  return 0;
}

struct Result {
  double travel, turns, bios_per_request, latency_mean, latency_worst, machine_ms, requests, cpu_ns;
};

double cpu_now_ns() {
  ::timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

class SchedIoBench : public disks::Disks {
 public:
  void TestBody() override {}

  Result pattern(elevator_s* e, const char* name) {
    static long wrong;
    static elevator_s* chosen;
    wrong = 0;
    chosen = e;
    run([] {
      tmrd::Limits limits = {};
      limits.elevator = chosen;
      limits.null_disk = true;
      limits.null_fixed_ms = 1;
      limits.null_sectors_per_ms = 200000;
      pat = {};
      if (tmrd::setup(kCapacity, limits)) {
        wrong++;
        return;
      }
      pat.bdev = bdget(MKDEV((u32)rd.major, 0));
      if (blkdev_get(pat.bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) wrong++;
      pat.shared = alloc_page(GFP_KERNEL);
    });
    bench::check(wrong == 0, "the null disk did not start with %s", name);
    double start_cpu = cpu_now_ns();
    run([] {
      kernel_thread(reader, &pat.readers[0], 0);
      kernel_thread(reader, &pat.readers[1], 0);
      kernel_thread(streamer, nullptr, 0);
      kernel_thread(scatterer, nullptr, 0);
      pat.go = true;
      while (pat.done < 4) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(1);
      }
    }, "pattern");
    Result r = {};
    r.cpu_ns = cpu_now_ns() - start_cpu;
    const tmrd::Motion& m = rd.motion;
    r.machine_ms = (double)m.clock_us / 1000;
    r.travel = (double)m.travel;
    r.turns = m.turns;
    r.requests = m.requests;
    r.bios_per_request = m.requests ? (double)m.bios / m.requests : 0;
    u64 sum = pat.readers[0].latency_sum + pat.readers[1].latency_sum;
    r.latency_mean = (double)sum / (2 * kReads) / 1000;
    r.latency_worst = (double)std::max(pat.readers[0].latency_worst, pat.readers[1].latency_worst) / 1000;
    std::fprintf(stderr, "%s, first dispatches:", name);
    for (int i = 0; i < rd.logged && i < 32; i++)
      std::fprintf(stderr, " %c%u", rd.log[i].dir ? 'W' : 'R', rd.log[i].sector);
    std::fprintf(stderr, "\n");
    run([] {
      blkdev_put(pat.bdev);
      __free_pages(pat.shared, 0);
      tmrd::teardown();
    });
    std::printf("sched-%s-travel: %.0f sectors\n", name, r.travel);
    std::printf("sched-%s-turns: %.0f turns\n", name, r.turns);
    std::printf("sched-%s-bios-per-request: %.2f bios\n", name, r.bios_per_request);
    std::printf("sched-%s-read-latency-mean: %.2f ms\n", name, r.latency_mean);
    std::printf("sched-%s-read-latency-worst: %.1f ms\n", name, r.latency_worst);
    std::printf("sched-%s-time: %.0f ms\n", name, r.machine_ms);
    std::printf("sched-%s-requests-per-s: %.0f requests\n", name, r.requests * 1000 / r.machine_ms);
    std::printf("sched-%s-cpu-per-request: %.0f ns\n", name, r.cpu_ns / r.requests);
    return r;
  }

  void run_all() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");  // with the bio pools
    bench::check(initcall(QVRX_INITCALL_4deadline_slab_setup) == 0, "the deadline cache failed");
    bench::check(initcall(QVRX_INITCALL_4as_slab_setup) == 0, "the anticipatory cache failed");
    Result noop = pattern(&elevator_noop, "noop");
    Result deadline = pattern(&iosched_deadline, "deadline");
    Result as = pattern(&iosched_as, "as");
    std::printf("ratio sched-deadline-travel: %.3f\n", deadline.travel / noop.travel);
    std::printf("ratio sched-as-travel: %.3f\n", as.travel / noop.travel);
    std::printf("ratio sched-deadline-time: %.3f\n", deadline.machine_ms / noop.machine_ms);
    std::printf("ratio sched-as-time: %.3f\n", as.machine_ms / noop.machine_ms);
    double noop_cpu = noop.cpu_ns / noop.requests;
    std::printf("ratio sched-deadline-cpu: %.3f\n", deadline.cpu_ns / deadline.requests / noop_cpu);
    std::printf("ratio sched-as-cpu: %.3f\n", as.cpu_ns / as.requests / noop_cpu);
  }
};

}  // namespace

int main() {
  SchedIoBench bench;
  bench.run_all();
  return 0;
}
