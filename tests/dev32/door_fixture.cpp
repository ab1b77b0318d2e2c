/*
 * Boots a machine on the driver's own 16-bit device headers and runs test programs against it. A
 * captured program is paired with a harness task that stands for its loader: exec() holds the
 * program back until capture_body() has registered it, and g_capture carries the pid and task
 * between them. Exit statuses of ended tasks are gathered early and handed out later by collect().
 * The rest checks that calls refuse bad pointers without writing through them, counts what the
 * machine holds, and talks to a second machine in a forked child over pipes.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sim/drives/eastore.h"
#include "sim/memory/address_space.h"
#include "sim/memory/gdt.h"
#include "sim/memory/vm.h"
#include "sim/os2/threads.h"
#include "tests/dev32/door_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "dev32/qventry.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "os2/qvcurrent.h"
#include "os2/qvdaemon.h"
#include "os2/qvvars.h"

namespace door {

namespace {

// The harness task that captures a program, as the program loader does. Each captured
// program has its number; the task marks the program's number registered, so that no mark of
// another program, earlier or later, lets a program run ahead of its own loader.
struct Capture {
  u16 pid;
  int number;
  task_struct* task;
  std::atomic<int> registered;
};
// One record serves all captured starts in turn. A start must therefore see its number in
// registered before the next one overwrites pid and number.
Capture g_capture;
// Numbers count up from 1 within a machine, which leaves 0 to mean a program that is not captured.
int g_captured_programs;

void capture_body(void* arg) {
  auto* c = static_cast<Capture*>(arg);
  // Once this one is registered, the next start may name another program.
  const u16 pid = c->pid;
  const int number = c->number;
  c->task = current;
  QV_set_ti_for_pidtid(current_thread_info(), pid, 1);
  // The task pointer and the thread info must be set before this store, because it releases both
  // the waiting program and the starter.
  c->registered.store(number);
  QV_UtilStackWaitForCaptureAndExit(pid, 1, 0);
}

}  // namespace


DoorMachine::DoorMachine(double clock_factor, bool tick) : DoorMachine(config(clock_factor), tick) {}

DoorMachine::DoorMachine(const sim::MachineConfig& config, bool tick, const DriveDir& drive)
    : LinuxTasks(config, tick), keep_root_(drive.keep) {
  char tmpl[] = "/tmp/tavro-door-XXXXXX";
  // A given directory is used as it stands, otherwise a fresh one is made. Either is removed with
  // the machine unless drive.keep is set.
  root_ = drive.over.empty() ? std::filesystem::path(mkdtemp(tmpl)) : drive.over;
  os2_.drives().map('C', root_.string());
  sim::Machine& m = tm_.machine();
  // The driver's 16-bit objects as OS/2's loader gives them selectors.
  uint32_t code16 = reinterpret_cast<uint32_t>(&util_stub_strategy) -
                    qv_text16_offset(reinterpret_cast<const void*>(&util_stub_strategy));
  uint16_t code_sel = m.gdt().allocate(), data_sel = m.gdt().allocate();
  // code16 is the stub's address less its offset in the 16-bit text, so offsets into that text
  // hold under code_sel. A stub at 0x08001230 with offset 0x230 gives base 0x08001000.
  m.gdt().set(code_sel, sim::Descriptor::make(code16, 0x10000, sim::Descriptor::kCode, 0, false));
  m.gdt().set(data_sel, sim::Descriptor::make(reinterpret_cast<uint32_t>(&daemon_header), 0x10000,
                                              sim::Descriptor::kData, 0, false));
  util_ = sim::Device{"TAVROUT$", reinterpret_cast<uint32_t>(&util_header), code_sel, data_sel};
  main_ = sim::Device{"TAVRO32$", reinterpret_cast<uint32_t>(&device_header), code_sel, data_sel};
  daemon_ = sim::Device{"TAVROD$ ", reinterpret_cast<uint32_t>(&daemon_header), code_sel, data_sel};
  os2_.devices().add(util_);
  os2_.devices().add(main_);
  os2_.devices().add(daemon_);
  // The driver counts into a member of this object, so the pointer lasts no longer than the
  // machine and the destructor clears it.
  P_INIT_COUNT = &init_count_;
  g_capture.task = nullptr;
  // Back to 0 together with the program count. A number left from an earlier machine would let
  // this one's first captured program run before it is registered.
  g_capture.registered = 0;
  g_captured_programs = 0;
  tm_.bound_waits(host_threads::kWaitBoundMs, [this] { return describe(); });
}

namespace {
std::mutex g_daemon_lock;
std::vector<uint32_t> g_daemon_commands;
}  // namespace

void DoorMachine::start_machine_daemon() {
  std::filesystem::create_directories(root_ / "TAVRO");
  std::ofstream(root_ / "TAVRO" / "TAVROD.EXE") << "MZ tavro-program tavrod\r\n";
  {
    std::lock_guard g(g_daemon_lock);
    g_daemon_commands.clear();
  }
  // Installed before the daemon is started, so that its first command is recorded too. It may run
  // on another thread than the reader's, hence the lock.
  os2_.on_daemon_command = [](uint32_t cmd) {
    std::lock_guard g(g_daemon_lock);
    g_daemon_commands.push_back(cmd);
  };
  sim::ResultCodes rc;
  if (sim::Os2Api(os2_, sim::Threads::kSystemPid)
          .DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, "C:\\TAVRO\\TAVROD.EXE") != 0)
    std::abort();
  int attached = -1;
  tm_.ring0([&] { attached = QV_wait_for_daemon(); });
  if (attached != 0) std::abort();
}

std::vector<uint32_t> DoorMachine::daemon_commands() {
  std::lock_guard g(g_daemon_lock);
  return g_daemon_commands;
}

// Builds the text that a wait reports when it exceeds its bound: live programs, the driver's
// capture entries, then the state of the tasks.
std::string DoorMachine::describe() {
  std::string s = "programs alive:";
  for (uint16_t pid : os2_.programs().live()) s += " " + std::to_string(pid);
  s += "\ncapture entries:";
  if (!qv_UtlStackRoot) s += " none";
  for (PDDStack* e = qv_UtlStackRoot; e; e = e->next) {
    char entry[64];
    std::snprintf(entry, sizeof entry, " [pid %u.%u flags 0x%02x]", e->pid, e->tid, e->flags);
    s += entry;
  }
  return s + "\n" + linux_tasks::describe(tm_);
}

DoorMachine::~DoorMachine() {
  P_INIT_COUNT = nullptr;
  if (!keep_root_) sim::remove_drive_root(root_.string());
}

uint16_t DoorMachine::exec(sim::ProgramMain main, bool captured) {
  // The first captured program gets 1 and sleeps in its wrapper until registered reaches 1. With 0
  // the wrapper goes straight to main.
  int number = captured ? ++g_captured_programs : 0;
  // The counter gives each start its own program name, DOOR1, DOOR2 and so on, so one registered
  // main does not replace another.
  std::string name = "DOOR" + std::to_string(++programs_);
  os2_.programs().register_builtin(name, [main, number](sim::ProgramContext& ctx) {
    // The loader registers the program's first thread before that thread's first request.
    while (number && g_capture.registered.load() < number) ctx.api->DosSleep(1);
    return main(ctx);
  });
  std::ofstream(root_ / (name + ".EXE")) << "MZ tavro-program " << name << "\r\n";
  std::string path = "C:\\" + name + ".EXE";
  sim::ResultCodes rc;
  if (sim::Os2Api(os2_, sim::Threads::kSystemPid)
          .DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, path.c_str()) != 0)
    std::abort();
  return static_cast<uint16_t>(rc.codeTerminate);
}

uint16_t DoorMachine::start_program(sim::ProgramMain main, bool captured, task_struct** task) {
  // The loaders of programs that ended go now, once their tasks' last reader has had them.
  collect_ended();
  uint16_t pid = exec(main, captured);
  if (captured) {
    // The pid exists only after exec(), so the record is filled while the new program already
    // runs. The wait on its number holds it back until then.
    g_capture.pid = pid;
    g_capture.number = g_captured_programs;
    EXPECT_NE(start_task(capture_body, &g_capture, "loader"), nullptr);
    // Returning only after registration frees g_capture for the next start, and makes
    // g_capture.task valid for the caller below.
    EXPECT_TRUE(wait_until([] { return g_capture.registered.load() == g_capture.number; }));
    if (task) *task = g_capture.task;
  }
  return pid;
}

// Makes one of five kinds of file call and reports its number through nr. The 64-bit position is
// split differently by each: for 0x100000200, pread64 and pwrite64 take 0x200 then 1, llseek takes
// 1 then 0x200, and lseek gets just the low 0x200.
long read_write_seek(Door& d, u32 kind, u32 fd, u32 buf, u32 result, u32 count, u64 pos,
                     const std::function<u32(u32)>& below, u32* nr) {
  switch (kind) {
    case 0:
      *nr = nr::sys_read;
      return d.call(*nr, {fd, buf, count});
    case 1:
      *nr = nr::sys_write;
      return d.call(*nr, {fd, buf, count});
    case 2:
      *nr = below(2) ? nr::sys_pread64 : nr::sys_pwrite64;
      return d.call(*nr, {fd, buf, count, (u32)pos, (u32)(pos >> 32)});
    case 3:
      *nr = nr::sys_lseek;
      return d.call(*nr, {fd, (u32)pos, below(4)});
    default:
      *nr = nr::sys_llseek;
      return d.call(*nr, {fd, (u32)(pos >> 32), (u32)pos, result, below(4)});
  }
}

// Starts all programs before waiting for the first, so they run at the same time. With three
// programs, 0 and 1 run two threads each, and 2 is captured and runs one.
std::vector<uint32_t> DoorMachine::run_storm_programs(const StormPrograms& s) {
  std::vector<uint16_t> pids;
  for (int p = 0; p < s.programs; p++) {
    bool captured = p == s.programs - 1;
    pids.push_back(start_program(
        [&s, p, captured](sim::ProgramContext& ctx) {
          if (s.prepare) s.prepare(ctx, p);
          // The captured program keeps to its one thread, the task's own.
          uint32_t tid = 0;
          if (!captured) ctx.api->DosCreateThread(&tid, [&] { s.thread(ctx, p, 1); });
          s.thread(ctx, p, 0);
          // The second thread uses this frame's variables by reference, so it must end before the
          // frame does. It also means finish sees the work of both threads.
          if (tid) ctx.api->DosWaitThread(tid);
          if (s.finish) s.finish(ctx, p, captured);
          return 0;
        },
        captured));
  }
  std::vector<uint32_t> codes;
  // Waited for in starting order, so codes[p] belongs to program p whichever ends first.
  for (uint16_t pid : pids) codes.push_back(wait_program(pid));
  return codes;
}

// odd must point to at least as many rows as there are codes, each with two lists of oddities that
// are expected to be empty.
void DoorMachine::expect_storm_programs_clean(const std::vector<uint32_t>& codes,
                                              const std::vector<std::string> (*odd)[2]) {
  for (size_t p = 0; p < codes.size(); p++) {
    EXPECT_EQ(codes[p], 0u) << "program " << p;
    for (const std::vector<std::string>& o : odd[p])
      EXPECT_TRUE(o.empty()) << "program " << p << ": " << ::testing::PrintToString(o);
  }
}

// Like a captured start_program(), except that the capturing task runs as pid 1 and ended tasks
// are not gathered first.
uint16_t DoorMachine::start_init_program(sim::ProgramMain main) {
  uint16_t pid = exec(main, true);
  g_capture.pid = pid;
  g_capture.number = g_captured_programs;
  linux_tasks::run_as_pid1(tm_, capture_body, &g_capture);
  EXPECT_TRUE(wait_until([] { return g_capture.registered.load() == g_capture.number; }));
  return pid;
}

long DoorMachine::collect(int pid, u32* status) {
  // Tasks that collect_ended() has already reaped are unknown to the kernel by now, so their kept
  // statuses are looked up first. A pid of -1 takes whichever is stored first.
  auto kept = pid == -1 ? collected_.begin() : collected_.find(pid);
  if (kept == collected_.end()) return linux_tasks::collect(tm_, pid, status);
  long got = kept->first;
  if (status) *status = kept->second;
  // Erased so that a status is handed out once, as a real wait would do.
  collected_.erase(kept);
  return got;
}

// Counts what is held only after late work is finished. Entries still waiting to be freed, or
// tasks not yet reaped, would otherwise look like leaks.
Held DoorMachine::held_at_rest() {
  // A closed program's entry goes on the service thread, with the reference its thread held
  // on its task.
  auto entries_to_free = [] {
    // The service thread unlinks entries while this one looks, so the root is loaded atomically.
    for (PDDStack* e = __atomic_load_n(&qv_UtlStackRoot, __ATOMIC_SEQ_CST); e; e = e->next)
      if (e->flags & PDDSTACK_FREEME) return true;
    return false;
  };
  if (!wait_until([&] { return !entries_to_free(); }, host_threads::kWaitBoundMs)) tm_.hang("the freeing of capture entries");
  collect_ended();
  return door::held(tm_.machine());
}

void DoorMachine::collect_ended() {
  if (!linux_tasks::pid1_started()) return;  // no task has been forked yet
  u32 status = 0;
  // Reaps until no ended task is left, and keeps each status for a later collect().
  for (long pid; (pid = linux_tasks::collect(tm_, -1, &status)) > 0;) collected_[(int)pid] = status;
}

uint32_t DoorMachine::wait_program(uint16_t pid) {
  // The bounded poll comes first, so that a stuck program ends in a report through hang(). The
  // wait after it then just fetches the exit code.
  if (!wait_until([&] { return !os2_.programs().alive(pid); }, host_threads::kWaitBoundMs))
    tm_.hang("program " + std::to_string(pid));
  uint32_t code = 0xFFFFFFFF;
  os2_.programs().wait(pid, &code);
  return code;
}

// The task of the most recently captured program, or null before this machine's first one.
task_struct* DoorMachine::captured_task() { return g_capture.task; }

namespace {

constexpr u32 kPage = 4096;
constexpr u32 kHolePage = sim::kUserLimit - 3 * kPage;   // mapped, with a hole above it
constexpr u32 kReadOnly = sim::kUserLimit - 5 * kPage;   // mapped read-only
constexpr u32 kNeverMapped = sim::kLowLimit - 2 * kPage;

}  // namespace

// Fills the driver's page with D and the other program's first page with O, so that untouched()
// can tell if a call wrote there.
BadPointers::BadPointers(sim::Machine& m) : m_(m) {
  if (m_.vm().alloc(VMDHA_FIXED, kPage, sim::kAnyPhys, &driver_) != 0) std::abort();
  std::memset(reinterpret_cast<void*>(driver_), 'D', kPage);
  other_ = m_.vm().low_allocate(0x10000, 4242);
  if (!other_) std::abort();
  std::memset(reinterpret_cast<void*>(other_), 'O', kPage);
}

// Must run in the program under test before untouched() or refused(), which read these two pages.
// The read-only page is left unfilled and is expected to read as zeros.
void BadPointers::map_into(sim::ProgramContext& ctx) {
  if (!m_.vm().map_program(kHolePage, kPage, true, ctx.pid) ||
      !m_.vm().map_program(kReadOnly, kPage, false, ctx.pid))
    std::abort();
  std::memset(reinterpret_cast<void*>(kHolePage), 'B', kPage);
}

std::vector<BadPointers::Entry> BadPointers::list(u32 len, bool written) const {
  // Places a range across a boundary. With len 8 the hole case has its first 4 bytes mapped and
  // the last 4 in the hole, and the wrapping case starts at 0xFFFFFFFB. With len 1 the address
  // itself is the first bad byte.
  u32 straddle = len > 1 ? len / 2 : 0;
  std::vector<Entry> all = {{"null", 0},
                            {"never mapped", kNeverMapped},
                            {"into a hole", kHolePage + kPage - straddle},
                            {"driver memory", driver_},
                            {"another program's", other_},
                            {"the kernel half", 0xC0001000},
                            {"wrapping", 0xFFFFFFFF - straddle}};
  // Reading from a read-only page is legal, so it counts as bad only for calls that write to the
  // caller's memory.
  if (written) all.push_back({"read-only", kReadOnly});
  return all;
}

bool BadPointers::untouched() const {
  auto all = [](u32 at, char c) {
    for (u32 i = 0; i < kPage; i++)
      if (reinterpret_cast<const char*>(at)[i] != c) return false;
    return true;
  };
  return all(driver_, 'D') && all(other_, 'O') && all(kHolePage, 'B') && all(kReadOnly, 0);
}

// Makes the call once with each bad pointer and lists those that returned something other than
// -EFAULT. An empty result means that all were refused and the filled pages kept their contents.
std::vector<std::string> BadPointers::refused(u32 len, const std::function<long(u32)>& call,
                                              bool written) const {
  std::vector<std::string> wrong;
  for (const Entry& e : list(len, written)) {
    long r = call(e.addr);
    if (r != -EFAULT) wrong.push_back(std::string(e.name) + ": " + std::to_string(r));
  }
  // Checked once after all the calls, so this message cannot say which pointer let the write
  // through.
  if (!untouched()) wrong.push_back("memory behind a bad pointer was written");
  return wrong;
}

Held held(sim::Machine& m) {
  sim::Vm& vm = m.vm();
  // Locks taken less locks released gives those still outstanding: 12 taken and 10 released leaves
  // 2.
  return {vm.counts(), vm.locks_taken() - vm.locks_released()};
}

void PrintTo(const Held& h, std::ostream* os) {
  *os << "{blocks " << h.counts.blocks << ", locks " << h.counts.locks << ", phys " << h.counts.phys_blocks
      << ", held " << h.locks << "}";
}

void DoorMachine::shutdown(uint8_t function) {
  tm_.ring0([&] {
    os2_.devices().request(main_, CMDShutdown, [function](QV_RP& rp, uint16_t, uint8_t*) {
      rp.Shutdown.Function = function;
    });
  });
}

namespace second_machine {
namespace {
// to_child carries the directory name and from_child the answer. There is one set of pipes, so one
// child is served at a time.
int to_child[2], from_child[2];
pid_t child = -1;
}  // namespace

// The child keeps the process state of this moment and blocks in read() until ask() sends it a
// directory.
void fork_child(const std::function<std::string(const std::filesystem::path& dir)>& answer) {
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
  child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    char dir[4096] = {};
    ssize_t n = read(to_child[0], dir, sizeof dir - 1);
    if (n <= 0) _exit(0);  // the first machine never got there
    std::string bytes = answer(std::string(dir, (size_t)n));
    // _exit skips the exit handlers and buffered output inherited from the parent. The code is 0
    // only if the whole answer was written.
    _exit(write(from_child[1], bytes.data(), bytes.size()) == (ssize_t)bytes.size() ? 0 : 1);
  }
  close(to_child[0]);
  // If the parent kept this end open, the read loop in ask() would never see the end of the
  // answer.
  close(from_child[1]);
}

std::string ask(const std::filesystem::path& dir, bool* ended_well) {
  std::string d = dir.string();
  std::string bytes;
  if (write(to_child[1], d.data(), d.size()) == (ssize_t)d.size()) {
    char buf[4096];
    // The answer is read to its end before waitpid(), because a child whose answer is larger than
    // the pipe holds would block in write() and never exit.
    for (ssize_t n; (n = read(from_child[0], buf, sizeof buf)) > 0;) bytes.append(buf, (size_t)n);
  }
  close(to_child[1]);
  int status = -1;
  waitpid(child, &status, 0);
  *ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return bytes;
}
}  // namespace second_machine

}  // namespace door
