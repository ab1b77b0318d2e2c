// execve through the door from captured OS/2 programs: the errors that leave the program as it
// was, the module request for a binary head, the hand-over of the task to the program it starts
// with what survives it, scripts and their interpreters, and uselib.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/exec_fixture.h"
#include "tests/os2/kernel/task_life_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/fcntl.h"
#include "linux/kmod.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "os2/qvioctl.h"
#include "os2/mm/om_slab.h"
#include "dev32/qventry.h"
#include "linux/spinlock.h"

namespace exec_test {
namespace {

using door::BadPointers;
using door::Door;
using names::addr;
using names::put;

constexpr u32 kNotAnswered = 0x7EEEEEEE;

// An argument vector of the strings in the program's memory, ended by a null pointer.
u32 vector_of(sim::ProgramContext& ctx, const std::vector<std::string>& strings) {
  auto* v = static_cast<u32*>(ctx.alloc(4 * (strings.size() + 1)));
  for (size_t i = 0; i < strings.size(); i++) v[i] = addr(put(ctx, strings[i]));
  v[strings.size()] = 0;
  return addr(v);
}

class Exec : public ExecMachine {
 protected:
  Exec() : bad_(tm_.machine()) {}
  BadPointers bad_;
};

// Each failing execve answers its error and leaves the program its task: its pid, its name
// and its descriptors; nothing is started.
TEST_F(Exec, FailuresLeaveTheCallerAsItWas) {
  make_file("/t/plain", "MZ tavro-program DOORXA\r\n", 0644);
  make_file("/t/busy", "MZ tavro-program DOORXA\r\n", 0755);
  make_file("/t/text", "hello, world\n", 0755);
  make_file("/t/mz", "MZ tavro-program DOORXA\r\n", 0755);
  make_file("/t/lib", "a library\n", 0755);
  make_file("/DOORXA.EXE", "MZ tavro-program DOORXA\r\n", 0755);
  struct Row {
    std::string label;
    long got = 0, expect;
  };
  std::vector<Row> rows = {{"missing", 0, -ENOENT},
                           {"a directory", 0, -EACCES},
                           {"without execute bits", 0, -EACCES},
                           {"open for writing", 0, -ETXTBSY},
                           {"a text file", 0, -ENOEXEC},
                           {"\"MZ\" off the drive", 0, -EACCES},
                           {"a string beyond the area", 0, -E2BIG},
                           {"32,768 pointers", 0, -E2BIG},
                           {"an unmapped argument", 0, -EFAULT},
                           {"an argument vector in driver memory", 0, -EFAULT},
                           {"uselib of a readable file", 0, -ENOEXEC}};
  long pid_before = 0, pid_after = 0, kept = -1;
  task_struct* task = nullptr;
  char comm[16] = {};
  run_captured(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        pid_before = d.call(nr::sys_getpid, {});
        long fd = d.call(nr::sys_open, {addr(put(ctx, "/t/busy")), FILE_FL_WRONLY, 0});
        u32 args = vector_of(ctx, {"x"});
        auto exec = [&](const char* path, u32 argv) {
          return d.call(nr::sys_execve, {addr(put(ctx, path)), argv, 0});
        };
        size_t i = 0;
        rows[i++].got = exec("/t/none", args);
        rows[i++].got = exec("/t", args);
        rows[i++].got = exec("/t/plain", args);
        rows[i++].got = exec("/t/busy", args);
        rows[i++].got = exec("/t/text", args);
        rows[i++].got = exec("/t/mz", args);
        // Strings and pointers in a block of their own, beyond the 64 KB data area.
        void* block = nullptr;
        ctx.api->DosAllocMem(&block, 0x30000);
        auto* big = static_cast<char*>(block);
        std::memset(big, 'a', 0x20000);
        big[0x20000] = 0;
        auto* one = reinterpret_cast<u32*>(big + 0x20004);
        one[0] = addr(big);
        one[1] = 0;
        rows[i++].got = exec("/DOORXA.EXE", addr(one));
        auto* many = reinterpret_cast<u32*>(big);
        char* empty = put(ctx, "");
        for (u32 n = 0; n < 32768; n++) many[n] = addr(empty);
        many[32768] = 0;
        rows[i++].got = exec("/DOORXA.EXE", addr(many));
        auto* unmapped = static_cast<u32*>(ctx.alloc(8));
        unmapped[0] = bad_.list(1, false)[1].addr;
        unmapped[1] = 0;
        rows[i++].got = exec("/DOORXA.EXE", addr(unmapped));
        rows[i++].got = exec("/DOORXA.EXE", bad_.list(1, false)[3].addr);
        rows[i++].got = d.call(nr::sys_uselib, {addr(put(ctx, "/t/lib"))});
        pid_after = d.call(nr::sys_getpid, {});
        kept = d.call(nr::sys_fcntl, {(u32)fd, FCNTL_GETFD});
        std::memcpy(comm, DoorMachine::captured_task()->comm, sizeof comm);
        return 0;
      },
      &task);
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  EXPECT_EQ(pid_after, pid_before);
  EXPECT_EQ(kept, 0);
  EXPECT_STREQ(comm, "loader");
  for (const char* p : kPrograms) EXPECT_EQ(starts(p), 0) << p;
  EXPECT_FALSE(printed("DosExecPgm(")) << printk_text();
}

// A head of no format and not text asks for the module of its bytes 2 and 3 between the two
// rounds of the search; a text head asks for none. (The request is seen as refused: with as
// many requests running as allowed, request_module names the module and answers -ENOMEM.)
TEST_F(Exec, ABinaryHeadAsksForItsFormatsModule) {
  make_file("/t/bin", std::string("\x01\x02\x34\x12 rest", 9), 0755);
  make_file("/t/text", "#not a script\n", 0755);
  record_executions();
  atomic_set(&kmod_concurrent, 1 << 20);
  std::vector<long> got;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 args = vector_of(ctx, {"bin"});
    got.push_back(d.call(nr::sys_execve, {addr(put(ctx, "/t/text")), args, 0}));
    got.push_back(d.call(nr::sys_execve, {addr(put(ctx, "/t/bin")), args, 0}));
    return 0;
  });
  atomic_set(&kmod_concurrent, 0);
  EXPECT_EQ(got, (std::vector<long>{-ENOEXEC, -ENOEXEC}));
  std::vector<std::string> names;
  for (const Seen& s : seen()) names.push_back(s.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"/t/text", "/t/bin", "/t/bin"}));
  EXPECT_EQ(count_of("request_module: runaway loop modprobe binfmt-1234\n"), 1u) << printk_text();
  EXPECT_EQ(count_of("request_module"), 1u);
}

