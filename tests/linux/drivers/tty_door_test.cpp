// Tty lines as OS/2 programs use them through the door, on nodes of the in-test driver made
// with mknod on the ramfs at /t: a captured session leader's line delivers its signal
// characters (ending its task with the signal as the status its parent collects, or going on
// after a handled interrupt or a dropped stop, a blocked interrupt pending, signals off giving
// data); background readers, writers and settings changes are refused, in an orphaned group
// and in one a kernel task's session keeps from being orphaned; poll sees complete lines,
// room and the hang-up; vhangup needs its capability; a carrier loss, the secure attention key
// and a leader's exit (a kernel task's, or a captured program's at the door) end the line's
// session; console redirection holds its line until the hang-up; another session's line is
// taken only with the administrator's steal; a descriptor closed under a waiting read and a
// program killed mid-call hold nothing afterwards; and bad pointers are refused without a byte
// changed, a termio whose flag words fault included.
#include <atomic>
#include <cstring>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/address_space.h"
#include "sim/memory/vm.h"
#include "tests/dev32/syscall_numbers.h"
#include "tests/linux/drivers/tty_fixture.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/poll.h"
#include "linux/signal.h"
#include "os2/qvcurrent.h"

namespace {

using namespace ttyfx;
using door::Door;
using names::addr;
using names::put;

constexpr u32 O_RW = FILE_FL_RDWR;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr u32 TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCGETA = 0x5405, TCSETA = 0x5406, TIOCSCTTY = 0x540E, TIOCCONS = 0x541D,
              TIOCGSID = 0x5429;

long open_node(Door& d, sim::ProgramContext& ctx, const std::string& name, u32 major, u32 minor, u32 flags) {
  std::string path = "/t/" + name;
  long made = d.call(nr::sys_mknod, {addr(put(ctx, path)), S_IFCHR | 0666, as_passed(major, minor)});
  if (made && made != -EEXIST) return made;
  return d.call(nr::sys_open, {addr(put(ctx, path)), flags, 0});
}

// The program's local flags changed (set, cleared) with TCGETS and TCSETS.
long change_lflag(Door& d, sim::ProgramContext& ctx, long fd, tcflag_t set, tcflag_t clear) {
  auto* t = static_cast<termios*>(ctx.alloc(sizeof(termios)));
  long r = d.call(nr::sys_ioctl, {(u32)fd, TCGETS, addr(t)});
  if (r) return r;
  t->c_lflag = (t->c_lflag | set) & ~clear;
  return d.call(nr::sys_ioctl, {(u32)fd, TCSETS, addr(t)});
}

// The signal's bit in a set of the program's.
long block(Door& d, sim::ProgramContext& ctx, int sig) {
  auto* set = static_cast<u32*>(ctx.alloc(8));
  set[0] = 1u << (sig - 1);
  set[1] = 0;
  return d.call(nr::sys_rt_sigprocmask, {0 /* SIG_BLOCK */, addr(set), 0, 8});
}
// The signal's action: ignored (kIgnore) or a routine of the program's (never run: handled
// signals are dropped at the door's exit).
constexpr u32 kIgnore = 1, kHandler = 0x10000;
long set_action(Door& d, sim::ProgramContext& ctx, int sig, u32 handler) {
  auto* act = static_cast<u32*>(ctx.alloc(20));
  std::memset(act, 0, 20);
  act[0] = handler;
  return d.call(nr::sys_rt_sigaction, {(u32)sig, addr(act), 0, 8});
}
bool is_pending(Door& d, sim::ProgramContext& ctx, int sig) {
  auto* set = static_cast<u32*>(ctx.alloc(8));
  set[0] = set[1] = 0;
  d.call(nr::sys_rt_sigpending, {addr(set), 8});
  return set[0] & (1u << (sig - 1));
}

// In the program: its pid in *own, a session of its own, and line 0 opened as its terminal.
long leader_opens(Door& d, sim::ProgramContext& ctx, long* own) {
  *own = d.call(nr::sys_getpid, {});
  d.call(nr::sys_setsid, {});
  return open_node(d, ctx, "f0", kMajor, 0, O_RW);
}

// The program's effective capability taken out or put back (it stays permitted).
void set_capability(Door& d, sim::ProgramContext& ctx, int cap, bool on) {
  auto* h = static_cast<u32*>(ctx.alloc(8));
  auto* data = static_cast<u32*>(ctx.alloc(12));
  h[0] = 0x19980330;
  h[1] = 0;
  d.call(nr::sys_capget, {addr(h), addr(data)});
  if (on)
    data[0] |= 1u << cap;
  else
    data[0] &= ~(1u << cap);
  d.call(nr::sys_capset, {addr(h), addr(data)});
}

std::atomic<int> g_ready;

// In the program: waits until the test has set g_ready to v, sleeping in the kernel between
// looks (a captured thread at ring 3 would keep the processor from the test's tasks).
void await(Door& d, sim::ProgramContext& ctx, int v) {
  auto* ts = static_cast<u32*>(ctx.alloc(8));
  ts[0] = 0;
  ts[1] = 1000000;
  while (g_ready.load() != v) d.call(nr::sys_nanosleep, {addr(ts), 0});
}

class TtyDoor : public ChrMachine {
 protected:
  void SetUp() override {
    ChrMachine::SetUp();
    g_drv = {};
    g_ready = 0;
    run([] { register_line_driver(); });
  }
  tty_struct* line(int index = 0) { return g_drv.line->ttys[index]; }
  // Waits until the line's reader sleeps, then feeds it the bytes as the driver would.
  void feed_reader(const std::string& bytes, int index = 0) {
    ASSERT_TRUE(wait_until([this, index] { return line(index) && waitqueue_active(&line(index)->read_wait); }, 20000));
    tty_struct* tty = line(index);
    static std::string held;
    held = bytes;
    run([tty] { input(tty, held.data(), (int)held.size()); });
  }
  door::BadPointers bad_{tm_.machine()};
};

// ---- signals of a captured session leader's line ----

struct SignalRow {
  const char* name;
  tcflag_t lflag_on, lflag_off;
  int blocked;         // a signal the program blocks
  int handled;         // a signal the program handles
  std::string before;  // held before the character
  std::string ch;      // what the test types while the program reads
  long read;           // what the read answers
  u32 status;          // the ended task's status, as its parent collects it (0: it goes on)
  int held_after;      // bytes held in the line after the character (-1: the reader may take them)
};

class TtyDoorSignals : public TtyDoor, public ::testing::WithParamInterface<SignalRow> {};

const SignalRow signal_rows[] = {
    {"interrupt", 0, 0, 0, 0, "xy", "\x03", -EINTR, SIGINT, 0},
    {"interrupt_without_flush", NOFLSH, 0, 0, 0, "xy", "\x03", -EINTR, SIGINT, 2},
    {"interrupt_handled", 0, 0, 0, SIGINT, "", "\x03", -EINTR, 0, 0},
    {"quit", 0, 0, 0, 0, "", "\x1c", -EINTR, SIGQUIT, 0},
    {"suspend", 0, 0, 0, 0, "", "\x1a", -EINTR, 0, 0},
    {"signals_off", 0, ISIG, 0, 0, "", "\x03\n", 2, 0, -1},
    {"interrupt_blocked", 0, 0, SIGINT, 0, "xy", "\x03", 1, 0, 0},
};

TEST_P(TtyDoorSignals, SignalCharactersOfTheLeadersLine) {
  const SignalRow& row = GetParam();
  static long got, own, after, sid;
  static bool pending_after;
  got = own = after = sid = 0;
  pending_after = false;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        own = d.call(nr::sys_getpid, {});
        sid = d.call(nr::sys_setsid, {});
        long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW);
        if (row.lflag_on || row.lflag_off) change_lflag(d, ctx, fd, row.lflag_on, row.lflag_off);
        if (row.blocked) block(d, ctx, row.blocked);
        if (row.handled) set_action(d, ctx, row.handled, kHandler);
        char* buf = put(ctx, std::string(64, '\0'));
        g_ready = 1;
        got = d.call(nr::sys_read, {(u32)fd, addr(buf), 64});
        if (row.blocked) pending_after = is_pending(d, ctx, row.blocked);
        after = d.call(nr::sys_getpid, {});
        d.call(nr::sys_close, {(u32)fd});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([] { return g_ready.load() != 0; }, 20000));
  ASSERT_TRUE(wait_until([this] { return line() && waitqueue_active(&line()->read_wait); }, 20000));
  tty_struct* tty = line();
  static std::string typed;
  static int held;
  typed = row.before + row.ch;
  run([tty] {
    // At once, so that what is held is seen before the reader runs (and may end, and free
    // the line).
    tty_set(tty, TTY_LOW_LATENCY, true);
    input(tty, typed.data(), (int)typed.size());
    held = tty->read_cnt;
  });
  if (row.blocked) feed_reader("\n");  // the read goes on to the line's end
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(got, row.read);
  EXPECT_EQ(sid, own);
  if (row.held_after >= 0) EXPECT_EQ(held, row.held_after) << "input held after the character";
  // An ended task's program goes on, its calls served by tasks of their own; the task's
  // parent collects the signal as its status.
  if (row.status) {
    EXPECT_NE(after, own) << "the task ended";
    u32 status = 0;
    EXPECT_EQ(collect((int)own, &status), own);
    EXPECT_EQ(status, row.status);
  } else {
    EXPECT_EQ(after, own) << "the program's task goes on";
  }
  if (row.blocked) EXPECT_TRUE(pending_after);
}

