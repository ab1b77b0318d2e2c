#include "sim/cpu/cpu.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "sim/cpu/clock.h"
#include "sim/cpu/futex.h"
#include "sim/cpu/traps.h"

namespace sim {

namespace detail {
thread_local constinit volatile int tls_parkable = 0;
thread_local constinit volatile int tls_park_pending = 0;
}  // namespace detail

extern "C" {
alignas(64) std::atomic<uint32_t> sim_cpu_flags{kFlagIF};
}

namespace {

thread_local constinit ThreadContext* tls_thread = nullptr;
thread_local constinit uint32_t tls_kernel_sp = 0;
// Where the host thread could run before it became a machine thread.
thread_local cpu_set_t tls_host_affinity;
thread_local constinit bool tls_pinned = false;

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
  if (!t->park.compare_exchange_strong(requested, 2, std::memory_order_acq_rel)) return;
  t->cpu->notify_work();
  while (t->park.load(std::memory_order_acquire) == 2) futex_wait(t->park, 2);
}

// The holder stops here only where it is parkable and IF is set; otherwise the stop waits
// for the end of the machine code (pending) or for IF to be set again (deferred bit), both
// on this thread. A late signal for a request already withdrawn changes nothing.
void on_park_signal(int) {
  int saved_errno = errno;
  ThreadContext* t = tls_thread;
  if (t && t->park.load(std::memory_order_acquire) == 1) {
    if (detail::tls_parkable && (sim_cpu_flags.load(std::memory_order_relaxed) & kFlagIF)) {
      detail::tls_park_pending = 0;
      park_if_requested();
    } else {
      if (!detail::tls_parkable) detail::tls_park_pending = 1;
      sim_cpu_flags.fetch_or(kFlagParkDeferred, std::memory_order_relaxed);
    }
  }
  errno = saved_errno;
}

char* put_hex(char* at, uint32_t v) {
  *at++ = '0';
  *at++ = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(v >> shift) & 15];
  return at;
}

char* put_text(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

// A fault in driver code is the machine's system trap; in machine code it is a bug of the
// machine, which ends the process with a line naming the address. The handler is reset on
// entry, so the access, repeated on return, ends the process with the signal.
uint32_t trap_of(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGFPE: return kTrapDivide;
    case SIGTRAP: return kTrapBreakpoint;
    case SIGILL: return kTrapInvalidOpcode;
    case SIGBUS: return kTrapGeneralProtection;
    default:  // SIGSEGV: an address the processor names is a page fault
      return info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR ? kTrapPageFault : kTrapGeneralProtection;
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    default: return "SIGSEGV";
  }
}

void on_host_fault(int sig, siginfo_t* info, void* context) {
  const greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (detail::tls_parkable) {
    TrapFrame f;
    f.eax = (uint32_t)g[REG_EAX];
    f.ebx = (uint32_t)g[REG_EBX];
    f.ecx = (uint32_t)g[REG_ECX];
    f.edx = (uint32_t)g[REG_EDX];
    f.esi = (uint32_t)g[REG_ESI];
    f.edi = (uint32_t)g[REG_EDI];
    f.ebp = (uint32_t)g[REG_EBP];
    f.esp = (uint32_t)g[REG_ESP];
    f.eip = (uint32_t)g[REG_EIP];
    f.eflags = (uint32_t)g[REG_EFL];
    f.cr2 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr));
    system_trap(trap_of(sig, info), f);
  }
  char line[160];
  char* at = put_text(line, "sim: host fault (");
  at = put_text(at, signal_name(sig));
  at = put_text(at, ") at ");
  at = put_hex(at, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr)));
  at = put_text(at, " in machine code, eip ");
  at = put_hex(at, static_cast<uint32_t>(g[REG_EIP]));
  *at++ = '\n';
  ssize_t ignored = write(2, line, static_cast<size_t>(at - line));
  (void)ignored;
  raise(sig);  // the handler is reset: an instruction that does not fault again still ends it
}

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

void set_fault_report(bool on) {
  struct sigaction sa{};
  if (on) {
    sa.sa_sigaction = on_host_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  } else {
    sa.sa_handler = SIG_DFL;
  }
  sigemptyset(&sa.sa_mask);
  for (int sig : kFaultSignals) sigaction(sig, &sa, nullptr);
}

void stack_of_calling_thread(uintptr_t* lo, uintptr_t* hi) {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  *lo = reinterpret_cast<uintptr_t>(addr);
  *hi = *lo + size;
}

