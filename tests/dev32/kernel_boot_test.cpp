// The whole boot in the machine, from the DEVICE= line through start_kernel and the first
// kernel thread to the panic that lets OS/2 go on while no init program can be executed; and the
// boots that stop early: too many boot words, no FPU.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dev32/booted_image.h"
#include "sim/programs/door.h"
#include "sim/cpu/control_regs.h"

#include "linux/file.h"
#include "linux/sched.h"
#include "linux/workqueue.h"
#include "os2/mm/om_slab.h"

namespace {

using booted_image::Boot;
using booted_image::image_symbol;
using booted_image::image_var;

constexpr uint32_t kKernelStarted = 0x0001, kExecInit = 0x0002, kInitDone = 0x0008, kPanic = 0x0200,
                   kFailed = 0x0800, kRootReady = 0x1000;

class KernelBoot : public Boot {
 protected:
  uint32_t sysstate() { return image_var<uint32_t>("_ZN5tavro11qv_sysstateE"); }
  std::string log() { return read("LOG/TAVRO32.LOG"); }
  // Every distinct value of the system state from the boot until done() holds.
  std::vector<uint32_t> sysstate_until(const std::function<bool()>& done, int ms = 30000) {
    std::vector<uint32_t> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      uint32_t s = sysstate();
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      if (done()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return seen;
  }
  bool completed() { return log().find("OS2: InitComplete reached") != std::string::npos; }
  // Boots with the sample's init program at /sbin/init and the boot line given: whether the
  // init program has told OS/2 its initialisation finished.
  bool boot_to_the_init_program(const std::string& line) {
    write("TAVRO/boot/boot", line + "\r\ninit\r\n");
    booted_image::fs::create_directories(root / "TAVRO" / "sbin");
    booted_image::fs::copy_file(TAVRO_SAMPLE_DIR "/TAVRO/sbin/init", root / "TAVRO" / "sbin" / "init");
    before_config = [this] {
      os2->on_program_output = [this](const std::string& l) {
        if (l.find("initialisation finished") != std::string::npos) init_finished_ = true;
      };
    };
    boot("");
    return until([&] { return completed() && init_finished_.load(); }, 30000);
  }
  std::atomic<bool> init_finished_{false};
  // The system state gained the bits of `order` in that order (bits gained between two looks
  // at it are taken together, in that order), and never `never`.
  void expect_gained_in_order(const std::vector<uint32_t>& states, const std::vector<uint32_t>& order,
                              uint32_t never = 0) {
    uint32_t all = 0;
    for (uint32_t bit : order) all |= bit;
    size_t step = 0;
    uint32_t before = 0;
    for (uint32_t state : states) {
      // Before the kernel starts, the start-up check is yet to clear its bits.
      if (!(state & kKernelStarted)) continue;
      EXPECT_EQ(state & never, 0u) << std::hex << "state " << state;
      uint32_t gained = state & all & ~before;
      for (; gained && step < order.size() && (gained & order[step]); step++) gained &= ~order[step];
      EXPECT_EQ(gained, 0u) << std::hex << "state " << state << " after " << before;
      before = state & all;
    }
    EXPECT_EQ(step, order.size());
  }
  // The texts in this order in the log, each after the one before.
  void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
      size_t next = text.find(l, at);
      ASSERT_NE(next, std::string::npos) << "missing after offset " << at << ": " << l << "\n" << text;
      at = next + l.size();
    }
  }
};

// What the initcall rows of the image are, named by its symbols.
std::vector<std::pair<uint32_t, std::string>> initcall_rows() {
  std::map<uint32_t, std::string> names;
  for (const sim::ElfSymbol& s : sim::elf_symbols(TAVRO_IMAGE_PATH))
    if (s.global && s.name.rfind("QVRX_INITCALL_", 0) == 0) names[s.address] = s.name;
  std::vector<std::pair<uint32_t, std::string>> rows;
  auto* row = reinterpret_cast<const uint32_t*>(image_symbol("__initcall_start"));
  auto* end = reinterpret_cast<const uint32_t*>(image_symbol("__initcall_end"));
  for (; row < end; row++) rows.push_back({*row, names.count(*row) ? names[*row] : "?"});
  return rows;
}

