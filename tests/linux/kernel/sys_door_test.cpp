// The identity, limit, usage, name, priority, group and reboot calls as OS/2 programs make
// them through the door: a captured program's task keeps what a call changed for the next.
// Every pointer a call writes through or reads from is also tried the way a hostile program
// passes it: -EFAULT, nothing written, no host fault.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "asm/resource.h"
#include "linux/capability.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/notifier.h"
#include "linux/reboot.h"
#include "linux/resource.h"
#include "linux/sched.h"
#include "linux/sysctl.h"
#include "linux/utsname.h"

// Checks kernel calls from inside a captured program, where arguments are 32-bit values and the
// buffers lie in the program's own memory. A test boots the machine, runs a lambda as the program,
// copies results into locals and compares them after the program has returned. Inside the lambda
// the order of steps matters: a call leaves its change in the task, so later calls build on
// earlier ones, and capabilities are set or dropped in the task just before the calls that depend
// on them. Tests whose calls switch the user first run the initcall declared here, which sets up
// the user records.
extern "C" int QVRX_INITCALL_6uid_cache_init(void);

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;

// i386 system-call numbers.

u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// Owns the bad pointers for the tests. A test that uses them has to call bad_.map_into(ctx) in the
// program before the first call to refused().
class SysDoor : public door::DoorMachine {
 protected:
  // The kernel log is emptied for each test, so a later search of qv_printk_text() does not find
  // text from an earlier one.
  SysDoor() : bad_(tm_.machine()) { qv_printk_clear(); }

  // Boots and sets up the user records, as the level-6 initcall does.
  void boot_with_users() {
    boot();
    // The initcall runs in a task of its own, so it may not have finished when start_task returns;
    // the wait below closes that gap.
    start_task(+[](void*) { QVRX_INITCALL_6uid_cache_init(); }, nullptr, "uidcache");
    // A list head that points to itself is not linked anywhere. Once next differs, the root user's
    // record is in the hash and lookups by uid can work. A failed ASSERT leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(wait_until([] { return root_user.uidhash_list.next != &root_user.uidhash_list; }));
  }

  // Each bad pointer for a record of len bytes in place of the pointer argument: every call
  // answers -EFAULT. From the program, after map_into.
  std::vector<std::string> refused(u32 len, const std::function<long(u32)>& call, bool written = true) {
    // The result names the pointers that were not refused properly, so an empty vector means
    // success. Callers pass written = false for calls that only read through the pointer, since
    // read-only memory is then a valid argument.
    return bad_.refused(len, call, written);
  }

  BadPointers bad_;
};

// ---- names ----

