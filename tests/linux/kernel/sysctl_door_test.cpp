// Binary sysctl as OS/2 programs call it through the door: the built-in tree, the strategies
// (strings whole, ranges, seconds kept as ticks), permissions by euid and egid, registered
// tables in their search order, and the pointers of the argument record tried the way a
// hostile program passes them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/binfmts.h"
#include "linux/console.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/sched.h"
#include "linux/sysctl.h"
#include "linux/utsname.h"

// Sends sysctl calls from a captured program and compares the result, the returned length and the
// buffer with tables of expected values. Call builds the argument record in program memory and
// reuses the same buffers, so results must be read before its next use. Tables of the tests' own
// are registered in separate tasks, and a global header pointer tells the test when that is done.
// Rows in a table run in order and may read what an earlier row wrote.
extern "C" int QVRX_INITCALL_6abi_register_sysctl(void);

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;

constexpr u32 kNoBuffer = 0xFFFFFFFF;  // no oldval / newval

u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The argument record and its buffers in the program's memory, reused by every call.
struct Call {
  // The sizes are limits for the callers, as nothing checks them later: at most 16 path numbers
  // and 512 bytes in either direction.
  explicit Call(sim::ProgramContext& ctx)
      : args(static_cast<__sysctl_args*>(ctx.alloc(sizeof(__sysctl_args)))),
        name(static_cast<int*>(ctx.alloc(16 * sizeof(int)))),
        oldlen(static_cast<size_t*>(ctx.alloc(sizeof(size_t)))),
        oldval(static_cast<char*>(ctx.alloc(512))),
        newval(static_cast<char*>(ctx.alloc(512))) {}

  // A call naming path; with old_len != kNoBuffer a read of that many bytes, with new_bytes a
  // write of them.
  long operator()(Door& d, const std::vector<int>& path, u32 old_len, const std::string* new_bytes = nullptr) {
    for (size_t i = 0; i < path.size(); i++) name[i] = path[i];
    // 0x5A is 'Z', so bytes the kernel did not write can be seen in the expected strings, as in
    // "TAVZ" for a three-byte read.
    std::memset(oldval, 0x5A, 512);
    *oldlen = old_len;
    *args = {name, (int)path.size(), old_len != kNoBuffer ? oldval : nullptr,
             old_len != kNoBuffer ? oldlen : nullptr, nullptr, 0, {}};
    // A write is added to whatever the record already asks for, so one call can read the old value
    // and set a new one.
    if (new_bytes) {
      std::memcpy(newval, new_bytes->data(), new_bytes->size());
      args->newval = newval;
      args->newlen = new_bytes->size();
    }
    return d.call(nr::sys_sysctl, {addr(args)});
  }
  std::string read(size_t n) const { return std::string(oldval, n); }
  s32 read_int() const {
    s32 v;
    std::memcpy(&v, oldval, 4);
    return v;
  }

  __sysctl_args* args;
  int* name;
  size_t* oldlen;
  char* oldval;
  char* newval;
};