// The announcement of a row up to the symbol look-up's text.
std::string announcement(uint32_t address) {
  char line[80];
  std::snprintf(line, sizeof line, "<7>Calling initcall 0x%08x: ", address);
  return line;
}

TEST_F(KernelBoot, RunsToTheFirstKernelThreadAndLetsOs2GoOnWhenNoInitCanStart) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1 initcall_debug init=/bin/x\r\ninit\r\n");
  boot("");
  std::vector<uint32_t> states = sysstate_until([&] { return completed(); });
  std::string text = log();
  ASSERT_TRUE(completed()) << text;

  std::vector<std::pair<uint32_t, std::string>> rows = initcall_rows();
  ASSERT_EQ(rows.size(), 38u);
  EXPECT_EQ(rows[0].second, "QVRX_INITCALL_2tty_class_init");
  EXPECT_EQ(rows[37].second, "QVRX_INITCALL_7init_lapic_nmi_sysfs");
  std::vector<std::string> lines = {"Norvex version 0.9 (", "Kernel command line: root=/dev/qvda1 initcall_debug init=/bin/x\n",
                                    "PID hash table entries: ", "Calibrating delay loop... ", " BogoMIPS\n",
                                    "<6>Checking 'hlt' instruction... OK.\n", "POSIX conformance testing by UNIFIX\n",
                                    "<6>Linux NoNET1.0 for Linux 2.6\n"};
  for (auto& [address, name] : rows) lines.push_back(announcement(address));
  for (const char* l : {"VFS: Mounted root (zavfs filesystem).\n", "Warning: unable to open an initial console.\n",
                        "<0>**** PANIC! ****\n",
                        "No init found.  Try passing init= option to kernel.", "\nTrying to continue system startup\n",
                        "OS2: InitComplete reached"})
    lines.push_back(l);
  expect_in_order(text, lines);
  size_t announced = 0;
  for (size_t at = 0; (at = text.find("<7>Calling initcall ", at)) != std::string::npos; at++) announced++;
  EXPECT_EQ(announced, 38u);
  EXPECT_EQ(text.find("error in initcall"), std::string::npos) << text;
  EXPECT_EQ(text.find("Unrecognized parameter"), std::string::npos) << text;

  // No console could be opened, so neither dup had a descriptor to copy: the first kernel
  // thread's table holds nothing.
  tavro::task_struct* first = image_var<tavro::task_struct*>("_ZN5tavro12qv_init_taskE");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->files->open_fds->fds_bits[0], 0u);
  for (int fd = 0; fd < 3; fd++) EXPECT_EQ(first->files->fd[fd], nullptr) << fd;

  // The console node the built-in archive made reaches /dev/console, which has no console
  // driver behind it: its open answered -ENODEV without asking for a module. No init program
  // was found: the last failure's errno is kept.
  EXPECT_EQ(image_var<int32_t>("_ZN5tavro5errnoE"), 2);

  // The system state gained its bits in the boot's order.
  expect_gained_in_order(states, {kKernelStarted, kRootReady, kExecInit, kFailed, kPanic});

  // The FPU was found without CLTS or a CR0 write.
  sim::ControlRegisters::Counts counts = machine->control_regs().counts();
  EXPECT_EQ(counts.clts, 0u);
  EXPECT_EQ(counts.writes[0], 0u);

  // OS/2 went on: the main device's INIT completed and then its INIT COMPLETE; the shutdown
  // reaches it twice, in order.
  config->shutdown();
  config.reset();
  std::vector<std::string> main_requests;
  {
    std::lock_guard g(lock);
    for (const Request& r : seen)
      if (r.device == "TAVRO32$") main_requests.push_back(std::to_string(r.command) + ":" + std::to_string(r.status));
  }
  auto req = [](uint8_t command) { return std::to_string(command) + ":" + std::to_string(0x0100); };
  EXPECT_EQ(main_requests, (std::vector<std::string>{req(tavro::CMDInit), req(tavro::CMDInitComplete),
                                                     req(tavro::CMDShutdown), req(tavro::CMDShutdown)}));
}

