#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/address_space.h"
#include "sim/memory/vm.h"
#include "sim/os2/os2api.h"
#include "tests/dev32/door_storm.h"

#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/kernel/ok_sched.h"
#include "os2/qvcurrent.h"
#include "os2/qvioctl.h"

extern "C" int QVRX_INITCALL_6init(void);
extern "C" int QVRX_INITCALL_6init_posix_timers(void);

namespace door_storm {

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 kPage = 4096;
constexpr u32 kAreaBytes = 0x6000;
constexpr u32 kPacketRoom = 64;
constexpr int kMaxHelpers = 2;
constexpr size_t kSlots = 4;
// Read-only pages, one per program, below the top of the user half.
constexpr u32 kReadOnlyTop = sim::kUserLimit - 16 * kPage;
constexpr u32 kByStanderPid = 4242;
constexpr auto kStormBound = std::chrono::seconds(60);
constexpr auto kRound = std::chrono::milliseconds(2);
// Rounds a call sleeps before the kernel sends it a signal, and before it sends SIGKILL.
constexpr int kSignalRounds = 2, kKillRounds = 5;

constexpr u32 kExit = 1, kGetpid = 20, kKill = 37, kTime = 13, kNewuname = 122, kExitGroup = 252,
              kSetTidAddress = 258;
constexpr int32_t kFault = -EFAULT;

// Rows a hostile program favours: those that keep or write through its pointers, wait, signal
// or end tasks. Every other row is reached too.
constexpr u32 kFavoured[] = {
    0,   1,   7,   13,  20,  27,  29,  37,  43,  67,  72,  77,  78,  104, 105, 114, 116, 122, 123,
    126, 128, 129, 149, 155, 158, 161, 162, 165, 171, 172, 174, 175, 176, 177, 178, 179, 184, 185,
    209, 211, 224, 238, 240, 242, 243, 244, 252, 258, 259, 260, 261, 262, 263, 265, 266, 267, 270};

// What every program may name: the others' areas and pids, and the memory none may write.
struct Shared {
  std::mutex lock;
  std::vector<u32> areas;
  std::vector<int32_t> pids;
  u32 driver_page = 0;  // kernel memory, mapped
  u32 bystander = 0;    // another process's block
  int programs = 0;
  sim::Vm* vm = nullptr;
};
Shared g_shared;
DoorStorm* g_storm;

u32 read_only_page(u32 index) { return kReadOnlyTop - 2 * kPage * index; }

// A program of the storm: its threads share its handles and memory objects.
class Program {
 public:
  Program(sim::ProgramContext& ctx, u32 index, uint32_t seed, bool captured, int calls)
      : ctx_(ctx), index_(index), seed_(seed), captured_(captured), calls_(calls) {
    volatile char here = 0;
    stack_near_ = reinterpret_cast<u32>(&here);
  }

  int run() {
    area_ = static_cast<u8*>(ctx_.alloc(kAreaBytes));
    if (!area_) return 1;
    std::memset(area_, 0, kAreaBytes);
    if (!g_shared.vm->map_program(read_only_page(index_), kPage, false, ctx_.pid))
      return 1;
    {
      std::lock_guard g(g_shared.lock);
      g_shared.areas.push_back(reinterpret_cast<u32>(area_));
    }
    std::mt19937 rng(seed_);
    Caller main(*this, 0, rng());
    // The first request captures the program's first thread; its answer is the task's pid.
    int32_t own = main.call(kGetpid, 0, {});
    if (own > 1) {
      std::lock_guard g(g_shared.lock);
      g_shared.pids.push_back(own);
    }
    std::vector<uint32_t> tids;
    int helpers = static_cast<int>(rng() % (kMaxHelpers + 1));
    for (int h = 0; h < helpers; h++) {
      uint32_t tid = 0, s = rng();
      ctx_.api->DosCreateThread(&tid, [this, h, s] {
        Caller c(*this, h + 1, s);
        c.storm(calls_);
      });
      if (tid) tids.push_back(tid);
    }
    // A captured task ends as the program chooses (its random calls and closes may end it
    // first), or with its end, whose CLOSE ends it.
    u32 ending = rng() % 4;
    int at = static_cast<int>(rng() % (calls_ + 1));
    main.storm(at);
    if (captured_) {
      switch (ending) {
        case 0: main.call(kExit, 1, {rng() % 256}); break;
        case 1: main.call(kExitGroup, 1, {rng() % 256}); break;
        case 2:
          if (own > 1) main.call(kKill, 2, {static_cast<u32>(own), fatal_signal(rng)});
          break;
        default: break;
      }
    }
    main.storm(calls_ - at);
    // A captured thread back at ring 3 still holds its task's turn on the processor: it does
    // not wait for its other threads, whose calls may need that turn, while its task lives.
    if (captured_ && !tids.empty()) main.call(kExitGroup, 1, {0});
    for (uint32_t tid : tids) ctx_.api->DosWaitThread(tid);
    // Some handles are closed, the rest left to the program's end.
    for (auto& h : handles_)
      if (uint32_t handle = h.exchange(0); handle && rng() % 2) ctx_.api->DosClose(handle);
    for (auto& o : objects_)
      if (u32 base = o.exchange(0)) ctx_.api->DosFreeMem(reinterpret_cast<void*>(base));
    return 0;
  }