void pin_to(int cpu) {
  if (!tls_pinned) {
    if (sched_getaffinity(0, sizeof tls_host_affinity, &tls_host_affinity) != 0) return;
    tls_pinned = true;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

void unpin() {
  if (!tls_pinned) return;
  sched_setaffinity(0, sizeof tls_host_affinity, &tls_host_affinity);
  tls_pinned = false;
}

// TAVRO_HOST_CPU when it names a CPU this process may run on, else the calling thread's.
int choose_host_cpu() {
  int here = sched_getcpu();
  if (here < 0) here = 0;
  const char* named = std::getenv("TAVRO_HOST_CPU");
  if (!named || !*named) return here;
  char* end = nullptr;
  long cpu = std::strtol(named, &end, 10);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (*end || cpu < 0 || cpu >= CPU_SETSIZE ||
      sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !CPU_ISSET(cpu, &allowed)) {
    std::fprintf(stderr, "sim cpu: TAVRO_HOST_CPU=%s is not a CPU this process may use; using %d\n",
                 named, here);
    return here;
  }
  return static_cast<int>(cpu);
}

}  // namespace

void detail::take_deferred_park() {
  tls_park_pending = 0;
  // The deferred bit is the holder's: another thread that sees it leaves it alone.
  ThreadContext* t = tls_thread;
  if (!t || t->park.load(std::memory_order_acquire) != 1) return;
  // With IF clear the bit stays: the sti that sets IF takes the stop.
  if (!(sim_cpu_flags.load(std::memory_order_relaxed) & kFlagIF)) return;
  sim_cpu_flags.fetch_and(~kFlagParkDeferred, std::memory_order_relaxed);
  park_if_requested();
}

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ThreadContext* current_thread() { return tls_thread; }

void bind_current_thread(ThreadContext* t) {
  ThreadContext* old = tls_thread;
  if (old && old->altstack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(old->altstack, kAltStackSize);
    old->altstack = nullptr;
  }
  tls_thread = t;
  tls_kernel_sp = 0;
  detail::tls_parkable = 0;
  detail::tls_park_pending = 0;
  if (!t) {
    unpin();
    return;
  }
  if (t->cpu) pin_to(t->cpu->host_cpu());
  t->host = pthread_self();
  if (t->stack_hi == 0) stack_of_calling_thread(&t->stack_lo, &t->stack_hi);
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

Cpu::Cpu(tavro::os2_lis* lis, Clock* clock) : lis_(lis), clock_(clock), host_cpu_(choose_host_cpu()) {
  if (g_cpu) fatal("one processor per process");
  g_cpu = this;
  g_park_signal = SIGRTMIN + 4;
  struct sigaction sa{};
  sa.sa_handler = on_park_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(g_park_signal, &sa, nullptr);
  set_fault_report(true);
}

Cpu::~Cpu() {
  set_fault_report(false);
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigaction(g_park_signal, &sa, nullptr);
  g_cpu = nullptr;
}

Cpu* Cpu::instance() { return g_cpu; }

void Cpu::hold_locked(ThreadContext* t) {
  holder_ = t;
  // A thread resumes at ring 0 with interrupts enabled, as after ProcBlock.
  sim_cpu_flags.store(kFlagIF, std::memory_order_relaxed);
  if (lis_ && t->ring != Ring::interrupt) {
    lis_->LIS_CurProcID = t->pid;
    lis_->LIS_ParProcID = t->ppid;
    lis_->LIS_CurThrdID = t->tid;
    lis_->LIS_CurThrdPri = 0x0200;  // regular class, level 0
  }
}

void Cpu::arrived() {
  if (clock_) clock_->refresh_gis();
}

ThreadContext* Cpu::grant_locked(ThreadContext* t) {
  hold_locked(t);
  t->wakes_in_flight.fetch_add(1, std::memory_order_relaxed);
  t->grant.store(1, std::memory_order_release);
  return t;
}

ThreadContext* Cpu::grant_next_locked() {
  ThreadContext* t = ready_head_;
  if (!t) return nullptr;
  ready_head_ = t->next_ready;
  if (!ready_head_) ready_tail_ = nullptr;
  t->next_ready = nullptr;
  return grant_locked(t);
}

void Cpu::wake(ThreadContext* t, std::atomic<uint32_t>& word) {
  if (!t) return;
  futex_wake(word);
  // Last touch of t: once the count is 0 its owner may free it.
  t->wakes_in_flight.fetch_sub(1, std::memory_order_release);
}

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
    self->grant.store(0, std::memory_order_relaxed);
    if (!holder_ && !ready_head_ && !it_wants_) {
      hold_locked(self);
      self->grant.store(1, std::memory_order_relaxed);
    } else {
      enqueue_locked(self);
    }
  }
  wait_for_grant(self);
}

void Cpu::enqueue_locked(ThreadContext* t) {
  t->next_ready = nullptr;
  if (ready_tail_)
    ready_tail_->next_ready = t;
  else
    ready_head_ = t;
  ready_tail_ = t;
}