// Write-back is running once the kernel has started: two idle pdflush threads and the periodic
// timer armed, with the limits of a 100-page memory.
TEST_F(KernelBoot, LeavesTwoPdflushThreadsAndThePeriodicTimerArmed) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz\r\ninit\r\n");
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  ASSERT_TRUE(until([] { return image_var<int32_t>("_ZN5tavro18nr_pdflush_threadsE") == 2; }, 10000));
  // timer_list: expires at offset 8, the wheel's base (non-null while pending) at 28.
  uint32_t timer = image_symbol("_ZN5tavro8wb_timerE");
  ASSERT_TRUE(until([timer] { return *reinterpret_cast<volatile uint32_t*>(timer + 28) != 0; }, 10000));
  uint32_t jiffies = image_var<uint32_t>("_ZN5tavro7jiffiesE");
  uint32_t expires = *reinterpret_cast<volatile uint32_t*>(timer + 8);
  EXPECT_LE(static_cast<int32_t>(expires - jiffies), 1550 + 310);
  EXPECT_EQ(image_var<int32_t>("_ZN5tavro11total_pagesE"), 100);
  EXPECT_EQ(image_var<int32_t>("_ZN5tavro15ratelimit_pagesE"), 16);
}

// Every file under the installation's directory with its bytes, the boot's log aside.
std::map<std::string, std::string> drive_files(const booted_image::fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : booted_image::fs::recursive_directory_iterator(root)) {
    std::string rel = booted_image::fs::relative(e.path(), root).string();
    if (rel == "LOG/TAVRO32.LOG" || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[rel] = bytes.str();
  }
  return files;
}

// The file system's caches are built between the delay loop and the POSIX line, their hash
// tables sized by the boot options, and the boot goes on to its end as before.
TEST_F(KernelBoot, BuildsTheFileSystemsCachesWithTablesSizedByTheBootOptions) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1 dhash_entries=5000 ihash_entries=3000 initcall_debug\r\ninit\r\n");
  std::map<std::string, std::string> before = drive_files(root);
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  expect_in_order(log(), {" BogoMIPS\n", "<6>Dentry cache hash table entries: 8192 (order: 3, 32768 bytes)\n",
                          "Inode-cache hash table entries: 4096 (order: 2, 16384 bytes)\n",
                          "Mount-cache hash table entries: 512 (order: 0, 4096 bytes)\n",
                          "POSIX conformance testing by UNIFIX\n", "No init found.  Try passing init= option to kernel.",
                          "OS2: InitComplete reached"});
  for (const char* cache : {"_ZN5tavro12names_cachepE", "_ZN5tavro11filp_cachepE", "_ZN5tavro12dentry_cacheE",
                            "_ZN5tavro12_GLOBAL__N_112inode_cachepE", "_ZN5tavro12_GLOBAL__N_19mnt_cacheE"})
    EXPECT_NE(image_var<uint32_t>(cache), 0u) << cache;
  // The shrinker records: the routine, the list link, the cost.
  uint32_t head = image_symbol("_ZN5tavro12_GLOBAL__N_113shrinker_listE");
  ASSERT_NE(head, 0u);
  std::map<uint32_t, int32_t> costs;
  for (uint32_t l = *reinterpret_cast<volatile uint32_t*>(head); l != head; l = *reinterpret_cast<volatile uint32_t*>(l)) {
    uint32_t record = l - 4;
    uint32_t routine = *reinterpret_cast<volatile uint32_t*>(record);
    costs[routine] = *reinterpret_cast<volatile int32_t*>(l + 8);
  }
  EXPECT_EQ(costs[image_symbol("_ZN5tavro20shrink_dcache_memoryEij")], 2);
  EXPECT_EQ(costs[image_symbol("_ZN5tavro20shrink_icache_memoryEij")], 2);
  EXPECT_EQ(drive_files(root), before) << "the boot changed the drive beyond its log";
}