// The program an execve starts is the caller's task: the same pid, the name of its file, only
// the descriptors not marked close-on-exec. The caller's request completes as one that never
// answers: retflags keeps bit 0, the result is not written. The program gets its OS/2 path as
// its name and the Linux name as its argument string.
TEST_F(Exec, AStartedProgramIsTheCallersTask) {
  make_file("/DOORXB.EXE", "MZ tavro-program DOORXB\r\n", 0755);
  make_file("/t/f", "data", 0644);
  std::atomic<long> new_pid{0}, kept{1}, closed{1}, fd_kept{-1}, fd_closed{-1};
  std::atomic<bool> done{false};
  std::string path, tail;
  char comm[16] = {};
  program("DOORXB", [&](sim::ProgramContext& ctx) {
    Door d(ctx);
    new_pid = d.call(nr::sys_getpid, {});
    path = ctx.path;
    tail = ctx.arg_text;
    kept = d.call(nr::sys_fcntl, {(u32)fd_kept.load(), FCNTL_GETFD});
    closed = d.call(nr::sys_fcntl, {(u32)fd_closed.load(), FCNTL_GETFD});
    std::memcpy(comm, DoorMachine::captured_task()->comm, sizeof comm);
    done = true;
    return 0;
  });
  long old_pid = 0, answered = 0;
  u16 status = 0;
  u32 retflags = 0;
  task_struct* task = nullptr;
  uint16_t caller = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        old_pid = d.call(nr::sys_getpid, {});
        long a = d.call(nr::sys_open, {addr(put(ctx, "/t/f")), FILE_FL_RDONLY, 0});
        long b = d.call(nr::sys_open, {addr(put(ctx, "/t/f")), FILE_FL_RDONLY, 0});
        if (a < 0 || b < 0) return 1;
        fd_kept = a;
        fd_closed = b;
        d.call(nr::sys_fcntl, {(u32)b, FCNTL_SETFD, (u32)FD_CLOEXEC_BIT});
        answered = d.call(nr::sys_execve, {addr(put(ctx, "/DOORXB.EXE")), vector_of(ctx, {"b", "c"}),
                                      vector_of(ctx, {"E=1"})});
        status = d.last_status();
        retflags = d.packet().retflags;
        return 0;
      },
      true, &task);
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 20000)) << printk_text() << describe();
  EXPECT_EQ(wait_program(caller), 0u);
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 100000));
  EXPECT_EQ(status, 0x0100);
  EXPECT_EQ(retflags & QV_SYSCALL_RUNNING, QV_SYSCALL_RUNNING);
  EXPECT_EQ((u32)answered, kNotAnswered);
  EXPECT_EQ(new_pid.load(), old_pid);
  EXPECT_EQ(path, "C:\\TAVRO\\DOORXB.EXE");
  EXPECT_EQ(tail, "/DOORXB.EXE");
  EXPECT_EQ(kept.load(), 0);
  EXPECT_EQ(closed.load(), -EBADF);
  EXPECT_STREQ(comm, "DOORXB.EXE");
  EXPECT_EQ(starts("DOORXB"), 1);
}