TEST_F(SysDoor, NewunameGivesTheRecordAndTheOldNamesStayUnsupported) {
  boot();
  new_utsname got;
  long r = 1, old_uname = 0, sysinfo = 0;
  std::vector<std::string> wrong;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    auto* rec = static_cast<new_utsname*>(ctx.alloc(sizeof(new_utsname)));
    // The fill pattern makes a field the kernel leaves out differ from system_utsname in the
    // comparison after the run.
    std::memset(rec, 0x55, sizeof *rec);
    r = d.call(nr::sys_newuname, {addr(rec)});
    // The record is copied before the two old calls get the same pointer, so got holds only what
    // newuname wrote.
    got = *rec;
    old_uname = d.call(nr::sys_uname, {addr(rec)});
    sysinfo = d.call(nr::sys_sysinfo, {addr(rec)});
    wrong = refused(sizeof(new_utsname), [&](u32 p) { return d.call(nr::sys_newuname, {p}); });
    return 0;
  });
  EXPECT_EQ(r, 0);
  // memcmp compares the whole record, including the bytes behind the terminating NUL of each name,
  // which a string comparison would not reach.
  EXPECT_EQ(std::memcmp(&got, &system_utsname, sizeof got), 0);
  EXPECT_STREQ(got.sysname, "TAVRO32");
  EXPECT_STREQ(got.release, "0.9");
  EXPECT_EQ(old_uname, -ENOSYS);
  EXPECT_EQ(sysinfo, -ENOSYS);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST_F(SysDoor, HostAndDomainNamesUpTo64BytesWithTheCapability) {
  boot();
  std::string name64(64, 'h'), domain(10, 'd');
  long r64 = 1, r65 = 0, rdomain = 1, rneg = 0, unprivileged = 0, sysctl = 1;
  new_utsname after;
  char via_sysctl[80] = {};
  size_t sysctl_len = 0;
  std::vector<std::string> wrong;
  task_struct* task = nullptr;
  run_captured(
      [&](sim::ProgramContext& ctx) {
        bad_.map_into(ctx);
        Door d(ctx);
        char* text = static_cast<char*>(ctx.alloc(80));
        std::memcpy(text, name64.data(), 64);
        // The 65th byte is not zero, so the NUL expected later at nodename[64] can only come from
        // the kernel and not from the program's buffer.
        text[64] = 'x';
        r64 = d.call(nr::sys_sethostname, {addr(text), 64});
        r65 = d.call(nr::sys_sethostname, {addr(text), 65});
        // As a signed length this is -1. It must be refused as -EINVAL before any copy is tried
        // with it.
        rneg = d.call(nr::sys_sethostname, {addr(text), 0xFFFFFFFF});
        // Only ten bytes are replaced, so the text goes on with 'h' after the domain. A domain
        // name of exactly ten 'd' shows that the given length, not a NUL in the buffer, ends the
        // copy.
        std::memcpy(text, domain.data(), domain.size());
        rdomain = d.call(nr::sys_setdomainname, {addr(text), (u32)domain.size()});
        auto* rec = static_cast<new_utsname*>(ctx.alloc(sizeof(new_utsname)));
        d.call(nr::sys_newuname, {addr(rec)});
        after = *rec;
        // kernel.hostname through sysctl {1, 7}
        int* name = static_cast<int*>(ctx.alloc(8));
        name[0] = CTL_KERN;
        name[1] = KERN_NODENAME;
        // The length is both input and output: 80 bytes are offered, and afterwards it holds 64,
        // the length of the name without its NUL.
        auto* len = static_cast<size_t*>(ctx.alloc(4));
        *len = 80;
        char* out = static_cast<char*>(ctx.alloc(80));
        auto* args = static_cast<__sysctl_args*>(ctx.alloc(sizeof(__sysctl_args)));
        *args = {name, 2, out, len, nullptr, 0, {}};
        sysctl = d.call(149, {addr(args)});
        std::memcpy(via_sysctl, out, 80);
        sysctl_len = *len;
        // Length 8 is valid and the capability is still there, so the pointer is the only reason
        // left for a refusal.
        wrong = refused(8, [&](u32 p) { return d.call(nr::sys_sethostname, {p, 8}); }, false);
        // Dropped last, because the calls above need it to get past the permission check.
        DoorMachine::captured_task()->cap_effective &= ~(1u << CAP_SYS_ADMIN);
        unprivileged = d.call(nr::sys_sethostname, {addr(text), 4});
        return 0;
      },
      &task);
  EXPECT_EQ(r64, 0);
  EXPECT_EQ(r65, -EINVAL);
  EXPECT_EQ(rneg, -EINVAL);
  EXPECT_EQ(rdomain, 0);
  // The name fills the 64 characters completely, so this comparison also depends on the terminator
  // in the byte behind them.
  EXPECT_EQ(std::string(after.nodename), name64);
  EXPECT_EQ(after.nodename[64], 0);
  EXPECT_EQ(std::string(after.domainname), domain);
  EXPECT_EQ(sysctl, 0);
  EXPECT_EQ(sysctl_len, 64u);
  EXPECT_EQ(std::string(via_sysctl, 64), name64);
  EXPECT_EQ(via_sysctl[64], 0);
  EXPECT_EQ(unprivileged, -EPERM);
  EXPECT_EQ(std::string(system_utsname.nodename), name64);  // neither refusal changed it
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// ---- resource limits ----

TEST_F(SysDoor, ResourceLimitsTable) {
  boot();
  struct Case {
    const char* name;
    u32 nr, resource, cur, max;
    bool capable;
    long want;
    rlimit after;  // the limit afterwards (or read back)
  };
  // RLIMIT_NOFILE has a ceiling that the capability does not lift: 0x100001 is refused with -EPERM
  // and 0x100000 is accepted. The two RLIMIT_CPU rows read the same unlimited value; the old call
  // reports it as 0x7FFFFFFF, the largest signed 32-bit number, and the new one as RLIM_INFINITY.
  const Case cases[] = {
      {"resource 11", nr::sys_setrlimit, 11, 1, 2, true, -EINVAL, {0, 0}},
      {"get resource 11", nr::sys_getrlimit, 11, 0, 0, true, -EINVAL, {0, 0}},
      {"cur above max", nr::sys_setrlimit, RLIMIT_CORE, 10, 5, true, -EINVAL, {0, RLIM_INFINITY}},
      {"lower both", nr::sys_setrlimit, RLIMIT_CORE, 100, 1000, false, 0, {100, 1000}},
      {"raise cur to max", nr::sys_setrlimit, RLIMIT_CORE, 1000, 1000, false, 0, {1000, 1000}},
      {"raise max without the capability", nr::sys_setrlimit, RLIMIT_CORE, 1000, 1001, false, -EPERM, {1000, 1000}},
      {"raise max with it", nr::sys_setrlimit, RLIMIT_CORE, 1000, 5000, true, 0, {1000, 5000}},
      {"read back", nr::sys_getrlimit, RLIMIT_CORE, 0, 0, false, 0, {1000, 5000}},
      {"files 0x100001 with the capability", nr::sys_setrlimit, RLIMIT_NOFILE, 1024, 0x100001, true, -EPERM, {1024, 1024}},
      {"files 0x100000 with it", nr::sys_setrlimit, RLIMIT_NOFILE, 1024, 0x100000, true, 0, {1024, 0x100000}},
      {"old get clamps", nr::sys_old_getrlimit, RLIMIT_CPU, 0, 0, false, 0, {0x7FFFFFFF, 0x7FFFFFFF}},
      {"new get does not", nr::sys_getrlimit, RLIMIT_CPU, 0, 0, false, 0, {RLIM_INFINITY, RLIM_INFINITY}},
  };
  constexpr int n = sizeof cases / sizeof cases[0];
  long got[n];
  // read holds the program's record after the call and stored holds the task's own limit, so a set
  // is judged by what the kernel kept and a get by what the program received.
  rlimit read[n], stored[n];
  std::vector<std::string> wrong_get, wrong_old, wrong_set;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    auto* lim = static_cast<rlimit*>(ctx.alloc(sizeof(rlimit)));
    for (int i = 0; i < n; i++) {
      const Case& c = cases[i];
      // The bit is set or cleared for each row, so no row inherits the capability from the one
      // before.
      if (c.capable)
        me->cap_effective |= 1u << CAP_SYS_RESOURCE;
      else
        me->cap_effective &= ~(1u << CAP_SYS_RESOURCE);
      *lim = {c.cur, c.max};
      got[i] = d.call(c.nr, {c.resource, addr(lim)});
      read[i] = *lim;
      // A resource at or above RLIM_NLIMITS has no entry in rlim, and indexing with it would read
      // past the array; a zero pair stands in.
      stored[i] = c.resource < RLIM_NLIMITS ? me->rlim[c.resource] : rlimit{0, 0};
    }
    wrong_get = refused(8, [&](u32 p) { return d.call(nr::sys_getrlimit, {RLIMIT_CORE, p}); });
    wrong_old = refused(8, [&](u32 p) { return d.call(nr::sys_old_getrlimit, {RLIMIT_CORE, p}); });
    // Setting a limit only reads the record, hence false; the two getters above write it.
    wrong_set = refused(8, [&](u32 p) { return d.call(nr::sys_setrlimit, {RLIMIT_CORE, p}); }, false);
    return 0;
  });
  for (int i = 0; i < n; i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[i], c.want);
    // For an invalid resource there is no limit to compare, so the return value is the whole
    // check.
    if (c.resource >= RLIM_NLIMITS) continue;
    if (c.nr == nr::sys_setrlimit) {
      EXPECT_EQ(stored[i].rlim_cur, c.after.rlim_cur);
      EXPECT_EQ(stored[i].rlim_max, c.after.rlim_max);
    } else {
      EXPECT_EQ(read[i].rlim_cur, c.after.rlim_cur);
      EXPECT_EQ(read[i].rlim_max, c.after.rlim_max);
    }
  }
  EXPECT_TRUE(wrong_get.empty()) << ::testing::PrintToString(wrong_get);
  EXPECT_TRUE(wrong_old.empty()) << ::testing::PrintToString(wrong_old);
  EXPECT_TRUE(wrong_set.empty()) << ::testing::PrintToString(wrong_set);
}