// The level-6 initcall registers ramfs, futexfs mounts through the in-memory library, and the
// boot ends as before, the drive changed only by the log.
TEST_F(KernelBoot, RegistersRamfsFutexfsAndPipefsOnTheWayToNoInit) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1 initcall_debug\r\ninit\r\n");
  std::map<std::string, std::string> before = drive_files(root);
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  std::string text = log();
  uint32_t ramfs_call = image_symbol("QVRX_INITCALL_6init_ramfs_fs");
  ASSERT_NE(ramfs_call, 0u);
  expect_in_order(text, {announcement(ramfs_call), "No init found.  Try passing init= option to kernel.",
                         "OS2: InitComplete reached"});
  EXPECT_EQ(text.find("error in initcall"), std::string::npos) << text;
  // The registered types, in order: each record's name, then its next at offset 20.
  std::vector<std::string> types;
  for (uint32_t t = image_var<uint32_t>("_ZN5tavro12_GLOBAL__N_112file_systemsE"); t && types.size() < 32;
       t = *reinterpret_cast<volatile uint32_t*>(t + 20))
    types.push_back(reinterpret_cast<const char*>(*reinterpret_cast<volatile uint32_t*>(t)));
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "sysfs") << "registered by the mount tree's start, before the initcalls";
  EXPECT_EQ(types[1], "rootfs");
  EXPECT_NE(std::find(types.begin(), types.end(), "ramfs"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "futexfs"), types.end());
  EXPECT_NE(image_var<uint32_t>("_ZN5tavro12_GLOBAL__N_19futex_mntE"), 0u) << "futexfs is mounted";
  EXPECT_NE(std::find(types.begin(), types.end(), "pipefs"), types.end());
  EXPECT_NE(image_var<uint32_t>("_ZN5tavro12_GLOBAL__N_18pipe_mntE"), 0u) << "pipefs is mounted";
  EXPECT_EQ(drive_files(root), before) << "the boot changed the drive beyond its log";
}

// The names of the members of a system class of the image: its set's list (at 28 in the class,
// after the driver list and three operations), each member a kobject linked at its offset 28
// whose name pointer comes first.
std::vector<std::string> class_members(const char* symbol) {
  std::vector<std::string> names;
  uint32_t head = image_symbol(symbol) + 28;
  for (uint32_t l = *reinterpret_cast<volatile uint32_t*>(head); l != head && names.size() < 8;
       l = *reinterpret_cast<volatile uint32_t*>(l))
    names.push_back(reinterpret_cast<const char*>(*reinterpret_cast<volatile uint32_t*>(l - 28)));
  return names;
}

// sysfs is mounted with the caches, the device model starts before the initcalls, and the
// system devices register in it on the way to No init, the drive changed only by the log.
TEST_F(KernelBoot, MountsSysfsAndRegistersTheSystemDevicesOnTheWayToNoInit) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1 initcall_debug\r\ninit\r\n");
  std::map<std::string, std::string> before = drive_files(root);
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  std::string text = log();
  EXPECT_EQ(text.find("sysfs: could not mount!"), std::string::npos) << text;
  EXPECT_EQ(text.find("kobject_register failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("error in initcall"), std::string::npos) << text;
  EXPECT_NE(image_var<uint32_t>("_ZN5tavro11sysfs_mountE"), 0u);
  EXPECT_EQ(class_members("_ZN5tavro16cpu_sysdev_classE"), std::vector<std::string>{"cpu0"});
  EXPECT_EQ(class_members("_ZN5tavro12_GLOBAL__N_118i8259_sysdev_classE"), std::vector<std::string>{"i82590"});
  EXPECT_EQ(class_members("_ZN5tavro12_GLOBAL__N_114timer_sysclassE"), std::vector<std::string>{"timer0"});
  EXPECT_EQ(drive_files(root), before) << "the boot changed the drive beyond its log";
}

// A driver larger than two thirds of the memory the Linux side is given leaves no pages for
// the tables to be sized by: they get one page each, and the boot goes on.
TEST_F(KernelBoot, AMachineSmallerThanTheDriverNeedsStillBuildsTheCaches) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz\r\ninit\r\n");
  faults.memory_mb = 32;
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  uint64_t linux_side = (uint64_t)faults.memory_mb * 1024 * 1024 / image_var<uint32_t>("_ZN5tavro14qv_mem_divisorE");
  uint64_t driver = (uint64_t)image_var<uint32_t>("_ZN5tavro17qv_kernel_cs_sizeE") +
                    image_var<uint32_t>("_ZN5tavro17qv_kernel_ds_sizeE");
  ASSERT_LT(linux_side * 2, driver * 3) << "the machine is meant to be smaller than 1.5 drivers";
  expect_in_order(log(), {"<6>Dentry cache hash table entries: 1024 (order: 0, 4096 bytes)\n",
                          "Inode-cache hash table entries: 1024 (order: 0, 4096 bytes)\n",
                          "POSIX conformance testing by UNIFIX\n", "OS2: InitComplete reached"});
}