using Scripts = ExecMachine;

// A script runs the OS/2 interpreter its first line names (a carriage return is a blank), with
// the script's name as the interpreter's argument string.
TEST_F(Scripts, RunTheirInterpreterWithTheScriptsName) {
  make_file("/DOORXC.EXE", "MZ tavro-program DOORXC\r\n", 0755);
  make_file("/t/s", "#!/DOORXC.EXE\r\necho\r\n", 0755);
  std::atomic<bool> done{false};
  std::string path, tail;
  program("DOORXC", [&](sim::ProgramContext& ctx) {
    path = ctx.path;
    tail = ctx.arg_text;
    done = true;
    Door d(ctx);
    return 0;
  });
  long answered = 0;
  uint16_t caller = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        answered = d.call(nr::sys_execve, {addr(put(ctx, "/t/s")), vector_of(ctx, {"s"}), 0});
        return 0;
      },
      true);
  EXPECT_EQ(wait_program(caller), 0u);
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 100000));
  EXPECT_EQ(path, "C:\\TAVRO\\DOORXC.EXE");
  EXPECT_EQ(tail, "/t/s");
  EXPECT_EQ((u32)answered, 0x7EEEEEEEu);
}

// What the next format sees of a script: the interpreter, its one argument (the whole rest of
// the line, cut at 127 bytes), the script's name, then the arguments after argv[0]. "#!" alone
// and a script as interpreter are no script.
TEST_F(Scripts, PassTheInterpreterItsArgumentAndTheScriptsName) {
  std::string long_line = "#!/t/i " + std::string(193, 'y') + "\n";
  make_file("/t/i", "interpreter\n", 0755);
  make_file("/t/s", "#! /t/i \t x  y \r\n", 0755);
  make_file("/t/long", long_line, 0755);
  make_file("/t/alone", "#!  \r\n", 0755);
  make_file("/t/nested", "#!/t/s\n", 0755);
  record_executions();
  std::vector<long> got;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    for (const char* p : {"/t/s", "/t/long", "/t/alone", "/t/nested"})
      got.push_back(d.call(nr::sys_execve, {addr(put(ctx, p)), vector_of(ctx, {"zero", "a", "b"}), 0}));
    return 0;
  });
  EXPECT_EQ(got, (std::vector<long>(4, -ENOEXEC)));
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s[0].args, (std::vector<std::string>{"zero", "a", "b"}));
  EXPECT_EQ(s[1].filename, "/t/s");
  EXPECT_EQ(s[1].interp, "/t/i");
  EXPECT_EQ(s[1].args, (std::vector<std::string>{"/t/i", "x  y", "/t/s", "a", "b"}));
  EXPECT_EQ(s[3].args, (std::vector<std::string>{"/t/i", std::string(120, 'y'), "/t/long", "a", "b"}));
  EXPECT_EQ(s[4].filename, "/t/alone");
  // The nested script: its interpreter /t/s is itself a script, which is not run.
  EXPECT_EQ(s[5].filename, "/t/nested");
  EXPECT_EQ(s[6].interp, "/t/s");
  EXPECT_EQ(s[6].args, (std::vector<std::string>{"/t/s", "/t/nested", "a", "b"}));
}

