// The system calls and kernel paths this kernel does not serve.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/harness.h"

#include "linux/kernel.h"
#include "os2/qv_host_services.h"
#include "os2/qv_syscall_stubs.h"

namespace {

std::string printed() { return tavro::qv_printk_text(); }

// Builds the text expected of a stub, such as "In Function old_mmap{oo_syscall}: Not Implemented!"
// with a line feed. Tests compare it with the whole of printed(), so extra output fails too.
std::string message(const std::string& function, const std::string& module) {
  return "In Function " + function + "{" + module + "}: Not Implemented!\n";
}

// Every row goes through the gate with six argument words; the stubs ignore them all.
typedef long (*gate_call)(long, long, long, long, long, long);

TEST(SyscallStubs, EachReportsItselfAndFailsWithEnosys) {
  for (const tavro::qv_syscall_stub& row : tavro::qv_syscall_stubs) {
    tavro::qv_printk_clear();
    long got = reinterpret_cast<gate_call>(row.fn)(1, 2, 3, 4, 5, 6);
    // Row 257, sys_remap_file_pages, reports itself like the rest but answers 0; the other rows
    // must return -38.
    long want = row.nr == 257 ? 0 : -38;
    EXPECT_EQ(got, want) << row.name;
    EXPECT_EQ(printed(), message(row.name, "oo_syscall")) << row.nr;
  }
}

TEST(SyscallStubs, RowsAreTheUnservedI386Numbers) {
  const std::set<unsigned> want = {
      16,  23,  24,  26,  27,  42,  46,  47,  49,  50,  51,  59,  67,  70,  71,  72,  80,
      81,  82,  87,  90,  95,  101, 102, 103, 109, 110, 113, 115, 116, 117, 119, 125, 131,
      138, 139, 144, 150, 151, 152, 153, 163, 164, 165, 166, 169, 170, 171, 173, 179, 182,
      186, 192, 218, 219, 250, 253, 254, 255, 256, 257, 272, 277, 278, 279, 280, 281, 282};
  std::set<unsigned> got;
  // Starting at 0 and demanding a strict rise also rules out a number listed twice, which the set
  // below would hide.
  unsigned previous = 0;
  for (const tavro::qv_syscall_stub& row : tavro::qv_syscall_stubs) {
    EXPECT_GT(row.nr, previous) << "rows ascend: " << row.name;
    previous = row.nr;
    got.insert(row.nr);
  }
  // Equality works both ways: a row dropped from the table fails as much as a row added, so a call
  // that becomes served must leave both lists.
  EXPECT_EQ(got, want);
}

TEST(SyscallStubs, RowsNameTheirFunctions) {
  struct Case {
    unsigned nr;
    const char* name;
    tavro::qv_syscall_entry fn;
  } const cases[] = {
      {16, "sys_lchown16", reinterpret_cast<tavro::qv_syscall_entry>(&tavro::sys_lchown16)},
      {82, "old_select", reinterpret_cast<tavro::qv_syscall_entry>(&tavro::old_select)},
      {90, "old_mmap", reinterpret_cast<tavro::qv_syscall_entry>(&tavro::old_mmap)},
      {109, "sys_uname", reinterpret_cast<tavro::qv_syscall_entry>(&tavro::sys_uname)},
      {257, "sys_remap_file_pages",
       reinterpret_cast<tavro::qv_syscall_entry>(&tavro::sys_remap_file_pages)},
      {282, "sys_mq_getsetattr",
       reinterpret_cast<tavro::qv_syscall_entry>(&tavro::sys_mq_getsetattr)},
  };
  for (const Case& c : cases) {
    const tavro::qv_syscall_stub* row = nullptr;
    // r is a reference, so &r points into the table itself and stays valid after the loop. Without
    // a match row stays null.
    for (const tavro::qv_syscall_stub& r : tavro::qv_syscall_stubs)
      if (r.nr == c.nr) row = &r;
    ASSERT_NE(row, nullptr) << c.nr;
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->fn, c.fn) << c.name;
  }
}

TEST(SyscallStubs, UnameNamesItselfAndItsModule) {
  tavro::qv_printk_clear();
  EXPECT_EQ(tavro::sys_uname(nullptr), -38);
  // Written out in full rather than built by message(), so the exact wording is pinned
  // independently of that helper.
  EXPECT_EQ(printed(), "In Function sys_uname{oo_syscall}: Not Implemented!\n");
}

TEST(SyscallStubs, RemapFilePagesAnswersZero) {
  tavro::qv_printk_clear();
  // The answer is 0 although the message says not implemented, so a caller sees success.
  EXPECT_EQ(tavro::sys_remap_file_pages(0x10000000, 4096, 3, 0, 0), 0);
  EXPECT_EQ(printed(), message("sys_remap_file_pages", "oo_syscall"));
}

// Void paths answer 0 here so that one table carries them all.
struct KernelPath {
  const char* name;
  const char* module;
  // A plain function pointer, so a row's lambda cannot capture; its arguments are constants or its
  // own locals.
  long (*call)();
  long want;
};

// Brings a pointer down to 1 or 0 so that it can be compared with want: a null from
// pci_find_device counts as 0, and a device found would fail the row.
long pointer_result(const void* p) { return p ? 1 : 0; }