TEST_F(KernelBoot, NinthBootWordEndsTheBootAfterTheConsole) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz a1 a2 a3 a4 a5 a6 a7 a8 a9\r\ninit\r\n");
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  std::string text = log();
  expect_in_order(text, {"Kernel command line: a1 a2", "<4>Unrecognized parameter a9, ignored\n",
                         "<0>**** PANIC! ****\n", "Too many boot init vars at `a9'", "OS2: InitComplete reached"});
  EXPECT_EQ(text.find("Calibrating delay loop"), std::string::npos) << "the boot ends at step 20";
}

TEST_F(KernelBoot, No387StopsTheBootTaskAndOs2GoesOn) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz no387\r\ninit\r\n");
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  std::string text = log();
  expect_in_order(text, {" BogoMIPS\n", "<0>No coprocessor found and no math emulation present.\n",
                         "<0>Giving up.\n", "OS2: InitComplete reached"});
  EXPECT_EQ(text.find("POSIX conformance"), std::string::npos);
  EXPECT_EQ(text.find("PANIC"), std::string::npos);
}

// The root disk is declared on the way: the disk line, its partition and the root line naming
// the installation root, from the two drive-map questions the daemon answers.
TEST_F(KernelBoot, DeclaresTheRootDiskAndItsPartitionOnTheWayToNoInit) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1\r\ninit\r\n");
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  expect_in_order(log(), {" qvda:", " qvda1", "(root: (points to C:\\TAVRO\\))",
                          "No init found.  Try passing init= option to kernel.", "OS2: InitComplete reached"});
  std::lock_guard g(lock);
  EXPECT_EQ(std::count(daemon_commands.begin(), daemon_commands.end(), 275u), 2);
}