// Gives the bytes of the integer as they lie in memory, so numbers and strings can share one
// column in the tables.
std::string int_bytes(s32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class SysctlDoor : public door::DoorMachine {
 protected:
  SysctlDoor() : bad_(tm_.machine()) { qv_printk_clear(); }
  BadPointers bad_;
};

// ---- the tree ----

TEST_F(SysctlDoor, BuiltInRowsAndStrategies) {
  boot();
  // Registers the table behind the paths that start with 9.
  start_task(+[](void*) { QVRX_INITCALL_6abi_register_sysctl(); }, nullptr, "abi");
  struct Case {
    const char* name;
    std::vector<int> path;
    u32 old_len;             // kNoBuffer: no read
    std::string write;       // empty: no write
    long want;
    u32 len_after;           // *oldlenp afterwards
    std::string read;        // the first bytes of oldval afterwards
  };
  const std::string nothing;
  // For strings the length returned leaves out the NUL: ostype gives 7, although the eighth byte
  // is written when there is room. A shorter buffer is filled without a NUL, and length 0 succeeds
  // with nothing written. Integers must come in whole units of four bytes, so 6 is refused, but 8
  // bytes of the longer printk row give its first two numbers. The explicit length 8 keeps the NUL
  // inside the expected string.
  const Case cases[] = {
      {"ostype", {1, 1}, 64, nothing, 0, 7, std::string("TAVRO32\0", 8)},
      {"ostype into a zero-length buffer", {1, 1}, 0, nothing, 0, 0, "ZZ"},
      {"ostype into three bytes", {1, 1}, 3, nothing, 0, 3, "TAVZ"},
      {"writing ostype as root", {1, 1}, kNoBuffer, "LINUX", -EPERM, 0, ""},
      {"printk ratelimit in seconds", {1, 60}, 4, nothing, 0, 4, int_bytes(5)},
      {"printk ratelimit with 8", {1, 60}, 8, nothing, -EINVAL, 8, ""},
      {"printk ratelimit written as 2", {1, 60}, kNoBuffer, int_bytes(2), 0, 0, ""},
      {"printk ratelimit read back", {1, 60}, 4, nothing, 0, 4, int_bytes(2)},
      {"dirty_background_ratio 101", {2, 11}, kNoBuffer, int_bytes(101), -EINVAL, 0, ""},
      {"dirty_background_ratio 6 bytes", {2, 11}, kNoBuffer, std::string(6, '\0'), -EINVAL, 0, ""},
      {"dirty_background_ratio 100", {2, 11}, kNoBuffer, int_bytes(100), 0, 0, ""},
      {"lower_zone_protection -1", {2, 20}, kNoBuffer, int_bytes(-1), -EINVAL, 0, ""},
      {"no row 3", {3}, 4, nothing, -ENOTDIR, 4, ""},
      {"the empty proc table", {4, 1}, 4, nothing, -ENOTDIR, 4, ""},
      {"a directory's name used up", {1}, 4, nothing, -ENOTDIR, 4, ""},
      {"nlen 10", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 4, nothing, -ENOTDIR, 4, ""},
      {"printk into 8 bytes", {1, 23}, 8, nothing, 0, 8, int_bytes(console_printk[0]) + int_bytes(console_printk[1])},
      {"abi defhandler_coff", {9, 1}, 4, nothing, 0, 4, int_bytes(0x07000003)},
      {"abi defhandler_libcso", {9, 4}, 4, nothing, 0, 4, int_bytes(0x04100001)},
      {"ngroups_max", {1, 63}, 4, nothing, 0, 4, int_bytes(65536)},
      {"overflowuid 65536", {1, 46}, kNoBuffer, int_bytes(65536), -EINVAL, 0, ""},
      {"file-max", {5, 7}, 4, nothing, 0, 4, int_bytes(8192)},
      {"random poolsize before the pools exist", {1, 40, 1}, 4, nothing, -EIO, 4, ""},
      {"no random row 7", {1, 40, 7}, 4, nothing, -ENOTDIR, 4, ""},
  };
  constexpr int n = sizeof cases / sizeof cases[0];
  long got[n];
  u32 lens[n];
  std::string reads[n];
  int stored_ratelimit = 0, stored_ratio = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    Call call(ctx);
    for (int i = 0; i < n; i++) {
      const Case& c = cases[i];
      // An empty write string means no write, so the table cannot express a write of zero bytes.
      got[i] = call(d, c.path, c.old_len, c.write.empty() ? nullptr : &c.write);
      lens[i] = *call.oldlen;
      // Only as many bytes as the row expects are compared; an empty expectation checks nothing in
      // the buffer.
      reads[i] = call.read(c.read.size());
      if (std::string(c.name) == "printk ratelimit written as 2") stored_ratelimit = printk_ratelimit_jiffies;
      if (std::string(c.name) == "dirty_background_ratio 100") {
        s32 v = 0;
        std::memcpy(&v, call.newval, 4);
        stored_ratio = v;
      }
    }
    return 0;
  });
  for (int i = 0; i < n; i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[i], c.want);
    // In rows without a read the kernel gets no length pointer, so there is no returned length to
    // compare.
    if (c.old_len != kNoBuffer) EXPECT_EQ(lens[i], c.len_after);
    EXPECT_EQ(reads[i], c.read);
  }
  // Two seconds at 310 ticks each: the variable holds ticks although the program wrote and read
  // seconds.
  EXPECT_EQ(stored_ratelimit, 620);
  EXPECT_EQ(stored_ratio, 100);
}

