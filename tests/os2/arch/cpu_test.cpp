// CPU identification on the machine's processor descriptions (never the host's): the boot CPU
// record and the two "CPU:" lines after identify_cpu, with the options that change what is
// kept; the cpuid character device; the processor's entry in the device model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "tests/linux/fs/sysfs_fixture.h"
#include "sim/cpu/traps.h"
#include "sim/memory/vm.h"

#include "asm/errno.h"
#include "asm/processor.h"
#include "asm/uaccess.h"
#include "linux/cpu.h"
#include "linux/fs.h"
#include "linux/cdev.h"
#include "linux/kmod.h"
#include "linux/kobj_map.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/cpu.h"
#include "os2/mm/om_slab.h"

extern "C" int QVRX_INITCALL_6cpuid_init(void);
extern "C" void QVRX_EXITCALL_cpuid_exit(void);
extern "C" int QVRX_INITCALL_4topology_init(void);

namespace {

using namespace tavro;

// Every body that kernel() runs has this one zero-initialised task as its current task, so
// whatever a test leaves in it is still there for later bodies.
task_struct g_task;

// The printk log is shared by the whole process, so the constructor empties it; the exact text
// comparisons below would otherwise include what an earlier test printed.
class Cpu : public ::testing::Test {
 protected:
  explicit Cpu(const sim::MachineConfig& config = {}) : tm_(config) { qv_printk_clear(); }
  // body as kernel code, whose copies reach every address.
  void kernel(const std::function<void()>& body) {
    // The captureless lambda converts to a plain function pointer, and body travels as the void
    // pointer argument. Only its address is passed, so body has to stay alive until on_flat_stack
    // returns.
    tm_.on_flat_stack(
        [](void* b) {
          // Set again on each call, before body runs, because a body may narrow the limit itself,
          // as AnUnmappedProgramBufferIsRefused does.
          current_thread_info()->addr_limit = KERNEL_DS;
          (*static_cast<const std::function<void()>*>(b))();
        },
        const_cast<std::function<void()>*>(&body), &g_task);
  }
  uint64_t calls(u16 ordinal) { return tm_.machine().cpu_calls(ordinal); }
  sim::TestMachine tm_;
};

// ---- descriptions ----

struct Description {
  const char* name;
  std::function<void(sim::Processor*)> change;
  // Null when the row keeps the default options.
  std::function<void()> options;  // set before identification
  u8 family, model, stepping;
  // The highest standard CPUID leaf, or -1 for a processor without the instruction. A level of 0
  // still has a vendor string but no signature or capabilities.
  s32 level;
  const char* vendor;
  const char* model_id;
  // The two values differ only where an option strips a bit: the serial number bit when it is
  // switched off, and the two kFxsrXmm bits with cpu_fxsr_off.
  u32 word0_generic, word0_after;  // capability word 0 after generic identify, after all inits
  // Counts how often the instruction itself runs. Rows with brand leaves expect 8 and
  // NoBrandLeaves 3; switching the serial number off costs one more, giving 9.
  u32 cpuid_calls;
  const char* extra_log;  // printed between the two lines
};
void PrintTo(const Description& d, std::ostream* os) { *os << d.name; }

// Bit 18 is clear in this value, so the serial number rows really add something: kRef | kPN is
// 0x0387FBFF. Bits 24 and 25 are set, so the Nofxsr row has something to lose and ends at
// 0x0083FBFF.
constexpr u32 kRef = 0x0383FBFF;
constexpr u32 kPN = 1u << 18;
constexpr u32 kFxsrXmm = 3u << 24;

// Leaf 0x80000000, which reports the highest extended leaf, goes as well, so identification finds
// no extended range. The model name then falls back to vendor and model in hex, such as "ff/08".
void no_brand(sim::Processor* p) {
  for (u32 leaf = 0x80000000; leaf <= 0x80000004; leaf++) p->leaves.erase(leaf);
}

// The initialisers are positional and follow the member order of Description. In Family15Extended
// the extended fields count: family 15 + 1 = 16 and model (2 << 4) + 2 = 0x22. The next row has
// the same extended fields on family 6, where they must be ignored. The 486 and 386 rows differ
// only in whether the alignment check flag can be toggled.
const Description kDescriptions[] = {
    {"Reference", [](sim::Processor*) {}, nullptr, 6, 8, 3, 1, "TavroMachine", "Tavro simulated processor", kRef,
     kRef, 8, ""},
    {"A486WithoutCpuid", [](sim::Processor* p) { p->cpuid = false; }, nullptr, 4, 0, 0, -1, "", "486", 0, 0, 0, ""},
    {"A386", [](sim::Processor* p) { p->cpuid = false; p->alignment_check = false; }, nullptr, 3, 0, 0, -1, "",
     "386", 0, 0, 0, ""},
    {"LevelZero",
     [](sim::Processor* p) {
       // Level 0 leaves the vendor string readable but takes away leaf 1, the source of signature
       // and capabilities. The row therefore expects family 4, model 0 and an empty capability
       // word.
       p->set_vendor("TavroMachine", 0);
       p->leaves.erase(1);
       no_brand(p);
     },
     nullptr, 4, 0, 0, 0, "TavroMachine", "ff/00", 0, 0, 2, ""},
    {"Family15Extended", [](sim::Processor* p) { p->set_signature(15, 2, 1, 1, 2); }, nullptr, 16, 0x22, 1, 1,
     "TavroMachine", "Tavro simulated processor", kRef, kRef, 8, ""},
    {"Family6IgnoresExtendedFields", [](sim::Processor* p) { p->set_signature(6, 8, 3, 1, 2); }, nullptr, 6, 8, 3,
     1, "TavroMachine", "Tavro simulated processor", kRef, kRef, 8, ""},
    {"NoBrandLeaves", no_brand, nullptr, 6, 8, 3, 1, "TavroMachine", "ff/08", kRef, kRef, 3, ""},
    {"BrandWithLeadingBlanks", [](sim::Processor* p) { p->set_brand("   Blank Tavro"); }, nullptr, 6, 8, 3, 1,
     "TavroMachine", "Blank Tavro", kRef, kRef, 8, ""},
    {"SerialNumberSwitchedOff", [](sim::Processor* p) { p->leaves[1][3] |= kPN; }, nullptr, 6, 8, 3, 1,
     "TavroMachine", "Tavro simulated processor", kRef | kPN, kRef, 9, "<5>CPU serial number disabled.\n"},
    {"SerialNumberKept", [](sim::Processor* p) { p->leaves[1][3] |= kPN; }, [] { cpu_serial_off = 0; }, 6, 8, 3, 1,
     "TavroMachine", "Tavro simulated processor", kRef | kPN, kRef | kPN, 8, ""},
    {"Nofxsr", [](sim::Processor*) {}, [] { cpu_fxsr_off = 1; }, 6, 8, 3, 1, "TavroMachine",
     "Tavro simulated processor", kRef, kRef & ~kFxsrXmm, 8, ""},
};

// Only word 0 varies; the other three words are fixed at zero, so a stray bit in one of them fails
// the text comparison. For kRef the line shows 0383fbff.
std::string caps_line(const char* when, u32 word0) {
  char text[128];
  std::snprintf(text, sizeof text, "<7>CPU:     %s, caps: %08x 00000000 00000000 00000000\n", when, word0);
  return text;
}

class Descriptions : public Cpu, public ::testing::WithParamInterface<Description> {
 protected:
  // The machine is built inside the Cpu base, so the processor must be described before that
  // constructor runs. config() can do this because it is static and so is GetParam().
  Descriptions() : Cpu(config()) {}
  static sim::MachineConfig config() {
    sim::MachineConfig c;
    GetParam().change(&c.processor);
    return c;
  }
};

TEST_P(Descriptions, GiveTheBootCpuRecordAndItsLines) {
  const Description& d = GetParam();
  // Options have to be in place before identify_cpu, which reads them while it builds the record.
  if (d.options) d.options();
  boot_cpu_data = {};
  boot_cpu_data.x86 = 3;  // what the boot code leaves for a processor it could not identify
  // Filling the name with 'x' makes the byte loop below meaningful: zeros after the text prove
  // that identification cleared the tail. For "Blank Tavro", 11 characters long, each byte from
  // index 11 on must be zero.
  std::memset(boot_cpu_data.x86_model_id, 'x', sizeof boot_cpu_data.x86_model_id);
  uint64_t before = calls(CPU_CPUID);
  kernel([] { identify_cpu(&boot_cpu_data); });
  const cpuinfo_x86& c = boot_cpu_data;
  EXPECT_EQ(c.x86, d.family);
  EXPECT_EQ(c.x86_model, d.model);
  EXPECT_EQ(c.x86_mask, d.stepping);
  EXPECT_EQ(c.cpuid_level, d.level);
  // 255 means no known vendor matched. It is also the "ff" in the fallback model names.
  EXPECT_EQ(c.x86_vendor, 255);
  EXPECT_EQ(std::string(c.x86_vendor_id), d.vendor);
  EXPECT_EQ(std::string(c.x86_model_id), d.model_id);
  for (size_t i = std::strlen(c.x86_model_id); i < sizeof c.x86_model_id; i++)
    EXPECT_EQ(c.x86_model_id[i], 0) << "byte " << i;
  EXPECT_EQ(c.x86_capability[0], d.word0_after);
  for (int w = 1; w < 6; w++) EXPECT_EQ(c.x86_capability[w], 0u) << "word " << w;
  EXPECT_EQ(c.x86_cache_size, -1);
  EXPECT_EQ(c.loops_per_jiffy, 4096u);
  // The whole log is compared, so an additional message, a missing one or a different order fails
  // the test.
  EXPECT_EQ(std::string(qv_printk_text()), caps_line("After generic identify", d.word0_generic) + d.extra_log +
                                               caps_line("After all inits", d.word0_after));
  EXPECT_EQ(calls(CPU_CPUID) - before, d.cpuid_calls);
  // These are totals since the machine was built, not differences. Even the row that loses its
  // serial number bit expects no model-specific register to be written.
  EXPECT_EQ(calls(CPU_WRMSR), 0u);
  EXPECT_EQ(calls(CPU_RDMSR), 0u);
}

// The row's name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Machines, Descriptions, ::testing::ValuesIn(kDescriptions),
                         [](const auto& info) { return std::string(info.param.name); });