// Many arguments are null, so a path that starts to use them needs real ones here. For a void path
// the lambda makes the call and then returns 0L itself, so only the message is a real check.
const KernelPath kernel_paths[] = {
    {"install_file_pte", "oo_todo",
     [] { return (long)tavro::install_file_pte(nullptr, nullptr, 0, 0, 0); }, 0},
    {"install_page", "oo_todo",
     [] { return (long)tavro::install_page(nullptr, nullptr, 0, nullptr, 0); }, 0},
    {"shmem_zero_setup", "oo_todo", [] { return (long)tavro::shmem_zero_setup(nullptr); }, 0},
    {"refrigerator", "oo_todo", [] { tavro::refrigerator(0); return 0L; }, 0},
    {"lower_zone_protection_sysctl_handler", "oo_todo",
     [] {
       size_t len = 4;
       return (long)tavro::lower_zone_protection_sysctl_handler(nullptr, 1, nullptr, nullptr,
                                                                &len);
     },
     0},
    {"min_free_kbytes_sysctl_handler", "oo_todo",
     [] {
       size_t len = 4;
       return (long)tavro::min_free_kbytes_sysctl_handler(nullptr, 0, nullptr, nullptr, &len);
     },
     0},
    {"pci_find_device", "oo_todo",
     [] { return pointer_result(tavro::pci_find_device(0x8086, 0x1237, nullptr)); }, 0},
    {"mxcsr_feature_mask_init", "oo_todo", [] { tavro::mxcsr_feature_mask_init(); return 0L; },
     0},
    {"dmi_scan_machine", "oo_todo", [] { tavro::dmi_scan_machine(); return 0L; }, 0},
    {"get_smp_config", "oo_todo", [] { tavro::get_smp_config(); return 0L; }, 0},
    {"find_smp_config", "oo_todo", [] { tavro::find_smp_config(); return 0L; }, 0},
    {"smp_cpus_done", "oo_todo", [] { tavro::smp_cpus_done(1); return 0L; }, 0},
    {"disable_early_printk", "oo_todo", [] { tavro::disable_early_printk(); return 0L; }, 0},
    {"dump_fpu", "oo_todo", [] { return (long)tavro::dump_fpu(nullptr, nullptr); }, 0},
    {"do_syscall_trace", "oo_todo", [] { tavro::do_syscall_trace(nullptr, 1); return 0L; }, 0},
    {"ptrace_disable", "oo_todo", [] { tavro::ptrace_disable(nullptr); return 0L; }, 0},
    {"setup_profiling_timer", "oo_miscw",
     [] { return (long)tavro::setup_profiling_timer(100); }, 0},
    {"machine_restart", "oo_os2fn", [] { tavro::machine_restart(nullptr); return 0L; }, 0},
    {"machine_halt", "oo_os2fn", [] { tavro::machine_halt(); return 0L; }, 0},
    {"machine_power_off", "oo_os2fn", [] { tavro::machine_power_off(); return 0L; }, 0},
};

TEST(KernelPathStubs, EachReportsItselfAndReturnsInOrder) {
  for (const KernelPath& path : kernel_paths) {
    tavro::qv_printk_clear();
    EXPECT_EQ(path.call(), path.want) << path.name;
    // Holds only while kallsyms_num_syms is 0: with symbol names machine_restart adds a stack
    // trace after its message, and the whole text would no longer match.
    EXPECT_EQ(printed(), message(path.name, path.module));
  }
}

// Nothing needs bouncing: every request passes through here, so it says nothing and leaves
// the bio as it is.
TEST(KernelPathStubs, BounceLeavesTheBioSilently) {
  // A made-up address that the test only compares; it would have to be a real bio if
  // blk_queue_bounce came to read through it.
  tavro::bio* bio = reinterpret_cast<tavro::bio*>(0x1234);
  tavro::qv_printk_clear();
  tavro::blk_queue_bounce(nullptr, &bio);
  EXPECT_EQ(bio, reinterpret_cast<tavro::bio*>(0x1234));
  EXPECT_EQ(printed(), "");
}

// The gate carries on with the frame this hands back; a vm86 bit found by chance in a
// system-call frame must not leave it without one.
TEST(KernelPathStubs, SaveV86StateHandsBackTheSameFrame) {
  long frame[17] = {};
  auto* regs = reinterpret_cast<tavro::kernel_vm86_regs*>(frame);
  tavro::qv_printk_clear();
  EXPECT_EQ(static_cast<void*>(tavro::save_v86_state(regs)), static_cast<void*>(frame));
  EXPECT_EQ(printed(), message("save_v86_state", "oo_todo"));
}

TEST(KernelPathStubs, TraceIsSilentWithoutSymbolNames) {
  tavro::qv_printk_clear();
  tavro::machine_halt();
  // Relies on kallsyms_num_syms being 0, the value the trace test below puts back.
  EXPECT_EQ(printed().find("stack trace"), std::string::npos);
}

// The trace walks the stack block it runs on: a flat one, as driver code has.
TEST(KernelPathStubs, TraceIsAnnouncedWhenSymbolNamesExist) {
  sim::TestMachine tm;
  // A count other than zero turns the trace on. It is a global, so it goes back to 0 once the call
  // has returned; otherwise later messages could carry a trace too.
  tavro::kallsyms_num_syms = 1;
  tavro::qv_printk_clear();
  tm.on_flat_stack([](void*) { tavro::machine_restart(nullptr); }, nullptr);
  tavro::kallsyms_num_syms = 0;
  std::string head = message("machine_restart", "oo_os2fn") + "Starting stack trace:\nCall Trace:\n";
  std::string tail = " ==============================\n\n";
  std::string text = printed();
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Only the beginning and the end of the text are compared. This length check keeps the
  // subtraction below from wrapping and makes sure that head and tail do not overlap.
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