INSTANTIATE_TEST_SUITE_P(Rows, TtyDoorSignals, ::testing::ValuesIn(signal_rows),
                         [](const ::testing::TestParamInfo<SignalRow>& i) { return std::string(i.param.name); });

// ---- background readers ----

// The leader's own group is orphaned (its parent is of another session): moved out of the
// foreground, its reads fail at once, as with SIGTTIN ignored.
TEST_F(TtyDoor, AReaderOutsideTheForegroundGroupIsRefused) {
  static long first, ignored;
  g_ready = 0;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        d.call(nr::sys_setsid, {});
        long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW);
        g_ready = 1;
        await(d, ctx, 2);
        char* buf = put(ctx, std::string(8, '\0'));
        first = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        set_action(d, ctx, SIGTTIN, kIgnore);
        ignored = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        g_ready = 3;
        await(d, ctx, 4);
        d.call(nr::sys_close, {(u32)fd});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  tty_struct* tty = line();
  run([tty] { tty->pgrp += 1000; });
  g_ready = 2;
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 3; }, 20000));
  run([tty] { tty->pgrp -= 1000; });
  g_ready = 4;
  wait_program(pid);
  EXPECT_EQ(first, -EIO);
  EXPECT_EQ(ignored, -EIO);
}

// ---- a session a kernel task leads ----