// A kernel thread's execve that no format accepts gives it its address limit back: its next
// execve of a kernel name is looked for, not refused as a bad pointer.
TEST_F(ExecMachine, AFailedSearchGivesTheCallerItsLimitBack) {
  make_file("/t/text", "text\n", 0755);
  long first = 0, second = 0;
  u32 limit = 0;
  run([&] {
    names::KernelNames k;
    auto* argv = reinterpret_cast<char**>(k("12345678"));
    argv[0] = k("text");
    argv[1] = nullptr;
    first = QV_SYSCALL3(nr::sys_execve, addr(k("/t/text")), addr(argv), 0);
    limit = current_thread_info()->addr_limit;
    second = QV_SYSCALL3(nr::sys_execve, addr(k("/t/none")), addr(argv), 0);
  });
  EXPECT_EQ(first, -ENOEXEC);
  EXPECT_EQ(limit, KERNEL_DS);
  EXPECT_EQ(second, -ENOENT);
}

// Twenty programs in a chain, each started by the execve of the one before, as one task: the
// name buffers are back at their count (the fixture checks) and so are the tasks.
TEST_F(ExecMachine, TwentyExecsInAChainLeaveNoNameBehind) {
  make_file("/DOORXC.EXE", "MZ tavro-program DOORXC\r\n", 0755);
  std::atomic<int> runs{0};
  std::atomic<long> pids_differ{0};
  std::atomic<long> first_pid{0};
  program("DOORXC", [&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long pid = d.call(nr::sys_getpid, {});
    if (first_pid == 0) first_pid = pid;
    if (pid != first_pid) pids_differ++;
    if (++runs < 20) d.call(nr::sys_execve, {addr(put(ctx, "/DOORXC.EXE")), vector_of(ctx, {"c"}), 0});
    return 0;
  });
  u32 names_before = 0;
  run([&] { names_before = objects_in_use(names_cachep); });
  uint16_t caller = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        d.call(nr::sys_execve, {addr(put(ctx, "/DOORXC.EXE")), vector_of(ctx, {"c"}), 0});
        return 0;
      },
      true);
  EXPECT_EQ(wait_program(caller), 0u);
  ASSERT_TRUE(wait_until([&] { return runs.load() == 20; }, 100000)) << describe();
  EXPECT_EQ(pids_differ.load(), 0);
  EXPECT_EQ(objects_in_use(names_cachep), names_before);
}

}  // namespace
}  // namespace exec_test

