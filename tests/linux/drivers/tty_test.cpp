// The tty core at kernel level with a fixture driver registered as a loadable driver would:
// the discipline table and switches, the driver registry, lines built at the first open and
// freed at the last close, the retry of an interrupted open, exclusive lines, pseudo-terminal
// masters, controlling terminals of session leaders, and /dev/tty and /dev/console.
#include "tests/linux/drivers/chr_fixture.h"

#include "asm/bitops.h"
#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/cdev.h"
#include "linux/completion.h"
#include "linux/kobj_map.h"
#include "linux/tty.h"

namespace {

using namespace chr;

// Tests that need further drivers take the majors just above it (241 for ttyR, 242 and 243 for the
// pseudo-terminal pair), so that no two drivers in one test claim the same numbers.
constexpr int kMajor = 240;

// What the fixture driver and discipline were asked, and how they answer.
struct Calls {
  int opens, closes, set_ldiscs;
  // Returned by the driver's open once restarts has run down to zero.
  int open_answer;
  int restarts;  // opens still to answer -ERESTARTSYS
  // The file's f_flags as the driver saw them at its latest open. A later driver open overwrites
  // it, so a test must read it before opening anything else.
  u32 flags_in_open;
  int ldisc_opens, ldisc_closes;
  int ldisc_open_answer;
  // A second set for disciplines installed in other slots, so that their opens can be made to fail
  // while the line's first discipline still opens.
  int other_opens, other_closes, other_open_answer;
};
// Shared by the driver's and the disciplines' hooks and by the test bodies, which set the answers
// here before a call and read the counts after it.
Calls g_calls;

// Counts the call before choosing the answer, so an interrupted try counts too: with restarts at 1
// the first call answers -ERESTARTSYS, the retry answers open_answer, and opens ends at 2.
int fx_open(tty_struct*, file* f) {
  g_calls.opens++;
  g_calls.flags_in_open = f->f_flags;
  if (g_calls.restarts > 0) {
    g_calls.restarts--;
    return -ERESTARTSYS;
  }
  return g_calls.open_answer;
}
void fx_close(tty_struct*, file*) { g_calls.closes++; }
int fx_write(tty_struct*, int, const unsigned char*, int count) { return count; }
void fx_set_ldisc(tty_struct*) { g_calls.set_ldiscs++; }

int ld_open(tty_struct*) {
  g_calls.ldisc_opens++;
  return g_calls.ldisc_open_answer;
}
void ld_close(tty_struct*) { g_calls.ldisc_closes++; }
int other_open(tty_struct*) {
  g_calls.other_opens++;
  return g_calls.other_open_answer;
}
void other_close(tty_struct*) { g_calls.other_closes++; }

// Sets the magic, the name and the two hooks, and leaves the other operations null. That is enough
// for tests that open, switch and close lines but never read or write through the discipline.
tty_ldisc counting_ldisc(const char* name, int (*open)(tty_struct*), void (*close)(tty_struct*)) {
  tty_ldisc l{};
  l.magic = TTY_LDISC_MAGIC;
  l.name = const_cast<char*>(name);
  l.open = open;
  l.close = close;
  return l;
}

// A fixture driver of `lines` lines from kMajor:0 (flags as given), registered. Driver code.
tty_driver* fixture_driver(int lines, int flags = 0, const char* name = "ttyF", int major = kMajor) {
  // Static because the driver is handed its address and goes on using it after this function
  // returns. A second call in the same test fills in the same hooks again, so two fixture drivers
  // can share it.
  static tty_operations ops = {};
  ops.open = fx_open;
  ops.close = fx_close;
  ops.write = fx_write;
  ops.set_ldisc = fx_set_ldisc;
  tty_driver* d = alloc_tty_driver(lines);
  d->driver_name = "fixture";
  d->name = name;
  d->major = major;
  d->minor_start = 0;
  d->type = TTY_DRIVER_TYPE_SERIAL;
  d->init_termios = tty_std_termios;
  // Differs from the 0x4BF of tty_std_termios, so a test can tell that a new line took its
  // settings from the driver and not from the defaults.
  d->init_termios.c_cflag = 0x1234;
  d->flags = flags;
  tty_set_operations(d, &ops);
  // A failed registration gives null and drops both the error and the record. The test of a
  // failing registration therefore builds its driver by hand.
  if (tty_register_driver(d)) return nullptr;
  return d;
}

// The descriptor must be open. The file reference is given back before returning, so the line
// stays valid only as long as some open file still holds it.
tty_struct* line_of(long fd) {
  file* f = fget((unsigned)fd);
  auto* tty = static_cast<tty_struct*>(f->private_data);
  fput(f);
  return tty;
}

class Tty : public ChrMachine {
 protected:
  // The counters are cleared after the machine is up, so a test starts from zero whatever the
  // setup called.
  void SetUp() override {
    ChrMachine::SetUp();
    g_calls = {};
  }
};

// Needs no machine: it reads the two constant records directly, and a changed default shows up
// here before any line is built from it.
TEST(TtyRecords, TheDefaultSettingsAndTheInstalledDiscipline) {
  const termios& t = tty_std_termios;
  EXPECT_EQ(t.c_iflag, 0x500u);
  EXPECT_EQ(t.c_oflag, 0x5u);
  EXPECT_EQ(t.c_cflag, 0x4BFu);
  EXPECT_EQ(t.c_lflag, 0x8A3Bu);
  EXPECT_EQ(t.c_line, 0);
  const u8 cc[19] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0};
  for (int i = 0; i < 19; i++) EXPECT_EQ(t.c_cc[i], cc[i]) << i;
  EXPECT_EQ(tty_ldisc_N_TTY.magic, 0x5403);
  EXPECT_STREQ(tty_ldisc_N_TTY.name, "n_tty");
  EXPECT_EQ(tty_ldisc_N_TTY.num, 0);
}