// A kernel task leads a session with line 0 as its terminal, and forks the loader of a
// captured program: the program's task is the leader's child, of its session. In a group of
// its own it is then in the background of a group that is not orphaned (its parent is of the
// same session, in another group).
struct Led {
  uint16_t pid;                 // the program's
  std::atomic<int> registered;  // its capture is ready
  std::atomic<int> stage;       // how far the leader is
  long fd;                      // the leader's descriptor of the line
  long child;                   // the program's task's pid
  u32 status;                   // as the leader collects it
  long collected;
  bool hang_up_at_exit;         // the leader ends (foreground: the program's group), not collects
};
Led g_led;

void led_loader(void*) {
  QV_set_ti_for_pidtid(current_thread_info(), g_led.pid, 1);
  g_led.registered = 1;
  QV_UtilStackWaitForCaptureAndExit(g_led.pid, 1, 0);
}

// The program's first call, once its loader is ready: its capture.
void await_capture(sim::ProgramContext& ctx) {
  while (!g_led.registered.load()) ctx.api->DosSleep(1);
}

class TtyDoorLed : public TtyDoor {
 protected:
  // Starts the program and its leader; the leader ends once the program has ended (having
  // collected it) or, with hang_up_at_exit, once the test sets stage 2.
  void lead(sim::ProgramMain main, bool hang_up_at_exit) {
    g_led.registered = 0;
    g_led.stage = 0;
    g_led.hang_up_at_exit = hang_up_at_exit;
    g_led.pid = start_program(main, false);
    static std::function<void()> leader;
    leader = [] {
      current_thread_info()->addr_limit = KERNEL_DS;
      sys_setsid();
      Nodes n;
      g_led.fd = n.node("f0", kMajor, 0);
      task_struct* child = spawn(led_loader, nullptr, "loader");
      g_led.child = child ? child->pid : -1;
      g_led.stage = 1;
      if (g_led.hang_up_at_exit) {
        while (g_led.stage.load() != 2) sleep_a_tick();
        return;  // the leader's exit
      }
      static unsigned int status;
      g_led.collected = sys_wait4((pid_t)g_led.child, &status, 0, nullptr);
      g_led.status = status;
      sys_close((unsigned)g_led.fd);
    };
    leader_task_ = start(&leader, "leader");
    ASSERT_NE(leader_task_, nullptr);
  }
  task_struct* leader_task_ = nullptr;
};