namespace exec_test {
namespace {

// A program that closes the door without an exit, and one that never opens it: either way the
// task ends as killed (status 9), the latter once the loader has given up on it.
TEST_F(ExecMachine, ATaskItsProgramLeavesWithoutAnExitEndsAsKilled) {
  make_file("/DOORXB.EXE", "MZ tavro-program DOORXB\r\n", 0755);
  make_file("/DOORXC.EXE", "MZ tavro-program DOORXC\r\n", 0755);
  std::atomic<int> closed{0};
  program("DOORXB", [&](sim::ProgramContext& ctx) {
    { Door d(ctx); }
    closed = 1;
    return 0;
  });
  program("DOORXC", [&](sim::ProgramContext&) { return 0; });
  struct Row {
    const char* path;
    bool warned;
  } rows[] = {{"/DOORXB.EXE", false}, {"/DOORXC.EXE", true}};
  // The zombies' exit codes are the statuses their parent's wait4 reads.
  for (const Row& r : rows) {
    task_struct* task = nullptr;
    qv_printk_clear();
    uint16_t caller = start_program(
        [&](sim::ProgramContext& ctx) {
          Door d(ctx);
          d.call(nr::sys_execve, {addr(put(ctx, r.path)), vector_of(ctx, {"x"}), 0});
          return 0;
        },
        true, &task);
    EXPECT_EQ(wait_program(caller), 0u);
    ASSERT_TRUE(wait_until([&] { return task->state == TASK_ZOMBIE; }, 100000)) << r.path << describe();
    EXPECT_EQ(task->exit_code, SIGKILL) << r.path;
    EXPECT_EQ(printed("<4>Wait for PID="), r.warned) << r.path << printk_text();
  }
  EXPECT_EQ(closed.load(), 1);
}

}  // namespace
}  // namespace exec_test

namespace exec_test {
namespace {

// The sample's init program (here a captured program of its own, not process 1, whose task
// could not end when the program does): its lines on standard output, its boot logged after
// the ones before, its listing of "/", the end of initialisation, and its last line once OS/2
// has shut down.
TEST_F(ExecMachine, TheInitProgramLogsItsBootAndWaitsForTheShutdown) {
  make_file("/init.log", "boot 1: pid 1 on before\n", 0644);
  std::vector<std::string> lines;
  std::mutex lock;
  os2_.on_program_output = [&](const std::string& l) {
    std::lock_guard g(lock);
    lines.push_back(l);
  };
  task_struct* task = nullptr;
  uint16_t pid = start_program(sim::init_main, true, &task);
  auto have = [&](size_t n) {
    std::lock_guard g(lock);
    return lines.size() >= n;
  };
  ASSERT_TRUE(wait_until([&] { return have(6); }, 100000)) << describe();
  // The listing of "/" came after the log line, in the order of the bytes of the names.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(host(""))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string holds = "/ holds: . ..";
  for (const std::string& n : names) holds += " " + n;
  int linux_pid = task->pid, parent = task->parent->pid;
  // Read into a fixed buffer: the body runs on a driver stack.
  static char read_back[201];
  static long read_n;
  const std::string spaces(200, ' ');
  run([&] {
    names::KernelNames k;
    long fd = sys_open(k("/init.log"), FILE_FL_RDONLY, 0);
    char* buf = k(spaces.c_str());
    read_n = fd < 0 ? 0 : sys_read((unsigned)fd, buf, 200);
    for (long i = 0; i < read_n; i++) read_back[i] = buf[i];
    if (fd >= 0) sys_close((unsigned)fd);
    sys_unlink(k("/init.log"));
  });
  std::string log(read_back, read_n > 0 ? (size_t)read_n : 0);
  shutdown(0);
  shutdown(1);
  EXPECT_EQ(wait_program(pid), 0u);
  std::string name = "DOOR1[" + std::to_string(pid) + "]: ";
  std::string on = "on TAVRO32 0.9 #2.6.6 OS2";
  std::vector<std::string> want = {
      name + "started as C:\\DOOR1.EXE with argument \"\"",
      name + "pid " + std::to_string(linux_pid) + ", parent " + std::to_string(parent) + ", " + on,
      name + "os2path failed: 2",
      name + "boot 2 logged in /init.log",
      name + holds,
      name + "initialisation finished, waiting for shutdown",
      name + "shutdown"};
  {
    std::lock_guard g(lock);
    EXPECT_EQ(lines, want);
  }
  os2_.on_program_output = nullptr;
  EXPECT_EQ(log, "boot 1: pid 1 on before\nboot 2: pid " + std::to_string(linux_pid) + " " + on + "\n");
}

}  // namespace
}  // namespace exec_test