// The sample's init program started by the boot: it runs as process 1 from the drive, logs
// its boot in TAVRO\init.log, lists "/", reports the end of initialisation and, after OS/2's
// shutdown, prints its last line and ends; nothing panics. The drive is booted twice, each boot
// in a child process of its own: the second boot is boot 2, its line after the first, which
// stays as it was.
TEST_F(KernelBoot, StartsTheSamplesInitProgramFromTheRootAndShutsDownInOrder) {
  // The machine name carries the processor's family (the reference processor's 6) in its
  // second character.
  const std::string kIdentity = "TAVRO32 0.9 #2.6.6 O62";
  with_sample();
  // One boot to its orderly end with the init program's lines; n: the boot's number.
  auto boot_to_the_end = [&](int n) {
    // What the log held when the init program printed its first line and when it reported
    // the end of initialisation (which OS/2's INIT COMPLETE can only follow).
    std::atomic<bool> warned_before_init{false}, completed_before_finish{true};
    std::atomic<int> printed{0};
    before_config = [&] {
      os2->on_program_output = [&](const std::string& l) {
        {
          std::lock_guard g(lock);
          program_lines.push_back(l);
        }
        if (printed++ == 0) warned_before_init = log_has("Warning: unable to open an initial console.\n");
        if (l.find("initialisation finished") != std::string::npos) completed_before_finish = completed();
      };
    };
    boot("");
    std::vector<uint32_t> states = sysstate_until([&] {
      return completed() && init_printed("initialisation finished, waiting for shutdown");
    });
    ASSERT_TRUE(completed() && init_printed("initialisation finished, waiting for shutdown")) << log();
    expect_gained_in_order(states, {kKernelStarted, kRootReady, kExecInit, kInitDone}, kPanic);
    EXPECT_TRUE(warned_before_init.load());
    EXPECT_FALSE(completed_before_finish.load());
    expect_in_order(log(), {"VFS: Mounted root (zavfs filesystem).\n", "Warning: unable to open an initial console.\n",
                            "OS2: InitComplete reached"});
    std::vector<std::string> listed = {".", ".."};
    for (const std::string& name : names_in("TAVRO")) listed.push_back(name);
    std::string holds = "/ holds:";
    for (const std::string& name : listed) holds += " " + name;
    ASSERT_TRUE(shut_down()) << log();
    std::string init_name;
    {
      std::lock_guard g(lock);
      ASSERT_FALSE(program_lines.empty());
      init_name = program_lines[0].substr(0, program_lines[0].find(' ') + 1);
    }
    EXPECT_EQ(init_name.rfind("init[", 0), 0u) << init_name;
    std::vector<std::string> lines = init_lines();
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "started as C:\\TAVRO\\sbin\\init with argument \"/sbin/init\"");
    EXPECT_EQ(lines[1], "pid 1, parent 0, on " + kIdentity);
    EXPECT_EQ(lines[2], "C:\\TAVRO\\sbin\\init is /sbin/init");
    EXPECT_EQ(lines[3], "boot " + std::to_string(n) + " logged in /init.log");
    EXPECT_EQ(lines[4], holds);
    EXPECT_EQ(lines[5], "initialisation finished, waiting for shutdown");
    EXPECT_EQ(lines[6], "shutdown");
    // The program ends with 0 after its CLOSE, which follows the two SHUTDOWNs.
    uint16_t pid = static_cast<uint16_t>(std::atoi(init_name.substr(5).c_str()));
    uint32_t code = 1;
    EXPECT_TRUE(os2->programs().wait(pid, &code));
    EXPECT_EQ(code, 0u);
    std::vector<std::string> after;
    {
      std::lock_guard g(lock);
      for (const Request& r : seen)
        if ((r.device == "TAVRO32$" && r.command == tavro::CMDShutdown) ||
            (r.device == "TAVROUT$" && r.command == tavro::CMDClose))
          after.push_back(r.device + ":" + std::to_string(r.command));
      EXPECT_EQ(std::count(daemon_commands.begin(), daemon_commands.end(), 144u), 1);
    }
    auto req = [](const char* device, uint8_t command) { return std::string(device) + ":" + std::to_string(command); };
    EXPECT_EQ(after, (std::vector<std::string>{req("TAVRO32$", tavro::CMDShutdown), req("TAVRO32$", tavro::CMDShutdown),
                                               req("TAVROUT$", tavro::CMDClose)}));
    std::string text = log();
    EXPECT_EQ(text.find("PANIC"), std::string::npos) << text;
    EXPECT_EQ(text.find("Wait for PID"), std::string::npos) << text;
  };
  ASSERT_TRUE(in_child([&] { boot_to_the_end(1); }).ended());
  std::string first = read("TAVRO/init.log");
  EXPECT_EQ(first, "boot 1: pid 1 on " + kIdentity + "\n");
  sim::Meta record = side_record("C:\\TAVRO\\init.log");
  EXPECT_EQ(ea(record, "QV_MODE"), std::string("33188", 6));

  ASSERT_TRUE(in_child([&] { boot_to_the_end(2); }).ended());
  std::string both = read("TAVRO/init.log");
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_EQ(both.substr(first.size()), "boot 2: pid 1 on " + kIdentity + "\n");
}

// An "init=" program that cannot start: its failure's errno is kept and "/sbin/init" starts
// after it (the failed search gave the init thread its address limit back).
struct InitVariant {
  const char* name;
  const char* file;     // TAVRO\bin\x
  int errno_kept;
  const char* lines;    // what the log shows of the failure ("" for nothing)
};
void PrintTo(const InitVariant& v, std::ostream* os) { *os << v.name; }

class InitVariants : public KernelBoot, public ::testing::WithParamInterface<InitVariant> {};

