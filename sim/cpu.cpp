/*
 * Simulates a single processor on host threads. One thread at a time holds the processor, and the
 * others wait in a first-come queue, each sleeping on its own grant word until grant_locked picks
 * it. The interrupt thread loops in run_interrupt: it takes a free processor, or asks the holder
 * to park by signal, runs the handler and then lets the parked holder or the next ready thread go
 * on. A thread's park word is 0 for nothing, 1 for a requested stop and 2 for parked. The mutex m_
 * guards the holder, the queue and the pending flag.
 */
#include "sim/cpu.h"

#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "sim/futex.h"

namespace sim {

namespace detail {
// Non-zero lets the park signal stop the thread on the spot. Otherwise the signal only sets
// tls_park_pending, and the stop happens when take_deferred_park is called.
thread_local constinit volatile int tls_parkable = 0;
thread_local constinit volatile int tls_park_pending = 0;
}  // namespace detail

namespace {

thread_local constinit ThreadContext* tls_thread = nullptr;
thread_local constinit uint32_t tls_kernel_sp = 0;

Cpu* g_cpu = nullptr;
int g_park_signal = 0;
constexpr size_t kAltStackSize = 64 * 1024;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "sim cpu: %s\n", what);
  std::abort();
}

// Runs on the parked thread (signal handler or deferred park): stays until the interrupt
// thread has run the handler. Only a pending stop request (1) turns into a park.
void park_if_requested() {
  ThreadContext* t = tls_thread;
  if (!t) return;
  uint32_t requested = 1;
  // The request may have been withdrawn by cli or release_token after the signal was sent; the
  // word is then 0 and the late signal does nothing.
  if (!t->park.compare_exchange_strong(requested, 2, std::memory_order_acq_rel)) return;
  t->cpu->notify_work();
  while (t->park.load(std::memory_order_acquire) == 2) futex_wait(t->park, 2);
}

void on_park_signal(int) {
  // The signal can land between a failed call and the reading of its errno, and the futex calls
  // made while parked may change it.
  int saved_errno = errno;
  if (detail::tls_parkable) {
    detail::tls_park_pending = 0;
    park_if_requested();
  } else {
    detail::tls_park_pending = 1;
  }
  errno = saved_errno;
}

void stack_of_calling_thread(uintptr_t* lo, uintptr_t* hi) {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  // On failure both bounds stay 0, and on_native_stack then answers false.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  *lo = reinterpret_cast<uintptr_t>(addr);
  *hi = *lo + size;
}

}  // namespace

void detail::take_deferred_park() {
  tls_park_pending = 0;
  park_if_requested();
}

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ThreadContext* current_thread() { return tls_thread; }

// Must be called on the thread being bound. A null context unbinds it and frees the alternate
// stack, which would otherwise stay mapped.
void bind_current_thread(ThreadContext* t) {
  ThreadContext* old = tls_thread;
  if (old && old->altstack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Switched off before the unmapping, so that no signal is delivered onto memory that is gone.
    sigaltstack(&off, nullptr);
    munmap(old->altstack, kAltStackSize);
    old->altstack = nullptr;
  }
  tls_thread = t;
  tls_kernel_sp = 0;
  detail::tls_parkable = 0;
  detail::tls_park_pending = 0;
  if (!t) return;
  t->host = pthread_self();
  if (t->stack_hi == 0) stack_of_calling_thread(&t->stack_lo, &t->stack_hi);
  // The park handler runs here whatever stack the thread was using, and a parked thread stays
  // inside that handler until the interrupt is over.
  void* alt = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (alt == MAP_FAILED) fatal("no memory for an alternate signal stack");
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) fatal("sigaltstack failed");
  t->altstack = alt;
}

bool on_native_stack() {
  volatile char probe = 0;
  auto here = reinterpret_cast<uintptr_t>(&probe);
  uintptr_t lo, hi;
  if (ThreadContext* t = tls_thread) {
    lo = t->stack_lo;
    hi = t->stack_hi;
  } else {
    stack_of_calling_thread(&lo, &hi);
  }
  return here >= lo && here < hi;
}

