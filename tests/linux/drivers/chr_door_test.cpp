// The character devices as OS/2 programs reach them through the door: the class directories
// in a sysfs they mount, /dev/console and /dev/tty, null, zero, full, kmsg, the CRT registers
// behind the ports, every port written without stopping the machine, a kernel buffer refused
// before a port is touched, urandom bytes that never wait, a random read that waits for another
// program's entropy, the random ioctls, and the sysctl directory random.
#include "tests/linux/drivers/chr_fixture.h"

#include <algorithm>
#include <cstring>

#include "sim/os2/ports.h"
#include "tests/dev32/storm.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/jiffies.h"
#include "linux/drivers/ld_random.h"
#include "linux/random.h"
#include "linux/signal.h"
#include "linux/sysctl.h"

namespace {

using namespace chr;
using door::Door;
using names::addr;
using names::put;
using namespace names::calls;

constexpr u32 O_RD = FILE_FL_RDONLY, O_WR = FILE_FL_WRONLY, O_RW = FILE_FL_RDWR;

std::string error(long e) { return "(error " + std::to_string(e) + ")"; }

// In the program: the node /t/<name> of the number, opened with flags; its descriptor or error.
long open_node(Door& d, sim::ProgramContext& ctx, const std::string& name, u32 major, u32 minor, u32 flags) {
  std::string path = "/t/" + name;
  long made = d.call(nr::sys_mknod, {addr(put(ctx, path)), S_IFCHR | 0666, as_passed(major, minor)});
  if (made) return made;
  return d.call(nr::sys_open, {addr(put(ctx, path)), flags, 0});
}

std::string read_file(Door& d, sim::ProgramContext& ctx, const char* path) {
  long fd = d.call(nr::sys_open, {addr(put(ctx, path)), O_RD, 0});
  if (fd < 0) return error(fd);
  char* buf = put(ctx, std::string(64, '\0'));
  long n = d.call(nr::sys_read, {(u32)fd, addr(buf), 64});
  d.call(nr::sys_close, {(u32)fd});
  return n < 0 ? error(n) : std::string(buf, (size_t)n);
}

struct Row {
  std::string what, got, want;
};

class ChrDoor : public ChrMachine {
 protected:
  // The node /t/<name> of that number, made by a kernel task.
  void make_node(const char* name, u32 major, u32 minor) {
    run([=] {
      chr::Nodes n;
      n.make(name, major, minor);
    });
  }
  door::BadPointers bad_{tm_.machine()};
};

// Each device's read and write with a buffer where a hostile program puts it: every one is
// refused with -EFAULT and nothing behind it is written. (A kmem read where no vmalloc area
// lies reads nothing and answers 0 before it reaches the buffer.)
TEST_F(ChrDoor, BadBuffersAreRefusedByEveryDevice) {
  struct Call {
    const char* device;
    u32 minor;
    bool read;  // else a write
    u32 len;
  };
  const Call calls[] = {
      {"mem", 1, true, 8},       {"mem", 1, false, 8},   {"kmem", 2, false, 8},
      {"port", 4, true, 8},      {"port", 4, false, 8},  {"zero", 5, true, 8},   {"zero", 5, true, 20000},
      {"full", 7, true, 8},      {"urandom", 9, true, 10}, {"urandom", 9, false, 8}, {"kmsg", 11, false, 8},
  };
  std::vector<std::string> refused;
  bool untouched = false;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    for (const Call& c : calls) {
      long fd = open_node(d, ctx, std::string(c.device) + std::to_string(c.len) + (c.read ? "r" : "w"), 1, c.minor,
                          O_RW);
      if (std::string(c.device) == "port") d.call(nr::sys_lseek, {(u32)fd, 0x80, 0});
      for (const std::string& r : bad_.refused(
               c.len,
               [&](u32 p) { return d.call(c.read ? nr::sys_read : nr::sys_write, {(u32)fd, p, c.len}); }, c.read))
        refused.push_back(std::string(c.device) + (c.read ? " read " : " write ") + std::to_string(c.len) + ": " + r);
      d.call(nr::sys_close, {(u32)fd});
    }
    untouched = bad_.untouched();
    return 0;
  });
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_TRUE(untouched);
}