// ---- usage ----

TEST_F(SysDoor, UsageConvertsTicksInSixtyFourBits) {
  boot();
  tavro::rusage children{}, self{}, both_before{};
  long r_children = 1, r_self = 1, r_who1 = 0, r_who2 = 0;
  std::vector<std::string> wrong;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    // Children's times: nothing else charges them while the program runs.
    me->cutime = 310;
    // Large enough to overflow a 32-bit intermediate result when ticks are converted.
    me->cstime = 1000000;
    me->cmin_flt = 7;
    me->cmaj_flt = 8;
    me->cnvcsw = 9;
    me->cnivcsw = 10;
    me->utime = 1000000;
    auto* ru = static_cast<tavro::rusage*>(ctx.alloc(sizeof(tavro::rusage)));
    // With this fill, the zeros expected in ru_maxrss and ru_nsignals show that the kernel writes
    // the fields it keeps no count for.
    std::memset(ru, 0xEE, sizeof *ru);
    r_children = d.call(nr::sys_getrusage, {(u32)RUSAGE_CHILDREN, addr(ru)});
    children = *ru;
    r_self = d.call(nr::sys_getrusage, {(u32)RUSAGE_SELF, addr(ru)});
    self = *ru;
    // Filled again because the successful calls overwrote the pattern; the two refused calls must
    // leave it as it is.
    std::memset(ru, 0xEE, sizeof *ru);
    r_who1 = d.call(nr::sys_getrusage, {1, addr(ru)});
    // RUSAGE_BOTH is a defined constant, but a program may not ask for it through this call, so it
    // is refused like the unknown value 1.
    r_who2 = d.call(nr::sys_getrusage, {(u32)RUSAGE_BOTH, addr(ru)});
    both_before = *ru;
    wrong = refused(sizeof(tavro::rusage), [&](u32 p) { return d.call(nr::sys_getrusage, {0, p}); });
    return 0;
  });
  EXPECT_EQ(r_children, 0);
  EXPECT_EQ(children.ru_utime.tv_sec, 1);
  EXPECT_EQ(children.ru_utime.tv_usec, 12);
  EXPECT_EQ(children.ru_stime.tv_sec, 3225);
  EXPECT_EQ(children.ru_stime.tv_usec, 847000);
  EXPECT_EQ(children.ru_minflt, 7);
  EXPECT_EQ(children.ru_majflt, 8);
  EXPECT_EQ(children.ru_nvcsw, 9);
  EXPECT_EQ(children.ru_nivcsw, 10);
  // The program's record held 0xEE bytes here before the call, so zero was written and not left
  // over.
  EXPECT_EQ(children.ru_maxrss, 0);
  EXPECT_EQ(children.ru_nsignals, 0);
  EXPECT_EQ(r_self, 0);
  EXPECT_GE(self.ru_utime.tv_sec, 3225);  // the tick may charge the caller more meanwhile
  EXPECT_EQ(r_who1, -EINVAL);
  EXPECT_EQ(r_who2, -EINVAL);
  EXPECT_EQ(both_before.ru_maxrss, (s32)0xEEEEEEEE);  // nothing written
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// ---- user ids ----