// Its reads answer -4 at every try (SIGTTIN cannot stop it), -EIO with SIGTTIN ignored; with
// TOSTOP its writes, and its settings changes always, answer -4 (SIGTTOU).
TEST_F(TtyDoorLed, TheBackgroundOfAGroupThatIsNotOrphaned) {
  static long setpgid, first, second, ignored, wrote, tcsets, wrote_plain, own;
  lead(
      [](sim::ProgramContext& ctx) {
        await_capture(ctx);
        Door d(ctx);
        own = d.call(nr::sys_getpid, {});
        setpgid = d.call(nr::sys_setpgid, {0, 0});
        long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW);
        char* buf = put(ctx, std::string(8, 'w'));
        wrote_plain = d.call(nr::sys_write, {(u32)fd, addr(buf), 2});
        first = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        second = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        auto* t = static_cast<termios*>(ctx.alloc(sizeof(termios)));
        d.call(nr::sys_ioctl, {(u32)fd, TCGETS, addr(t)});
        tcsets = d.call(nr::sys_ioctl, {(u32)fd, TCSETS, addr(t)});
        g_ready = 1;
        await(d, ctx, 2);  // the leader's side sets TOSTOP
        wrote = d.call(nr::sys_write, {(u32)fd, addr(buf), 2});
        set_action(d, ctx, SIGTTIN, kIgnore);
        ignored = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        d.call(nr::sys_close, {(u32)fd});
        d.call(nr::sys_exit, {7});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  tty_struct* tty = line();
  run([tty] { tty->termios->c_lflag |= TOSTOP; });
  g_ready = 2;
  wait_program(g_led.pid);
  ASSERT_TRUE(wait_until([this] { return finished(leader_task_); }, 20000));
  EXPECT_EQ(setpgid, 0);
  EXPECT_EQ(own, g_led.child) << "the leader's child runs the program";
  EXPECT_EQ(wrote_plain, 2) << "without TOSTOP the background writes";
  EXPECT_EQ(first, -EINTR);
  EXPECT_EQ(second, -EINTR);
  EXPECT_EQ(tcsets, -EINTR);
  EXPECT_EQ(wrote, -EINTR);
  EXPECT_EQ(ignored, -EIO);
  EXPECT_EQ(g_led.collected, g_led.child);
  EXPECT_EQ(g_led.status, 0x700u);
}

// The leader's exit hangs its line up: SIGHUP to the foreground group ends the reading
// program's task (status 1, as process 1, its parent then, collects it).
TEST_F(TtyDoorLed, TheLeadersExitHangsUpTheLineForTheForegroundGroup) {
  static long own, got, after;
  lead(
      [](sim::ProgramContext& ctx) {
        await_capture(ctx);
        Door d(ctx);
        own = d.call(nr::sys_getpid, {});
        d.call(nr::sys_setpgid, {0, 0});
        long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW);
        char* buf = put(ctx, std::string(8, '\0'));
        g_ready = 1;
        await(d, ctx, 2);
        got = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        after = d.call(nr::sys_getpid, {});
        d.call(nr::sys_close, {(u32)fd});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  tty_struct* tty = line();
  static int fg;
  fg = (int)own;
  run([tty] { tty->pgrp = fg; });  // the leader moved the program's group to the foreground
  g_ready = 2;
  ASSERT_TRUE(wait_until([tty] { return waitqueue_active(&tty->read_wait); }, 20000));
  g_led.stage = 2;
  wait_program(g_led.pid);
  EXPECT_EQ(got, 0) << "a hung-up line reads as its end";
  EXPECT_NE(after, own) << "SIGHUP ended the task";
  EXPECT_EQ(g_drv.ends[0].calls[OP_HANGUP], 1u);
  static long reaped;
  static unsigned int status;
  static std::atomic<int> done;
  done = 0;
  linux_tasks::run_as_pid1(
      tm_,
      [](void*) {
        current_thread_info()->addr_limit = KERNEL_DS;
        reaped = sys_wait4((pid_t)own, &status, WNOHANG, nullptr);
        done = 1;
      },
      nullptr);
  ASSERT_TRUE(wait_until([] { return done.load() != 0; }, 20000));
  EXPECT_EQ(reaped, own);
  EXPECT_EQ(status, (u32)SIGHUP);
}

// A captured leader's exit through the door hangs its line up as any leader's exit does: a
// file of the line another task holds is dead from then on.
TEST_F(TtyDoor, ACapturedLeadersExitHangsUpItsLine) {
  static long own, exited;
  static file* other;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        leader_opens(d, ctx, &own);
        g_ready = 1;
        await(d, ctx, 2);
        exited = d.call(nr::sys_exit, {3});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  run([] {
    Nodes n;
    long fd = n.open("f0");
    other = fget((unsigned)fd);
    sys_close((unsigned)fd);
  });
  g_ready = 2;
  wait_program(pid);
  static bool dead;
  static long wrote;
  run([] {
    dead = tty_hung_up_p(other);
    static char c = 'x';
    wrote = other->f_op->write(other, &c, 1, &other->f_pos);
    fput(other);
  });
  EXPECT_EQ(exited, 0);
  EXPECT_TRUE(dead);
  EXPECT_EQ(wrote, -EIO);
  EXPECT_EQ(g_drv.ends[0].calls[OP_HANGUP], 1u);
  u32 status = 0;
  EXPECT_EQ(collect((int)own, &status), own);
  EXPECT_EQ(status, 0x300u);
}

// ---- poll ----

TEST_F(TtyDoor, PollSeesCompleteLinesRoomAndTheHangUp) {
  static unsigned partial, complete, vmin2, vmin3, out_full, out_room, hung;
  static long hung_read;
  g_ready = 0;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW);
        auto* p = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
        auto poll = [&] {
          p->fd = (int)fd;
          p->events = POLLIN | POLLOUT | POLLRDNORM;
          p->revents = 0;
          d.call(nr::sys_poll, {addr(p), 1, 0});
          return (unsigned)p->revents;
        };
        g_ready = 1;
        await(d, ctx, 2);
        partial = poll();  // "ab" held
        g_ready = 3;
        await(d, ctx, 4);
        complete = poll();  // "ab\n"
        change_lflag(d, ctx, fd, 0, ICANON);
        auto* t = static_cast<termios*>(ctx.alloc(sizeof(termios)));
        d.call(nr::sys_ioctl, {(u32)fd, TCGETS, addr(t)});
        t->c_cc[VMIN] = 4;
        d.call(nr::sys_ioctl, {(u32)fd, TCSETS, addr(t)});
        vmin2 = poll();  // 3 held, 4 wanted
        t->c_cc[VMIN] = 3;
        d.call(nr::sys_ioctl, {(u32)fd, TCSETS, addr(t)});
        vmin3 = poll();
        g_drv.ends[0].hold = true;
        g_drv.ends[0].held = 256;
        out_full = poll();
        g_drv.ends[0].held = 255;
        out_room = poll();
        g_drv.ends[0].held = 0;
        g_ready = 5;
        await(d, ctx, 6);
        hung = poll();
        char* buf = put(ctx, std::string(8, '\0'));
        hung_read = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        d.call(nr::sys_close, {(u32)fd});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  tty_struct* tty = line();
  run([tty] { input(tty, "ab"); });
  g_ready = 2;
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 3; }, 20000));
  run([tty] { input(tty, "\n"); });
  g_ready = 4;
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 5; }, 20000));
  run([tty] {
    tty_hangup(tty);
    flush_scheduled_work();
  });
  g_ready = 6;
  wait_program(pid);
  EXPECT_EQ(partial, (unsigned)POLLOUT);
  EXPECT_EQ(complete, (unsigned)(POLLIN | POLLRDNORM | POLLOUT));
  EXPECT_EQ(vmin2 & POLLIN, 0u);
  EXPECT_EQ(vmin3 & POLLIN, (unsigned)POLLIN);
  EXPECT_EQ(out_full & POLLOUT, 0u);
  EXPECT_EQ(out_room & POLLOUT, (unsigned)POLLOUT);
  EXPECT_EQ(hung, 0x15Du & (POLLIN | POLLOUT | POLLRDNORM | 0x18));
  EXPECT_EQ(hung_read, 0);
}