TEST_P(InitVariants, FailAndTheDefaultInitStarts) {
  const InitVariant& v = GetParam();
  with_daemon();
  write("TAVRO/bin/x", v.file);
  ASSERT_TRUE(boot_to_the_init_program("vmlinuz root=/dev/qvda1 init=/bin/x")) << log();
  EXPECT_EQ(image_var<int32_t>("_ZN5tavro5errnoE"), v.errno_kept);
  std::string text = log();
  if (*v.lines) expect_in_order(text, {v.lines, "OS2: InitComplete reached"});
  EXPECT_EQ(text.find("PANIC"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, InitVariants,
    ::testing::Values(InitVariant{"TextFile", "not a program\n", 8, ""},
                      InitVariant{"NoSuchProgram", "MZ tavro-program nosuch\r\n", 13,
                                  "DosExecPgm(C:\\TAVRO\\bin\\x) failed\nResult code   : 193\n"
                                  "Failing module: C:\\TAVRO\\bin\\x\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A root named by a number nobody serves: the messages, then the panic naming it, and OS/2
// goes on.
TEST_F(KernelBoot, ARootNobodyServesPanicsNamingIt) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz root=3:1\r\ninit\r\n");
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  expect_in_order(log(), {"VFS: Cannot open root device \"3:1\" or unknown-block(3,1)\n",
                          "Please append a correct \"root=\" boot option\n", "<0>**** PANIC! ****\n",
                          "VFS: Unable to mount root fs on unknown-block(3,1)", "OS2: InitComplete reached"});
}

struct RootDiskRefusal {
  const char* name;
  bool error;        // the daemon answers 275 with rc 15, else with the drive map 0
  const char* panic;
};
void PrintTo(const RootDiskRefusal& c, std::ostream* os) { *os << c.name; }

class RootDiskRefusals : public KernelBoot, public ::testing::WithParamInterface<RootDiskRefusal> {};

// Without a drive map the root disk's start panics, and OS/2 goes on.
TEST_P(RootDiskRefusals, PanicTheBootAndOs2GoesOn) {
  const RootDiskRefusal& c = GetParam();
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz\r\ninit\r\n");
  if (c.error)
    daemon_answers.errors[275] = 15;
  else
    daemon_answers.drive_map_set = true;
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  std::string text = log();
  expect_in_order(text, {"<0>**** PANIC! ****\n", c.panic, "OS2: InitComplete reached"});
  EXPECT_EQ(text.find(" qvda:"), std::string::npos);
  EXPECT_EQ(text.find("No init found"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, RootDiskRefusals,
                         ::testing::Values(RootDiskRefusal{"DriveMapRefused", true, "Failed querying OS/2 drive map"},
                                           RootDiskRefusal{"NoDrive", false, "Root mount point is unreachable"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The block layer starts without a queue: kblockd/0 runs, the bio, vector and request slabs
// exist, and no scheduler is announced (no disk has a queue).
TEST_F(KernelBoot, StartsTheBlockLayerWithKblockdAndItsSlabsButNoQueue) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz\r\ninit\r\n");
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  EXPECT_EQ(log().find("io scheduler"), std::string::npos);
  uint32_t head = image_symbol("_ZN5tavro11cache_chainE");
  ASSERT_NE(head, 0u);
  std::vector<std::string> names;
  for (uint32_t l = *reinterpret_cast<volatile uint32_t*>(head); l != head; l = *reinterpret_cast<volatile uint32_t*>(l)) {
    uint32_t cache = l - __builtin_offsetof(tavro::kmem_cache_s, next);
    names.push_back(*reinterpret_cast<const char* volatile*>(cache + __builtin_offsetof(tavro::kmem_cache_s, name)));
  }
  for (const char* want : {"bio", "biovec-1", "biovec-4", "biovec-16", "biovec-64", "biovec-128",
                           "biovec-BIO_MAX_PAGES", "blkdev_requests"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  uint32_t wq = image_var<uint32_t>("_ZN5tavro12_GLOBAL__N_117kblockd_workqueueE");
  ASSERT_NE(wq, 0u);
  uint32_t thread = *reinterpret_cast<volatile uint32_t*>(wq + __builtin_offsetof(tavro::cpu_workqueue_struct, thread));
  ASSERT_NE(thread, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(thread + __builtin_offsetof(tavro::task_struct, comm)), "kblockd/0");
}

}  // namespace