Cpu::Cpu(tavro::os2_lis* lis) : lis_(lis) {
  if (g_cpu) fatal("one processor per process");
  g_cpu = this;
  g_park_signal = SIGRTMIN + 4;
  struct sigaction sa{};
  sa.sa_handler = on_park_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(g_park_signal, &sa, nullptr);
}

Cpu::~Cpu() {
  struct sigaction sa{};
  // A park signal still on its way would end the process under the default action.
  sa.sa_handler = SIG_IGN;
  sigaction(g_park_signal, &sa, nullptr);
  g_cpu = nullptr;
}

Cpu* Cpu::instance() { return g_cpu; }

// The caller holds m_. The holder and the flags are set before the grant word is released, so the
// woken thread finds itself in charge.
void Cpu::grant_locked(ThreadContext* t) {
  holder_ = t;
  // A thread resumes at ring 0 with interrupts enabled, as after ProcBlock.
  if_.store(true, std::memory_order_relaxed);
  if (lis_ && t->ring != Ring::interrupt) {
    lis_->LIS_CurProcID = t->pid;
    lis_->LIS_ParProcID = t->ppid;
    lis_->LIS_CurThrdID = t->tid;
    lis_->LIS_CurThrdPri = 0x0200;  // regular class, level 0
  }
  t->grant.store(1, std::memory_order_release);
  futex_wake(t->grant);
}

ThreadContext* Cpu::grant_next_locked() {
  ThreadContext* t = ready_head_;
  if (!t) return nullptr;
  ready_head_ = t->next_ready;
  if (!ready_head_) ready_tail_ = nullptr;
  t->next_ready = nullptr;
  grant_locked(t);
  return t;
}

// While a handler runs over a parked thread, holder_ still names that thread, so the interrupt
// thread is recognised by in_handler_ instead.
bool Cpu::is_running_context(const ThreadContext* t) const {
  if (!t) return false;
  if (t == it_) return in_handler_.load(std::memory_order_relaxed);
  return t == holder_;
}

void Cpu::take_token() {
  MachineCode machine;
  ThreadContext* self = current_thread();
  if (!self) fatal("take_token from a thread the machine does not know");
  {
    std::lock_guard lk(m_);
    if (holder_ == self) return;
    // A grant left over from an earlier turn would let wait_for_grant return at once, without the
    // processor.
    self->grant.store(0, std::memory_order_relaxed);
    // Even a free processor is not taken past queued threads or a waiting interrupt.
    if (!holder_ && !ready_head_ && !it_wants_) {
      grant_locked(self);
      return;
    }
    self->next_ready = nullptr;
    if (ready_tail_)
      ready_tail_->next_ready = self;
    else
      ready_head_ = self;
    ready_tail_ = self;
  }
  wait_for_grant(self);
}

void Cpu::release_token() {
  MachineCode machine;
  ThreadContext* self = current_thread();
  std::lock_guard lk(m_);
  if (!self || holder_ != self) return;
  // A stop requested but not yet taken is void: the interrupt takes the free processor.
  uint32_t requested = 1;
  self->park.compare_exchange_strong(requested, 0);
  holder_ = nullptr;
  if_.store(true, std::memory_order_relaxed);
  // The interrupt goes first; run_interrupt starts the next ready thread when its handler is done.
  if (it_wants_)
    notify_work();
  else
    grant_next_locked();
}

bool Cpu::holds_token() const {
  std::lock_guard lk(m_);
  ThreadContext* self = current_thread();
  return self && holder_ == self;
}

ThreadContext* Cpu::holder() const {
  std::lock_guard lk(m_);
  return holder_;
}

size_t Cpu::ready_count() const {
  std::lock_guard lk(m_);
  size_t n = 0;
  for (ThreadContext* q = ready_head_; q; q = q->next_ready) ++n;
  return n;
}