struct Ids {
  u32 uid, euid, suid, fsuid;
};

// One row of the id table: the state put into the task, the call, and the state expected
// afterwards. For setfsuid, want is the previous fsuid whether or not the change was allowed, so a
// refusal shows only in the ids: from 650, asking for 800 returns 650 and leaves 650.
struct IdCase {
  const char* name;
  Ids before;
  u32 effective, permitted;  // the sets before the call
  // When nonzero, the permitted set survives the step in which the real, effective and saved uids
  // all leave 0; the effective set is cleared all the same.
  u8 keep_caps;
  u32 nr;
  // The number of arguments, one to three, selects the form of the call in the test body.
  std::vector<u32> args;
  long want;
  Ids after;
  u32 effective_after, permitted_after;
};

// The two sets differ on purpose. Going back to effective uid 0 must give kFull, which shows that
// the effective set is copied from the permitted one and not restored to the earlier kAll.
constexpr u32 kAll = CAP_INIT_EFF_SET, kFull = CAP_FULL_SET;
constexpr u32 kNo = 0xFFFFFFFF;  // -1: unchanged
// The effective set expected once fsuid has left 0, while the permitted set stays whole.
constexpr u32 kWithoutFs = kAll & ~CAP_FS_MASK;

// googletest finds this overload through the argument's type and prints the row's name in a
// failure instead of the raw bytes of the structure.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

// Without CAP_SETUID, setuid moves only the effective and file-system uids. setreuid also sets the
// saved uid when the real one is given: {600, kNo} on 500/600/700 ends as 600/600/600. Setting the
// effective uid to the real one leaves the saved 700 alone. The root rows follow the capabilities:
// both sets are cleared when the three uids leave 0, only the effective set when just the
// effective uid does, and only the file-system bits when just fsuid does.
const IdCase kIdCases[] = {
    {"setuid to the real uid", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setuid, {500}, 0, {500, 500, 700, 500}, 0, 0},
    {"setuid to the saved uid", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setuid, {700}, 0, {500, 700, 700, 700}, 0, 0},
    {"setuid to another", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setuid, {800}, -EPERM, {500, 600, 700, 600}, 0, 0},
    {"setreuid real to effective", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setreuid, {600, kNo}, 0, {600, 600, 600, 600}, 0, 0},
    {"setreuid real to saved", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setreuid, {700, kNo}, -EPERM, {500, 600, 700, 600}, 0, 0},
    {"setreuid effective to saved", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setreuid, {kNo, 700}, 0, {500, 700, 700, 700}, 0, 0},
    {"setreuid effective to real", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setreuid, {kNo, 500}, 0, {500, 500, 700, 500}, 0, 0},
    {"setresuid among the three", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setresuid, {700, 500, 600}, 0, {700, 500, 600, 500}, 0, 0},
    {"setresuid another", {500, 600, 700, 600}, 0, 0, 0, nr::sys_setresuid, {kNo, kNo, 800}, -EPERM, {500, 600, 700, 600}, 0, 0},
    {"setuid with CAP_SETUID", {500, 600, 700, 600}, 1u << CAP_SETUID, 1u << CAP_SETUID, 0, nr::sys_setuid, {800}, 0, {800, 800, 800, 800}, 1u << CAP_SETUID, 1u << CAP_SETUID},
    {"setfsuid refused", {500, 600, 700, 650}, 0, 0, 0, nr::sys_setfsuid, {800}, 650, {500, 600, 700, 650}, 0, 0},
    {"setfsuid to the saved", {500, 600, 700, 650}, 0, 0, 0, nr::sys_setfsuid, {700}, 650, {500, 600, 700, 700}, 0, 0},
    {"root to 500", {0, 0, 0, 0}, kAll, kFull, 0, nr::sys_setuid, {500}, 0, {500, 500, 500, 500}, 0, 0},
    {"root to 500 keeping capabilities", {0, 0, 0, 0}, kAll, kFull, 1, nr::sys_setuid, {500}, 0, {500, 500, 500, 500}, 0, kFull},
    {"effective root to 500", {0, 0, 0, 0}, kAll, kFull, 0, nr::sys_setresuid, {kNo, 500, kNo}, 0, {0, 500, 0, 500}, 0, kFull},
    {"back to effective root", {0, 500, 0, 500}, 0, kFull, 0, nr::sys_setresuid, {kNo, 0, kNo}, 0, {0, 0, 0, 0}, kFull, kFull},
    {"setfsuid 0 to 500", {0, 0, 0, 0}, kAll, kFull, 0, nr::sys_setfsuid, {500}, 0, {0, 0, 0, 500}, kWithoutFs, kFull},
    {"setfsuid 500 to 0", {0, 0, 0, 500}, kWithoutFs, kFull, 0, nr::sys_setfsuid, {0}, 500, {0, 0, 0, 0}, kAll, kFull},
};

