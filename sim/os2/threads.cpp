/*
 * Runs the machine's threads on host threads. launch gives a thread its Record, at ring 0 also a
 * stack, and starts thread_main, which runs the routine or body and marks the record done; reap or
 * stop_all then joins the host thread and gives the stack back. exit_current and leave_on_stop end
 * a thread early by jumping to the start frame found through tls_record, which runs no destructors
 * on the way. lock_ guards the lists and the id maps and is released before a host thread is
 * joined.
 */
#include "sim/os2/threads.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "sim/os2/events.h"

namespace sim {

// The host thread and the processor hold pointers into this record, so it has to stay at one
// address until the host thread has been joined.
struct Threads::Record {
  ThreadContext ctx;
  Threads* owner = nullptr;
  bool ring0 = false;
  void (*routine)() = nullptr;
  std::function<void()> body;
  uint32_t stack_range = 0;  // guard page, then the stack
  pthread_t host{};
  // Stored with release as the thread's last step and read with acquire, so whoever sees true also
  // sees what the thread wrote before.
  std::atomic<bool> done{false};
  // The buffer of __builtin_setjmp, which takes five words.
  void* start[5] = {};
};

namespace {

// Null on host threads that launch did not start; leave_on_stop and exit_current tell them apart
// by this.
thread_local constinit void* tls_record = nullptr;

constexpr uint32_t kGuard = kPageSize;

}  // namespace

bool join_within(pthread_t host, int ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // pthread_timedjoin_np wants an absolute time with tv_nsec below one second: 980,000,000 ns plus
  // 50 ms is 1,030,000,000, carried as 1 s and 30,000,000 ns.
  ts.tv_nsec += static_cast<long>(ms) * 1000 * 1000;
  ts.tv_sec += ts.tv_nsec / 1000000000;
  ts.tv_nsec %= 1000000000;
  return pthread_timedjoin_np(host, nullptr, &ts) == 0;
}

Threads::Threads(Cpu& cpu, Events& events) : cpu_(cpu), events_(events) {
  next_tid_[kSystemPid] = 1;
  parent_[kSystemPid] = 0;
}

Threads::~Threads() {
  stop_all();
  ThreadContext* self = current_thread();
  // The contexts die with adopted_, so if the destroying thread is itself adopted, its binding has
  // to go first.
  for (auto& c : adopted_)
    if (c.get() == self) bind_current_thread(nullptr);
}

void Threads::stop_all() {
  // Comes before the list is taken, because create_ring0 and start_thread refuse new threads once
  // the processor is stopping.
  cpu_.stop();
  std::list<std::unique_ptr<Record>> records;
  {
    std::lock_guard g(lock_);
    // Taken out under the lock but joined without it: a thread on its way out may still call in
    // and need lock_.
    records.swap(records_);
  }
  for (auto& r : records) {
    bool ended = false;
    for (int round = 0; round < 40 && !ended; ++round) {
      // Woken again in each round, as the thread may not have been waiting the last time. 40
      // rounds of 50 ms give it about two seconds.
      cpu_.wake_for_stop(&r->ctx);
      ended = join_within(r->host, 50);
    }
    if (!ended) {
      // Still running driver code: its stack and record must outlive it.
      std::fprintf(stderr, "sim threads: thread %u.%u did not end with the machine\n",
                   r->ctx.pid, r->ctx.tid);
      pthread_detach(r->host);
      r.release();
      continue;
    }
    if (r->stack_range) {
      unmap_to_reserved(r->stack_range, kGuard + kStackSize);
      stacks_.release(r->stack_range, kGuard + kStackSize);
    }
  }
}

// The caller holds lock_. Ids count up from 1 within a process and are not handed back when a
// thread ends.
uint16_t Threads::next_tid_locked(uint16_t pid) {
  auto it = next_tid_.find(pid);
  if (it == next_tid_.end()) it = next_tid_.emplace(pid, 1).first;
  return it->second++;
}

void* Threads::thread_main(void* arg) {
  tls_record = arg;
  auto* r = static_cast<Record*>(arg);
  bind_current_thread(&r->ctx);
  // Gives 0 on the first pass and 1 after a jump. The record is fetched again from tls_record on
  // both sides, since a local kept in a register cannot be relied on after the jump.
  if (__builtin_setjmp(static_cast<Record*>(tls_record)->start) == 0) {
    r = static_cast<Record*>(tls_record);
    if (r->ring0) {
      r->owner->cpu_.take_token();
      DriverCode driver;
      r->routine();
    } else {
      r->body();
    }
  }
  // Here by returning, by service 151, or by the machine stopping.
  r = static_cast<Record*>(tls_record);
  Threads* self = r->owner;
  self->cpu_.forget(&r->ctx);
  bind_current_thread(nullptr);
  // From here on reap may pick up the record, but its pthread_join still waits for this function
  // to return.
  r->done.store(true, std::memory_order_release);
  return nullptr;
}

void Threads::leave_on_stop(ThreadContext* t) {
  auto* r = static_cast<Record*>(tls_record);
  // The context of an adopted thread has no record and no start frame here, so it is left alone.
  if (!r || &r->ctx != t) return;
  // The event wait lives in the frames the jump abandons.
  r->owner->events_.forget(t);
  r->owner->cpu_.forget(t);
  __builtin_longjmp(r->start, 1);
}

void Threads::exit_current() {
  auto* r = static_cast<Record*>(tls_record);
  if (!r) {
    std::fprintf(stderr, "sim threads: thread exit from a thread the machine did not start\n");
    std::abort();
  }
  __builtin_longjmp(r->start, 1);
}

Threads::Record* Threads::launch(uint16_t pid, bool ring0, void (*routine)(),
                                 std::function<void()> body) {
  // Collects ended threads first, so that their stacks are free again for the allocation below.
  reap(false);
  auto r = std::make_unique<Record>();
  r->owner = this;
  r->ring0 = ring0;
  r->routine = routine;
  r->body = std::move(body);
  r->ctx.cpu = &cpu_;
  r->ctx.pid = pid;
  r->ctx.ring = ring0 ? Ring::kernel : Ring::program;
  r->ctx.on_stop = leave_on_stop;
  {
    std::lock_guard g(lock_);
    if (!next_tid_.count(pid)) return nullptr;
    r->ctx.tid = next_tid_locked(pid);
    r->ctx.ppid = parent_[pid];
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (ring0) {
    r->stack_range = stacks_.allocate(kGuard + kStackSize);
    if (!r->stack_range) {
      pthread_attr_destroy(&attr);
      return nullptr;
    }
    // The lowest page of the range stays unmapped: a stack growing down past stack_lo runs into it
    // instead of into a neighbour's memory.
    map_anonymous(r->stack_range + kGuard, kStackSize);
    r->ctx.stack_lo = r->stack_range + kGuard;
    r->ctx.stack_hi = r->ctx.stack_lo + kStackSize;
    pthread_attr_setstack(&attr, reinterpret_cast<void*>(r->ctx.stack_lo), kStackSize);
  }
  Record* raw = r.get();
  int rc = pthread_create(&raw->host, &attr, thread_main, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread runs on the stack and no list holds the record, so the stack is given back here;
    // the thread id stays used up.
    if (raw->stack_range) {
      unmap_to_reserved(raw->stack_range, kGuard + kStackSize);
      stacks_.release(raw->stack_range, kGuard + kStackSize);
    }
    return nullptr;
  }
  std::lock_guard g(lock_);
  records_.push_back(std::move(r));
  return raw;
}

uint32_t Threads::create_ring0(uint32_t* tid_out, void (*routine)()) {
  MachineCode machine;
  if (!routine || cpu_.stopping()) return 0;
  Record* r = launch(kSystemPid, true, routine, {});
  if (!r) return 0;
  if (tid_out) *tid_out = r->ctx.tid;
  return r->ctx.tid;
}

// Only draws a number and records the parent and the id counter; no host thread exists until
// start_thread or attach_current.
uint16_t Threads::create_process(uint16_t parent) {
  std::lock_guard g(lock_);
  uint16_t pid = next_pid_++;
  next_tid_[pid] = 1;
  parent_[pid] = parent;
  return pid;
}

uint16_t Threads::start_thread(uint16_t pid, std::function<void()> body) {
  if (pid == kSystemPid || !body || cpu_.stopping()) return 0;
  Record* r = launch(pid, false, nullptr, std::move(body));
  return r ? r->ctx.tid : 0;
}

// Looks at done about once a millisecond. An unknown or already collected thread counts as ended
// and answers true; within_ms 0 looks once, a negative value waits without limit.
bool Threads::join(uint16_t pid, uint16_t tid, int within_ms) {
  for (int waited = 0;; waited++) {
    bool running = false;
    {
      std::lock_guard g(lock_);
      for (auto& r : records_)
        if (r->ctx.pid == pid && r->ctx.tid == tid && !r->done.load(std::memory_order_acquire))
          running = true;
    }
    if (!running) break;
    if (within_ms >= 0 && waited >= within_ms) return false;
    timespec pause{0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  reap(false);
  return true;
}

ThreadContext* Threads::attach_current(uint16_t pid) {
  auto c = std::make_unique<ThreadContext>();
  c->cpu = &cpu_;
  c->pid = pid;
  c->ring = Ring::program;
  {
    std::lock_guard g(lock_);
    if (!parent_.count(pid)) parent_[pid] = 0;
    c->tid = next_tid_locked(pid);
    c->ppid = parent_[pid];
    // Keeps create_process clear of adopted numbers: after adopting process 9 the next new one is
    // 10.
    if (pid >= next_pid_) next_pid_ = static_cast<uint16_t>(pid + 1);
  }
  bind_current_thread(c.get());
  ThreadContext* raw = c.get();
  std::lock_guard g(lock_);
  adopted_.push_back(std::move(c));
  return raw;
}

void Threads::detach_current() {
  ThreadContext* self = current_thread();
  if (!self) return;
  // The processor and the thread binding have to let go of the context before remove_if destroys
  // it.
  cpu_.forget(self);
  bind_current_thread(nullptr);
  std::lock_guard g(lock_);
  adopted_.remove_if([self](const std::unique_ptr<ThreadContext>& c) { return c.get() == self; });
}

size_t Threads::live_threads() {
  std::lock_guard g(lock_);
  size_t n = 0;
  for (auto& r : records_) n += !r->done.load(std::memory_order_acquire);
  return n;
}

void Threads::reap(bool all) {
  std::list<std::unique_ptr<Record>> finished;
  {
    std::lock_guard g(lock_);
    for (auto it = records_.begin(); it != records_.end();) {
      if (all || (*it)->done.load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) {
    // done is set while the thread still stands on its stack, so the stack may be unmapped only
    // after this join.
    pthread_join(r->host, nullptr);
    if (r->stack_range) {
      unmap_to_reserved(r->stack_range, kGuard + kStackSize);
      stacks_.release(r->stack_range, kGuard + kStackSize);
    }
  }
}

}  // namespace sim