TEST_F(ChrDoor, AProgramSeesTheClassesTheTtyNodesAndTheSimpleDevices) {
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto num = [](long n) { return std::to_string(n); };
    u32 sys = addr(put(ctx, "/sys"));
    d.call(nr::sys_mkdir, {sys, 0755});
    rows.push_back({"mount sysfs", num(d.call(nr::sys_mount, {0, sys, addr(put(ctx, "sysfs")), 0, 0})), "0"});
    rows.push_back({"null's number", read_file(d, ctx, "/sys/class/mem/null/dev"), "1:3\n"});
    rows.push_back({"writing it", num(d.call(nr::sys_open, {addr(put(ctx, "/sys/class/mem/null/dev")), O_WR, 0})),
                    num(-EACCES)});
    rows.push_back({"the console's number", read_file(d, ctx, "/sys/class/tty/console/dev"), "5:1\n"});
    rows.push_back({"5:1", num(open_node(d, ctx, "console", 5, 1, O_RW)), num(-ENODEV)});
    rows.push_back({"5:0", num(open_node(d, ctx, "tty", 5, 0, O_RW)), num(-ENXIO)});
    char* buf = put(ctx, std::string(100, '\x55'));
    long null = open_node(d, ctx, "null", 1, 3, O_RW);
    rows.push_back({"null write", num(d.call(nr::sys_write, {(u32)null, addr(buf), 100})), "100"});
    rows.push_back({"null read", num(d.call(nr::sys_read, {(u32)null, addr(buf), 100})), "0"});
    long full = open_node(d, ctx, "full", 1, 7, O_RW);
    rows.push_back({"full write", num(d.call(nr::sys_write, {(u32)full, addr(buf), 100})), num(-ENOSPC)});
    rows.push_back({"full read", num(d.call(nr::sys_read, {(u32)full, addr(buf), 100})), "100"});
    rows.push_back({"full's bytes", std::string(buf, 100), std::string(100, '\0')});
    long kmsg = open_node(d, ctx, "kmsg", 1, 11, O_WR);
    rows.push_back({"kmsg hello", num(d.call(nr::sys_write, {(u32)kmsg, addr(put(ctx, "hello")), 5})), "5"});
    long urandom = open_node(d, ctx, "urandom", 1, 9, O_RD);
    rows.push_back({"urandom", num(d.call(nr::sys_read, {(u32)urandom, addr(buf), 100})), "100"});
    long random = open_node(d, ctx, "random", 1, 8, O_RD | FILE_FL_NONBLOCK);
    rows.push_back({"random without entropy", num(d.call(nr::sys_read, {(u32)random, addr(buf), 16})), num(-EAGAIN)});
    for (long fd : {null, full, kmsg, urandom, random}) d.call(nr::sys_close, {(u32)fd});
    d.call(nr::sys_umount, {sys, 0});
    d.call(nr::sys_rmdir, {sys});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_TRUE(printed("hello"));
}

// Clearing goes page by page whatever areas the caller's address space has: a door caller has
// none of its own, so its break does not move.
TEST_F(ChrDoor, AZeroReadClearsAProgramsBufferPageByPage) {
  long brk = 1, got = 0;
  bool zeros = false;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    char* buf = static_cast<char*>(ctx.alloc(20000));
    std::memset(buf, 0xAA, 20000);
    brk = d.call(nr::sys_brk, {addr(buf) + 20000 + 4096});
    long zero = open_node(d, ctx, "zero", 1, 5, O_RD);
    got = d.call(nr::sys_read, {(u32)zero, addr(buf), 20000});
    zeros = std::all_of(buf, buf + 20000, [](char c) { return c == 0; });
    d.call(nr::sys_close, {(u32)zero});
    return 0;
  });
  EXPECT_EQ(brk, 0);
  EXPECT_EQ(got, 20000);
  EXPECT_TRUE(zeros);
}

TEST_F(ChrDoor, PortsReachTheCrtRegistersAndWritingEveryPortStopsNothing) {
  long crt = 0, all = 0;
  u32 jiffies_before = 0, jiffies_after = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long port = open_node(d, ctx, "port", 1, 4, O_WR);
    char* bytes = put(ctx, std::string("\x0e\x07", 2));
    d.call(nr::sys_lseek, {(u32)port, 0x3D4, 0});
    crt = d.call(nr::sys_write, {(u32)port, addr(bytes), 2});
    char* every = static_cast<char*>(ctx.alloc(16384));
    std::memset(every, 0xFF, 16384);
    d.call(nr::sys_lseek, {(u32)port, 0, 0});
    for (int i = 0; i < 4; i++) all += d.call(nr::sys_write, {(u32)port, addr(every), 16384});
    d.call(nr::sys_close, {(u32)port});
    return 0;
  });
  EXPECT_EQ(crt, 2);
  EXPECT_EQ(tm_.machine().ports().crt_register(14), 7) << "the run over every port chose register 255 last";
  EXPECT_EQ(all, 65536);
  // The tick goes on: jiffies moves.
  run([&] { jiffies_before = (u32)jiffies; });
  ASSERT_TRUE(wait_until([&] {
    run([&] { jiffies_after = (u32)jiffies; });
    return jiffies_after != jiffies_before;
  }, 20000));
}