class IdTest : public SysDoor, public ::testing::WithParamInterface<IdCase> {};

TEST_P(IdTest, PermissionsIdsAndCapabilities) {
  const IdCase& c = GetParam();
  // The user records are needed because a changed real uid moves the task to another user's
  // record.
  boot_with_users();
  long got = 1;
  Ids after{};
  u32 effective = 0, permitted = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    // The ids and sets are written straight into the task, so a row can start from a state without
    // the calls and permissions that would lead there.
    me->uid = c.before.uid;
    me->euid = c.before.euid;
    me->suid = c.before.suid;
    me->fsuid = c.before.fsuid;
    me->cap_effective = c.effective;
    me->cap_permitted = c.permitted;
    me->keep_capabilities = c.keep_caps;
    const std::vector<u32>& a = c.args;
    // The argument list of a door call is written out at its place, so a vector of varying length
    // needs one branch for each count.
    got = a.size() == 1 ? d.call(c.nr, {a[0]})
          : a.size() == 2 ? d.call(c.nr, {a[0], a[1]})
                          : d.call(c.nr, {a[0], a[1], a[2]});
    // Read from the task and not through another call, which also gives fsuid and the capability
    // sets.
    after = {me->uid, me->euid, me->suid, me->fsuid};
    effective = me->cap_effective;
    permitted = me->cap_permitted;
    return 0;
  });
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(after.uid, c.after.uid);
  EXPECT_EQ(after.euid, c.after.euid);
  EXPECT_EQ(after.suid, c.after.suid);
  EXPECT_EQ(after.fsuid, c.after.fsuid);
  EXPECT_EQ(effective, c.effective_after) << std::hex << effective;
  EXPECT_EQ(permitted, c.permitted_after) << std::hex << permitted;
}

// Test names may hold only letters, digits and underscores, so other characters are replaced:
// "setuid to the real uid" becomes setuid_to_the_real_uid. Two rows must not end up with the same
// name after this.
INSTANTIATE_TEST_SUITE_P(Ids, IdTest, ::testing::ValuesIn(kIdCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum((unsigned char)ch)) ch = '_';
  return n;
});

TEST_F(SysDoor, SetfsuidFromRootRemovesExactlyTheFileSystemCapabilities) {
  boot_with_users();
  u32 before = 0, after = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    // With all 32 bits set, a bit cleared by mistake shows up as well as one that was forgotten.
    me->cap_effective = 0xFFFFFFFF;
    before = me->cap_effective;
    d.call(nr::sys_setfsuid, {500});
    after = me->cap_effective;
    return 0;
  });
  // 0x1F is bits 0 to 4: exactly these may disappear.
  EXPECT_EQ(before & ~after, 0x1Fu);
  EXPECT_EQ(after, 0xFFFFFFE0u);
}

TEST_F(SysDoor, ProcessLimitRefusesANewRealUidButNotRoot) {
  boot_with_users();
  // User 600 already runs one process; the limit will be one.
  static user_struct* busy;
  busy = nullptr;
  start_task(+[](void*) { busy = alloc_uid(600); }, nullptr, "alloc");
  ASSERT_TRUE(wait_until([] { return busy != nullptr; }));
  // Makes the count 1, which equals the limit set below, so one more process for user 600 would
  // exceed it.
  atomic_inc(&busy->processes);
  atomic_add(5, &root_user.processes);  // root is above the limit too, and exempt
  long to_busy = 0, to_root = 1, to_free = 1;
  u32 uid_after_refusal = 1;
  s32 busy_processes = -1;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    // The limit is the caller's own, while the count it is compared with belongs to the user being
    // switched to.
    me->rlim[RLIMIT_NPROC] = {1, 1};
    to_busy = d.call(nr::sys_setuid, {600});
    uid_after_refusal = me->uid;
    // Taken right after the refusal: a count raised for the attempt would have to be taken back,
    // so 1 is expected.
    busy_processes = atomic_read(&busy->processes);
    to_free = d.call(nr::sys_setuid, {700});
    // The change to 700 took the task away from root and cleared its capabilities. Without this
    // line the return to uid 0 would fail for lack of permission and not test the limit.
    me->cap_effective = kAll;
    to_root = d.call(nr::sys_setresuid, {0, 0, 0});
    return 0;
  });
  EXPECT_EQ(to_busy, -EAGAIN);
  EXPECT_EQ(uid_after_refusal, 0u);
  EXPECT_EQ(busy_processes, 1);
  EXPECT_EQ(to_free, 0);
  EXPECT_EQ(to_root, 0);
}