// The reference processor as the machine answers it, leaf by leaf.
TEST_F(Cpu, TheReferenceProcessorAnswersItsLeaves) {
  // Leaf 0 spells the vendor in the order EBX, EDX, ECX, low byte first: "Tavr", "oMac", "hine".
  // In leaf 1, EAX 0x683 reads as family 6, model 8, stepping 3.
  struct Leaf {
    u32 leaf, eax, ebx, ecx, edx;
  } const leaves[] = {
      {0, 1, 0x72766154, 0x656E6968, 0x63614D6F},
      {1, 0x683, 0, 0, kRef},
      {0x80000000, 0x80000004, 0, 0, 0},
      {0x80000001, 0, 0, 0, 0},
      {0x80000002, 0x76615420, 0, 0, 0},  // checked as text below
      {2, 0, 0, 0, 0},                    // a leaf it lacks: zeros
  };
  for (const Leaf& l : leaves) {
    u32 r[4] = {};
    kernel([&] { cpuid(l.leaf, &r[0], &r[1], &r[2], &r[3]); });
    // The leaf is executed, but the register values in its row are not compared; the brand is
    // checked as a whole string after the loop.
    if (l.leaf == 0x80000002) continue;
    EXPECT_EQ(r[0], l.eax) << std::hex << l.leaf;
    EXPECT_EQ(r[1], l.ebx) << std::hex << l.leaf;
    EXPECT_EQ(r[2], l.ecx) << std::hex << l.leaf;
    EXPECT_EQ(r[3], l.edx) << std::hex << l.leaf;
  }
  // Three leaves of 16 bytes fill 48 bytes, and the last byte stays zero to end the string.
  char brand[49] = {};
  kernel([&] {
    for (u32 i = 0; i < 3; i++) {
      u32* v = reinterpret_cast<u32*>(brand + 16 * i);
      cpuid(0x80000002 + i, &v[0], &v[1], &v[2], &v[3]);
    }
  });
  EXPECT_EQ(std::string(brand), "Tavro simulated processor");
  u32 toggles = 0;
  // Both flags can be flipped, which rules out a 386 (no AC) and a 486 without CPUID (no ID).
  kernel([&] { toggles = cpu_eflags_toggles(X86_EFLAGS_AC | X86_EFLAGS_ID); });
  EXPECT_EQ(toggles, X86_EFLAGS_AC | X86_EFLAGS_ID);
}

