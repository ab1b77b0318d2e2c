// The capability rules: capget and capset as OS/2 programs call them, the sets a program runs
// with after exec, and the commit policy address spaces and fork ask.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/binfmts.h"
#include "linux/capability.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/swap.h"
#include "os2/mm/om_slab.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;

// Three groups of tests share one pattern: code running on the simulated machine fills plain
// structs or locals, and the gtest checks compare them once it has finished. The first group makes
// system calls through a Door from a captured program. The exec and commit groups boot a task
// whose body works through a case from a constant table and reports in a global. The bodies take
// their input from globals as well, so the case pointer has to be set before boot.
constexpr u32 kVersion = 0x19980330;
// Linux's initial effective set is the full set without CAP_SETPCAP, so a caller that needs that
// capability must be given kFull.
constexpr u32 kAll = CAP_INIT_EFF_SET, kFull = CAP_FULL_SET;

// Call arguments are 32 bits wide, so this keeps the low half of a host pointer; it is meant for
// memory below 4 GiB.
u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

class CapDoor : public door::DoorMachine {
 protected:
  CapDoor() : bad_(tm_.machine()) {}
  BadPointers bad_;
};

TEST_F(CapDoor, CapgetAndCapset) {
  boot();
  struct Result {
    long r;
    u32 version;
    __user_cap_data_struct data;
  };
  Result wrong_version{}, own{}, negative{}, missing{}, beyond{}, other_pid{}, narrowed{}, read_back{};
  u32 eff_after = 0, perm_after = 0, inh_after = 0;
  std::vector<std::string> wrong;
  s32 pid1 = linux_tasks::LinuxTasks::init_process()->pid;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    // The effective set lies within the permitted one and lacks bit 8, CAP_SETPCAP. The three
    // values differ, so swapped fields in the answer would show.
    me->cap_effective = 0x0000F0F0;
    me->cap_permitted = 0x0000FFFF;
    me->cap_inheritable = 0x00000003;
    auto* h = static_cast<__user_cap_header_struct*>(ctx.alloc(sizeof(__user_cap_header_struct)));
    auto* data = static_cast<__user_cap_data_struct*>(ctx.alloc(sizeof(__user_cap_data_struct)));
    // The header is filled again for each call because capget can overwrite the version. The data
    // is copied out whatever the result, so after a failed call it may be just what was there
    // before.
    auto call = [&](u32 nr, u32 version, s32 pid, Result* out) {
      h->version = version;
      h->pid = pid;
      out->r = d.call(nr, {addr(h), addr(data)});
      out->version = h->version;
      out->data = *data;
    };
    call(nr::sys_capget, 0, 0, &wrong_version);
    call(nr::sys_capget, kVersion, 0, &own);
    call(nr::sys_capget, kVersion, -1, &negative);
    call(nr::sys_capget, kVersion, 9999, &missing);
    *data = {0x0001F0F0, 0x0000FFFF, 0x00000003};  // effective beyond permitted
    // Bit 16 of 0x0001F0F0 is not in 0x0000FFFF, so the new effective set exceeds the new
    // permitted set.
    call(nr::sys_capset, kVersion, 0, &beyond);
    *data = {0x00000010, 0x0000FFFF, 0x00000003};
    // These sets would be acceptable for the caller itself, which leaves the foreign pid as the
    // ground for refusal.
    call(nr::sys_capset, kVersion, pid1, &other_pid);  // no CAP_SETPCAP
    *data = {0x00000010, 0x000000F0, 0x00000001};
    // Narrowing comes after the refusals: once permitted is down to 0xF0, asking for 0xFFFF again
    // would be refused for that reason and hide the one under test.
    call(nr::sys_capset, kVersion, 0, &narrowed);
    eff_after = me->cap_effective;
    perm_after = me->cap_permitted;
    inh_after = me->cap_inheritable;
    call(nr::sys_capget, kVersion, 0, &read_back);
    // The header is read and written back, the data written by capget and read by capset.
    // The version word itself unreadable: a readable wrong version is answered in place.
    for (const BadPointers::Entry& e : bad_.list(4, false)) {
      long r = d.call(nr::sys_capget, {e.addr, addr(data)});
      // Mismatches are collected by name, so one bad entry does not hide the next; the list is
      // checked after the program ends.
      if (r != -EFAULT) wrong.push_back(std::string("capget header ") + e.name + ": " + std::to_string(r));
    }
    // A good header for the caller itself, so that -EFAULT in the next two loops can only come
    // from the data pointer.
    h->version = kVersion;
    h->pid = 0;
    for (const BadPointers::Entry& e : bad_.list(sizeof(__user_cap_data_struct))) {
      long r = d.call(nr::sys_capget, {addr(h), e.addr});
      if (r != -EFAULT) wrong.push_back(std::string("capget data ") + e.name + ": " + std::to_string(r));
    }
    for (const BadPointers::Entry& e : bad_.list(sizeof(__user_cap_data_struct), false)) {
      long r = d.call(nr::sys_capset, {addr(h), e.addr});
      if (r != -EFAULT) wrong.push_back(std::string("capset data ") + e.name + ": " + std::to_string(r));
    }
    // -EFAULT alone would not rule out a partial write before the fault.
    if (!bad_.untouched()) wrong.push_back("memory behind a bad pointer was written");
    return 0;
  });
  EXPECT_EQ(wrong_version.r, -EINVAL);
  EXPECT_EQ(wrong_version.version, kVersion);
  EXPECT_EQ(own.r, 0);
  EXPECT_EQ(own.data.effective, 0x0000F0F0u);
  EXPECT_EQ(own.data.permitted, 0x0000FFFFu);
  EXPECT_EQ(own.data.inheritable, 0x00000003u);
  EXPECT_EQ(negative.r, -EINVAL);
  EXPECT_EQ(missing.r, -ESRCH);
  EXPECT_EQ(beyond.r, -EPERM);
  EXPECT_EQ(other_pid.r, -EPERM);
  EXPECT_EQ(narrowed.r, 0);
  EXPECT_EQ(eff_after, 0x00000010u);
  EXPECT_EQ(perm_after, 0x000000F0u);
  EXPECT_EQ(inh_after, 0x00000001u);
  EXPECT_EQ(read_back.data.permitted, 0x000000F0u);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// With CAP_SETPCAP, pid -1 sets every task but the caller and init.