namespace exec_test {
namespace {

// An uncaptured program's execve: its call's task, which stood on a pool stack, moves to a stack
// of its own and becomes the new program's; the caller's request completes as replaced, its next
// call has a new task, and the pool stack is back in its pool, cleared.
TEST_F(ExecMachine, AnUncapturedCallersTaskMovesToAStackOfItsOwn) {
  make_file("/DOORXB.EXE", "MZ tavro-program DOORXB\r\n", 0755);
  std::atomic<long> started_pid{0};
  std::atomic<int> done{0};
  program("DOORXB", [&](sim::ProgramContext& ctx) {
    {
      Door d(ctx);
      started_pid = d.call(nr::sys_getpid, {});
    }
    done = 1;
    return 0;
  });
  // Pool stacks in use: the look itself runs on one.
  auto pool_in_use = [] {
    int n = 0;
    for (PDDStack* s = qv_StackRoot; s; s = s->next) n += (s->flags & PDDSTACK_INUSE) != 0;
    return n;
  };
  task_life::Counters start;
  int in_use_before = 0;
  on_flat([&] {
    start = task_life::read_counters();
    in_use_before = pool_in_use();
  });
  long before = 0, after = 0, exec_answer = 0;
  bool replaced = false;
  u16 status = 0;
  int code = run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    before = d.call(nr::sys_getpid, {});
    exec_answer = d.call(nr::sys_execve, {addr(put(ctx, "/DOORXB.EXE")), vector_of(ctx, {"b"}), 0});
    replaced = d.replaced();
    status = d.last_status();
    after = d.call(nr::sys_getpid, {});
    return 0;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(wait_until([&] { return done.load() == 1; }, 100000)) << describe();
  EXPECT_TRUE(replaced) << exec_answer << printk_text();
  EXPECT_EQ(status, 0x0100);
  long pid = started_pid.load();
  EXPECT_GT(pid, 1);
  EXPECT_NE(pid, before);
  EXPECT_NE(pid, after);
  EXPECT_NE(after, before);
  // The program's CLOSE ended the task, which nobody waits for: once its entry has gone the
  // task and its stack are freed, and no pool stack is held or still names it.
  ASSERT_TRUE(wait_until([] { return __atomic_load_n(&qv_UtlStackRoot, __ATOMIC_SEQ_CST) == nullptr; }, 100000));
  task_life::Counters now;
  int in_use_after = 0;
  bool named = false;
  on_flat([&] {
    now = task_life::read_counters();
    in_use_after = pool_in_use();
    for (PDDStack* s = qv_StackRoot; s; s = s->next) {
      auto* ti = reinterpret_cast<thread_info*>(s->base);
      if (ti->task && ti->task->pid == (int)pid) named = true;
    }
  });
  EXPECT_EQ(now.task, start.task);
  EXPECT_EQ(now.stack, start.stack);
  EXPECT_EQ(now.os2_task, start.os2_task);
  EXPECT_EQ(in_use_after, in_use_before);
  EXPECT_FALSE(named);
}

}  // namespace
}  // namespace exec_test

namespace exec_test {
namespace {

// Without memory for the binding's entry nothing is started: the execve answers -ENOMEM and
// the daemon is never asked to start the program.
TEST_F(ExecMachine, NoMemoryForTheBindingStartsNothing) {
  make_file("/DOORXB.EXE", "MZ tavro-program DOORXB\r\n", 0755);
  kmem_cache_t* entries = nullptr;
  on_flat([&] { entries = kmem_find_general_cachep(sizeof(PDDStack), GFP_KERNEL); });
  long answered = 0;
  clear_traces();
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/DOORXB.EXE")), argv = vector_of(ctx, {"b"});
    qv_slab_fail_after = 0;
    qv_slab_fail_cache = entries;
    answered = d.call(nr::sys_execve, {name, argv, 0});
    qv_slab_fail_cache = nullptr;
    return 0;
  });
  EXPECT_EQ(answered, -ENOMEM);
  EXPECT_EQ(starts("DOORXB"), 0);
  std::vector<uint32_t> commands = this->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 144u), 0);
}

}  // namespace
}  // namespace exec_test