 private:
  static u32 fatal_signal(std::mt19937& rng) {
    static const u32 kFatal[] = {SIGKILL, SIGTERM, SIGSEGV, SIGUSR1, SIGALRM, SIGQUIT};
    return kFatal[rng() % (sizeof kFatal / sizeof kFatal[0])];
  }

  // One thread's calls, with a packet of its own.
  class Caller {
   public:
    Caller(Program& p, int n, uint32_t seed)
        : p_(p), rng_(seed), packet_(reinterpret_cast<_QVIOCPA_SYS_CALL*>(p.area_ + n * kPacketRoom)) {}

    void storm(int calls) {
      for (int i = 0; i < calls; i++) step();
    }

    // One call through a handle of the program (opened first when there is none).
    int32_t call(u32 nr, u32 argc, std::initializer_list<u32> args) {
      uint32_t h = p_.handle(rng_);
      if (!h) return -ENOSYS;
      std::memset(packet_, 0, sizeof *packet_);
      packet_->result = 0x7EEEEEEE;
      packet_->syscallnum = nr;
      packet_->argc = argc;
      u32 words[6] = {};
      u32 n = 0;
      for (u32 a : args) words[n++] = a;
      std::memcpy(&packet_->arg1, words, sizeof words);
      uint32_t plen = sizeof *packet_, dlen = 0;
      uint16_t status = 0;
      p_.ctx_.api->DosDevIOCtl(h, QV_IOCTL_SYS, QV_SYS_CALL, packet_, sizeof *packet_, &plen,
                               nullptr, 0, &dlen, &status);
      int32_t result = packet_->result;
      if (status == 0x0100 && result != 0x7EEEEEEE) {
        g_storm->note_call(result);
        if (seen_.size() < 32) seen_.push_back(static_cast<u32>(result));
        else seen_[below(seen_.size())] = static_cast<u32>(result);
      }
      return result;
    }

   private:
    u32 below(size_t n) { return n ? static_cast<u32>(rng_() % n) : 0; }
    bool chance(u32 percent) { return below(100) < percent; }

    void step() {
      if (chance(2)) p_.open_one();
      if (chance(2)) p_.close_one(rng_);
      if (chance(3)) p_.memory(rng_);
      u32 nr = chance(40) ? kFavoured[below(sizeof kFavoured / sizeof kFavoured[0])] : below(300);
      u32 argc = chance(95) ? below(6) : 6 + below(4);
      u32 a[5];
      for (u32& w : a) w = arg();
      if (nr == kKill || nr == 238 || nr == 270) {
        a[0] = static_cast<u32>(pid());
        a[1] = nr == 270 ? static_cast<u32>(pid()) : a[1] % 70;
        if (nr == 270) a[2] %= 70;
      }
      call(nr, argc, {a[0], a[1], a[2], a[3], a[4]});
    }