TEST_F(ChrDoor, AKernelBufferIsRefusedBeforeAnyPortIsTouched) {
  long rd = 0, wr = 0;
  uint64_t in_before = tm_.machine().cpu_calls(CPU_IN8), out_before = tm_.machine().cpu_calls(CPU_OUT8);
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long port = open_node(d, ctx, "port", 1, 4, O_RW);
    rd = d.call(nr::sys_read, {(u32)port, 0xC0001000, 16});
    wr = d.call(nr::sys_write, {(u32)port, 0xC0001000, 16});
    d.call(nr::sys_close, {(u32)port});
    return 0;
  });
  EXPECT_EQ(rd, -EFAULT);
  EXPECT_EQ(wr, -EFAULT);
  EXPECT_EQ(tm_.machine().cpu_calls(CPU_IN8), in_before);
  EXPECT_EQ(tm_.machine().cpu_calls(CPU_OUT8), out_before);
}

// In the program: a binary sysctl of kernel.random.<row>, reading 16 bytes into *old and
// writing new_value when given; its answer.
struct RandomSysctl {
  explicit RandomSysctl(sim::ProgramContext& ctx)
      : args(static_cast<__sysctl_args*>(ctx.alloc(sizeof(__sysctl_args)))),
        name(static_cast<int*>(ctx.alloc(3 * sizeof(int)))),
        oldlen(static_cast<size_t*>(ctx.alloc(sizeof(size_t)))),
        oldval(static_cast<char*>(ctx.alloc(16))),
        newval(static_cast<int*>(ctx.alloc(sizeof(int)))) {}
  long operator()(Door& d, int row, const int* new_value = nullptr) {
    name[0] = CTL_KERN;
    name[1] = KERN_RANDOM;
    name[2] = row;
    *oldlen = new_value ? 0 : 16;
    *args = {name, 3, new_value ? nullptr : oldval, new_value ? nullptr : oldlen, nullptr, 0, {}};
    if (new_value) {
      *newval = *new_value;
      args->newval = newval;
      args->newlen = sizeof(int);
    }
    return d.call(nr::sys_sysctl, {addr(args)});
  }
  int value() const {
    int v;
    std::memcpy(&v, oldval, 4);
    return v;
  }
  std::string bytes() const { return std::string(oldval, 16); }
  __sysctl_args* args;
  int* name;
  size_t* oldlen;
  char* oldval;
  int* newval;
};

TEST_F(ChrDoor, SysctlResizesThePoolAndGivesIdentifiers) {
  std::vector<Row> rows;
  std::string uuid[2], boot[2];
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    RandomSysctl call(ctx);
    auto num = [](long n) { return std::to_string(n); };
    const int sizes[] = {1000, 100, 8192};
    const char* const words[] = {"1024", "128", "8192"};
    for (int i = 0; i < 3; i++) {
      rows.push_back({"poolsize " + num(sizes[i]), num(call(d, 1, &sizes[i])), "0"});
      call(d, 1);
      rows.push_back({"poolsize after " + num(sizes[i]), num(call.value()), words[i]});
    }
    const int too_big = 16000;
    rows.push_back({"poolsize 16000", num(call(d, 1, &too_big)), num(-EINVAL)});
    call(d, 1);
    rows.push_back({"poolsize after 16000", num(call.value()), "8192"});
    call(d, 2);
    rows.push_back({"entropy_avail of the new pool", num(call.value()), "0"});
    for (int i = 0; i < 2; i++) {
      call(d, 6);
      uuid[i] = call.bytes();
      call(d, 5);
      boot[i] = call.bytes();
    }
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_NE(uuid[0], uuid[1]);
  EXPECT_EQ(boot[0], boot[1]);
  EXPECT_EQ((u8)uuid[0][6] >> 4, 4);
  EXPECT_EQ((u8)boot[0][8] >> 6, 2);
}


