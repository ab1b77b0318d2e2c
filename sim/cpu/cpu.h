// The machine's one processor: the token that makes ring 0 non-preemptive between threads,
// the interrupt flag, and the stopping ("parking") of the token holder when an interrupt
// arrives.
//
// Ring 0 runs one thread at a time, as on a uniprocessor OS/2: the thread that holds the
// token runs until it blocks or goes back to ring 3; ready threads get the token in the order
// they became ready. Interrupts are the exception: while one is pending the holder is asked
// to stop (a signal whose handler parks it on an alternate stack) and the interrupt thread
// runs the handler, then lets it go on. Only code marked as driver code with IF set can be
// parked at an arbitrary point; machine code (every service the driver calls) defers the park
// to its end, and code with IF clear to the sti that sets it, so that host locks are never
// held by a parked thread and no interrupt is taken with IF clear.
//
// While the processor exists, a fault of driver code (an access no page of the machine backs,
// an invalid opcode, a division by zero, a breakpoint) is a system trap (sim/cpu/traps.h); a fault
// of machine code ends the process with a line naming the address.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <functional>
#include <mutex>

#include "os2/infoseg.h"

namespace sim {

class Clock;
class Cpu;

enum class Ring { kernel, program, interrupt };

// One simulated thread as the processor sees it. Owned by whoever created the thread
// (Threads for OS/2 threads, Cpu for its interrupt thread).
struct ThreadContext {
  uint16_t pid = 0;
  uint16_t ppid = 0;
  uint16_t tid = 0;
  Ring ring = Ring::program;
  Cpu* cpu = nullptr;

  pthread_t host{};
  uintptr_t stack_lo = 0;  // the thread's own native stack
  uintptr_t stack_hi = 0;

  // Token hand-over: 1 once the token was given to this thread.
  std::atomic<uint32_t> grant{0};
  // Parking: 0 running, 1 stop requested, 2 parked.
  std::atomic<uint32_t> park{0};
  // Wakes of `grant` or `park` decided but not yet delivered: the context must outlive them.
  std::atomic<uint32_t> wakes_in_flight{0};
  bool halted = false;          // parked in HLT until the next interrupt
  ThreadContext* next_ready = nullptr;

  // Set by the thread's creator: how the thread leaves when the machine stops while it waits
  // for the token. Null: it simply goes on.
  void (*on_stop)(ThreadContext*) = nullptr;
  void* owner = nullptr;

  void* altstack = nullptr;
};

// The simulated thread running on this host thread, or null.
// "pid.tid (ring)", for reports.
std::string describe_thread(const ThreadContext* t);

ThreadContext* current_thread();
// Makes `t` the simulated thread of this host thread: records its stack, installs the
// alternate signal stack on which it can be parked and keeps the host thread on the
// machine's host CPU. Null detaches (and lets the host thread run anywhere again).
void bind_current_thread(ThreadContext* t);
// True when the caller runs on its thread's own native stack (not on a stack it switched to).
bool on_native_stack();

// The interrupt flag word. The driver's cli, sti and flag save and restore are leaf thunks
// (machine_thunks.S) that change it with single instructions: no stack switch, no lock, no call
// into the machine. Only the running context writes it (the token holder, the interrupt
// thread inside a handler, and the holder's own park signal handler), except while the holder
// is stopped or at token hand-over, when the processor's side writes it under its lock.
constexpr uint32_t kFlagIF = 0x0200;          // as in EFLAGS
constexpr uint32_t kFlagParkDeferred = 0x0001;  // a stop was asked for while it could not be taken

// The thunks, as the driver imports them.
extern "C" {
extern std::atomic<uint32_t> sim_cpu_flags;
void sim_flags_cli();
void sim_flags_sti();  // a deferred stop is taken here
uint32_t sim_flags_save();
void sim_flags_restore(uint32_t flags);
}

namespace detail {
extern thread_local constinit volatile int tls_parkable;
extern thread_local constinit volatile int tls_park_pending;
void take_deferred_park();
}  // namespace detail

// Marks machine code: no park until the guard ends (a park requested meanwhile is taken then,
// if the code around it is parkable). Cheap: two thread-local words.
class MachineCode {
 public:
  MachineCode() : saved_(detail::tls_parkable) {
    detail::tls_parkable = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~MachineCode() {
    detail::tls_parkable = saved_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (saved_ && detail::tls_park_pending) detail::take_deferred_park();
  }
  MachineCode(const MachineCode&) = delete;
  MachineCode& operator=(const MachineCode&) = delete;

 private:
  int saved_;
};

// Marks driver code: parkable at any instruction until the guard ends.
class DriverCode {
 public:
  DriverCode() : saved_(detail::tls_parkable) {
    detail::tls_parkable = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (detail::tls_park_pending) detail::take_deferred_park();
  }
  ~DriverCode() {
    detail::tls_parkable = saved_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (saved_ && detail::tls_park_pending) detail::take_deferred_park();
  }
  DriverCode(const DriverCode&) = delete;
  DriverCode& operator=(const DriverCode&) = delete;

 private:
  int saved_;
};

class Cpu {
 public:
  static constexpr uint32_t kFlagsIF = 0x0200;

  // `lis` (may be null) is kept showing the token holder. `clock` (may be null) has its
  // information segment brought up to date for every thread that comes to the processor (a
  // thread given the token, the interrupt thread, a holder resumed after an interrupt), so that
  // the millisecond count ring-0 code reads is never older than its arrival, as a tick alone
  // would leave it.
  explicit Cpu(tavro::os2_lis* lis, Clock* clock = nullptr);