    int32_t pid() {
      std::lock_guard g(g_shared.lock);
      switch (below(5)) {
        case 0: return g_shared.pids.empty() ? 2 : g_shared.pids[below(g_shared.pids.size())];
        case 1: return static_cast<int32_t>(below(12));
        case 2: return -1;
        case 3: return -static_cast<int32_t>(below(3));
        default: return static_cast<int32_t>(below(400));
      }
    }

    // Anything a hostile program may pass: numbers, its own memory (some of it read-only or
    // freed by another thread), another program's, the kernel's, nothing, and answers it got.
    u32 arg() {
      u32 a = 0;
      switch (below(16)) {
        case 0:
        case 1: return below(17);
        case 2: return static_cast<u32>(-static_cast<int32_t>(1 + below(16)));
        case 3: a = static_cast<u32>(rng_()); break;
        case 4:
        case 5:
        case 6: a = reinterpret_cast<u32>(p_.area_) + kSlots * kPacketRoom +
                    (below(kAreaBytes - kSlots * kPacketRoom - 64) & ~(chance(80) ? 3u : 0u));
          break;
        case 7: a = p_.object(rng_) + below(kPage + 8); break;
        case 8: a = read_only_page(p_.index_) + (below(kPage) & ~3u); break;
        case 9: a = other_area() + below(0x1000); break;
        case 10: a = g_shared.driver_page + (below(kPage) & ~3u); break;
        case 11: a = 0xC0000000 + below(0x3000000); break;
        case 12: a = chance(50) ? 0x7FFFFFFF : 0x7FFF0000 + below(0x10000); break;
        case 13: a = chance(50) ? 0 : 0xFFFFFFFC; break;
        case 14: return static_cast<u32>(pid());
        default: a = seen_.empty() ? 0 : seen_[below(seen_.size())]; break;
      }
      // Its own stack is the one memory a hostile program would only hurt itself through.
      return p_.on_own_stack(a) ? 0x7FFFFFFF : a;
    }

    u32 other_area() {
      std::lock_guard g(g_shared.lock);
      if (chance(30) || g_shared.areas.empty()) return g_shared.bystander;
      return g_shared.areas[below(g_shared.areas.size())];
    }

    Program& p_;
    std::mt19937 rng_;
    _QVIOCPA_SYS_CALL* packet_;
    std::vector<u32> seen_;
  };

  bool on_own_stack(u32 a) const { return a + 0x48000u >= stack_near_ && a <= stack_near_ + 0x48000u; }

  // A handle of the program: one of its open ones, or one opened now.
  uint32_t handle(std::mt19937& rng) {
    for (size_t n = 0; n < kSlots; n++)
      if (uint32_t h = handles_[(rng() + n) % kSlots].load()) return h;
    return open_one();
  }

  uint32_t open_one() {
    for (auto& slot : handles_) {
      if (slot.load()) continue;
      uint32_t h = 0, action = 0;
      if (ctx_.api->DosOpen("TAVROUT$", &h, &action, 0, 0, 1, 0x42)) return 0;
      uint32_t none = 0;
      if (slot.compare_exchange_strong(none, h)) return h;
      ctx_.api->DosClose(h);
      return 0;
    }
    return 0;
  }

  // Closes a handle, maybe while another thread's call through it is in flight.
  void close_one(std::mt19937& rng) {
    if (uint32_t h = handles_[rng() % kSlots].exchange(0)) ctx_.api->DosClose(h);
  }

  u32 object(std::mt19937& rng) { return objects_[rng() % kSlots].load(); }

  // A memory object made or freed; a freed one's address stays in the callers' hands.
  void memory(std::mt19937& rng) {
    auto& slot = objects_[rng() % kSlots];
    if (u32 base = slot.exchange(0)) {
      ctx_.api->DosFreeMem(reinterpret_cast<void*>(base));
      return;
    }
    void* base = nullptr;
    if (ctx_.api->DosAllocMem(&base, kPage)) return;
    u32 none = 0;
    if (!slot.compare_exchange_strong(none, reinterpret_cast<u32>(base)))
      ctx_.api->DosFreeMem(base);
  }