// In the program: an ioctl of the random device behind fd with its argument record; its answer.
long random_ioctl(Door& d, long fd, u32 cmd, const void* arg) { return d.call(nr::sys_ioctl, {(u32)fd, cmd, addr(arg)}); }

// A program's 16-byte read of /dev/random waits until another program credits entropy with
// RNDADDENTROPY, then gets the 12 bytes 100 bits cover; /dev/urandom answers the other
// program meanwhile. A second waiting read ends with -EINTR when a signal comes.
TEST_F(ChrDoor, AProgramsRandomReadWaitsForAnotherProgramsEntropyOrASignal) {
  static long got, interrupted, urandom_got, added;
  got = interrupted = urandom_got = added = 0;
  make_node("random", 1, 8);
  make_node("urandom", 1, 9);
  auto reader = [](long* out) {
    return [out](sim::ProgramContext& ctx) {
      Door d(ctx);
      long fd = d.call(nr::sys_open, {addr(put(ctx, "/t/random")), O_RD, 0});
      char* buf = put(ctx, std::string(16, '\0'));
      *out = d.call(nr::sys_read, {(u32)fd, addr(buf), 16});
      d.call(nr::sys_close, {(u32)fd});
      return 0;
    };
  };
  task_struct* task = nullptr;
  uint16_t pid = start_program(reader(&got), true, &task);
  ASSERT_TRUE(wait_until([] { return waitqueue_active(&entropy_read_wait); }, 20000));
  EXPECT_EQ(run_program([](sim::ProgramContext& ctx) {
              Door d(ctx);
              long u = d.call(nr::sys_open, {addr(put(ctx, "/t/urandom")), O_RD, 0});
              char* buf = put(ctx, std::string(4096, '\0'));
              urandom_got = d.call(nr::sys_read, {(u32)u, addr(buf), 4096});
              d.call(nr::sys_close, {(u32)u});
              long r = d.call(nr::sys_open, {addr(put(ctx, "/t/random")), O_WR, 0});
              // rand_pool_info: the credit, the byte count, the bytes.
              auto* info = static_cast<s32*>(ctx.alloc(8 + 16));
              info[0] = 100;
              info[1] = 16;
              std::memset(info + 2, 0x3C, 16);
              added = random_ioctl(d, r, RNDADDENTROPY, info);
              d.call(nr::sys_close, {(u32)r});
              return 0;
            }),
            0);
  EXPECT_EQ(urandom_got, 4096) << "urandom answers while a reader of random waits";
  EXPECT_EQ(added, 0);
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(got, 12);

  task = nullptr;
  pid = start_program(reader(&interrupted), true, &task);
  ASSERT_TRUE(wait_until([] { return waitqueue_active(&entropy_read_wait); }, 20000));
  run([&task] { send_sig(SIGUSR1, task, 1); });
  wait_program(pid);
  EXPECT_EQ(interrupted, -EINTR);
}