void Cpu::make_ready(ThreadContext* t) {
  std::lock_guard lk(m_);
  if (!holder_ && !ready_head_ && !it_wants_) {
    grant_locked(t);
    return;
  }
  // A thread already queued is left in its place; linking it twice would corrupt the list.
  for (ThreadContext* q = ready_head_; q; q = q->next_ready)
    if (q == t) return;
  t->next_ready = nullptr;
  if (ready_tail_)
    ready_tail_->next_ready = t;
  else
    ready_head_ = t;
  ready_tail_ = t;
}

void Cpu::forget(ThreadContext* t) {
  std::lock_guard lk(m_);
  ThreadContext** link = &ready_head_;
  ThreadContext* prev = nullptr;
  while (*link) {
    if (*link == t) {
      *link = t->next_ready;
      // Forgetting B in the queue A, B makes A the tail; forgetting a lone thread leaves the tail
      // null.
      if (ready_tail_ == t) ready_tail_ = prev;
      t->next_ready = nullptr;
      break;
    }
    prev = *link;
    link = &(*link)->next_ready;
  }
  if (holder_ == t) {
    holder_ = nullptr;
    if (it_wants_)
      notify_work();
    else
      grant_next_locked();
  }
}

// False means the wait ended without a grant. True after a stop does not mean the thread has the
// processor.
bool Cpu::wait_for_grant(ThreadContext* self, int64_t deadline_ns) {
  for (;;) {
    if (self->grant.load(std::memory_order_acquire)) return true;
    if (stopping()) {
      if (self->on_stop) self->on_stop(self);
      return true;
    }
    if (!futex_wait(self->grant, 0, deadline_ns))
      return self->grant.load(std::memory_order_acquire) != 0;
  }
}

// Leaves the grant word at 0: the sleeper looks again and finds stopping(), so stop() must come
// first.
void Cpu::wake_for_stop(ThreadContext* t) { futex_wake(t->grant); }

// Parks without a signal. The lock is dropped first because run_interrupt needs it to see the
// parked state, and it is not taken again on return.
void Cpu::park_self_locked(std::unique_lock<std::mutex>& lk, ThreadContext* self) {
  self->park.store(2, std::memory_order_release);
  lk.unlock();
  notify_work();
  while (self->park.load(std::memory_order_acquire) == 2) futex_wait(self->park, 2);
}

void Cpu::cli() {
  MachineCode machine;
  ThreadContext* self = current_thread();
  std::lock_guard lk(m_);
  if (!is_running_context(self)) return;
  if_.store(false, std::memory_order_relaxed);
  // A stop requested while IF was set must not park the holder with IF clear.
  uint32_t requested = 1;
  // run_interrupt makes its requests under m_ and only with IF set, so none can follow once this
  // returns.
  if (self == holder_) self->park.compare_exchange_strong(requested, 0);
}

void Cpu::sti() {
  MachineCode machine;
  ThreadContext* self = current_thread();
  std::unique_lock lk(m_);
  if (!is_running_context(self)) return;
  if_.store(true, std::memory_order_relaxed);
  // Inside a handler interrupts are not nested: what is pending waits for its end.
  if (self != it_ && irq_pending_) park_self_locked(lk, self);
}

uint32_t Cpu::save_flags() const {
  // Bit 1 of the x86 flags register always reads as one.
  return 0x0002 | (if_.load(std::memory_order_relaxed) ? kFlagsIF : 0);
}

void Cpu::restore_flags(uint32_t flags) {
  // A pending interrupt is therefore handled before this returns.
  if (flags & kFlagsIF)
    sti();
  else
    cli();
}

void Cpu::hlt() {
  MachineCode machine;
  ThreadContext* self = current_thread();
  std::unique_lock lk(m_);
  // With IF clear nothing could end the wait.
  if (!is_running_context(self) || self == it_ || !if_.load(std::memory_order_relaxed)) return;
  // With an interrupt already pending the thread parks only for that handler and does not count as
  // halted.
  self->halted = !irq_pending_;
  park_self_locked(lk, self);
}