// ---- hang-up ----

TEST_F(TtyDoor, VhangupNeedsItsCapabilityAndEndsTheLeader) {
  static long refused, own, after;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        long fd = leader_opens(d, ctx, &own);
        set_capability(d, ctx, CAP_SYS_TTY_CONFIG, false);
        refused = d.call(nr::sys_vhangup, {});
        set_capability(d, ctx, CAP_SYS_TTY_CONFIG, true);
        d.call(nr::sys_vhangup, {});  // at once: SIGHUP ends the leader at the door's exit
        after = d.call(nr::sys_getpid, {});
        d.call(nr::sys_close, {(u32)fd});
        return 0;
      },
      true);
  wait_program(pid);
  EXPECT_EQ(refused, -EPERM);
  EXPECT_NE(after, own) << "the task ended";
  u32 status = 0;
  EXPECT_EQ(collect((int)own, &status), own);
  EXPECT_EQ(status, (u32)SIGHUP);
  EXPECT_EQ(g_drv.ends[0].calls[OP_HANGUP], 1u);
}

// A carrier loss (the events thread hangs the line up) ends the reading leader with SIGHUP,
// the secure attention key (killing each process of the line's session) with SIGKILL.
TEST_F(TtyDoor, AReadingLeaderEndsAtACarrierLossOrTheSecureAttentionKey) {
  struct Row {
    const char* name;
    void (*driver)(tty_struct*);
    long read;
    u32 status;
  };
  const Row rows[] = {
      {"carrier loss", [](tty_struct* t) { tty_hangup(t); }, 0, SIGHUP},
      {"secure attention key", [](tty_struct* t) { do_SAK(t); }, -EINTR, SIGKILL},
  };
  for (const Row& row : rows) {
    static long own, got, after;
    g_ready = 0;
    uint16_t pid = start_program(
        [&](sim::ProgramContext& ctx) {
          Door d(ctx);
          long fd = leader_opens(d, ctx, &own);
          char* buf = put(ctx, std::string(8, '\0'));
          g_ready = 1;
          got = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
          after = d.call(nr::sys_getpid, {});
          d.call(nr::sys_close, {(u32)fd});
          return 0;
        },
        true);
    ASSERT_TRUE(wait_until([this] { return g_ready.load() == 1 && line() && waitqueue_active(&line()->read_wait); },
                           20000)) << row.name;
    static tty_struct* tty;
    static void (*act)(tty_struct*);
    tty = line();
    act = row.driver;
    run([] {
      act(tty);
      flush_scheduled_work();
    });
    wait_program(pid);
    EXPECT_EQ(got, row.read) << row.name;
    EXPECT_NE(after, own) << row.name << ": the task ended";
    u32 status = 0;
    EXPECT_EQ(collect((int)own, &status), own) << row.name;
    EXPECT_EQ(status, row.status) << row.name;
  }
  EXPECT_TRUE(printed("p->signal->session==tty->session\n"));
}