// The six ioctls as a program calls them: the credit clamped to the pool, the primary pool
// shown, bad arguments refused; once the program has dropped CAP_SYS_ADMIN (capset), all but
// RNDGETENTCNT answer -EPERM.
TEST_F(ChrDoor, RandomIoctlsAnswerAProgramAsTheyAnswerTheKernel) {
  std::vector<Row> rows;
  u32 cap_after = 0;
  make_node("random", 1, 8);
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto num = [](long n) { return std::to_string(n); };
    long r = d.call(nr::sys_open, {addr(put(ctx, "/t/random")), O_RW, 0});
    auto* p = static_cast<s32*>(ctx.alloc(4 * 200));
    auto count = [&] {
      p[0] = -7;
      long a = random_ioctl(d, r, RNDGETENTCNT, p);
      return a ? "(error " + num(a) + ")" : num(p[0]);
    };
    p[0] = 100000;
    rows.push_back({"RNDADDTOENTCNT 100000", num(random_ioctl(d, r, RNDADDTOENTCNT, p)), "0"});
    rows.push_back({"  the count", count(), "4096"});
    p[0] = -100000;
    rows.push_back({"RNDADDTOENTCNT -100000", num(random_ioctl(d, r, RNDADDTOENTCNT, p)), "0"});
    rows.push_back({"  the count", count(), "0"});
    p[0] = 77;
    random_ioctl(d, r, RNDADDTOENTCNT, p);
    p[0] = 3;
    rows.push_back({"RNDGETPOOL", num(random_ioctl(d, r, RNDGETPOOL, p)), "0"});
    rows.push_back({"  the primary pool's words", num(p[0]), "128"});
    rows.push_back({"  its estimate", num(p[1]), "77"});
    p[0] = -1;
    rows.push_back({"RNDGETPOOL of -1", num(random_ioctl(d, r, RNDGETPOOL, p)), num(-EFAULT)});
    p[0] = -1;
    p[1] = 0;
    rows.push_back({"RNDADDENTROPY credit -1", num(random_ioctl(d, r, RNDADDENTROPY, p)), num(-EINVAL)});
    rows.push_back({"an unknown command", num(random_ioctl(d, r, 0x5299, p)), num(-EINVAL)});
    rows.push_back({"RNDGETENTCNT into the kernel half", num(random_ioctl(d, r, RNDGETENTCNT, (void*)0xC0001000u)),
                    num(-EFAULT)});
    rows.push_back({"RNDZAPENTCNT", num(random_ioctl(d, r, RNDZAPENTCNT, p)), "0"});
    rows.push_back({"  the count", count(), "0"});
    // Every capability but CAP_SYS_ADMIN (21) kept.
    auto* h = static_cast<__user_cap_header_struct*>(ctx.alloc(sizeof(__user_cap_header_struct)));
    auto* c = static_cast<__user_cap_data_struct*>(ctx.alloc(sizeof(__user_cap_data_struct)));
    *h = {0x19980330, 0};
    d.call(nr::sys_capget, {addr(h), addr(c)});
    c->effective &= ~(1u << CAP_SYS_ADMIN);
    rows.push_back({"capset without CAP_SYS_ADMIN", num(d.call(nr::sys_capset, {addr(h), addr(c)})), "0"});
    d.call(nr::sys_capget, {addr(h), addr(c)});
    cap_after = c->effective;
    rows.push_back({"RNDGETENTCNT", count(), "0"});
    const std::pair<const char*, u32> refused[] = {{"RNDADDTOENTCNT", RNDADDTOENTCNT}, {"RNDGETPOOL", RNDGETPOOL},
                                                   {"RNDADDENTROPY", RNDADDENTROPY},   {"RNDZAPENTCNT", RNDZAPENTCNT},
                                                   {"RNDCLEARPOOL", RNDCLEARPOOL}};
    for (const auto& [name, cmd] : refused) {
      p[0] = 8;
      p[1] = 0;
      rows.push_back({std::string(name) + " without it", num(random_ioctl(d, r, cmd, p)), num(-EPERM)});
    }
    d.call(nr::sys_close, {(u32)r});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(cap_after & (1u << CAP_SYS_ADMIN), 0u);
}