void Cpu::post_interrupt() {
  {
    std::lock_guard lk(m_);
    // Several posts before the handler starts merge into one run.
    irq_pending_ = true;
  }
  notify_work();
}

bool Cpu::interrupt_pending() const {
  std::lock_guard lk(m_);
  return irq_pending_;
}

bool Cpu::holder_halted() const {
  std::lock_guard lk(m_);
  return holder_ && holder_->halted;
}

void Cpu::notify_work() {
  work_.fetch_add(1, std::memory_order_acq_rel);
  futex_wake(work_);
}

void Cpu::wait_for_work(uint32_t generation, int64_t deadline_ns) {
  futex_wait(work_, generation, deadline_ns);
}

// Must come before run_interrupt, which makes it_ the holder of a free processor.
void Cpu::become_interrupt_thread(ThreadContext* t) {
  t->ring = Ring::interrupt;
  t->cpu = this;
  bind_current_thread(t);
  std::lock_guard lk(m_);
  it_ = t;
}

bool Cpu::run_interrupt(const std::function<void()>& handler, const std::function<void()>& idle,
                        int64_t idle_ns, const std::atomic<bool>& stop) {
  ThreadContext* parked = nullptr;
  {
    std::unique_lock lk(m_);
    // From here on take_token and make_ready only queue, so a processor that falls free is left
    // for the interrupt.
    it_wants_ = true;
    int64_t next_idle = monotonic_ns() + idle_ns;
    for (;;) {
      // Read before the state is examined: a notify_work that comes in between changes the count,
      // and the wait below then returns at once.
      uint32_t generation = work_.load(std::memory_order_acquire);
      ThreadContext* h = holder_;
      if (stop.load() || stopping()) {
        uint32_t requested = 1;
        if (h && h != it_) h->park.compare_exchange_strong(requested, 0);
        it_wants_ = false;
        // Threads queued while it_wants_ was set have nobody else to start them.
        if (!h && ready_head_) grant_next_locked();
        return false;
      }
      if (!h) {
        holder_ = it_;
        break;
      }
      if (h->park.load(std::memory_order_acquire) == 2) {
        parked = h;
        break;
      }
      // Moving the word from 0 to 1 sends one signal per request, however often the loop comes
      // round. With IF clear the holder is left alone.
      if (if_.load(std::memory_order_relaxed) && h->park.load() == 0) {
        h->park.store(1, std::memory_order_release);
        pthread_kill(h->host, g_park_signal);
      }
      lk.unlock();
      wait_for_work(generation, next_idle);
      if (monotonic_ns() >= next_idle) {
        if (idle) idle();
        next_idle = monotonic_ns() + idle_ns;
      }
      lk.lock();
    }
    it_wants_ = false;
    // Cleared before the handler runs, so an interrupt posted meanwhile stays pending for the next
    // round.
    irq_pending_ = false;
    if_.store(false, std::memory_order_relaxed);
    in_handler_.store(true, std::memory_order_relaxed);
  }
  // Called without m_, so the handler can use methods that lock it, such as make_ready.
  handler();
  std::lock_guard lk(m_);
  in_handler_.store(false, std::memory_order_relaxed);
  if_.store(true, std::memory_order_relaxed);
  // The interrupted thread goes on ahead of any thread the handler made ready.
  if (parked) {
    parked->halted = false;
    parked->park.store(0, std::memory_order_release);
    futex_wake(parked->park);
  } else {
    holder_ = nullptr;
    grant_next_locked();
  }
  return true;
}

void Cpu::stop() {
  stopping_.store(true, std::memory_order_release);
  // Wakes the interrupt thread only; threads waiting for a grant need wake_for_stop.
  notify_work();
}

}  // namespace sim

// The slot is thread-local, so the address is that of the calling thread's own copy.
extern "C" uint32_t* sim_stack_switch_slot() { return &sim::tls_kernel_sp; }