// ---- console redirection, taking another session's line ----

// TIOCCONS keeps its file, and with it the line, past the descriptor's close; no console
// file can undo it (none opens: no console driver), only the line's hang-up lets it go.
TEST_F(TtyDoor, ConsoleRedirectionHoldsItsLineUntilTheHangUp) {
  static long first, closed, busy, console, after_hangup, second_closed;
  g_ready = 0;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW);
        first = d.call(nr::sys_ioctl, {(u32)fd, TIOCCONS, 0});
        closed = d.call(nr::sys_close, {(u32)fd});
        long other = open_node(d, ctx, "f1", kMajor, 1, O_RW);
        busy = d.call(nr::sys_ioctl, {(u32)other, TIOCCONS, 0});
        console = open_node(d, ctx, "console", 5, 1, O_RW);
        g_ready = 1;
        await(d, ctx, 2);
        after_hangup = d.call(nr::sys_ioctl, {(u32)other, TIOCCONS, 0});
        second_closed = d.call(nr::sys_close, {(u32)other});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  static bool held, freed;
  run([this] {
    tty_struct* tty = line(0);
    held = tty && tty->count == 1;
    tty_hangup(tty);
    flush_scheduled_work();
    freed = line(0) == nullptr;
  });
  g_ready = 2;
  wait_program(pid);
  static bool held_other, freed_other;
  run([this] {
    held_other = line(1) != nullptr;
    tty_hangup(line(1));
    flush_scheduled_work();
    freed_other = line(1) == nullptr;
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(held) << "the redirection holds the line";
  EXPECT_EQ(busy, -EBUSY);
  EXPECT_EQ(console, -ENODEV);
  EXPECT_TRUE(freed) << "the hang-up let it go";
  EXPECT_EQ(after_hangup, 0);
  EXPECT_EQ(second_closed, 0);
  EXPECT_TRUE(held_other);
  EXPECT_TRUE(freed_other);
}

// A leader takes a line another session holds only with arg 1 and CAP_SYS_ADMIN; that
// session loses it.
TEST_F(TtyDoor, AnotherSessionsLineIsTakenOnlyWithArg1AndTheAdministrator) {
  static long plain, without, with, sid, own;
  static bool lost;
  static std::atomic<int> stage;
  stage = 0;
  static std::function<void()> holder;
  holder = [] {
    current_thread_info()->addr_limit = KERNEL_DS;
    sys_setsid();
    Nodes n;
    long fd = n.node("f0", kMajor, 0);
    stage = 1;
    while (stage.load() != 2) sleep_a_tick();
    lost = current->signal->tty == nullptr;
    sys_close((unsigned)fd);
  };
  task_struct* h = start(&holder, "holder");
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 20000));
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        long fd = leader_opens(d, ctx, &own);  // the line is the holder's: no terminal
        plain = d.call(nr::sys_ioctl, {(u32)fd, TIOCSCTTY, 0});
        set_capability(d, ctx, CAP_SYS_ADMIN, false);
        without = d.call(nr::sys_ioctl, {(u32)fd, TIOCSCTTY, 1});
        set_capability(d, ctx, CAP_SYS_ADMIN, true);
        with = d.call(nr::sys_ioctl, {(u32)fd, TIOCSCTTY, 1});
        auto* v = static_cast<int*>(ctx.alloc(4));
        d.call(nr::sys_ioctl, {(u32)fd, TIOCGSID, addr(v)});
        sid = *v;
        d.call(nr::sys_close, {(u32)fd});
        return 0;
      },
      true);
  wait_program(pid);
  stage = 2;
  ASSERT_TRUE(wait_until([h] { return finished(h); }, 20000));
  EXPECT_EQ(plain, -EPERM);
  EXPECT_EQ(without, -EPERM);
  EXPECT_EQ(with, 0);
  EXPECT_EQ(sid, own);
  EXPECT_TRUE(lost) << "the holder's session lost the line";
}