// ---- the cpuid device ----

struct Device {
  // The file points to the dentry and the dentry to the inode, all within this object, so a copy
  // would still point into the original. Keep it in place for as long as the driver uses it.
  inode node{};
  dentry entry{};
  file filp{};
  explicit Device(u32 minor) {
    node.i_rdev = MKDEV(203, minor);
    entry.d_inode = &node;
    filp.f_dentry = &entry;
  }
};

// The operations the character-device registry hands an open of the node: null when nothing
// serves the number. Driver code.
const file_operations* registered_fops(tavro::dev_t dev) {
  int index = 0;
  kobject* kobj = kobj_lookup(cdev_map, dev, &index);
  if (!kobj) return nullptr;
  cdev* p = list_entry(kobj, cdev, kobj);
  // The operations pointer is read before cdev_put gives back the reference that the lookup took,
  // since the record may go away after that.
  const file_operations* fops = p->ops;
  cdev_put(p);
  return fops;
}

// Module requests are counted and answered "no such module".
int g_requests;
// It registers no driver, so a lookup that ends here still finds nothing and registered_fops
// returns null.
int count_request(const char*) {
  g_requests++;
  return 0;
}

// The registry exists: memory for its records and the number map.
class Registry : public Cpu {
 protected:
  explicit Registry(const sim::MachineConfig& config = {}) : Cpu(config) {
    // The slab caches must exist before chrdev_init, which needs memory for the number map.
    kernel([] {
      kmem_cache_init();
      chrdev_init();
    });
    g_requests = 0;
    qv_request_module_hook = count_request;
  }
};