// A refill of the secondary pool takes at most 85 bytes of the primary pool, whatever the
// wake threshold a program set through _sysctl: a 1-byte urandom read at 4096 bits leaves 3416.
TEST_F(ChrDoor, AOneByteUrandomReadRefillsAtMost85BytesWhateverTheThreshold) {
  std::vector<Row> rows;
  make_node("urandom", 1, 9);
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto num = [](long n) { return std::to_string(n); };
    RandomSysctl call(ctx);
    const int threshold = 4096, usual = 64;
    rows.push_back({"read_wakeup_threshold 4096", num(call(d, 3, &threshold)), "0"});
    long u = d.call(nr::sys_open, {addr(put(ctx, "/t/urandom")), O_RW, 0});
    auto* p = static_cast<s32*>(ctx.alloc(4));
    p[0] = 4096;
    rows.push_back({"RNDADDTOENTCNT 4096", num(random_ioctl(d, u, RNDADDTOENTCNT, p)), "0"});
    call(d, 2);
    rows.push_back({"entropy_avail", num(call.value()), "4096"});
    char* buf = put(ctx, std::string(1, '\0'));
    rows.push_back({"a 1-byte read", num(d.call(nr::sys_read, {(u32)u, addr(buf), 1})), "1"});
    call(d, 2);
    rows.push_back({"entropy_avail after it", num(call.value()), num(4096 - 85 * 8)});
    d.call(nr::sys_close, {(u32)u});
    rows.push_back({"read_wakeup_threshold back to 64", num(call(d, 3, &usual)), "0"});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// ---- a storm ----

// One program opens random minors of major 1 (with the devices it may not open among them),
// reads, writes and seeks random descriptors with random counts, positions and origins, into
// its own buffer or where a hostile program puts one, and closes them, also twice. Writes to
// kmem are left out: they would change the kernel's own vmalloc areas, which its privilege
// allows. Every answer is a count or an error a device call may give, nothing is written
// where the program may not write, no consistency report is printed, and once every
// descriptor is closed the open files are back at their count.
class ChrStorm : public ChrDoor, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ChrStorm, RandomDeviceCallsAnswerSanely) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  u32 files_before = 0, files_after = 1;
  run([&] { files_before = objects_in_use(cache_named("filp")); });
  std::vector<std::string> odd;
  bool untouched = false;
  long calls = 0;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    std::vector<door::BadPointers::Entry> bad = bad_.list(64);
    char* buf = static_cast<char*>(ctx.alloc(32768));
    const u32 minors[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (u32 m : minors)
      d.call(nr::sys_mknod, {addr(put(ctx, "/t/m" + std::to_string(m))), S_IFCHR | 0666, as_passed(1, m)});
    std::vector<std::pair<long, u32>> open;  // descriptor, minor
    u32 x = seed * 2654435761u + 1;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    const std::vector<long> allowed = {-EFAULT, -EINVAL, -ENOSPC, -EAGAIN, -ENXIO, -EBADF, -ESPIPE};
    bool clean = true;
    auto check = [&](const std::string& what, long r) {
      calls++;
      if (clean && !bad_.untouched()) {
        clean = false;
        odd.push_back(what + " wrote where it may not (answered " + std::to_string(r) + ")");
      }
      if (r < 0 && std::find(allowed.begin(), allowed.end(), r) == allowed.end() && odd.size() < 10)
        odd.push_back(what + " answered " + std::to_string(r));
    };
    for (int i = 0; i < 600; i++) {
      u32 op = next() % 8;
      if (open.empty() || op == 0) {
        u32 m = minors[next() % 13];
        long fd = d.call(nr::sys_open, {addr(put(ctx, "/t/m" + std::to_string(m))), O_RW | FILE_FL_NONBLOCK, 0});
        check("open 1:" + std::to_string(m), fd);
        if (fd >= 0) open.push_back({fd, m});
        continue;
      }
      size_t at = next() % open.size();
      auto [fd, minor] = open[at];
      u32 len = next() % 3 == 0 ? next() % 32768 : next() % 64;
      size_t which = next() % bad.size();
      u32 p = next() % 4 ? addr(buf) : bad[which].addr;
      if (p != addr(buf)) len = 64;  // the length the bad addresses were chosen for
      std::string what = "1:" + std::to_string(minor) + " len " + std::to_string(len) +
                         (p == addr(buf) ? std::string(" own buffer") : std::string(" ") + bad[which].name);
      switch (op) {
        case 1:
        case 2:
          check(what + " read", d.call(nr::sys_read, {(u32)fd, p, len}));
          break;
        case 3:
        case 4:
          if (minor == 2) break;
          check(what + " write", d.call(nr::sys_write, {(u32)fd, p, len}));
          break;
        case 5:
        case 6:
          check(what + " seek", d.call(nr::sys_lseek, {(u32)fd, next() % 70000, next() % 4}));
          break;
        default:
          check(what + " close", d.call(nr::sys_close, {(u32)fd}));
          if (next() % 4 == 0) check(what + " second close", d.call(nr::sys_close, {(u32)fd}));
          open.erase(open.begin() + (long)at);
      }
    }
    for (auto [fd, minor] : open) check("last close", d.call(nr::sys_close, {(u32)fd}));
    untouched = bad_.untouched();
    for (u32 m : minors) d.call(nr::sys_unlink, {addr(put(ctx, "/t/m" + std::to_string(m)))});
    return 0;
  });
  run([&] { files_after = objects_in_use(cache_named("filp")); });
  EXPECT_EQ(odd, std::vector<std::string>{});
  EXPECT_TRUE(untouched);
  EXPECT_GT(calls, 500) << "the storm ran";
  EXPECT_EQ(files_after, files_before);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  EXPECT_FALSE(printed("Badness")) << printk_text();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChrStorm, ::testing::ValuesIn(storm::seeds({0x3E110001, 0x3E110002, 0x3E110003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