TEST_F(Tty, ConsoleInitInstalledN_TtyAndAMissingLineIsReported) {
  int defined = 0, missing = 0;
  run([&] {
    defined = (ldiscs[N_TTY].flags & LDISC_FLAG_DEFINED) && ldiscs[N_TTY].open == tty_ldisc_N_TTY.open;
    inode node{};
    // A minor above 255, so the expected text 4:1025 also shows that the report does not cut the
    // minor to eight bits.
    node.i_rdev = MKDEV(4, 1025);
    missing = tty_paranoia_check(nullptr, &node, "here");
  });
  EXPECT_TRUE(defined);
  EXPECT_EQ(missing, 1);
  EXPECT_TRUE(printed("<4>null TTY for (4:1025) in here\n"));
}

TEST_F(Tty, TheDisciplineTableRefusesNumbersOutside0To15) {
  // The results start at values the checks would refuse, so a body that never ran cannot pass for
  // success.
  int r16 = 0, rneg = 0, cleared = 1, defined = 0;
  u32 flags_after_clear = 1;
  run([&] {
    tty_ldisc l = counting_ldisc("x", ld_open, ld_close);
    // 16 and -1 are the nearest numbers on either side of the valid range.
    r16 = tty_register_ldisc(16, &l);
    rneg = tty_register_ldisc(-1, &l);
    tty_register_ldisc(3, &l);
    // The record passed in has num 0, so reading 3 back shows that the registration filled in the
    // slot's number.
    defined = ldiscs[3].flags & LDISC_FLAG_DEFINED ? ldiscs[3].num : -1;
    cleared = tty_register_ldisc(3, nullptr);
    // The two fields are joined with OR, so the result is zero only when both are zero; the magic
    // was TTY_LDISC_MAGIC while the slot was in use.
    flags_after_clear = (u32)ldiscs[3].flags | (u32)ldiscs[3].magic;
  });
  EXPECT_EQ(r16, -EINVAL);
  EXPECT_EQ(rneg, -EINVAL);
  EXPECT_EQ(defined, 3);
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(flags_after_clear, 0u) << "the slot is zero-filled";
}