TEST_F(SysDoor, GetresuidStoresEachIdUntilTheFirstBadPointer) {
  boot();
  u32 first = 0, third = 0;
  long r = 0, good = 1;
  u32 all[3] = {};
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    me->uid = 11;
    me->euid = 12;
    me->suid = 13;
    auto* ids = static_cast<u32*>(ctx.alloc(12));
    ids[0] = ids[2] = 0xAAAAAAAA;
    // The second pointer is null. The ids are stored in the order real, effective, saved, so the
    // first is already written when the call fails and the third keeps its fill value.
    r = d.call(nr::sys_getresuid, {addr(&ids[0]), 0, addr(&ids[2])});
    first = ids[0];
    third = ids[2];
    good = d.call(nr::sys_getresuid, {addr(&ids[0]), addr(&ids[1]), addr(&ids[2])});
    std::memcpy(all, ids, 12);
    return 0;
  });
  EXPECT_EQ(r, -EFAULT);
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(third, 0xAAAAAAAAu);
  EXPECT_EQ(good, 0);
  EXPECT_EQ(all[0], 11u);
  EXPECT_EQ(all[1], 12u);
  EXPECT_EQ(all[2], 13u);
}

// ---- supplementary groups ----

TEST_F(SysDoor, GroupListsComeBackSortedAndAreFound) {
  boot();
  // 1024 ids of four bytes fill one 4096-byte page and 1025 need a second, so lookup and copying
  // must also work across that border.
  const int sizes[] = {32, 33, 1024, 1025};
  struct Seen {
    long set, count, get;
    std::vector<u32> list;
    bool all_found, absent_found;
  };
  std::vector<Seen> seen;
  long too_many = 0, without_cap = 0, small_buffer = 0, negative = 0;
  std::vector<std::string> wrong_set, wrong_get;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    auto* list = static_cast<u32*>(ctx.alloc(1025 * 4));
    auto* back = static_cast<u32*>(ctx.alloc(1025 * 4));
    for (int n : sizes) {
      // Descending, spread out: the kernel sorts them.
      for (int i = 0; i < n; i++) list[i] = 100000u - 7u * (u32)i;
      Seen s;
      s.set = d.call(nr::sys_setgroups, {(u32)n, addr(list)});
      // A size of 0 asks only for the count, so the null pointer is not used.
      s.count = d.call(nr::sys_getgroups, {0, 0});
      s.get = d.call(nr::sys_getgroups, {(u32)n, addr(back)});
      s.list.assign(back, back + n);
      s.all_found = true;
      // Searches for each id in the kernel's sorted copy, which fails if sorting or lookup goes
      // wrong at any position.
      for (int i = 0; i < n; i++) s.all_found = s.all_found && groups_search(me->group_info, list[i]);
      s.absent_found = groups_search(me->group_info, 100001) || groups_search(me->group_info, 3);
      seen.push_back(s);
    }
    // The task still has the 1025 groups of the last round, so room for 10 is too little and the
    // call fails instead of cutting the list.
    small_buffer = d.call(nr::sys_getgroups, {10, addr(back)});
    negative = d.call(nr::sys_getgroups, {0xFFFFFFFF, addr(back)});
    // One more than the maximum of 65536. The list has only 1025 entries, so the count has to be
    // refused before the list is read.
    too_many = d.call(nr::sys_setgroups, {65537, addr(list)});
    wrong_get = refused(1025 * 4, [&](u32 p) { return d.call(nr::sys_getgroups, {1025, p}); });
    wrong_set = refused(4, [&](u32 p) { return d.call(nr::sys_setgroups, {1, p}); }, false);
    me->cap_effective &= ~(1u << CAP_SETGID);
    without_cap = d.call(nr::sys_setgroups, {1, addr(list)});
    return 0;
  });
  ASSERT_EQ(seen.size(), 4u);
  for (size_t k = 0; k < seen.size(); k++) {
    const Seen& s = seen[k];
    int n = sizes[k];
    SCOPED_TRACE(n);
    EXPECT_EQ(s.set, 0);
    EXPECT_EQ(s.count, n);
    EXPECT_EQ(s.get, n);
    // Sorting reverses the descending input. For n = 32 the first id returned is 100000 - 7 * 31 =
    // 99783 and the last is 100000.
    for (int i = 0; i < n; i++) EXPECT_EQ(s.list[i], 100000u - 7u * (u32)(n - 1 - i)) << i;
    EXPECT_TRUE(s.all_found);
    EXPECT_FALSE(s.absent_found);
  }
  EXPECT_EQ(small_buffer, -EINVAL);
  EXPECT_EQ(negative, -EINVAL);
  EXPECT_EQ(too_many, -EINVAL);
  EXPECT_EQ(without_cap, -EPERM);
  EXPECT_TRUE(wrong_get.empty()) << ::testing::PrintToString(wrong_get);
  EXPECT_TRUE(wrong_set.empty()) << ::testing::PrintToString(wrong_set);
}