class CpuidDevice : public Registry {
 protected:
  explicit CpuidDevice(const sim::MachineConfig& config = {}) : Registry(config) {
    kernel([this] {
      // Identification runs first so that boot_cpu_data describes this test's processor and not
      // one left by an earlier test.
      identify_cpu(&boot_cpu_data);
      init_ = QVRX_INITCALL_6cpuid_init();
      fops_ = registered_fops(MKDEV(203, 0));
    });
    qv_printk_clear();
  }
  // Starts at a value that is not success, so a constructor body that never ran would show up as a
  // failure.
  int init_ = 1;
  const file_operations* fops_ = nullptr;
};

TEST_F(CpuidDevice, IsRegisteredAs203AndReadsLeavesByPosition) {
  EXPECT_EQ(init_, 0);
  const file_operations* fops = fops_;
  ASSERT_NE(fops, nullptr);
  const file_operations* last = nullptr;
  kernel([&] { last = registered_fops(MKDEV(203, 255)); });
  EXPECT_EQ(last, fops) << "the whole major, 256 minors";
  EXPECT_EQ(g_requests, 0);
  struct Seen {
    int open0, open1, read16, read15, read32, eof;
    loff_t pos_after16, pos_after32, seek_set, seek_cur, seek_end;
    u32 leaf1[4], both[8];
  };
  // In machine memory: the copies lock what they write.
  uint32_t block = 0;
  ASSERT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, 4096, sim::kAnyPhys, &block), 0);
  Seen& s = *new (reinterpret_cast<void*>(block)) Seen{};
  kernel([&] {
    // Minor numbers select processors. The machine has only CPU 0, so opening minor 1 must answer
    // -ENXIO.
    Device d0(0), d1(1);
    s.open0 = fops->open(&d0.node, &d0.filp);
    s.open1 = fops->open(&d1.node, &d1.filp);
    // The position is a leaf number, not a byte offset. Reading 16 bytes at 1 returns leaf 1 and
    // leaves the position at 1; reading 32 bytes at 0 returns leaves 0 and 1 and also ends at 1.
    d0.filp.f_pos = 1;
    s.read16 = fops->read(&d0.filp, reinterpret_cast<char*>(s.leaf1), 16, &d0.filp.f_pos);
    s.pos_after16 = d0.filp.f_pos;
    // A leaf is 16 bytes, and a count that is not a multiple of that is refused.
    s.read15 = fops->read(&d0.filp, reinterpret_cast<char*>(s.leaf1), 15, &d0.filp.f_pos);
    d0.filp.f_pos = 0;
    s.read32 = fops->read(&d0.filp, reinterpret_cast<char*>(s.both), 32, &d0.filp.f_pos);
    s.pos_after32 = d0.filp.f_pos;
    // The results are kept as loff_t because 0x80000002 would turn negative in a 32-bit int. The
    // relative seek adds 2 to it, and a seek from the end is refused.
    s.seek_set = fops->llseek(&d0.filp, 0x80000002, 0);
    s.seek_cur = fops->llseek(&d0.filp, 2, 1);
    s.seek_end = fops->llseek(&d0.filp, 0, 2);
  });
  EXPECT_EQ(s.open0, 0);
  EXPECT_EQ(s.open1, -ENXIO);
  EXPECT_EQ(s.read16, 16);
  EXPECT_EQ(s.leaf1[0], 0x683u);
  EXPECT_EQ(s.leaf1[3], kRef);
  EXPECT_EQ(s.pos_after16, 1);
  EXPECT_EQ(s.read15, -EINVAL);
  EXPECT_EQ(s.read32, 32);
  EXPECT_EQ(s.both[0], 1u);       // leaf 0's EAX
  EXPECT_EQ(s.both[4], 0x683u);   // leaf 1's
  EXPECT_EQ(s.pos_after32, 1);    // the leaf read last
  EXPECT_EQ(s.seek_set, 0x80000002);
  EXPECT_EQ(s.seek_cur, 0x80000004);
  EXPECT_EQ(s.seek_end, -EINVAL);
}