  sim::ProgramContext& ctx_;
  u32 index_;
  uint32_t seed_;
  bool captured_;
  int calls_;
  u32 stack_near_ = 0;
  u8* area_ = nullptr;
  std::array<std::atomic<uint32_t>, kSlots> handles_{};
  std::array<std::atomic<u32>, kSlots> objects_{};
};

// Tasks of programs seen asleep, round after round.
struct Sleeper {
  task_struct* task;
  s32 pid;
  int rounds;
};
constexpr int kSleepers = 64;
Sleeper g_sleepers[kSleepers];
int g_sleeper_count;
u32 g_signals_sent;

// Driver code: counts the rounds of each program task that sleeps interruptibly and sends
// it a signal, then SIGKILL, when it sleeps too long.
void signal_sleepers() {
  Sleeper now[kSleepers];
  int n = 0;
  read_lock(&tasklist_lock);
  task_struct *g, *t;
  do_each_thread(g, t) {
    if (n < kSleepers && t->state == TASK_INTERRUPTIBLE && test_tsk_thread_flag(t, QV_TIF_PROGRAM)) {
      int rounds = 1;
      for (int i = 0; i < g_sleeper_count; i++)
        if (g_sleepers[i].task == t && g_sleepers[i].pid == t->pid) rounds = g_sleepers[i].rounds + 1;
      get_task_struct(t);
      now[n++] = {t, t->pid, rounds};
    }
  }
  while_each_thread(g, t);
  read_unlock(&tasklist_lock);
  static const int kWakers[] = {SIGTERM, SIGUSR1, SIGALRM, SIGCHLD};
  for (int i = 0; i < n; i++) {
    if (now[i].rounds >= kKillRounds) {
      send_sig(SIGKILL, now[i].task, 1);
      g_signals_sent++;
    } else if (now[i].rounds >= kSignalRounds) {
      send_sig(kWakers[(g_signals_sent + (u32)i) % 4], now[i].task, 1);
      g_signals_sent++;
    }
    g_sleepers[i] = now[i];
    put_task_struct(now[i].task);
  }
  g_sleeper_count = n;
}

// The first consistency report the kernel printed, kept from driver code.
char g_report[2048];

void keep_report() {
  const char* text = qv_printk_text();
  if (!g_report[0] && (tavro::strstr(text, "Badness in") || tavro::strstr(text, "kernel BUG at")))
    tavro::strlcpy(g_report, text, sizeof g_report);
  qv_printk_clear();
}

}  // namespace

void DoorStorm::note_call(int32_t result) {
  outcome_.calls++;
  if (result == kFault) outcome_.refused++;
}

DoorStorm::DoorStorm() : DoorMachine(10.0, true) {
  g_storm = this;
  sim::Vm& vm = tm_.machine().vm();
  g_shared.vm = &vm;
  if (vm.alloc(VMDHA_FIXED, kPage, sim::kAnyPhys, &g_shared.driver_page) != 0) std::abort();
  std::memset(reinterpret_cast<void*>(g_shared.driver_page), 'D', kPage);
  g_shared.bystander = vm.low_allocate(0x10000, kByStanderPid);
  if (!g_shared.bystander) std::abort();
  std::memset(reinterpret_cast<void*>(g_shared.bystander), 'O', 0x10000);
}

DoorStorm::~DoorStorm() { g_storm = nullptr; }

bool DoorStorm::all_ended(int programs) const { return outcome_.ended.load() >= programs; }

void DoorStorm::signal_long_sleeps() {
  on_flat(
      [] {
        signal_sleepers();
        keep_report();
      },
      &init_task);
  outcome_.report = g_report;
}