// ---- prctl, priority, sessions and the mask ----

TEST_F(SysDoor, PrctlOptions) {
  boot();
  struct Case {
    const char* name;
    u32 option, arg2;
    long want;
  };
  // The rows depend on their order: the getters read what an earlier row set, and the refused
  // values 65 and 2 must leave the stored ones unchanged. Signal 64 is still set when option 2
  // reads it after the loop.
  const Case cases[] = {
      {"set parent-death signal 64", 1, 64, 0},
      {"set parent-death signal 65", 1, 65, -EINVAL},
      {"get dumpable", 3, 0, 1},
      {"set dumpable 2", 4, 2, -EINVAL},
      {"set dumpable 0", 4, 0, 0},
      {"get dumpable after", 3, 0, 0},
      {"set keep-capabilities 1", 8, 1, 0},
      {"get keep-capabilities", 7, 0, 1},
      {"set keep-capabilities 2", 8, 2, -EINVAL},
      {"get timing", 13, 0, 0},
      {"set timing 1", 14, 1, -EINVAL},
      {"set timing 0", 14, 0, 0},
      {"option 5", 5, 0, -EINVAL},
  };
  constexpr int n = sizeof cases / sizeof cases[0];
  long got[n];
  long get_signal = 1;
  s32 stored = 0;
  std::vector<std::string> wrong;
  u32 dumpable_before = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    dumpable_before = me->mm ? me->mm->dumpable : 0;
    // Gives the first dumpable row a known starting value of 1.
    if (me->mm) me->mm->dumpable = 1;
    for (int i = 0; i < n; i++) got[i] = d.call(172, {cases[i].option, cases[i].arg2});
    auto* sig = static_cast<s32*>(ctx.alloc(4));
    // Option 2 stores the signal through its pointer argument and returns 0, unlike the other
    // getters here, whose return value is the answer.
    get_signal = d.call(172, {2, addr(sig)});
    stored = *sig;
    wrong = refused(4, [&](u32 p) { return d.call(172, {2, p}); });
    // The rows leave dumpable at 0, so the program's original value is put back.
    if (me->mm) me->mm->dumpable = dumpable_before;
    return 0;
  });
  for (int i = 0; i < n; i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
  EXPECT_EQ(get_signal, 0);
  EXPECT_EQ(stored, 64);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST_F(SysDoor, PriorityClampsAndNeedsTheCapabilityToLower) {
  boot();
  long set25 = 1, get_after = 0, lower = 0, lower_cap = 1, bad_which = 0, missing = 0, pgrp = 0;
  long nice_after = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    // Without the capability a task may still make itself nicer, so the first call succeeds; going
    // back from 19 to 0 is what gets refused.
    me->cap_effective &= ~(1u << CAP_SYS_NICE);
    set25 = d.call(nr::sys_setpriority, {PRIO_PROCESS, 0, 25});
    // The call returns 20 - nice, which keeps valid answers above zero and apart from error codes.
    // The request for 25 was clamped to 19, so the answer is 1.
    get_after = d.call(nr::sys_getpriority, {PRIO_PROCESS, 0});
    lower = d.call(nr::sys_setpriority, {PRIO_PROCESS, 0, 0});
    me->cap_effective |= 1u << CAP_SYS_NICE;
    lower_cap = d.call(nr::sys_setpriority, {PRIO_PROCESS, 0, (u32)-3});
    nice_after = task_nice(me);
    bad_which = d.call(nr::sys_getpriority, {3, 0});
    missing = d.call(nr::sys_getpriority, {PRIO_PROCESS, 9999});
    // Who 0 means the caller's own user, whose processes include the caller, so at least one is
    // found.
    pgrp = d.call(nr::sys_getpriority, {PRIO_USER, 0});
    return 0;
  });
  EXPECT_EQ(set25, 0);
  EXPECT_EQ(get_after, 1);  // nice 19
  EXPECT_EQ(lower, -EACCES);
  EXPECT_EQ(lower_cap, 0);
  EXPECT_EQ(nice_after, -3);
  EXPECT_EQ(bad_which, -EINVAL);
  EXPECT_EQ(missing, -ESRCH);
  EXPECT_GE(pgrp, 1);
}

TEST_F(SysDoor, SessionsAndProcessGroups) {
  boot();
  long first = 0, second = 0, pgrp = 0, sid = 0, getpgid = 0, missing = 0, setpgid_neg = 0;
  long setpgid_missing = 0, setpgid_leader = 0;
  s32 pid = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    pid = DoorMachine::captured_task()->pid;
    // Has to come first: it makes the task leader of a new session and group with its own pid,
    // which the calls below rely on.
    first = d.call(nr::sys_setsid, {});
    second = d.call(nr::sys_setsid, {});  // it leads a process group now
    pgrp = d.call(nr::sys_getpgrp, {});
    sid = d.call(nr::sys_getsid, {0});
    getpgid = d.call(nr::sys_getpgid, {(u32)pid});
    missing = d.call(nr::sys_getsid, {9999});
    setpgid_neg = d.call(nr::sys_setpgid, {0, (u32)-1});
    setpgid_missing = d.call(nr::sys_setpgid, {9999, 0});
    setpgid_leader = d.call(nr::sys_setpgid, {0, 0});  // a session leader cannot move
    return 0;
  });
  EXPECT_EQ(first, pid);
  EXPECT_EQ(second, -EPERM);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(getpgid, pid);
  EXPECT_EQ(missing, -ESRCH);
  EXPECT_EQ(setpgid_neg, -EINVAL);
  EXPECT_EQ(setpgid_missing, -ESRCH);
  EXPECT_EQ(setpgid_leader, -EPERM);
}

