/*
 * Builds the machine the execution tests run on and gives them two views of an execve: which
 * built-in programs it started and what a binary format was handed. SetUp registers the programs,
 * brings up the base machine, then the formats and ramfs, and mounts ramfs on /t; TearDown undoes
 * the formats and the mount before the base goes down. Program bodies and start counts sit in maps
 * under a mutex, while the recording format fills fixed arrays that seen() later turns into
 * strings.
 */
#include "tests/os2/fs/exec_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <map>

#include "sim/drives/daemon.h"
#include "sim/memory/gdt.h"
#include "dev32/qventry.h"
#include "sim/os2/threads.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/mount.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/qvdaemon.h"
#include "os2/qvinit.h"

extern "C" int QVRX_INITCALL_6usermodehelper_init(void);
extern "C" int QVRX_INITCALL_6init_ramfs_fs(void);
extern "C" int QVRX_INITCALL_6init_qvexe_binfmt(void);
extern "C" int QVRX_INITCALL_6init_script_binfmt(void);
extern "C" void QVRX_EXITCALL_exit_qvexe_binfmt(void);
extern "C" void QVRX_EXITCALL_exit_script_binfmt(void);

namespace exec_test {

namespace {

// Guards g_bodies and g_starts, which test and program threads share; the kept executions are
// outside it.
std::mutex g_lock;
std::map<std::string, sim::ProgramMain> g_bodies;
std::map<std::string, int> g_starts;

// What the recording format keeps of one execution, in fixed buffers: it runs on a driver
// stack, where nothing may allocate.
constexpr u32 kKept = 16, kArgsKept = 8, kText = 256;
struct Kept {
  char filename[kText], interp[kText];
  int argc;
  char args[kArgsKept][kText];
};
Kept g_kept[kKept];
volatile u32 g_kept_count;

// A null source gives an empty string; a longer one is cut to 255 characters and its end.
void copy_text(char* to, const char* from) {
  u32 i = 0;
  for (; from && from[i] && i + 1 < kText; i++) to[i] = from[i];
  to[i] = 0;
}

// The string at *at of the argument area, into to; *at moves past it.
void area_string(linux_binprm* b, u32* at, char* to) {
  u32 n = 0;
  while (*at < MAX_ARG_PAGES * 4096) {
    // The position is an offset into the whole area: 8197 is byte 5 of page 2. A page that is not
    // there reads as a zero and ends the string.
    page* pg = b->page[*at / 4096];
    char c = pg ? static_cast<char*>(page_address(pg))[*at % 4096] : 0;
    ++*at;
    if (!c) break;
    // A string too long for the buffer is still read to its end, so the next one starts in the
    // right place.
    if (n + 1 < kText) to[n++] = c;
  }
  to[n] = 0;
}

int record_load(linux_binprm* b, pt_regs*) {
  u32 i = g_kept_count;
  if (i >= kKept) return -ENOEXEC;
  Kept& k = g_kept[i];
  copy_text(k.filename, b->filename);
  copy_text(k.interp, b->interp);
  k.argc = b->argc;
  u32 at = b->p;
  for (int n = 0; n < b->argc && n < (int)kArgsKept; n++) area_string(b, &at, k.args[n]);
  // Counted only once the entry is filled, so a reader going by the count meets no half-written
  // one.
  g_kept_count = i + 1;
  // Refusing sends the search on to the next format, so recording does not change what an execve
  // does.
  return -ENOEXEC;
}
linux_binfmt record_format = {nullptr, nullptr, record_load, nullptr, nullptr, 0};

}  // namespace

void ExecMachine::SetUp() {
  {
    std::lock_guard g(g_lock);
    g_bodies.clear();
    g_kept_count = 0;
    g_starts.clear();
  }
  for (const char* name : kPrograms)
    os2_.programs().register_builtin(name, [n = std::string(name)](sim::ProgramContext& ctx) {
      sim::ProgramMain body;
      {
        std::lock_guard g(g_lock);
        // The body is looked up at each start, so a test may set it after SetUp, and copied so
        // that it runs without the lock. A program with no body set returns 0.
        body = g_bodies[n];
        g_starts[n]++;
      }
      return body ? body(ctx) : 0;
    });
  // The directory ramfs is mounted on, a directory of the drive.
  std::filesystem::create_directories(host("t"));
  ZavfsMachine::SetUp();
  // Module requests run a program through khelper.
  ASSERT_EQ(initcall(QVRX_INITCALL_6usermodehelper_init), 0);
  // The formats in the order of the initcall table.
  ASSERT_EQ(initcall(QVRX_INITCALL_6init_qvexe_binfmt), 0);
  ASSERT_EQ(initcall(QVRX_INITCALL_6init_script_binfmt), 0);
  ASSERT_EQ(initcall(QVRX_INITCALL_6init_ramfs_fs), 0);
  long made = -1;
  run([&] {
    names::KernelNames k;
    made = sys_mount(k("ramfs"), k("/t"), k("ramfs"), 0, nullptr);
  });
  ASSERT_EQ(made, 0);
}

void ExecMachine::TearDown() {
  run([&] {
    // The format is a static object that outlives the machine, so a later test can register it
    // again.
    if (recording_) unregister_binfmt(&record_format);
    QVRX_EXITCALL_exit_script_binfmt();
    QVRX_EXITCALL_exit_qvexe_binfmt();
  }, "formats");
  run([] {
    names::KernelNames k;
    sys_umount(k("/t"), MNT_DETACH);
  }, "umount");
  ZavfsMachine::TearDown();
  if (::testing::Test::HasFatalFailure()) ADD_FAILURE() << describe();
}

void ExecMachine::run(const std::function<void()>& body, const char* name) {
  ZavfsMachine::run(body, name);
  if (::testing::Test::HasFatalFailure()) ADD_FAILURE() << "in " << name << "\n" << describe();
}

void ExecMachine::program(const std::string& name, sim::ProgramMain body) {
  std::lock_guard g(g_lock);
  g_bodies[name] = std::move(body);
}

void ExecMachine::make_file(const std::string& path, const std::string& content, umode_t mode) {
  long r = -1;
  run([&] {
    names::KernelNames k;
    long fd = sys_open(k(path.c_str()), FILE_FL_WRONLY | FILE_FL_CREAT | FILE_FL_TRUNC, mode);
    if (fd < 0) {
      r = fd;
      return;
    }
    char* bytes = k(content.c_str());
    // A short write counts as a failure too.
    r = sys_write((unsigned)fd, bytes, content.size()) == (long)content.size() ? 0 : -EIO;
    sys_close((unsigned)fd);
  });
  ASSERT_EQ(r, 0) << path;
}

void ExecMachine::record_executions() {
  int r = -1;
  run([&] { r = register_binfmt(&record_format); });
  ASSERT_EQ(r, 0);
  recording_ = true;
}

int ExecMachine::starts(const std::string& name) {
  std::lock_guard g(g_lock);
  return g_starts[name];
}

std::vector<Seen> ExecMachine::seen() {
  std::vector<Seen> all;
  for (u32 i = 0; i < g_kept_count; i++) {
    Seen s{g_kept[i].filename, g_kept[i].interp, {}};
    // argc is kept uncut, so the limit is needed here again: with 12 arguments only the first 8
    // were stored.
    for (int n = 0; n < g_kept[i].argc && n < (int)kArgsKept; n++) s.args.push_back(g_kept[i].args[n]);
    all.push_back(s);
  }
  return all;
}

}  // namespace exec_test