std::string DoorStorm::machine_state() {
  struct Seen {
    task_struct* task;
    s32 pid;
    long state;
    bool program, resched;
    char comm[16];
  };
  static Seen seen[64];
  static u32 count;
  static s32 curr, host;
  count = 0;
  on_flat(
      [] {
        curr = this_rq()->curr ? this_rq()->curr->pid : -1;
        host = qv_current_task ? qv_current_task->pid : -1;
        read_lock(&tasklist_lock);
        task_struct *g, *t;
        do_each_thread(g, t) {
          if (count == 64) continue;
          Seen& e = seen[count++];
          e = {t, t->pid, t->state, test_tsk_thread_flag(t, QV_TIF_PROGRAM),
               test_tsk_thread_flag(t, TIF_NEED_RESCHED), {}};
          tavro::strlcpy(e.comm, t->comm, sizeof e.comm);
        }
        while_each_thread(g, t);
        read_unlock(&tasklist_lock);
      },
      &init_task);
  std::string out = "running: pid " + std::to_string(curr) + ", as the host sees it " + std::to_string(host) + "\n";
  for (u32 i = 0; i < count; i++) {
    const Seen& e = seen[i];
    out += "pid " + std::to_string(e.pid) + " " + e.comm + " state " + std::to_string(e.state) +
           (e.program ? ", a program's" : "") + (e.resched ? ", to reschedule" : "") +
           (blocked(e.task) ? ", its thread waits to be switched to" : "") + "\n";
  }
  return out;
}

bool DoorStorm::run(const Settings& s, std::string* why) {
  boot();
  on_flat(
      [] {
        QVRX_INITCALL_6init();
        QVRX_INITCALL_6init_posix_timers();
      },
      &init_task);
  {
    std::lock_guard g(g_shared.lock);
    g_shared.areas.clear();
    g_shared.pids.clear();
    g_shared.programs = s.programs;
  }
  std::mt19937 rng(s.seed);
  std::vector<uint16_t> pids;
  for (int i = 0; i < s.programs; i++) {
    bool captured = rng() % 2;
    uint32_t seed = rng();
    u32 index = static_cast<u32>(i);
    pids.push_back(start_program(
        [this, index, seed, captured, calls = s.calls](sim::ProgramContext& ctx) {
          int code = Program(ctx, index, seed, captured, calls).run();
          outcome_.ended++;
          return code;
        },
        captured));
  }
  Clock::time_point until = Clock::now() + kStormBound;
  while (!all_ended(s.programs) && Clock::now() < until) {
    std::this_thread::sleep_for(kRound);
    signal_long_sleeps();
  }
  outcome_.signalled = g_signals_sent;
  if (!all_ended(s.programs)) {
    *why = "the storm did not end: " + std::to_string(outcome_.ended.load()) + " of " +
           std::to_string(s.programs) + " programs ended\n" + machine_state();
    return false;
  }
  for (uint16_t pid : pids) wait_program(pid);
  signal_long_sleeps();
  return true;
}

bool DoorStorm::untouched() const {
  auto all = [](u32 at, u32 n, char c) {
    for (u32 i = 0; i < n; i++)
      if (reinterpret_cast<const char*>(at)[i] != c) return false;
    return true;
  };
  if (!all(g_shared.driver_page, kPage, 'D') || !all(g_shared.bystander, 0x10000, 'O')) return false;
  for (int i = 0; i < g_shared.programs; i++)
    if (!all(read_only_page(static_cast<u32>(i)), kPage, 0)) return false;
  return true;
}

bool DoorStorm::serves_a_well_formed_program(std::string* why) {
  int32_t pid = 0, time = 0, uname = 1;
  u32 word = 0;
  run_program([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    auto* tid = static_cast<u32*>(ctx.alloc(4));
    auto* name = ctx.alloc(390);
    *tid = 0x5A5A5A5A;
    pid = static_cast<int32_t>(d.call(kSetTidAddress, {reinterpret_cast<u32>(tid)}));
    word = *tid;
    time = static_cast<int32_t>(d.call(kTime, {0}));
    uname = static_cast<int32_t>(d.call(kNewuname, {reinterpret_cast<u32>(name)}));
    return 0;
  });
  if (pid > 1 && word == 0 && time != 0 && uname == 0) return true;
  int threads = 0, most = 0, pids = 0;
  on_flat([&] {
    threads = nr_threads;
    most = max_threads;
    pids = pid_max;
  });
  *why = "after the storm: pid " + std::to_string(pid) + ", tid word " + std::to_string(word) +
         ", time " + std::to_string(time) + ", uname " + std::to_string(uname) + "; tasks " +
         std::to_string(threads) + " of " + std::to_string(most) + ", pid_max " + std::to_string(pids) +
         "\n" + machine_state();
  return false;
}

}  // namespace door_storm