TEST_F(CpuidDevice, AnUnmappedProgramBufferIsRefused) {
  const file_operations* fops = fops_;
  int r = 0;
  kernel([&] {
    // Under KERNEL_DS the copy would accept any address, so the limit is narrowed for this one
    // read. The length of 16 is valid, which leaves the buffer as the reason for the error.
    current_thread_info()->addr_limit = USER_DS;
    Device d0(0);
    r = fops->read(&d0.filp, reinterpret_cast<char*>(sim::kLowLimit - 2 * 4096), 16, &d0.filp.f_pos);
    current_thread_info()->addr_limit = KERNEL_DS;
  });
  EXPECT_EQ(r, -EFAULT);
}

TEST_F(CpuidDevice, ExitFreesTheMajor) {
  static file_operations other = {};
  const file_operations* gone = fops_;
  int again = 1;
  const file_operations* now = nullptr;
  kernel([&] {
    QVRX_EXITCALL_cpuid_exit();
    // This lookup finds no owner and makes the single module request counted below. The lookup
    // after register_chrdev is served directly and adds none.
    gone = registered_fops(MKDEV(203, 0));
    again = register_chrdev(203, "other", &other);
    now = registered_fops(MKDEV(203, 0));
  });
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(g_requests, 1) << "the number asks for a module once no driver serves it";
  EXPECT_EQ(again, 0);
  EXPECT_EQ(now, &other);
}

// Without CPUID the open refuses: a read would be the invalid-opcode trap.
class CpuidDeviceOn486 : public CpuidDevice {
 protected:
  CpuidDeviceOn486() : CpuidDevice(config()) {}
  static sim::MachineConfig config() {
    sim::MachineConfig c;
    c.processor.cpuid = false;
    return c;
  }
};