  // The host CPU every thread of the machine runs on: the one named by the environment
  // variable TAVRO_HOST_CPU, else the one the machine was made on. The simulated processor is
  // one, so nothing is gained by spreading its threads; keeping them on one host CPU makes
  // every token hand-off a switch on that CPU instead of a wake-up across CPUs.
  int host_cpu() const { return host_cpu_; }
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // The token, for the calling simulated thread. take_token waits its turn (FIFO) and returns
  // with IF set; release_token hands the token to the next ready thread.
  void take_token();
  void release_token();
  bool holds_token() const;
  ThreadContext* holder() const;
  // Threads queued for the token.
  size_t ready_count() const;
  // Who holds the token and who waits for it, as one line (for the report of a hang).
  std::string describe() const;
  // Queues a thread blocked in wait_for_grant for the token (ProcRun's "made ready").
  void make_ready(ThreadContext* t);
  // Waits until the token is handed to the calling thread; with a deadline, false when it
  // passed first (the caller then decides whether it still waits). Host monotonic time, ns.
  bool wait_for_grant(ThreadContext* self, int64_t deadline_ns = -1);
  // Drops a leaving thread from the ready queue (and hands the token on if it held it).
  void forget(ThreadContext* t);
  // Wakes a thread waiting for the token so that it sees the machine stop.
  void wake_for_stop(ThreadContext* t);

  // The interrupt flag, for machine code and tests (the driver uses the thunks). Only the
  // running context (token holder, or the interrupt thread inside a handler) changes it;
  // setting it takes a pending interrupt before returning.
  void cli();
  void sti();
  uint32_t save_flags() const;
  void restore_flags(uint32_t flags);
  // Waits for the next interrupt (a tick counts); returns at once with IF clear.
  void hlt();
  bool interrupts_enabled() const {
    return sim_cpu_flags.load(std::memory_order_relaxed) & kFlagIF;
  }

  // Interrupt-controller side, used by the interrupt thread.
  void post_interrupt();                   // an interrupt wants the processor
  bool interrupt_pending() const;
  bool holder_halted() const;
  uint32_t work_generation() const { return work_.load(std::memory_order_acquire); }
  // Waits until something changes for the interrupt thread, or the deadline (monotonic ns).
  void wait_for_work(uint32_t generation, int64_t deadline_ns);
  void notify_work();
  // Takes the processor from whatever runs (parking the holder, or taking the token when
  // nobody holds it), runs `handler` with IF clear, then gives it back. While it waits (the
  // holder has IF clear, or has not reached a parkable point) it calls `idle` every
  // `idle_ns`. Returns false without running the handler when `stop` becomes true.
  bool run_interrupt(const std::function<void()>& handler, const std::function<void()>& idle,
                     int64_t idle_ns, const std::atomic<bool>& stop);
  // Context of the calling host thread as the interrupt thread, and its end (after which
  // interrupts are no longer taken).
  void become_interrupt_thread(ThreadContext* t);
  void end_interrupt_thread();
  bool in_interrupt() const { return in_handler_.load(std::memory_order_relaxed); }

  // Machine stop: waiters for the token leave through their on_stop.
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Used by the park signal handler.
  static Cpu* instance();

 private:
  // Granting and resuming are decided under m_, and the thread is woken only after m_ is
  // released (wake()): a woken thread that ran into the lock its waker still holds would
  // switch the host CPU back and forth.
  void hold_locked(ThreadContext* t);
  void enqueue_locked(ThreadContext* t);
  // The holder leaves the processor: answers the thread granted it (to be woken), if any.
  ThreadContext* vacate_locked(bool* interrupt_waits);
  ThreadContext* grant_next_locked();
  ThreadContext* grant_locked(ThreadContext* t);
  static void wake(ThreadContext* t, std::atomic<uint32_t>& word);
  void park_self_locked(std::unique_lock<std::mutex>& lk, ThreadContext* self);
  // Asks the token holder (not the interrupt thread) to stop where it can.
  void request_park_locked();
  // Withdraws a stop request of h, or resumes h when it is parked (answered: wake it).
  ThreadContext* cancel_park_locked(ThreadContext* h);
  bool is_running_context(const ThreadContext* t) const;
  bool is_running_context_now() const;
  // Outside m_: the clock has a lock of its own.
  void arrived();

  tavro::os2_lis* lis_;
  Clock* clock_;
  int host_cpu_ = 0;
  mutable std::mutex m_;
  ThreadContext* holder_ = nullptr;
  ThreadContext* ready_head_ = nullptr;
  ThreadContext* ready_tail_ = nullptr;
  ThreadContext* it_ = nullptr;
  bool it_wants_ = false;
  bool irq_pending_ = false;
  std::atomic<bool> in_handler_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> work_{0};
};

// Ring-0 section of a ring-3 thread: takes the token for its lifetime.
class KernelEntry {
 public:
  explicit KernelEntry(Cpu& cpu) : cpu_(cpu) { cpu_.take_token(); }
  ~KernelEntry() { cpu_.release_token(); }
  KernelEntry(const KernelEntry&) = delete;
  KernelEntry& operator=(const KernelEntry&) = delete;

 private:
  Cpu& cpu_;
};

// Host monotonic time in ns (the clock of every deadline above).
int64_t monotonic_ns();

}  // namespace sim