// Only the binary interface works: every /proc text handler refuses.
TEST(SysctlProcHandlers, AnswerEnosys) {
  size_t len = 4;
  // The handlers get null pointers and no machine is booted, so they have to refuse before they
  // look at an argument.
  for (proc_handler* h : {proc_dostring, proc_doutsstring, proc_dointvec, proc_dointvec_bset, proc_dointvec_minmax,
                          proc_dointvec_jiffies, proc_dointvec_userhz_jiffies, proc_doulongvec_minmax,
                          proc_doulongvec_ms_jiffies_minmax})
    EXPECT_EQ(h(nullptr, 0, nullptr, nullptr, &len), -ENOSYS);
}

// A string written with exactly maxlen bytes keeps maxlen - 1 of them and its NUL; a read
// into a buffer shorter than the string writes nothing past the buffer.
TEST_F(SysctlDoor, StringsStayTerminatedAndInsideTheBuffer) {
  boot();
  // Both strings have exactly the size of their kernel buffers, 256 and 64 bytes, and leave no
  // room for a terminator.
  std::string path(256, 'p'), pattern(64, 'c'), shorter = "/sbin/other";
  long full = 1, core = 1, again = 1, read_back = 1;
  u32 read_len = 0;
  std::string read_text;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    Call call(ctx);
    full = call(d, {1, 28}, kNoBuffer, &path);
    core = call(d, {1, 56}, kNoBuffer, &pattern);
    // A shorter string over the full one: without a new NUL behind it, the old 'p' characters
    // would still follow.
    again = call(d, {1, 28}, kNoBuffer, &shorter);
    read_back = call(d, {1, 28}, 5, nullptr);
    read_len = *call.oldlen;
    // One byte more than was asked for, to include the first byte behind the program's five.
    read_text = call.read(6);
    return 0;
  });
  EXPECT_EQ(full, 0);
  EXPECT_EQ(core, 0);
  // The 64th character had to give way to the NUL.
  EXPECT_EQ(std::string(core_pattern), std::string(63, 'c'));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(std::string(modprobe_path), shorter);
  EXPECT_EQ(read_back, 0);
  EXPECT_EQ(read_len, 5u);
  EXPECT_EQ(read_text, "/sbinZ");  // the guard byte behind the five is intact
}

TEST_F(SysctlDoor, ModprobeWrittenWithAllOfItsBytesKeeps255AndANul) {
  boot();
  std::string path(256, 'p');
  long r = 1;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    Call call(ctx);
    r = call(d, {1, 28}, kNoBuffer, &path);
    return 0;
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(std::strlen(modprobe_path), 255u);
  EXPECT_EQ(std::string(modprobe_path), std::string(255, 'p'));
}

// ---- permissions ----

int g_group_rw, g_others_r;
// The empty last entry ends the table, as a ctl_name of 0 does in the other tables here.
ctl_table g_leaf[] = {
    {.ctl_name = 1, .procname = "rw-rw----", .data = &g_group_rw, .maxlen = 4, .mode = 0660},
    {.ctl_name = 2, .procname = "rw-r--r--", .data = &g_others_r, .maxlen = 4, .mode = 0644},
    {}};
// Mode 0555 lets anyone pass through the directory, so the result depends on the mode of the leaf.
ctl_table g_dir[] = {{.ctl_name = 77, .procname = "test", .mode = 0555, .child = g_leaf}, {}};
ctl_table_header* g_dir_header;