TEST_F(Tty, SwitchingDisciplines) {
  struct {
    int same, failing, undefined, neg, ok, c_line_after_fail, c_line_after_ok;
    int opens_same, closes_same;
  } s{};
  Calls after_fail{}, after_ok{};
  run([&] {
    Nodes n;
    fixture_driver(4);
    long fd = n.node("f1", kMajor, 1);
    tty_struct* tty = line_of(fd);
    // Slot 0 is N_TTY; slot 2 fails its open, slot 4 opens.
    tty_ldisc failing = counting_ldisc("fails", other_open, other_close);
    tty_ldisc good = counting_ldisc("good", other_open, other_close);
    tty_register_ldisc(2, &failing);
    tty_register_ldisc(4, &good);
    // Taken before the switch to the number already in use, so that the differences below count
    // that one call.
    Calls before = g_calls;
    s.same = tty_switch_ldisc(tty, 0);
    s.opens_same = g_calls.other_opens - before.other_opens;
    s.closes_same = g_calls.set_ldiscs - before.set_ldiscs;
    // Affects other_open alone. The line is on N_TTY, whose own open still works, so after slot 2
    // fails the old discipline can come back and c_line stays 0.
    g_calls.other_open_answer = -EIO;
    s.failing = tty_switch_ldisc(tty, 2);
    s.c_line_after_fail = tty->termios->c_line;
    after_fail = g_calls;
    g_calls.other_open_answer = 0;
    s.ok = tty_switch_ldisc(tty, 4);
    s.c_line_after_ok = tty->termios->c_line;
    after_ok = g_calls;
    // Nothing is registered in slot 7, so a module is asked for before the call gives up. The -1
    // is refused without a request, which is why the list checked at the end holds tty-ldisc-7
    // alone.
    s.undefined = tty_switch_ldisc(tty, 7);
    s.neg = tty_switch_ldisc(tty, -1);
    // The line leaves slot 4 before that slot is cleared, so it is not left on a discipline that
    // is being removed.
    tty_switch_ldisc(tty, 0);
    tty_register_ldisc(2, nullptr);
    tty_register_ldisc(4, nullptr);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(s.same, 0);
  EXPECT_EQ(s.opens_same, 0) << "nothing is closed or opened";
  EXPECT_EQ(s.closes_same, 0);
  EXPECT_EQ(s.failing, -EIO) << "the new open's error";
  EXPECT_EQ(s.c_line_after_fail, 0) << "the old discipline back";
  EXPECT_EQ(after_fail.set_ldiscs, 0) << "the number did not change";
  EXPECT_EQ(s.ok, 0);
  EXPECT_EQ(s.c_line_after_ok, 4);
  EXPECT_EQ(after_ok.set_ldiscs, 1);
  EXPECT_EQ(s.undefined, -EINVAL);
  EXPECT_EQ(s.neg, -EINVAL);
  EXPECT_EQ(requested(), (std::vector<std::string>{"tty-ldisc-7"}));
}

// Follows the fallback one step further than the switching test: 5 fails to open, then 4 fails to
// reopen, and the line ends on N_TTY. The caller still gets an error although the line has a
// working discipline.
TEST_F(Tty, WhenTheOldDisciplineCannotReopenN_TtyIsInstalled) {
  int failing = 0, c_line = -1, num = -1;
  run([&] {
    Nodes n;
    fixture_driver(4);
    long fd = n.node("f1", kMajor, 1);
    tty_struct* tty = line_of(fd);
    tty_ldisc old = counting_ldisc("old", other_open, other_close);
    tty_ldisc fails = counting_ldisc("fails", other_open, other_close);
    tty_register_ldisc(4, &old);
    tty_register_ldisc(5, &fails);
    // Must come while other_open_answer is still 0, so that slot 4 really is the old discipline
    // when the next switch fails.
    tty_switch_ldisc(tty, 4);
    // From now on the discipline opens fail: the new one's, and the old one's again.
    g_calls.other_open_answer = -EIO;
    failing = tty_switch_ldisc(tty, 5);
    c_line = tty->termios->c_line;
    num = tty->ldisc.num;
    tty_register_ldisc(4, nullptr);
    tty_register_ldisc(5, nullptr);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(failing, -EIO);
  EXPECT_EQ(c_line, N_TTY);
  EXPECT_EQ(num, N_TTY);
}

TEST_F(Tty, ARegistrationWhoseCdevCannotBeAddedIsUndone) {
  int r = 0, again = 1;
  bool listed = true, reached_cdev = false, arrays_cleared = false;
  run([&] {
    static tty_operations ops = {};
    // Built by hand because fixture_driver would return null on failure, and the test needs the
    // error code and the record to see what was undone.
    tty_driver* d = alloc_tty_driver(2);
    d->name = "ttyU";
    d->major = kMajor;
    tty_set_operations(d, &ops);
    // The line arrays, the region's record and the number map's probe share a cache: the
    // third allocation, cdev_add's, fails.
    qv_slab_fail_cache = kmem_find_general_cachep(sizeof(kobj_probe), GFP_KERNEL);
    qv_slab_fail_after = 2;
    r = tty_register_driver(d);
    // Switches the forced failure off before the region is claimed again below, which allocates
    // too.
    qv_slab_fail_cache = nullptr;
    // The cdev's operations are set before it is added, so finding them here shows that the
    // registration got past the arrays and the region and did not fail earlier.
    reached_cdev = d->cdev.ops == &tty_file_ops;
    arrays_cleared = !d->ttys && !d->termios && !d->termios_locked;
    listed = !list_empty(&tty_drivers);
    // Claims the same two numbers again. Had the failed registration kept them, this would answer
    // -EBUSY.
    again = register_chrdev_region(MKDEV(kMajor, 0), 2, "again");
  });
  EXPECT_EQ(r, -ENOMEM);
  EXPECT_TRUE(reached_cdev) << "the failure was cdev_add's";
  EXPECT_TRUE(arrays_cleared);
  EXPECT_FALSE(listed);
  EXPECT_EQ(again, 0) << "the region was released";
}

TEST_F(Tty, TheFirstOpenBuildsTheLineTheSecondReusesItTheLastFreesIt) {
  struct {
    int magic, count2, index, opens, ldisc_opens, closes, ldisc_closes;
    u32 cflag;
    char name[64];
    bool same_line, slot_clear, termios_kept, reset_termios_gone;
    int paranoia;
  } s{};
  run([&] {
    Nodes n;
    tty_ldisc counting = counting_ldisc("count", ld_open, ld_close);
    // Has to be in slot 0 before the first open, since a new line starts with the discipline found
    // there.
    tty_register_ldisc(0, &counting);
    tty_driver* d = fixture_driver(4);
    long a = n.node("f1", kMajor, 1);
    tty_struct* tty = line_of(a);
    s.magic = tty->magic;
    s.index = tty->index;
    tavro::strlcpy(s.name, tty->name, sizeof s.name);
    s.cflag = tty->termios->c_cflag;
    long b = n.open("f1");
    s.same_line = line_of(b) == tty;
    s.count2 = tty->count;
    sys_close((unsigned)b);
    sys_close((unsigned)a);
    // The counts are copied before the ttyR driver below is used, because its open and close go
    // through the same hooks and would add to them.
    s.opens = g_calls.opens;
    s.ldisc_opens = g_calls.ldisc_opens;
    s.closes = g_calls.closes;
    s.ldisc_closes = g_calls.ldisc_closes;
    s.slot_clear = d->ttys[1] == nullptr;
    s.termios_kept = d->termios[1] != nullptr;
    // The record is gone: a stale pointer to one whose magic is 0 is refused.
    tty_struct stale{};
    inode node{};
    node.i_rdev = MKDEV(kMajor, 1);
    // The record checked is a zeroed one on the stack, so the refusal can be tested without
    // reading freed memory.
    s.paranoia = tty_paranoia_check(&stale, &node, "test");
    tty_driver* r = fixture_driver(2, TTY_DRIVER_RESET_TERMIOS, "ttyR", kMajor + 1);
    long c = n.node("r0", kMajor + 1, 0);
    sys_close((unsigned)c);
    s.reset_termios_gone = r->termios[0] == nullptr;
    tty_register_ldisc(0, &tty_ldisc_N_TTY);
  });
  EXPECT_EQ(s.magic, TTY_MAGIC);
  EXPECT_EQ(s.index, 1);
  EXPECT_STREQ(s.name, "ttyF1");
  EXPECT_EQ(s.cflag, 0x1234u) << "the driver's init_termios";
  EXPECT_TRUE(s.same_line);
  EXPECT_EQ(s.count2, 2);
  EXPECT_EQ(s.opens, 2) << "the driver opens every file";
  EXPECT_EQ(s.ldisc_opens, 1) << "the discipline opens the line once";
  EXPECT_EQ(s.closes, 2);
  EXPECT_EQ(s.ldisc_closes, 1);
  EXPECT_TRUE(s.slot_clear);
  EXPECT_TRUE(s.termios_kept) << "settings outlive the line";
  EXPECT_TRUE(s.reset_termios_gone) << "unless the driver resets them";
  EXPECT_EQ(s.paranoia, 1);
  EXPECT_TRUE(printed("<4>bad magic number for tty struct (240:1) in test\n"));
}

TEST_F(Tty, AnInterruptedOpenIsRetriedAndAFailingDisciplineClearsTheSlot) {
  long retried = -1, refused = 0;
  int opens = 0;
  bool slot_clear = false;
  run([&] {
    Nodes n;
    tty_driver* d = fixture_driver(4);
    // One open call from the program's side makes two driver opens: the first uses up the restart,
    // the second succeeds.
    g_calls.restarts = 1;
    retried = n.node("f2", kMajor, 2);
    opens = g_calls.opens;
    sys_close((unsigned)retried);
    tty_ldisc failing = counting_ldisc("fails", ld_open, ld_close);
    tty_register_ldisc(0, &failing);
    g_calls.ldisc_open_answer = -ENOMEM;
    refused = n.node("f3", kMajor, 3);
    slot_clear = d->ttys[3] == nullptr;
    tty_register_ldisc(0, &tty_ldisc_N_TTY);
  });
  EXPECT_EQ(retried, 0);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(refused, -ENOMEM);
  EXPECT_TRUE(slot_clear);
  EXPECT_TRUE(printed("<6>init_dev: ldisc open failed, clearing slot 3\n"));
}

TEST_F(Tty, AnExclusiveLineNeedsTheAdministrator) {
  long second = 0, admin = -1;
  run([&] {
    Nodes n;
    fixture_driver(4);
    long a = n.node("f1", kMajor, 1);
    set_bit(TTY_EXCLUSIVE, &line_of(a)->flags);
    // The administrator's open comes first because the task gives up the capability afterwards and
    // does not get it back. The first descriptor stays open throughout, which keeps the line and
    // its exclusive flag alive.
    admin = n.open("f1");
    sys_close((unsigned)admin);
    drop_capability(CAP_SYS_ADMIN);
    second = n.open("f1");
    sys_close((unsigned)a);
  });
  EXPECT_EQ(admin, 1);
  EXPECT_EQ(second, -EBUSY);
}

TEST_F(Tty, TheRegistryChecksLinesAndRefusesToDropADriverInUse) {
  int busy = 0, gone = 1;
  bool cleared_link = false;
  std::vector<std::string> devices;
  run([&] {
    Nodes n;
    tty_driver* d = fixture_driver(2);
    tty_register_device(d, 2, nullptr);
    long a = n.node("f0", kMajor, 0);
    busy = tty_unregister_driver(d);
    sys_close((unsigned)a);
    gone = tty_unregister_driver(d);
    // 0x00100100 is the value the kernel's list_del leaves in a removed entry's next pointer, so
    // finding it shows that the driver was taken off the list of drivers. It must be read before
    // put_tty_driver gives the record up.
    cleared_link = d->tty_drivers.next == reinterpret_cast<list_head*>(0x00100100);
    put_tty_driver(d);
  });
  devices = list("class/tty");
  EXPECT_TRUE(printed("<3>Attempt to register invalid tty line number  (2).\n"));
  EXPECT_EQ(busy, -EBUSY);
  EXPECT_EQ(gone, 0);
  EXPECT_TRUE(cleared_link);
  // Sorted because the order in which a directory lists its entries is not part of what is tested.
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::string>{"console", "tty"})) << "the lines' class devices are gone";
}

TEST_F(Tty, RegisteredLinesHaveClassDevicesWithTheirNumbers) {
  run([&] { fixture_driver(2); });
  EXPECT_EQ(cat("class/tty/ttyF0/dev"), "240:0\n");
  EXPECT_EQ(cat("class/tty/ttyF1/dev"), "240:1\n");
  EXPECT_EQ(cat("class/tty/console/dev"), "5:1\n");
  EXPECT_EQ(cat("class/tty/tty/dev"), "5:0\n");
}

TEST_F(Tty, ALongDriverNameGivesA63CharacterLineName) {
  size_t len = 0;
  run([&] {
    Nodes n;
    // Static because the driver keeps the pointer, not a copy. The 70 letters and the line number
    // would make 71 characters; the line's name is cut to 63 and a terminator.
    static char name[71];
    tavro::memset(name, 'n', 70);
    name[70] = 0;
    tty_driver* d = fixture_driver(1, TTY_DRIVER_NO_DEVFS, name);
    long a = n.node("f0", kMajor, 0);
    len = tavro::strlen(line_of(a)->name);
    sys_close((unsigned)a);
    (void)d;
  });
  EXPECT_EQ(len, 63u);
}

TEST_F(Tty, ASecondOpenOfAPseudoTerminalMasterIsRefused) {
  long first = -1, second = 0, slave = -1;
  int slave_count = 0;
  run([&] {
    Nodes n;
    static tty_operations ops = {};
    ops.open = fx_open;
    ops.close = fx_close;
    ops.write = fx_write;
    tty_driver* master = alloc_tty_driver(1);
    tty_driver* slave_d = alloc_tty_driver(1);
    master->name = "ptyF";
    master->major = kMajor + 2;
    master->type = TTY_DRIVER_TYPE_PTY;
    master->subtype = PTY_TYPE_MASTER;
    master->init_termios = tty_std_termios;
    // The two drivers point at each other, and both links are set before either is registered, so
    // an open of the master can find the slave's driver and build both ends.
    master->other = slave_d;
    slave_d->name = "ttyP";
    slave_d->major = kMajor + 3;
    slave_d->type = TTY_DRIVER_TYPE_PTY;
    slave_d->subtype = PTY_TYPE_SLAVE;
    slave_d->init_termios = tty_std_termios;
    slave_d->other = master;
    tty_set_operations(master, &ops);
    tty_set_operations(slave_d, &ops);
    tty_register_driver(master);
    tty_register_driver(slave_d);
    first = n.node("pm", kMajor + 2, 0);
    second = n.open("pm");
    // Gets descriptor 1, which also shows that the refused second open of the master did not keep
    // a descriptor.
    slave = n.node("ps", kMajor + 3, 0);
    slave_count = line_of(slave)->count;
    sys_close((unsigned)slave);
    sys_close((unsigned)first);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, -EIO);
  EXPECT_EQ(slave, 1);
  EXPECT_EQ(slave_count, 2) << "the master's open counts on its slave";
}

TEST_F(Tty, ASessionLeaderGetsTheLineAndReachesItThroughDevTty) {
  static struct {
    long setsid, line, dev_tty, noctty_other;
    bool has_ctty, same_line, session_set;
    u32 flags_in_open, flags_after;
  } s;
  // Being static, the record would otherwise keep the values of an earlier run in the same
  // process.
  s = {};
  static tty_struct* tty;
  static completion done;
  static volatile int kept;
  kept = 0;
  run([&] {
    Nodes n;
    fixture_driver(4);
    n.make("f1", kMajor, 1);
    n.make("f2", kMajor, 2);
    n.make("dtty", TTYAUX_MAJOR, 0);
    init_completion(&done);
  });
  // A keeper holds the line open beyond the leader's life.
  std::function<void()> keeper = [] {
    Nodes n;
    long keep = n.open("f1");
    tty = line_of(keep);
    // Set after tty is stored, because the test starts the leader as soon as it sees this, and the
    // leader compares its terminal with tty.
    kept = 1;
    wait_for_completion(&done);
    sys_close((unsigned)keep);
  };
  task_struct* k = start(&keeper, "keeper");
  ASSERT_TRUE(wait_until([] { return kept == 1; }, 20000));
  // The leader runs as a task of its own and exits.
  std::function<void()> leader = [] {
    Nodes m;
    // The new session has no controlling terminal, so the next line opened without FILE_FL_NOCTTY,
    // f1, becomes it.
    s.setsid = sys_setsid();
    s.line = m.open("f1");
    s.has_ctty = current->signal->tty == tty;
    s.session_set = tty->session == current->signal->session;
    s.noctty_other = m.open("f2", 2 | (int)FILE_FL_NOCTTY);
    s.dev_tty = m.open("dtty", 2);
    // Read straight after the open of dtty, the last one to reach the driver, so these are the
    // flags that open passed down.
    s.flags_in_open = g_calls.flags_in_open;
    // The open may have failed, so the file is checked before use; a failure then shows up in the
    // expectations instead of stopping the machine.
    file* f = fget((unsigned)s.dev_tty);
    s.same_line = f && f->private_data == tty;
    s.flags_after = f ? f->f_flags : 0;
    if (f) fput(f);
  };
  task_struct* t = start(&leader, "leader");
  // Its exit, not only its body's end.
  ASSERT_TRUE(wait_until([t] { return (t->state & (TASK_ZOMBIE | TASK_DEAD)) != 0; }, 20000));
  // Both start at values other than the expected 0 and -1, so the checks need the body below to
  // have run.
  int session_after = -1, pgrp_after = 0;
  run([&] {
    session_after = tty->session;
    pgrp_after = tty->pgrp;
    // Comes after the two reads: it lets the keeper close the last file on the line, and tty may
    // not be used once that happens.
    complete(&done);
  });
  // The keeper's function object lives on this stack and was passed by address, so the test must
  // not return before that task has finished.
  ASSERT_TRUE(wait_until([k] { return finished(k); }, 20000));
  EXPECT_GT(s.setsid, 0);
  EXPECT_GE(s.line, 0);
  EXPECT_TRUE(s.has_ctty);
  EXPECT_TRUE(s.session_set);
  EXPECT_GE(s.noctty_other, 0);
  EXPECT_GE(s.dev_tty, 0);
  EXPECT_TRUE(s.same_line);
  EXPECT_TRUE(s.flags_in_open & FILE_FL_NONBLOCK) << "for the driver's open only";
  EXPECT_FALSE(s.flags_after & FILE_FL_NONBLOCK);
  EXPECT_EQ(session_after, 0) << "the leader's exit took the line from its session";
  EXPECT_EQ(pgrp_after, -1);
}

TEST_F(Tty, DevTtyAndDevConsoleWithoutTerminalsAndTheFlagsAnOpenKeeps) {
  long console = 0, own = 0, line = -1;
  u32 files_before = 0, files_after = 1;
  u32 in_open = 0, after = 0;
  run([&] {
    Nodes n;
    n.make("console", TTYAUX_MAJOR, 1);
    n.make("tty", TTYAUX_MAJOR, 0);
    // Taken around the two opens that fail, before any driver is registered, so a file record left
    // behind by either would show as a difference.
    files_before = objects_in_use(cache_named("filp"));
    console = n.open("console");
    own = n.open("tty");
    files_after = objects_in_use(cache_named("filp"));
    fixture_driver(4);
    // Asks for one flag above bit 15 and one below it. The driver sees FILE_FL_NOFOLLOW during its
    // open, but afterwards the file has kept only FILE_FL_NONBLOCK of the two.
    line = n.node("f1", kMajor, 1, 2 | (int)FILE_FL_NOFOLLOW | (int)FILE_FL_NONBLOCK);
    in_open = g_calls.flags_in_open;
    file* f = fget((unsigned)line);
    after = f->f_flags;
    fput(f);
    sys_close((unsigned)line);
  });
  EXPECT_EQ(console, -ENODEV);
  EXPECT_EQ(own, -ENXIO);
  EXPECT_EQ(files_after, files_before) << "no file is left over";
  EXPECT_EQ(line, 0);
  EXPECT_TRUE(in_open & FILE_FL_NOFOLLOW);
  EXPECT_FALSE(after & FILE_FL_NOFOLLOW) << "bits above 15 are gone";
  EXPECT_TRUE(after & FILE_FL_NONBLOCK) << "the caller's own flag stays";
}

}  // namespace