TEST_F(CapDoor, CapsetOfEveryoneSparesTheCallerAndInit) {
  boot();
  // Static, so that the captureless lambda given to wait_until can name it.
  static task_struct* other;
  // The task loops until its inheritable set is 0x7, the value capset hands out below, so its
  // ending proves that the call reached it.
  other = start_task(+[](void*) {
    while (current->cap_inheritable != 0x7) schedule_timeout(1);
  }, nullptr, "other");
  ASSERT_NE(other, nullptr);
  task_struct* init = linux_tasks::LinuxTasks::init_process();
  u32 init_before = init->cap_effective;
  long r = 1;
  u32 mine = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    me->cap_effective = kFull;
    me->cap_permitted = kFull;
    auto* h = static_cast<__user_cap_header_struct*>(ctx.alloc(sizeof(__user_cap_header_struct)));
    auto* data = static_cast<__user_cap_data_struct*>(ctx.alloc(sizeof(__user_cap_data_struct)));
    *h = {kVersion, -1};
    *data = {0x1, 0x3, 0x7};
    r = d.call(nr::sys_capset, {addr(h), addr(data)});
    mine = me->cap_effective;
    return 0;
  });
  EXPECT_EQ(r, 0);
  // The call handed out an effective set of 0x1; a caller still holding kFull was passed over.
  EXPECT_EQ(mine, kFull);
  EXPECT_TRUE(wait_until([] { return finished(other); }));
  EXPECT_EQ(init->cap_effective, init_before);
}

// ---- exec ----