TEST_F(SysctlDoor, OwnerGroupAndOtherBitsByEuidAndEgid) {
  boot();
  // The task stores the header only after registration has returned, so a non-null pointer tells
  // the waiting test that the table can be found.
  start_task(+[](void*) { g_dir_header = register_sysctl_table(g_dir, 0); }, nullptr, "register");
  ASSERT_TRUE(wait_until([] { return g_dir_header != nullptr; }));
  struct Case {
    const char* name;
    u32 euid, egid;
    std::vector<int> path;
    bool write;
    long want;
  };
  // One set of mode bits is chosen: the owner's for euid 0, otherwise the group's for egid 0,
  // otherwise the others'. With mode 0644, euid 500 and egid 0 get the group bits r--, so the
  // write is refused.
  const Case cases[] = {
      {"root writes 0660", 0, 1, {77, 1}, true, 0},
      {"group 0 writes 0660", 500, 0, {77, 1}, true, 0},
      {"others do not read 0660", 500, 1, {77, 1}, false, -EPERM},
      {"others read 0644", 500, 1, {77, 2}, false, 0},
      {"others do not write 0644", 500, 1, {77, 2}, true, -EPERM},
      {"group 0 does not write 0644", 500, 0, {77, 2}, true, -EPERM},
      {"others do not read cap-bound", 500, 1, {1, 14}, false, -EPERM},
      {"root reads cap-bound", 0, 0, {1, 14}, false, 0},
      {"others read ostype", 500, 1, {1, 1}, false, 0},
  };
  constexpr int n = sizeof cases / sizeof cases[0];
  long got[n];
  const std::string value = int_bytes(1);
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    Call call(ctx);
    task_struct* me = DoorMachine::captured_task();
    for (int i = 0; i < n; i++) {
      // Only the two ids change and the capabilities stay as they were, so the refusals show that
      // the ids decide.
      me->euid = cases[i].euid;
      me->egid = cases[i].egid;
      got[i] = cases[i].write ? call(d, cases[i].path, kNoBuffer, &value) : call(d, cases[i].path, 4);
    }
    me->euid = me->egid = 0;
    return 0;
  });
  for (int i = 0; i < n; i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
}

// ---- registered tables ----

int g_head_value = 11, g_tail_value = 22, g_tail_only = 33, g_any = 44;
ctl_table g_head_leaf[] = {{.ctl_name = 99, .procname = "v", .data = &g_head_value, .maxlen = 4, .mode = 0644}, {}};
// The CTL_ANY row matches any number and must stay behind 99 and 98, or it would answer for them.
ctl_table g_tail_leaf[] = {{.ctl_name = 99, .procname = "v", .data = &g_tail_value, .maxlen = 4, .mode = 0644},
                           {.ctl_name = 98, .procname = "w", .data = &g_tail_only, .maxlen = 4, .mode = 0644},
                           {.ctl_name = CTL_ANY, .procname = "any", .data = &g_any, .maxlen = 4, .mode = 0644},
                           {}};
ctl_table g_head_dir[] = {{.ctl_name = CTL_KERN, .procname = "kernel", .mode = 0555, .child = g_head_leaf}, {}};
ctl_table g_tail_dir[] = {{.ctl_name = CTL_KERN, .procname = "kernel", .mode = 0555, .child = g_tail_leaf}, {}};
ctl_table_header* g_head_header;

TEST_F(SysctlDoor, TablesAreSearchedRootFirstThenHeadThenTail) {
  boot();
  start_task(+[](void*) {
    // The tail table goes in first and the head table is then put before it, so the order of
    // registration alone cannot explain the result. The header is stored last, when both are in
    // place.
    register_sysctl_table(g_tail_dir, 0);
    g_head_header = register_sysctl_table(g_head_dir, 1);
  }, nullptr, "register");
  ASSERT_TRUE(wait_until([] { return g_head_header != nullptr; }));
  s32 shadowed = 0, tail_only = 0, root_row = 0, any = 0, after_unregister = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    Call call(ctx);
    call(d, {1, 99}, 4);
    shadowed = call.read_int();
    // The head table has the same directory but no row 98, so the search has to go on to the next
    // table instead of stopping there.
    call(d, {1, 98}, 4);
    tail_only = call.read_int();
    // The built-in row must win over the CTL_ANY row, which would give 44.
    call(d, {1, 63}, 4);
    root_row = call.read_int();
    call(d, {1, 12345}, 4);
    any = call.read_int();
    return 0;
  });
  // The pointer is cleared only after unregistering has returned, which is the sign the wait below
  // looks for.
  start_task(+[](void*) { unregister_sysctl_table(g_head_header); g_head_header = nullptr; }, nullptr, "unregister");
  ASSERT_TRUE(wait_until([] { return g_head_header == nullptr; }));
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    Call call(ctx);
    // With the head table gone, the same path reaches the row it had hidden, and 22 is read
    // instead of 11.
    call(d, {1, 99}, 4);
    after_unregister = call.read_int();
    return 0;
  });
  EXPECT_EQ(shadowed, 11);
  EXPECT_EQ(tail_only, 33);
  EXPECT_EQ(root_row, 65536);
  EXPECT_EQ(any, 44);
  EXPECT_EQ(after_unregister, 22);
}