ThreadContext* Cpu::vacate_locked(bool* interrupt_waits) {
  holder_ = nullptr;
  sim_cpu_flags.store(kFlagIF, std::memory_order_relaxed);
  // The interrupt thread takes a free processor before any ready thread.
  *interrupt_waits = it_wants_;
  return it_wants_ ? nullptr : grant_next_locked();
}

void Cpu::release_token() {
  MachineCode machine;
  ThreadContext* self = current_thread();
  ThreadContext* next = nullptr;
  bool interrupt_waits;
  {
    std::lock_guard lk(m_);
    if (!self || holder_ != self) return;
    // A stop requested but not yet taken is void: the interrupt takes the free processor.
    uint32_t requested = 1;
    self->park.compare_exchange_strong(requested, 0);
    next = vacate_locked(&interrupt_waits);
  }
  if (interrupt_waits) notify_work();
  if (next) wake(next, next->grant);
}

bool Cpu::holds_token() const {
  MachineCode machine;
  std::lock_guard lk(m_);
  ThreadContext* self = current_thread();
  return self && holder_ == self;
}

ThreadContext* Cpu::holder() const {
  MachineCode machine;
  std::lock_guard lk(m_);
  return holder_;
}

std::string describe_thread(const ThreadContext* t) {
  static const char* const rings[] = {"ring 0", "ring 3", "interrupt"};
  return std::to_string(t->pid) + "." + std::to_string(t->tid) + " (" +
         rings[static_cast<int>(t->ring)] + (t->halted ? ", halted" : "") + ")";
}

std::string Cpu::describe() const {
  MachineCode machine;
  std::lock_guard lk(m_);
  std::string s = "processor held by " + (holder_ ? describe_thread(holder_) : std::string("nobody"));
  s += (sim_cpu_flags.load(std::memory_order_relaxed) & kFlagIF) ? ", interrupts on" : ", interrupts off";
  s += "; waiting for it:";
  if (!ready_head_) s += " nobody";
  for (ThreadContext* q = ready_head_; q; q = q->next_ready) s += " " + describe_thread(q);
  return s;
}

size_t Cpu::ready_count() const {
  MachineCode machine;
  std::lock_guard lk(m_);
  size_t n = 0;
  for (ThreadContext* q = ready_head_; q; q = q->next_ready) ++n;
  return n;
}

void Cpu::make_ready(ThreadContext* t) {
  MachineCode machine;
  {
    std::lock_guard lk(m_);
    if (holder_ || ready_head_ || it_wants_) {
      for (ThreadContext* q = ready_head_; q; q = q->next_ready)
        if (q == t) return;
      enqueue_locked(t);
      return;
    }
    grant_locked(t);
  }
  wake(t, t->grant);
}

void Cpu::forget(ThreadContext* t) {
  MachineCode machine;
  ThreadContext* next = nullptr;
  bool interrupt_waits = false;
  {
    std::lock_guard lk(m_);
    ThreadContext** link = &ready_head_;
    ThreadContext* prev = nullptr;
    while (*link) {
      if (*link == t) {
        *link = t->next_ready;
        if (ready_tail_ == t) ready_tail_ = prev;
        t->next_ready = nullptr;
        break;
      }
      prev = *link;
      link = &(*link)->next_ready;
    }
    if (holder_ == t) next = vacate_locked(&interrupt_waits);
  }
  if (interrupt_waits) notify_work();
  if (next) wake(next, next->grant);
  // A waker that granted or resumed t may not have reached its futex call yet.
  while (t->wakes_in_flight.load(std::memory_order_acquire)) sched_yield();
}

bool Cpu::wait_for_grant(ThreadContext* self, int64_t deadline_ns) {
  for (;;) {
    if (self->grant.load(std::memory_order_acquire)) {
      arrived();
      return true;
    }
    if (stopping()) {
      if (self->on_stop) self->on_stop(self);
      return true;
    }
    if (!futex_wait(self->grant, 0, deadline_ns)) {
      if (!self->grant.load(std::memory_order_acquire)) return false;
      arrived();
      return true;
    }
  }
}

void Cpu::wake_for_stop(ThreadContext* t) { futex_wake(t->grant); }

void Cpu::park_self_locked(std::unique_lock<std::mutex>& lk, ThreadContext* self) {
  self->park.store(2, std::memory_order_release);
  lk.unlock();
  notify_work();
  while (self->park.load(std::memory_order_acquire) == 2) futex_wait(self->park, 2);
}

bool Cpu::is_running_context_now() const {
  MachineCode machine;
  std::lock_guard lk(m_);
  return is_running_context(current_thread());
}

void Cpu::cli() {
  if (is_running_context_now()) sim_flags_cli();
}

void Cpu::sti() {
  // Inside a handler the deferred bit is never set: interrupts are not nested.
  if (is_running_context_now()) sim_flags_sti();
}

uint32_t Cpu::save_flags() const { return sim_flags_save(); }