TEST_F(SysDoor, UmaskExchangesTheMaskOfTheSharedRecord) {
  boot();
  long first = 0, second = 0;
  s32 fs_mask = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    first = d.call(nr::sys_umask, {07777});
    // Only the permission bits of 07777 were kept, so this returns 0777. It also puts back the
    // mask 022 that the first call found.
    second = d.call(nr::sys_umask, {022});
    fs_mask = DoorMachine::captured_task()->fs->umask;
    return 0;
  });
  EXPECT_EQ(first, 022);
  EXPECT_EQ(second, 0777);
  EXPECT_EQ(fs_mask, 022);
}

// ---- reboot ----

int g_reboot_events;
// Counts how often the reboot chain is called. NOTIFY_DONE lets the chain go on to its other
// entries.
int count_reboot(notifier_block*, unsigned long, void*) {
  g_reboot_events++;
  return NOTIFY_DONE;
}

TEST_F(SysDoor, RebootRefusesWhatItCannotDoAndKeepsTheCaller) {
  boot();
  // The chain links this block itself and does not copy it, so it must not live on the stack of
  // the test.
  static notifier_block nb = {count_reboot, nullptr, 0};
  register_reboot_notifier(&nb);
  struct Case {
    const char* name;
    u32 magic1, magic2, cmd;
    bool capable;
    long want;
  };
  const u32 m1 = LINUX_REBOOT_MAGIC1, m2 = LINUX_REBOOT_MAGIC2;
  // A wrong magic number and a refused restart both give -EINVAL, so the return value does not
  // tell how far a call got. The event counter and the kernel log checked at the end show that no
  // shutdown was begun.
  const Case cases[] = {
      {"no capability", m1, m2, LINUX_REBOOT_CMD_CAD_ON, false, -EPERM},
      {"wrong first magic", 0xFEE1DEAE, m2, LINUX_REBOOT_CMD_CAD_ON, true, -EINVAL},
      {"wrong second magic", m1, 0x12345678, LINUX_REBOOT_CMD_CAD_ON, true, -EINVAL},
      {"restart", m1, m2, LINUX_REBOOT_CMD_RESTART, true, -EINVAL},
      {"restart with a command", m1, LINUX_REBOOT_MAGIC2A, LINUX_REBOOT_CMD_RESTART2, true, -EINVAL},
      {"halt", m1, LINUX_REBOOT_MAGIC2B, LINUX_REBOOT_CMD_HALT, true, -EINVAL},
      {"power off", m1, LINUX_REBOOT_MAGIC2C, LINUX_REBOOT_CMD_POWER_OFF, true, -EINVAL},
      {"Ctrl-Alt-Del off", m1, m2, LINUX_REBOOT_CMD_CAD_OFF, true, 0},
      {"suspend", m1, m2, LINUX_REBOOT_CMD_SW_SUSPEND, true, -1},
      {"unknown", m1, m2, 0x11111111, true, -EINVAL},
  };
  constexpr int n = sizeof cases / sizeof cases[0];
  long got[n];
  int cad_after_off = -1, cad_after_on = -1;
  long on = 1;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    task_struct* me = DoorMachine::captured_task();
    for (int i = 0; i < n; i++) {
      if (cases[i].capable)
        me->cap_effective |= 1u << CAP_SYS_BOOT;
      else
        me->cap_effective &= ~(1u << CAP_SYS_BOOT);
      got[i] = d.call(nr::sys_reboot, {cases[i].magic1, cases[i].magic2, cases[i].cmd, 0});
      // Read right after its row, before the call behind the loop turns the setting on again.
      if (cases[i].cmd == LINUX_REBOOT_CMD_CAD_OFF) cad_after_off = C_A_D;
    }
    // This needs CAP_SYS_BOOT, which the last row of the table leaves set.
    on = d.call(nr::sys_reboot, {m1, m2, LINUX_REBOOT_CMD_CAD_ON, 0});
    cad_after_on = C_A_D;
    return 0;
  });
  for (int i = 0; i < n; i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
  EXPECT_EQ(cad_after_off, 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(cad_after_on, 1);
  EXPECT_EQ(g_reboot_events, 0);
  EXPECT_EQ(std::string(qv_printk_text()).find("Restarting"), std::string::npos);
  EXPECT_EQ(std::string(qv_printk_text()).find("machine_restart"), std::string::npos);
  EXPECT_EQ(std::string(qv_printk_text()).find("halted"), std::string::npos);
}

}  // namespace