struct ExecCase {
  const char* name;
  u32 uid, euid;
  s32 pid_one;          // 1: the caller is init
  s32 e_uid;            // the program's effective uid
  u32 securebits;
  int unsafe;
  u32 setuid_cap;       // CAP_SETUID in the caller's effective set
  u32 effective, permitted;  // the caller's sets afterwards
  u32 euid_after;
};

// 0x81 is bits 0 and 7, the latter CAP_SETUID; permitted adds bit 6. As the two differ, the init
// row can tell which set was kept where.
constexpr u32 kCallerEff = 0x00000081, kCallerPerm = 0x000000C1;

// In the traced row the program would bring uid 0 and full sets. Without CAP_SETUID the euid stays
// 500, and the sets are cut to the caller's permitted 0xC1, which becomes effective too although
// the caller had only 0x01 effective.
const ExecCase kExecCases[] = {
    {"root runs a program", 0, 0, 0, 0, 0, 0, 1, kAll, kAll, 0},
    {"a set-uid-0 program run by 500", 500, 500, 0, 0, 0, 0, 0, kAll, kAll, 0},
    {"500 runs a plain program", 500, 500, 0, 500, 0, 0, 0, 0, 0, 500},
    {"init keeps its sets", 0, 0, 1, 0, 0, 0, 1, kCallerEff, kCallerPerm, 0},
    {"securebits bit 0 gives root nothing", 0, 0, 0, 0, 1, 0, 1, 0, 0, 0},
    {"traced set-uid without CAP_SETUID", 500, 500, 0, 0, 0, 2, 0, kCallerPerm & kCallerPerm, kCallerPerm, 500},
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

struct ExecSeen {
  u32 effective, permitted, euid, suid, fsuid;
  u32 keep;
  volatile u32 done;
} g_exec;
const ExecCase* g_exec_case;

// Dresses the current task as the row's caller, then runs the two exec steps in order: the first
// works out the program's sets in bprm, the second applies them to the task.
void exec_body(void*) {
  const ExecCase& c = *g_exec_case;
  task_struct* me = current;
  // The init row only borrows pid 1; the real pid is put back before the task reports.
  s32 saved_pid = me->pid;
  if (c.pid_one) me->pid = 1;
  me->uid = c.uid;
  me->euid = c.euid;
  me->gid = me->egid = 0;
  // With setuid_cap 0 this gives 0x81 & ~0x80 = 0x01.
  me->cap_effective = c.setuid_cap ? kCallerEff : kCallerEff & ~(1u << CAP_SETUID);
  me->cap_permitted = kCallerPerm;
  // With nothing inheritable, the plain program run by 500 must end with empty sets.
  me->cap_inheritable = 0;
  // Starts at 1 so that the final check for 0 shows exec clearing it.
  me->keep_capabilities = 1;
  securebits = c.securebits;
  linux_binprm bprm = {};
  bprm.e_uid = c.e_uid;
  bprm.e_gid = 0;
  cap_bprm_set_security(&bprm);
  cap_bprm_apply_creds(&bprm, c.unsafe);
  // securebits is global, not part of the task, so it goes back to 0 straight after the exec
  // steps.
  securebits = 0;
  g_exec = {me->cap_effective, me->cap_permitted, me->euid, me->suid, me->fsuid, me->keep_capabilities, 0};
  me->pid = saved_pid;
  g_exec.done = 1;
}

class ExecCreds : public linux_tasks::LinuxTasks, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ExecCreds, SetsAndIdsAfterExec) {
  const ExecCase& c = GetParam();
  g_exec_case = &c;
  boot(exec_body, nullptr, "exec");
  ASSERT_TRUE(wait_until([] { return g_exec.done != 0; }));
  EXPECT_EQ(g_exec.effective, c.effective) << std::hex << g_exec.effective;
  EXPECT_EQ(g_exec.permitted, c.permitted) << std::hex << g_exec.permitted;
  EXPECT_EQ(g_exec.euid, c.euid_after);
  EXPECT_EQ(g_exec.suid, c.euid_after);
  EXPECT_EQ(g_exec.fsuid, c.euid_after);
  EXPECT_EQ(g_exec.keep, 0u);
}

