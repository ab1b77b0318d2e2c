// Core dumps at kernel level: the file in the task's working directory (here on ramfs), the
// exit code's core flag, the limits that skip the file, and the names core files get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/exec_fixture.h"

#include "asm/errno.h"
#include "asm/resource.h"
#include "linux/binfmts.h"
#include "linux/dcache.h"
#include "linux/fs_struct.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/utsname.h"

namespace exec_test {
namespace {

constexpr long kSignal = 11;

// What one dump left: its answer, the group's exit code, and the size of "core" in /t (-1:
// none).
struct Dump {
  int result = -1;
  s32 exit_code = 0;
  long size = -2;
};

class CoreDump : public ExecMachine {
 protected:
  // A dump of a task in /t with an address space of its own and the OS/2 format.
  Dump dump(u32 limit, bool dumpable) {
    Dump d;
    run([&] {
      names::KernelNames k;
      task_struct* me = current;
      nameidata nd;
      if (path_lookup(k("/t"), ND_FOLLOW, &nd)) return;
      dentry* old_pwd = dget(me->fs->pwd);
      vfsmount* old_mnt = mntget(me->fs->pwdmnt);
      set_fs_pwd(me->fs, nd.mnt, nd.dentry);
      path_release(&nd);
      mm_struct* mm = mm_alloc();
      mm->dumpable = dumpable ? 1 : 0;
      me->mm = mm;
      set_binfmt(&qvexe_format);
      me->rlim[RLIMIT_CORE].rlim_cur = limit;
      d.result = do_coredump(kSignal, kSignal, nullptr);
      d.exit_code = me->signal->group_exit_code;
      me->signal->group_exit = 0;
      me->signal->group_exit_code = 0;
      set_binfmt(nullptr);
      me->mm = nullptr;
      // Never linked among the spaces of tasks: only its record goes.
      mmdrop(mm);
      set_fs_pwd(me->fs, old_mnt, old_pwd);
      dput(old_pwd);
      mntput(old_mnt);
      if (path_lookup(k("/t/core"), 0, &nd) == 0) {
        d.size = (long)i_size_read(nd.dentry->d_inode);
        path_release(&nd);
        sys_unlink(k("/t/core"));
      }
    });
    return d;
  }
};

TEST_F(CoreDump, MakesAnEmptyFileInTheWorkingDirectoryAndMarksTheExit) {
  Dump d = dump(RLIM_INFINITY, true);
  EXPECT_EQ(d.result, -ENOMEM);
  EXPECT_EQ(d.exit_code, kSignal | 0x80);
  EXPECT_EQ(d.size, 0);
}

TEST_F(CoreDump, IsSkippedBelowTheFormatsLimitAndForAnUndumpableSpace) {
  Dump low = dump(4095, true);
  EXPECT_EQ(low.result, 0);
  EXPECT_EQ(low.exit_code, kSignal);
  EXPECT_EQ(low.size, -2);
  Dump at = dump(4096, true);
  EXPECT_EQ(at.exit_code, kSignal | 0x80);
  EXPECT_EQ(at.size, 0);
  Dump undumpable = dump(RLIM_INFINITY, false);
  EXPECT_EQ(undumpable.result, 0);
  EXPECT_EQ(undumpable.size, -2);
}

TEST_F(ExecMachine, CoreNamesExpandEveryEscape) {
  struct Row {
    const char* pattern;
    int uses_pid;
    std::string expect;  // "P" stands for the thread-group id, "C" for the name, "H" the host
  } rows[] = {
      {"core", 0, "core"},
      {"core", 1, "core.P"},
      {"core.%e.%p", 0, "core.C.P"},
      {"core.%p", 1, "core.P"},
      {"%u:%g:%s", 0, "0:0:11"},
      {"%h-%%-%x", 0, "H-%-"},
      {"end%", 0, "end"},
      {"%e%e%e%e%e%e", 0, "CCCCCC"},
  };
  // Recorded in fixed buffers: the body runs on a driver stack.
  constexpr size_t kRows = std::size(rows);
  static char got_names[kRows][65], long_name[65], time_name[65], comm_name[16], host_name[65];
  static int tgid;
  static const Row* table;
  table = rows;
  run(
      [] {
        names::KernelNames k;
        // An address space of the task's own: one user, no pid added unless asked for.
        mm_struct* mm = mm_alloc();
        mm_struct* old = current->mm;
        current->mm = mm;
        tgid = current->tgid;
        strlcpy(comm_name, current->comm, sizeof comm_name);
        strlcpy(host_name, system_utsname.nodename, sizeof host_name);
        for (size_t i = 0; i < kRows; i++) {
          core_uses_pid = table[i].uses_pid;
          format_corename(got_names[i], k(table[i].pattern), kSignal);
        }
        core_uses_pid = 0;
        char* seventy = k("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
        tavro::memset(long_name, 'z', sizeof long_name);
        format_corename(long_name, seventy, kSignal);
        format_corename(time_name, k("%t"), kSignal);
        current->mm = old;
        mmdrop(mm);
      },
      "corename");
  std::vector<std::string> got(std::begin(got_names), std::end(got_names));
  std::string long_got(long_name, ::strnlen(long_name, sizeof long_name)), time_got = time_name;
  std::string comm = comm_name, host = host_name;
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    std::string want;
    for (char c : rows[i].expect) {
      if (c == 'P')
        want += std::to_string(tgid);
      else if (c == 'C')
        want += comm;
      else if (c == 'H')
        want += host;
      else
        want += c;
    }
    // Six names of 8 characters overflow the 64: the name ends there.
    if (want.size() > 64) want.resize(64);
    EXPECT_EQ(got[i], want) << rows[i].pattern;
  }
  EXPECT_EQ(long_got, std::string(64, 'a'));
  EXPECT_FALSE(time_got.empty());
  EXPECT_EQ(time_got.find_first_not_of("0123456789"), std::string::npos) << time_got;
}

}  // namespace
}  // namespace exec_test