// ---- closing and ending mid-call ----

// What calls hold while they run (locks of programs' memory, open files, lines): a call that
// holds nothing at its end leaves it as it was. (The memory blocks are left out: caches grow.)
struct Holding {
  u64 locks, held;
  u32 files;
  int lines;
  bool operator==(const Holding&) const = default;
};
void PrintTo(const Holding& h, std::ostream* os) {
  *os << "{locks " << h.locks << ", held " << h.held << ", " << h.files << " files, " << h.lines << " lines}";
}

class TtyDoorHostile : public TtyDoor {
 protected:
  Holding holding() {
    static u32 files;
    static int lines;
    run([] {
      files = objects_in_use(cache_named("filp"));
      lines = 0;
      for (int i = 0; i < kLines; i++) lines += g_drv.line->ttys[i] != nullptr;
      if (g_drv.master) lines += g_drv.master->ttys[0] != nullptr;
      if (g_drv.slave) lines += g_drv.slave->ttys[0] != nullptr;
    });
    door::Held m = door::held(tm_.machine());
    return {m.counts.locks, m.locks, files, lines};
  }
};

// Another thread closes the descriptor a read waits on: the read keeps its file and ends
// with the next input; the line goes with the read's end and nothing is held.
TEST_F(TtyDoorHostile, ADescriptorClosedWhileAReadWaits) {
  Holding before = holding();
  static long got, closed;
  static std::string bytes;
  g_ready = 0;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW);
        char* buf = put(ctx, std::string(8, '\0'));
        uint32_t tid = 0;
        ctx.api->DosCreateThread(&tid, [&ctx, fd, buf] {
          Door d2(ctx);
          got = d2.call(nr::sys_read, {(u32)fd, addr(buf), 8});
          if (got > 0) bytes.assign(buf, (size_t)got);
        });
        while (!(g_drv.line->ttys[0] && waitqueue_active(&g_drv.line->ttys[0]->read_wait))) ctx.api->DosSleep(1);
        closed = d.call(nr::sys_close, {(u32)fd});
        g_ready = 1;
        ctx.api->DosWaitThread(tid);
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  feed_reader("x\n");
  wait_program(pid);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(bytes, "x\n");
  EXPECT_EQ(holding(), before);
}

// A captured program killed while its call waits, by the test or by its own other thread:
// the call answers -4 and changes nothing, the task's parent collects status 9, the line
// goes, nothing is held, and tasks started afterwards run (a pause involves no line).
TEST_F(TtyDoorHostile, AProgramKilledWhileItsCallWaits) {
  enum Call { PAUSE, READ, DRAIN };
  struct Row {
    const char* name;
    Call call;  // DRAIN: TCSETSW waiting for the driver's bytes
    bool by_own_thread;
  };
  const Row rows[] = {{"pause", PAUSE, false}, {"pause, by its other thread", PAUSE, true},
                      {"read", READ, false}, {"TCSETSW", DRAIN, false}};
  for (const Row& row : rows) {
    Holding before = holding();
    static long own, got;
    static Row r;
    r = row;
    g_drv.ends[0].hold = row.call == DRAIN;
    g_drv.ends[0].held = row.call == DRAIN ? 5 : 0;
    g_ready = 0;
    task_struct* task = nullptr;
    uint16_t pid = start_program(
        [&](sim::ProgramContext& ctx) {
          Door d(ctx);
          own = d.call(nr::sys_getpid, {});
          long fd = r.call == PAUSE ? -1 : open_node(d, ctx, "f0", kMajor, 0, O_RW);
          auto* t = static_cast<termios*>(ctx.alloc(sizeof(termios)));
          d.call(nr::sys_ioctl, {(u32)fd, TCGETS, addr(t)});
          t->c_lflag &= ~ECHO;
          uint32_t tid = 0;
          if (r.by_own_thread)
            ctx.api->DosCreateThread(&tid, [&ctx] {
              Door d2(ctx);
              while (captured_task()->state != TASK_INTERRUPTIBLE) ctx.api->DosSleep(1);
              d2.call(nr::sys_kill, {(u32)own, (u32)SIGKILL});
            });
          g_ready = 1;
          switch (r.call) {
            case PAUSE: got = d.call(nr::sys_pause, {}); break;
            case READ: got = d.call(nr::sys_read, {(u32)fd, addr(t), 8}); break;
            case DRAIN: got = d.call(nr::sys_ioctl, {(u32)fd, TCSETSW, addr(t)}); break;
          }
          if (tid) ctx.api->DosWaitThread(tid);
          return 0;
        },
        true, &task);
    if (!row.by_own_thread) {
      ASSERT_TRUE(wait_until([&] { return g_ready.load() == 1 && task->state == TASK_INTERRUPTIBLE; }, 20000))
          << row.name;
      static int target;
      target = (int)own;
      run([] { kill_proc(target, SIGKILL, 1); });
    }
    wait_program(pid);
    EXPECT_EQ(got, -EINTR) << row.name;
    if (row.call != PAUSE) {
      // The settings outlive the line in the driver's slot.
      static termios settings;
      run([] { settings = *g_drv.line->termios[0]; });
      EXPECT_NE(settings.c_lflag & ECHO, 0u) << row.name;
    }
    u32 status = 0;
    EXPECT_EQ(collect((int)own, &status), own) << row.name;
    EXPECT_EQ(status, (u32)SIGKILL) << row.name;
    g_drv.ends[0].held = 0;
    EXPECT_EQ(holding(), before) << row.name;
    static bool ran;
    ran = false;
    run([] { ran = true; });
    EXPECT_TRUE(ran) << row.name;
  }
}