// gtest accepts only letters, digits and underscores here and needs unique names, so row names
// must still differ after the replacement.
INSTANTIATE_TEST_SUITE_P(Exec, ExecCreds, ::testing::ValuesIn(kExecCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum((unsigned char)ch)) ch = '_';
  return n;
});

// ---- the commit policy ----

struct Commit {
  int mode, ratio;
  u32 free_pages;
  s32 reclaimable;  // pages of reclaimable slab
  bool admin;
  long pages;
  int want;
};

// A request must stay below the limit, not equal it: 3200 - 3200/32 = 3100 refuses 3100 and grants
// 3099. With 64 slab pages the limit is 64 - 2 = 62. An admin gets the whole 3200 as the limit.
const Commit kCommits[] = {
    // Heuristic: 1/32 of what is free is kept back from callers without CAP_SYS_ADMIN.
    {0, 50, 3200, 0, false, 3099, 0},
    {0, 50, 3200, 0, false, 3100, -ENOMEM},
    {0, 50, 3200, 0, true, 3199, 0},
    {0, 50, 3200, 0, true, 3200, -ENOMEM},
    {0, 50, 0, 64, false, 61, 0},
    {0, 50, 0, 64, false, 62, -ENOMEM},
    // Always.
    {1, 0, 0, 0, false, 1000000, 0},
    // Strict with a ratio of 0: nothing.
    {2, 0, 3200, 0, true, 1, -ENOMEM},
};

struct CommitSeen {
  // The 8 is the row count of kCommits and is repeated in both loops; a new row means changing
  // them together.
  int result[8];
  long charge[8];
  volatile u32 done;
} g_commit;

// Linux may hold small charges in a per-CPU count until they pass a threshold. A swing of 1000
// pages each way adds nothing in total but pushes them into vm_committed_space before it is read.
long committed() {
  vm_acct_memory(1000);
  vm_acct_memory(-1000);
  return atomic_read(&vm_committed_space);
}

void commit_body(void*) {
  task_struct* me = current;
  // An empty page cache leaves the row's free and slab pages to decide the heuristic.
  atomic_set(&nr_pagecache, 0);
  s32 saved_reclaim = atomic_read(&slab_reclaim_pages);
  for (int i = 0; i < 8; i++) {
    const Commit& c = kCommits[i];
    sysctl_overcommit_memory = c.mode;
    sysctl_overcommit_ratio = c.ratio;
    qv_totavail_pages = c.free_pages;
    atomic_set(&slab_reclaim_pages, c.reclaimable);
    // The bit is set or cleared in each row, so an admin row does not leak into the next.
    if (c.admin)
      me->cap_effective |= 1u << CAP_SYS_ADMIN;
    else
      me->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    long before = committed();
    g_commit.result[i] = cap_vm_enough_memory(c.pages);
    g_commit.charge[i] = committed() - before;
    // A granted request stays charged, so it is given back here before the next row.
    if (!g_commit.result[i]) vm_unacct_memory(c.pages);
  }
  atomic_set(&slab_reclaim_pages, saved_reclaim);
  sysctl_overcommit_memory = 0;
  sysctl_overcommit_ratio = 50;
  // Written last, since the test reads the results as soon as it sees this flag.
  g_commit.done = 1;
}

class CommitPolicy : public linux_tasks::LinuxTasks {};

TEST_F(CommitPolicy, HeuristicAlwaysAndStrict) {
  boot(commit_body, nullptr, "commit");
  ASSERT_TRUE(wait_until([] { return g_commit.done != 0; }));
  for (int i = 0; i < 8; i++) {
    const Commit& c = kCommits[i];
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " free " << c.free_pages << " pages " << c.pages
                                    << (c.admin ? " admin" : ""));
    EXPECT_EQ(g_commit.result[i], c.want);
    EXPECT_EQ(g_commit.charge[i], c.want ? 0 : c.pages);  // a refusal takes its charge back
  }
}

}  // namespace