void Cpu::restore_flags(uint32_t flags) {
  if (flags & kFlagsIF)
    sti();
  else
    cli();
}

void Cpu::hlt() {
  MachineCode machine;
  ThreadContext* self = current_thread();
  std::unique_lock lk(m_);
  // With IF clear, or with the interrupt thread gone, nothing could end the wait.
  if (!is_running_context(self) || !it_ || self == it_ || !interrupts_enabled()) return;
  self->halted = !irq_pending_;
  park_self_locked(lk, self);
}

void Cpu::post_interrupt() {
  MachineCode machine;
  {
    std::lock_guard lk(m_);
    irq_pending_ = true;
    // Raised from outside the processor: the stop request goes to the holder at once. The
    // kernel delivers a signal to a running thread straight away, whereas the interrupt
    // thread, woken on the holder's host CPU, could wait out the holder's time slice first.
    if (current_thread() != it_) request_park_locked();
  }
  notify_work();
}

ThreadContext* Cpu::cancel_park_locked(ThreadContext* h) {
  uint32_t state = 1;
  if (h->park.compare_exchange_strong(state, 0) || state != 2) return nullptr;
  h->halted = false;
  h->wakes_in_flight.fetch_add(1, std::memory_order_relaxed);
  h->park.store(0, std::memory_order_release);
  return h;
}

// Whatever IF is: the holder's signal handler decides whether it can stop now.
void Cpu::request_park_locked() {
  ThreadContext* h = holder_;
  if (!it_ || !h || h == it_) return;
  uint32_t idle = 0;
  if (h->park.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
    pthread_kill(h->host, g_park_signal);
}

bool Cpu::interrupt_pending() const {
  MachineCode machine;
  std::lock_guard lk(m_);
  return irq_pending_;
}

bool Cpu::holder_halted() const {
  MachineCode machine;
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

void Cpu::become_interrupt_thread(ThreadContext* t) {
  MachineCode machine;
  t->ring = Ring::interrupt;
  t->cpu = this;
  bind_current_thread(t);
  std::lock_guard lk(m_);
  it_ = t;
}

void Cpu::end_interrupt_thread() {
  MachineCode machine;
  ThreadContext* resumed = nullptr;
  {
    std::lock_guard lk(m_);
    if (it_ != current_thread()) return;
    it_ = nullptr;
    // Nobody is left to take an interrupt: a holder stopped for one goes on.
    if (holder_) resumed = cancel_park_locked(holder_);
  }
  if (resumed) wake(resumed, resumed->park);
  bind_current_thread(nullptr);
}

bool Cpu::run_interrupt(const std::function<void()>& handler, const std::function<void()>& idle,
                        int64_t idle_ns, const std::atomic<bool>& stop) {
  ThreadContext* parked = nullptr;
  {
    std::unique_lock lk(m_);
    it_wants_ = true;
    int64_t next_idle = monotonic_ns() + idle_ns;
    for (;;) {
      uint32_t generation = work_.load(std::memory_order_acquire);
      ThreadContext* h = holder_;
      if (stop.load() || stopping()) {
        it_wants_ = false;
        ThreadContext* resumed = h && h != it_ ? cancel_park_locked(h) : nullptr;
        ThreadContext* next = h ? nullptr : grant_next_locked();
        lk.unlock();
        if (resumed) wake(resumed, resumed->park);
        if (next) wake(next, next->grant);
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
      request_park_locked();
      lk.unlock();
      wait_for_work(generation, next_idle);
      if (monotonic_ns() >= next_idle) {
        if (idle) idle();
        next_idle = monotonic_ns() + idle_ns;
      }
      lk.lock();
    }
    it_wants_ = false;
    irq_pending_ = false;
    // The holder is stopped (or there is none): the word is the handler's, with IF clear.
    sim_cpu_flags.store(0, std::memory_order_relaxed);
    in_handler_.store(true, std::memory_order_relaxed);
  }
  arrived();
  handler();
  // The stopped holder goes on from here.
  if (parked) arrived();
  ThreadContext* next = nullptr;
  {
    std::lock_guard lk(m_);
    in_handler_.store(false, std::memory_order_relaxed);
    // A holder was stopped only with IF set, and resumes with it.
    sim_cpu_flags.store(kFlagIF, std::memory_order_relaxed);
    if (parked) {
      parked->halted = false;
      parked->wakes_in_flight.fetch_add(1, std::memory_order_relaxed);
      parked->park.store(0, std::memory_order_release);
    } else {
      holder_ = nullptr;
      next = grant_next_locked();
    }
  }
  if (parked) wake(parked, parked->park);
  if (next) wake(next, next->grant);
  return true;
}

void Cpu::stop() {
  stopping_.store(true, std::memory_order_release);
  notify_work();
}

}  // namespace sim

extern "C" uint32_t* sim_stack_switch_slot() { return &sim::tls_kernel_sp; }