// ---- bad pointers ----

TEST_F(TtyDoor, BadPointersAreRefusedAndATermioWhoseFlagsFaultChangesNothing) {
  std::vector<std::string> refused;
  static long seta;
  static bool untouched, unchanged;
  g_ready = 0;
  uint16_t pid = start_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    long fd = open_node(d, ctx, "f0", kMajor, 0, O_RW | FILE_FL_NONBLOCK);
    g_ready = 1;
    await(d, ctx, 2);
    auto add = [&](const char* what, const std::vector<std::string>& r) {
      for (const std::string& s : r) refused.push_back(std::string(what) + ": " + s);
    };
    add("read", bad_.refused(4, [&](u32 p) { return d.call(nr::sys_read, {(u32)fd, p, 4}); }));
    add("write", bad_.refused(4, [&](u32 p) { return d.call(nr::sys_write, {(u32)fd, p, 4}); }, false));
    add("TCGETS", bad_.refused(36, [&](u32 p) { return d.call(nr::sys_ioctl, {(u32)fd, TCGETS, p}); }));
    add("TCSETS", bad_.refused(36, [&](u32 p) { return d.call(nr::sys_ioctl, {(u32)fd, TCSETS, p}); }, false));
    add("TCSETA", bad_.refused(18, [&](u32 p) { return d.call(nr::sys_ioctl, {(u32)fd, TCSETA, p}); }, false));
    add("TCGETA", bad_.refused(18, [&](u32 p) { return d.call(nr::sys_ioctl, {(u32)fd, TCGETA, p}); }));
    add("TIOCGWINSZ", bad_.refused(8, [&](u32 p) { return d.call(nr::sys_ioctl, {(u32)fd, 0x5413, p}); }));
    add("TIOCINQ", bad_.refused(4, [&](u32 p) { return d.call(nr::sys_ioctl, {(u32)fd, 0x541B, p}); }));
    add("TIOCSTI", bad_.refused(1, [&](u32 p) { return d.call(nr::sys_ioctl, {(u32)fd, 0x5412, p}); }, false));
    untouched = bad_.untouched();
    // A termio whose flag words lie on an unmapped page and whose characters do not.
    const u32 page = sim::kUserLimit - 4096;
    if (!tm_.machine().vm().map_program(page, 4096, true, ctx.pid)) std::abort();
    auto* t = reinterpret_cast<unsigned char*>(page - 9);
    std::memset(t + 9, 'q', 8);
    seta = d.call(nr::sys_ioctl, {(u32)fd, TCSETA, addr(t)});
    g_ready = 3;
    await(d, ctx, 4);
    d.call(nr::sys_close, {(u32)fd});
    return 0;
  }, false);
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 1; }, 20000));
  tty_struct* tty = line();
  static termios before;
  run([tty] {
    input(tty, "abcdefgh\n");
    before = *tty->termios;
  });
  g_ready = 2;
  ASSERT_TRUE(wait_until([] { return g_ready.load() == 3; }, 20000));
  run([tty] { unchanged = !tavro::memcmp(&before, tty->termios, sizeof before); });
  g_ready = 4;
  wait_program(pid);
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_TRUE(untouched);
  EXPECT_EQ(seta, -EFAULT);
  EXPECT_TRUE(unchanged);
}

}  // namespace