TEST_F(CpuidDeviceOn486, OpenAnswersEioAndNothingTraps) {
  int r = 0;
  kernel([&] {
    Device d0(0);
    r = fops_->open(&d0.node, &d0.filp);
  });
  // The minor is valid here, so the answer is -EIO for the missing instruction and not -ENXIO as
  // for an absent processor.
  EXPECT_EQ(r, -EIO);
  EXPECT_EQ(calls(CPU_CPUID), 0u);
}

TEST_F(Registry, ARefusedRegistrationIsReported) {
  static file_operations first = {};
  int taken = 1, r = 0;
  const file_operations* fops = nullptr;
  kernel([&] {
    // The major is taken before the driver's init runs, which is why this test builds on Registry
    // and not on CpuidDevice.
    taken = register_chrdev(203, "first", &first);
    qv_printk_clear();
    r = QVRX_INITCALL_6cpuid_init();
    fops = registered_fops(MKDEV(203, 0));
  });
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(fops, &first) << "the first owner keeps the major";
  EXPECT_EQ(r, -EBUSY);
  EXPECT_EQ(std::string(qv_printk_text()), "<3>cpuid: unable to get major 203 for cpuid\n");
}

// ---- the device model ----

class CpuDevices : public vfs::SysfsMachine {
 protected:
  void SetUp() override {
    SysfsMachine::SetUp();
    driver_init();
  }
};

TEST_F(CpuDevices, TopologyRegistersEachPossibleCpuInTheCpuClass) {
  int r = 1;
  // Only bit 0 is set, so CPU 0 is the one processor that topology_init should register.
  cpu_callout_map = 1;
  kobject* found = nullptr;
  r = initcall(QVRX_INITCALL_4topology_init);
  run([&] { found = kset_find_obj(&cpu_sysdev_class.kset, "cpu0"); });
  EXPECT_EQ(r, 0);
  ASSERT_NE(found, nullptr);
  // The class set holds kobjects. Stepping back by the member offset gives the sys_device around
  // it, and the same step below gives the cpu around that.
  auto* sysdev = reinterpret_cast<sys_device*>(reinterpret_cast<char*>(found) - offsetof(sys_device, kobj));
  EXPECT_EQ(sysdev->id, 0u);
  EXPECT_EQ(sysdev->cls, &cpu_sysdev_class);
  auto* unit = reinterpret_cast<cpu*>(reinterpret_cast<char*>(sysdev) - offsetof(cpu, sysdev));
  EXPECT_EQ(unit->node_id, 0);
  EXPECT_TRUE(exists("devices/system/cpu/cpu0"));
}

}  // namespace

// ---- the time-stamp counter ----

TEST_F(Cpu, TheTimeStampCounterAnswersQueuedValuesThenRisingMachineNanoseconds) {
  tm_.machine().queue_tsc(1000);
  // The value needs more than 32 bits: a read that lost the high half would return 0x23456789.
  tm_.machine().queue_tsc(0x123456789ull);
  u64 v[4] = {};
  uint64_t before = calls(CPU_RDTSC);
  kernel([&] {
    for (u64& x : v) x = cpu_rdtsc();
  });
  EXPECT_EQ(v[0], 1000u);
  EXPECT_EQ(v[1], 0x123456789ull) << "both halves";
  EXPECT_GT(v[3], v[2]) << "machine time runs";
  EXPECT_EQ(calls(CPU_RDTSC) - before, 4u);
}

TEST(CpuDeathTest, WithoutTheTscBitTheCounterIsTheInvalidOpcodeTrap) {
  // The threadsafe style runs the test binary again for the child instead of only forking, so the
  // machine is built in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sim::MachineConfig c;
        c.processor.leaves[1][3] &= ~0x10u;
        sim::TestMachine tm(c);
        tm.on_flat_stack([](void*) { (void)cpu_rdtsc(); }, nullptr);
      },
      ::testing::ExitedWithCode(sim::kTrapExitStatus), "TRAP 0006 invalid opcode in driver code\n");
}