// ---- pointers ----

TEST_F(SysctlDoor, BadArgumentRecordNameAndLengthPointersAreRefused) {
  boot();
  std::vector<std::string> wrong;
  std::string before_hostname = system_utsname.nodename;
  run_captured([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    Call call(ctx);
    call(d, {1, 7}, 64);  // a good call fills the record
    // Each loop starts again from this copy, so only the pointer under test is bad.
    __sysctl_args good = *call.args;
    auto check = [&](const char* what, const BadPointers::Entry& e, long r) {
      if (r != -EFAULT) wrong.push_back(std::string(what) + " " + e.name + ": " + std::to_string(r));
    };
    // The kernel only reads the record here, so the list is asked for without the entries that are
    // bad just for writing.
    for (const BadPointers::Entry& e : bad_.list(sizeof(__sysctl_args), false))
      check("record", e, d.call(nr::sys_sysctl, {e.addr}));
    // The first name itself unreadable (a readable first name that matches nothing is
    // -ENOTDIR before the second is read).
    for (const BadPointers::Entry& e : bad_.list(4, false)) {
      *call.args = good;
      call.args->name = reinterpret_cast<int*>(e.addr);
      check("name", e, d.call(nr::sys_sysctl, {addr(call.args)}));
    }
    // A length of 0 is read and nothing is written: a read-only length is the program's.
    for (const BadPointers::Entry& e : bad_.list(4, false)) {
      *call.args = good;
      call.args->oldlenp = reinterpret_cast<size_t*>(e.addr);
      check("length", e, d.call(nr::sys_sysctl, {addr(call.args)}));
    }
    // The 16 bytes of kernel.printk, copied out whole.
    call(d, {1, 23}, 16);
    __sysctl_args printk_read = *call.args;
    // A null buffer is no buffer: nothing is read.
    for (const BadPointers::Entry& e : bad_.list(16)) {
      if (!e.addr) continue;
      *call.args = printk_read;
      call.args->oldval = reinterpret_cast<void*>(e.addr);
      check("buffer", e, d.call(nr::sys_sysctl, {addr(call.args)}));
    }
    // good holds the pointer to the name array, not its contents, and the printk call has changed
    // those to {1, 23}. This call puts {1, 7} back, so the writes below are aimed at the host name
    // again.
    call(d, {1, 7}, 64);
    for (const BadPointers::Entry& e : bad_.list(8, false)) {
      if (!e.addr) continue;
      *call.args = good;
      // Without an old buffer the call is a pure write, and -EFAULT can only come from the new
      // value.
      call.args->oldval = nullptr;
      call.args->oldlenp = nullptr;
      call.args->newval = reinterpret_cast<void*>(e.addr);
      call.args->newlen = 8;
      check("new value", e, d.call(nr::sys_sysctl, {addr(call.args)}));
    }
    *call.args = good;
    call.args->oldlenp = nullptr;  // a buffer without its length
    long no_len = d.call(nr::sys_sysctl, {addr(call.args)});
    if (no_len != -EFAULT) wrong.push_back("no length: " + std::to_string(no_len));
    // A call may answer -EFAULT and still have written part of its data, so the memory is checked
    // as well as the results.
    if (!bad_.untouched()) wrong.push_back("memory behind a bad pointer was written");
    return 0;
  });
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The refused writes were aimed at this name, so it must still be the one from before the
  // program ran.
  EXPECT_EQ(std::string(system_utsname.nodename), before_hostname);
}

}  // namespace
