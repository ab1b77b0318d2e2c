// Open tty lines at kernel level, through the in-test driver: canonical editing and echo, the
// buffer's limits, output processing and chunked writes, non-canonical timing, flow control
// and throttling, the settings ioctls, baud rates, hang-up, the secure attention key, the flip
// buffer and its flags, pairs in packet mode, asynchronous notification, and a driver that
// leaves its optional operations out.
#include "tests/linux/drivers/tty_fixture.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/fs.h"
#include "linux/poll.h"
#include "linux/smp_lock.h"
#include "linux/signal.h"

namespace {

using namespace ttyfx;

// These request numbers are spelled out here, and the tests pass them straight to sys_ioctl or
// tty_ioctl. A few requests that have no name in this list appear as bare hex values where they
// are used.
constexpr unsigned int TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404, TCSETA = 0x5406,
                       TCXONC = 0x540A, TCFLSH = 0x540B, TIOCINQ = 0x541B, TIOCOUTQ = 0x5411,
                       TIOCSSOFTCAR = 0x541A, TIOCGSOFTCAR = 0x5419, TIOCPKT = 0x5420, TIOCSLCKTRMIOS = 0x5457,
                       TIOCSETD = 0x5423, TIOCGETD = 0x5424, TCSBRK = 0x5409, TCSBRKP = 0x5425,
                       TIOCMSET = 0x5418, TIOCMGET = 0x5415, TIOCSTI = 0x5412, TIOCCONS = 0x541D,
                       TIOCEXCL = 0x540C;

// Returns a borrowed pointer. The reference taken by fget is dropped before the return, so the tty
// stays valid only while the descriptor, or another reference, keeps the file open. The descriptor
// must be open, since the result of fget is used unchecked.
tty_struct* line_of(long fd) {
  file* f = fget((unsigned)fd);
  auto* tty = static_cast<tty_struct*>(f->private_data);
  fput(f);
  return tty;
}
// Borrowed in the same way as in line_of: the caller gets no reference and must not fput the
// result. open_line_file below is the variant that hands over a reference.
file* file_of(long fd) {
  file* f = fget((unsigned)fd);
  fput(f);
  return f;
}
// The null poll table means that nothing is queued on the wait queues. The call cannot sleep and
// just returns the events that are ready now.
unsigned int poll_of(long fd) {
  file* f = fget((unsigned)fd);
  unsigned int m = f->f_op->poll(f, nullptr);
  fput(f);
  return m;
}
// Changes the flag on the open file itself, so each later read through that descriptor sees it
// until it is turned off again.
void set_nonblock(long fd, bool on) {
  file* f = file_of(fd);
  if (on)
    f->f_flags |= FILE_FL_NONBLOCK;
  else
    f->f_flags &= ~FILE_FL_NONBLOCK;
}

// Builds the string from the recorded length, so zero bytes in the output survive. The data lives
// in g_drv, not in the tty, so it can still be read after the line is closed, but must be read
// before g_drv is reset.
std::string captured(int index) { return std::string(g_drv.ends[index].cap, g_drv.ends[index].cap_len); }

// Driver code: the signal waits for the current task (or its group).
bool pending(int sig) {
  // Looks at both queues, because a signal sent to the process or its group lands in the shared
  // set and one aimed at a single task in the private set. The tests block a signal before
  // provoking it: a blocked signal stays queued even if its default action is to be ignored, as
  // with SIGWINCH and SIGCONT.
  return sigismember(&current->signal->shared_pending.signal, sig) || sigismember(&current->pending.signal, sig);
}

// Fixture for tests that drive one or two lines of the in-test driver. The driver's state is the
// global g_drv: it is cleared before each test, and again between the rows of the table tests, so
// call counts and captured output start from zero.
class TtyLine : public ChrMachine {
 protected:
  void SetUp() override {
    ChrMachine::SetUp();
    g_drv = {};
  }
  // Driver code: line 0 of the registered driver opened on node /t/f0, input at once.
  static long open_line(const char* name = "f0", int index = 0) {
    Nodes n;
    n.make(name, kMajor, (u32)index);  // made once per test
    long fd = n.open(name);
    // Low latency makes pushed input go to the discipline at once instead of through the events
    // thread, so a test can check the result right after calling input(). A failed open returns
    // its negative code and touches no tty.
    if (fd >= 0) tty_set(line_of(fd), TTY_LOW_LATENCY, true);
    return fd;
  }
  // Driver code: the same, kept as a file (with its reference) that any task may use.
  static file* open_line_file() {
    // The second reference is taken before the descriptor is closed. In the other order the close
    // would be the last one and would release the line. The caller owns the returned reference and
    // ends it with fput.
    long fd = open_line();
    file* f = fget((unsigned)fd);
    sys_close((unsigned)fd);
    return f;
  }
  // A holder of line 0 (a session leader with it as its terminal, or a task of no session) until
  // the secure attention key: whether SIGKILL came.
  bool sak_kills_holder(bool leader) {
    // The locals are static so that the holder, a lambda without captures, and the waiting code
    // share them. They are therefore set again on each call, and two calls must not overlap.
    static bool killed, as_leader;
    static volatile int ready;
    static tty_struct* tty;
    static std::function<void()> holder;
    killed = false;
    as_leader = leader;
    holder = [] {
      // The session has to exist before the open, because opening a line gives a terminal only to
      // a session leader that has none. Without this call the line belongs to no session and the
      // holder can be found only by its open file.
      if (as_leader) sys_setsid();
      long fd = open_line();
      tty = line_of(fd);
      ready = 1;
      for (;;) {
        // The state is set before the signal test. A signal arriving between the test and the
        // sleep then makes the task runnable again, so the wake-up is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) break;
        schedule_timeout(10);
      }
      // Sampled before flush_signals empties the queues. With SIGKILL flushed, the task goes on to
      // close its descriptor and finish normally, which is what the waiting side looks for.
      killed = pending(SIGKILL);
      flush_signals(current);
      sys_close((unsigned)fd);
    };
    // Cleared before the task starts, since the value 1 from an earlier call would let do_SAK run
    // on a stale tty pointer.
    ready = 0;
    task_struct* t = start(&holder, "holder");
    // A holder that does not get ready in time gives false, which the caller sees as "not killed".
    if (!wait_until([] { return ready == 1; }, 20000)) return false;
    run([] { do_SAK(tty); });
    // The answer is read only after the holder has finished, because the kill may land later than
    // the return of do_SAK.
    if (!wait_until([t] { return finished(t); }, 20000)) return false;
    return killed;
  }
};

// Driver code: non-canonical input without echo.
void raw_input(tty_struct* tty) {
  // Clears only these two local flags. IXON in c_iflag is left alone, so ^S and ^Q still act on a
  // line in this mode, and VMIN and VTIME keep their values.
  tty->termios->c_lflag &= ~(ICANON | ECHO);
  // The discipline caches parts of the settings, such as whether it is canonical, so it must be
  // told after the termios words are edited directly. Without the call it would go on in the old
  // mode.
  tty->ldisc.set_termios(tty, nullptr);
}


// ---- canonical input ----

struct CanonRow {
  // One case: the bytes typed, the local flags to clear and the input flags to set on top of the
  // defaults, then the bytes the reader should get and the echo the driver should have been given.
  const char* name;
  std::string in;
  tcflag_t lflag_off, iflag_on;
  std::string read, cap;
};

TEST_F(TtyLine, CanonicalEditingAndEcho) {
  // In "erase", the literal is split because \x7f followed by c would be read as one longer hex
  // escape. Typing a, b, erase, c, CR leaves "ac" and a newline, and the erased b is echoed as
  // backspace, blank, backspace. "word erase" takes away the blank and then "bar", four erasures,
  // and keeps "foo ". With IUTF8 one erase removes both bytes of a character; without it only the
  // second byte goes and \xc3 stays.
  const std::vector<CanonRow> rows = {
      {"erase", "ab\x7f" "c\r", 0, 0, "ac\n", "ab\b \bc\r\n"},
      {"word erase", "foo bar \x17\n", 0, 0, "foo \n", "foo bar \b \b\b \b\b \b\b \b\r\n"},
      {"eof on an empty line", "\x04", 0, 0, "", ""},
      {"eof ends a partial line", "ab\x04", 0, 0, "ab", "ab"},
      {"kill", "abc\x15x\n", 0, 0, "x\n", "abc\b \b\b \b\b \bx\r\n"},
      {"literal next", "\x16\x03\n", 0, 0, "\x03\n", "^\b^C\r\n"},
      {"reprint", "ab\x12\n", 0, 0, "ab\n", "ab^R\r\nab\r\n"},
      {"utf-8 erase", "\xc3\xa9\x7f\n", 0, IUTF8, "\n", std::string("\xc3\xa9\b \b\r\n")},
      {"byte erase", "\xc3\xa9\x7f\n", 0, 0, "\xc3\n", std::string("\xc3\xa9\b \b\r\n")},
      {"echo off", "ab\n", ECHO, 0, "ab\n", ""},
  };
  for (const CanonRow& row : rows) {
    static char got[256];
    static long n;
    static int sigs;
    run([&] {
      register_line_driver();
      long fd = open_line();
      tty_struct* tty = line_of(fd);
      tty->termios->c_lflag &= ~row.lflag_off;
      tty->termios->c_iflag |= row.iflag_on;
      tty->ldisc.set_termios(tty, nullptr);
      // The input is complete before the read starts. Each row ends in a carriage return, a
      // newline or ^D, so a line is ready and the read does not sleep.
      input(tty, row.in.data(), (int)row.in.size());
      KBuf kb;
      n = sys_read((unsigned)fd, kb.get(), sizeof got);
      if (n > 0) tavro::memcpy(got, kb.get(), (size_t)n);
      // Checks that no row raised a signal. It matters for "literal next", where ^C must be taken
      // as data because ^V came before it.
      sigs = signal_pending(current);
      sys_close((unsigned)fd);
      tty_unregister_driver(g_drv.line);
    });
    // A negative n is an error code, so it must not be turned into a string length; such a row
    // shows up as an empty result with the code in the message.
    EXPECT_EQ(std::string(got, n > 0 ? (size_t)n : 0), row.read) << row.name << " " << n;
    EXPECT_EQ(captured(0), row.cap) << row.name;
    EXPECT_EQ(sigs, 0) << row.name;
    // Comes after captured() has read the output and after the driver was unregistered through
    // g_drv.line, since both need the old contents.
    g_drv = {};
  }
}

// Without XTABS the tab itself is echoed and only the column is advanced, from 3 to 8. With XTABS
// the same step is echoed as 8 - 3 = 5 blanks.
TEST_F(TtyLine, TabsAreEchoedToTheNextStop) {
  static u32 column, column_x;
  run([&] {
    register_line_driver();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    input(tty, "abc\t");
    column = tty->column;
    tty->termios->c_oflag |= XTABS;
    // Puts the line back to the position after "abc", so that the second tab covers the same
    // distance as the first. The capture is emptied next, so that the final comparison sees only
    // the blanks.
    tty->column = 3;
    g_drv.ends[0].cap_len = 0;
    input(tty, "\t");
    column_x = tty->column;
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(column, 8u);
  EXPECT_EQ(column_x, 8u);
  EXPECT_EQ(captured(0), "     ");
}

TEST_F(TtyLine, AFullCanonicalBuffer) {
  static long first, second, bel_read, inq;
  static u32 bel_len;
  static char bel_byte;
  static int inq_r;
  run([&] {
    register_line_driver();
    KBuf kb(8192);
    char* big = kb.get();
    // With echo on: 4095 held, the next byte rings and is dropped.
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    tavro::memset(big, 'x', sizeof big);
    // The buffer has 4096 places and ordinary characters may fill 4095 of them. The last one is
    // kept for the character that ends the line, as without it a full line could never be
    // completed or read.
    input(tty, big, 4095);
    // Drops the echo of the 4095 bytes, so that the bell is the only thing in the capture.
    g_drv.ends[0].cap_len = 0;
    input(tty, "y");
    bel_len = g_drv.ends[0].cap_len;
    bel_byte = g_drv.ends[0].cap[0];
    bel_read = tty->read_cnt;
    sys_close((unsigned)fd);
    // With echo off: 4100 bytes and a newline read as one line of 4096.
    fd = open_line();
    tty = line_of(fd);
    tty->termios->c_lflag &= ~ECHO;
    tty->ldisc.set_termios(tty, nullptr);
    // Of the 4100 bytes 4095 are kept and 5 dropped. The newline then takes the reserved place,
    // which makes 4095 + 1 = 4096 bytes in one line.
    input(tty, big, 4100);
    input(tty, "\n");
    first = sys_read((unsigned)fd, big, 8192);
    // The second read is expected to find nothing. On a blocking file it would sleep for good
    // instead of returning -EAGAIN.
    set_nonblock(fd, true);
    second = sys_read((unsigned)fd, big, 8192);
    set_nonblock(fd, false);
    // TIOCINQ counts complete lines without their end-of-file marks.
    tty->termios->c_lflag |= ECHO;
    // Four bytes are typed, and ^D leaves a mark in the buffer that is no data. The count is
    // therefore 3, for "ab" and the newline.
    input(tty, "ab\n\x04");
    int* count = reinterpret_cast<int*>(big);
    inq_r = (int)sys_ioctl((unsigned)fd, TIOCINQ, (unsigned long)count);
    inq = *count;
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(bel_len, 1u);
  EXPECT_EQ(bel_byte, '\a');
  EXPECT_EQ(bel_read, 4095);
  EXPECT_EQ(first, 4096) << "the whole buffer is one line";
  EXPECT_EQ(second, -EAGAIN) << "nothing is left behind";
  EXPECT_EQ(inq_r, 0);
  EXPECT_EQ(inq, 3);
}

// ---- output ----

TEST_F(TtyLine, OutputProcessing) {
  // The flags in on are added to the line's defaults and those in off are removed. The first row
  // changes nothing and still expects a carriage return before the newline, so it shows that OPOST
  // and ONLCR are on by default.
  struct Row {
    const char* name;
    tcflag_t on, off;
    std::string out, cap;
  };
  // With ONOCR a carriage return at column 0 is dropped, so only the one after x is sent. In
  // "tabs" the column is 2 when the tab comes, so it becomes 8 - 2 = 6 blanks. In "ocrnl" the
  // newline made from the carriage return is sent as it is, without another carriage return in
  // front.
  const std::vector<Row> rows = {
      {"onlcr", 0, 0, "a\nb", "a\r\nb"},
      {"ocrnl", OCRNL, 0, "a\rb", "a\nb"},
      {"onocr", ONOCR, 0, "\rx\r", "x\r"},
      {"olcuc", OLCUC, 0, "abc", "ABC"},
      {"tabs", XTABS, 0, "ab\tc", "ab      c"},
      {"opost off", 0, OPOST, "a\n\tb", "a\n\tb"},
  };
  for (const Row& row : rows) {
    static long n;
    run([&] {
      register_line_driver();
      long fd = open_line();
      tty_struct* tty = line_of(fd);
      tty->termios->c_oflag = (tty->termios->c_oflag | row.on) & ~row.off;
      KBuf kb;
      tavro::memcpy(kb.get(), row.out.data(), row.out.size());
      n = sys_write((unsigned)fd, kb.get(), row.out.size());
      sys_close((unsigned)fd);
      tty_unregister_driver(g_drv.line);
    });
    // The write returns the number of bytes taken from the caller, not the number sent. In the
    // first row that is 3, although 4 bytes reach the driver.
    EXPECT_EQ(n, (long)row.out.size()) << row.name;
    EXPECT_EQ(captured(0), row.cap) << row.name;
    g_drv = {};
  }
}

TEST_F(TtyLine, LongWritesGoInChunksUnlessTheLineKeepsThemWhole) {
  static long split, whole;
  static u32 sizes[4], nsizes, whole_size, whole_calls;
  run([&] {
    register_line_driver();
    KBuf kb(40000);
    char* big = kb.get();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    // With output processing off the data goes to the driver in blocks, so each recorded driver
    // write corresponds to one chunk.
    tty->termios->c_oflag &= ~OPOST;
    // 40000 bytes are passed on as 16384 + 16384 + 7232, three driver calls, while the caller sees
    // one complete write.
    split = sys_write((unsigned)fd, big, 40000);
    nsizes = g_drv.ends[0].nwrites;
    for (u32 i = 0; i < 4; i++) sizes[i] = g_drv.ends[0].writes[i];
    // Restarts the record, so that writes[0] and the call count describe only the second write.
    g_drv.ends[0].nwrites = 0;
    set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
    whole = sys_write((unsigned)fd, big, 40000);
    whole_calls = g_drv.ends[0].nwrites;
    whole_size = g_drv.ends[0].writes[0];
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(split, 40000);
  EXPECT_EQ(nsizes, 3u);
  EXPECT_EQ(sizes[0], 16384u);
  EXPECT_EQ(sizes[1], 16384u);
  EXPECT_EQ(sizes[2], 7232u);
  EXPECT_EQ(whole, 40000);
  EXPECT_EQ(whole_calls, 1u);
  EXPECT_EQ(whole_size, 40000u);
}

TEST_F(TtyLine, ASignalBetweenChunksEndsTheWriteWithWhatWasWritten) {
  static long n, none;
  run([&] {
    register_line_driver();
    KBuf kb(40000);
    char* big = kb.get();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    tty->termios->c_oflag &= ~OPOST;
    // The driver raises the signal from inside its write operation, so it is pending once the
    // first chunk of 16384 bytes has been taken.
    g_drv.ends[0].signal_on_write = SIGUSR1;
    // Some data has already gone out when the signal is noticed, so the write reports that count
    // and not an error. The next call has written nothing yet, and so gets -ERESTARTSYS.
    n = sys_write((unsigned)fd, big, 40000);
    none = sys_write((unsigned)fd, big, 40000);  // still pending: nothing is written
    flush_signals(current);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(n, 16384);
  EXPECT_EQ(none, -ERESTARTSYS);
}

// ---- non-canonical ----

TEST_F(TtyLine, NonCanonicalMinimumAndTime) {
  // VTIME is in tenths of a second and min_ticks in jiffies. The rows count 31 ticks to a tenth,
  // so a VTIME of 5 gives 5 * 31 = 155. It is a lower limit, since a reader may be woken later
  // than its timer.
  struct Row {
    const char* name;
    int vmin, vtime;
    const char* before;  // input held before the read
    const char* later;   // input once the reader waits
    long result;
    long min_ticks;
  };
  // With VMIN 0 the time limits the whole read, and the read returns 0 when nothing comes. With
  // VMIN 2 and one byte already held, the timer runs out waiting for the next byte and the read
  // returns the 1 byte it has.
  const std::vector<Row> rows = {
      {"time only, nothing comes", 0, 5, "", "", 0, 155},
      {"neither", 0, 0, "", "", 0, 0},
      {"minimum 3", 3, 0, "ab", "c", 3, 0},
      {"minimum 2 with a timer", 2, 5, "a", "", 1, 155},
  };
  for (const Row& row : rows) {
    static long n, ticks;
    static file* f;
    run([&] {
      register_line_driver();
      // One task opens the line and another reads from it, so the line is kept as a file reference
      // and not as a descriptor, which would mean nothing in the reader's table.
      f = open_line_file();
      tty_struct* tty = static_cast<tty_struct*>(f->private_data);
      tty->termios->c_lflag &= ~(ICANON | ECHO);
      tty->termios->c_cc[VMIN] = (cc_t)row.vmin;
      tty->termios->c_cc[VTIME] = (cc_t)row.vtime;
      tty->ldisc.set_termios(tty, nullptr);
      input(tty, row.before);
    });
    std::function<void()> reader = [] {
      KBuf kb;
      // Only the read itself is timed, so the start of the task and its buffer allocation do not
      // count towards the minimum.
      unsigned long t0 = jiffies;
      n = vfs_read(f, kb.get(), 16, &f->f_pos);
      ticks = (long)(jiffies - t0);
    };
    task_struct* t = start(&reader, "reader");
    auto* tty = static_cast<tty_struct*>(f->private_data);
    if (*row.later) {
      // Waits until the reader is asleep on the queue. Sending the last byte sooner could let the
      // read find all three bytes at once, and the test would not show that two bytes are too few
      // for VMIN 3.
      ASSERT_TRUE(wait_until([tty] { return waitqueue_active(&tty->read_wait) != 0; }, 20000)) << row.name;
      EXPECT_FALSE(finished(t)) << row.name;
      run([&] { input(tty, row.later); });
    }
    ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000)) << row.name;
    run([] {
      // The reader has finished, so this drops the last reference and closes the line. It has to
      // come before the driver is unregistered.
      fput(f);
      tty_unregister_driver(g_drv.line);
    });
    EXPECT_EQ(n, row.result) << row.name;
    EXPECT_GE(ticks, row.min_ticks) << row.name;
    g_drv = {};
  }
}


// ---- flow control ----

TEST_F(TtyLine, FlowControl) {
  // Results are gathered here by the tasks and checked at the end. The struct is static, so it is
  // cleared explicitly before use.
  static struct {
    u32 stops, starts, stops_after_xon;
    bool stopped_by_s, writer_waited, started_by_q, ixany_started, ixany_dropped;
    long written;
    int xonc[5];
    char xchars[4];
    u32 nx;
    char via_write[4];
    u32 via_write_len;
  } s;
  s = {};
  static file* f;
  run([&] {
    register_line_driver();
    f = open_line_file();
    tty_struct* tty = static_cast<tty_struct*>(f->private_data);
    input(tty, "\x13");  // ^S
    s.stopped_by_s = tty_bit(tty, TTY_STOPPED);
    s.stops = g_drv.ends[0].calls[OP_STOP];
  });
  // A writer waits while output is stopped.
  std::function<void()> writer = [] {
    KBuf kb;
    tavro::memcpy(kb.get(), "hi", 2);
    s.written = vfs_write(f, kb.get(), 2, &f->f_pos);
  };
  auto* tty = static_cast<tty_struct*>(f->private_data);
  task_struct* w = start(&writer, "writer");
  // Only when the writer sits on write_wait is it certain that it was held up by the stop. Testing
  // finished() right after the start could be true to the expectation just because the task had
  // not run yet.
  ASSERT_TRUE(wait_until([tty] { return waitqueue_active(&tty->write_wait) != 0; }, 20000));
  s.writer_waited = !finished(w);
  run([&] {
    // ^Q clears the stopped state, calls the driver's start operation and wakes the writer, whose
    // two bytes can then go out.
    input(tty, "\x11");  // ^Q
    s.started_by_q = !tty_bit(tty, TTY_STOPPED);
    s.starts = g_drv.ends[0].calls[OP_START];
  });
  ASSERT_TRUE(wait_until([w] { return finished(w); }, 20000));
  run([&] {
    // With IXANY any byte restarts output and is dropped.
    tty->termios->c_iflag |= IXANY;
    input(tty, "\x13");
    // The count is taken after ^S, which is not stored, so an unchanged count after "k" proves
    // that the restarting byte was dropped too.
    u32 held = (u32)tty->read_cnt;
    input(tty, "k");
    s.ixany_started = !tty_bit(tty, TTY_STOPPED);
    s.ixany_dropped = (u32)tty->read_cnt == held;
    // TCXONC: 0 and 1 stop and start, 2 and 3 send STOP and START, 4 is refused.
    lock_kernel();
    // tty_ioctl is called directly here, so the test takes the big kernel lock that the ioctl
    // system call would otherwise take around it.
    for (int arg = 0; arg < 5; arg++) s.xonc[arg] = tty_ioctl(f->f_dentry->d_inode, f, TCXONC, (unsigned long)arg);
    unlock_kernel();
    // Exactly two characters are expected, one for argument 2 and one for argument 3. Arguments 0
    // and 1 act on the output without sending a character, and the refused 4 sends none.
    s.nx = g_drv.ends[0].nx;
    tavro::memcpy(s.xchars, g_drv.ends[0].xchars, 4);
    // Without send_xchar the character goes through write.
    tty->driver->send_xchar = nullptr;
    g_drv.ends[0].cap_len = 0;
    lock_kernel();
    tty_ioctl(f->f_dentry->d_inode, f, TCXONC, 2);
    unlock_kernel();
    s.via_write_len = g_drv.ends[0].cap_len;
    tavro::memcpy(s.via_write, g_drv.ends[0].cap, 4);
    fput(f);
  });
  EXPECT_TRUE(s.stopped_by_s);
  EXPECT_EQ(s.stops, 1u);
  EXPECT_TRUE(s.writer_waited);
  EXPECT_TRUE(s.started_by_q);
  EXPECT_EQ(s.starts, 1u);
  EXPECT_EQ(s.written, 2);
  EXPECT_TRUE(s.ixany_started);
  EXPECT_TRUE(s.ixany_dropped);
  EXPECT_EQ(s.xonc[0], 0);
  EXPECT_EQ(s.xonc[1], 0);
  EXPECT_EQ(s.xonc[2], 0);
  EXPECT_EQ(s.xonc[3], 0);
  EXPECT_EQ(s.xonc[4], -EINVAL);
  ASSERT_EQ(s.nx, 2u);
  EXPECT_EQ(s.xchars[0], '\x13');
  EXPECT_EQ(s.xchars[1], '\x11');
  EXPECT_EQ(s.via_write_len, 1u);
  EXPECT_EQ(s.via_write[0], '\x13');
}

TEST_F(TtyLine, NonCanonicalInputThrottlesOnceAndReadingResumesIt) {
  static u32 throttles, throttles_more, unthrottles_early, unthrottles;
  run([&] {
    register_line_driver();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    raw_input(tty);
    KBuf kb(4096);
    tavro::memset(kb.get(), 'q', 4096);
    // Leaves 127 free places, one fewer than the limit, so this one call is enough to ask the
    // driver to throttle.
    input(tty, kb.get(), 3968);  // 4095 - 3968 = 127 left: below 128
    throttles = g_drv.ends[0].calls[OP_THROTTLE];
    // Brings the total to 3978 bytes. The line is already throttled, so the driver must not be
    // asked a second time.
    input(tty, kb.get(), 10);
    throttles_more = g_drv.ends[0].calls[OP_THROTTLE];
    sys_read((unsigned)fd, kb.get(), 3000);
    unthrottles_early = g_drv.ends[0].calls[OP_UNTHROTTLE];
    // After the first read 978 bytes are held. This one takes 850 and leaves 128, which is low
    // enough to resume. The wide gap between the two limits keeps the driver from being switched
    // on and off for each byte.
    sys_read((unsigned)fd, kb.get(), 3978 - 3000 - 128);
    unthrottles = g_drv.ends[0].calls[OP_UNTHROTTLE];
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(throttles, 1u);
  EXPECT_EQ(throttles_more, 1u);
  EXPECT_EQ(unthrottles_early, 0u) << "978 bytes are still held";
  EXPECT_EQ(unthrottles, 1u);
}

// ---- settings ----

TEST_F(TtyLine, SettingsIoctls) {
  static struct {
    bool got_init;
    long drained_early, drained;
    int flushed_in, setsf;
    int lck_noadmin, lck;
    u32 lflag_after;
    int seta;
    u32 iflag_after_a;
    u8 line_after_a;
    int flsh[4];
    u32 flush_calls[4];
    int held_after[4];
    int softcar_set, softcar;
    u32 cflag_soft;
    int intr, interrupted_changed;
  } s;
  s = {};
  static file* f;
  static long drain_result;
  run([&] {
    register_line_driver();
    f = open_line_file();
  });
  auto* tty = static_cast<tty_struct*>(f->private_data);
  // Goes to tty_ioctl with the file, because several tasks issue requests and share no descriptor.
  // The lambda captures nothing, as f is static, so it converts to the plain function pointer kept
  // below.
  auto ioctl = [](unsigned int cmd, void* arg) {
    lock_kernel();
    int r = tty_ioctl(f->f_dentry->d_inode, f, cmd, reinterpret_cast<unsigned long>(arg));
    unlock_kernel();
    return r;
  };
  // Static, so that the setter lambda, which has no captures, can reach it from another task.
  static int (*do_ioctl)(unsigned int, void*);
  do_ioctl = ioctl;
  run([&] {
    KBuf kb;
    auto* t = reinterpret_cast<termios*>(kb.get());
    do_ioctl(TCGETS, t);
    // Compares the whole structure: a newly opened line must report the driver's initial settings
    // byte for byte.
    s.got_init = !tavro::memcmp(t, &g_drv.line->init_termios, sizeof(termios));
  });
  // TCSETSW waits for the driver to send what it holds.
  g_drv.ends[0].hold = true;
  // The driver claims to hold 5 unsent bytes and to keep them, so a request that waits for the
  // output to drain goes to sleep.
  g_drv.ends[0].held = 5;
  std::function<void()> setter = [] {
    KBuf kb;
    auto* t = reinterpret_cast<termios*>(kb.get());
    *t = *static_cast<tty_struct*>(f->private_data)->termios;
    t->c_lflag &= ~ECHO;
    drain_result = do_ioctl(TCSETSW, t);
  };
  task_struct* w = start(&setter, "setter");
  // Waiting for the sleeper on write_wait makes the next check meaningful: the setter has reached
  // the drain and has not merely been slow to start.
  ASSERT_TRUE(wait_until([tty] { return waitqueue_active(&tty->write_wait) != 0; }, 20000));
  s.drained_early = finished(w);
  // Lets the driver send what it holds, which wakes the setter. Only then are the new settings
  // applied and the result stored.
  run([&] { send(tty); });
  ASSERT_TRUE(wait_until([w] { return finished(w); }, 20000));
  s.drained = drain_result;
  run([&] {
    KBuf kb;
    auto* t = reinterpret_cast<termios*>(kb.get());
    // Interrupted: -EINTR and nothing changed.
    g_drv.ends[0].held = 5;
    *t = *tty->termios;
    // The setter above turned ECHO off, so asking for it to be turned on makes a change visible if
    // the interrupted request applied it after all.
    t->c_lflag |= ECHO;
    // The signal is pending before the request starts, so the drain ends at once instead of
    // sleeping on bytes that nobody sends.
    send_sig(SIGUSR1, current, 1);
    s.intr = do_ioctl(TCSETSW, t);
    flush_signals(current);
    s.interrupted_changed = (tty->termios->c_lflag & ECHO) != 0;
    // The driver must look empty again, as TCSETSF below also waits for the output and would
    // otherwise not return.
    g_drv.ends[0].held = 0;
    // TCSETSF drops the input held.
    input(tty, "abc");
    *t = *tty->termios;
    s.setsf = do_ioctl(TCSETSF, t);
    s.flushed_in = tty->read_cnt;
    // Locked bits: only the administrator locks; ECHO locked cannot change, others can.
    t->c_lflag = ECHO;
    // With the other words and the characters zero, the lock mask covers ECHO and nothing else.
    t->c_iflag = t->c_oflag = t->c_cflag = 0;
    t->c_line = 0;
    tavro::memset(t->c_cc, 0, NCCS);
    // The capability is taken from the current task for one request only and is given back at
    // once, because the successful lock after it needs it.
    current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    s.lck_noadmin = do_ioctl(TIOCSLCKTRMIOS, t);
    current->cap_effective |= 1u << CAP_SYS_ADMIN;
    s.lck = do_ioctl(TIOCSLCKTRMIOS, t);
    *t = *tty->termios;
    // Asks for two flags together. ECHO is off and locked, so it stays off, while NOFLSH is not in
    // the mask and is set. The request as a whole still goes through.
    t->c_lflag |= ECHO | NOFLSH;
    do_ioctl(TCSETS, t);
    s.lflag_after = tty->termios->c_lflag;
    // Clears the mask directly, since a lock left in place would also filter the settings made in
    // the rest of the test.
    tavro::memset(tty->termios_locked, 0, sizeof(termios));
    // TCSETA: the low 16 bits of the flag words and 8 characters; c_line kept.
    tty->termios->c_iflag |= 0x12340000;
    tty->termios->c_line = 3;
    auto* a = reinterpret_cast<termio*>(kb.get() + 64);
    tavro::memset(a, 0, sizeof *a);
    a->c_iflag = IXON;
    a->c_lflag = ICANON;
    // Differs from the 3 set on the line, so that the final check can tell a kept value from a
    // copied one.
    a->c_line = 7;
    s.seta = do_ioctl(TCSETA, a);
    s.iflag_after_a = tty->termios->c_iflag;
    s.line_after_a = tty->termios->c_line;
    tty->termios->c_line = 0;
    // TCFLSH 0, 1 and 2 flush the discipline, the driver and both; 3 is refused.
    for (int arg = 0; arg < 4; arg++) {
      input(tty, "ab");
      // The call counter only grows, so the flushes of one round are the difference from this
      // value.
      u32 before = g_drv.ends[0].calls[OP_FLUSH];
      s.flsh[arg] = do_ioctl(TCFLSH, reinterpret_cast<void*>(arg));
      s.flush_calls[arg] = g_drv.ends[0].calls[OP_FLUSH] - before;
      s.held_after[arg] = tty->read_cnt;
      // Argument 1 leaves the two bytes in the discipline. Emptying it after each round lets the
      // next start from zero, so the expected count is 2 and not a running total.
      n_tty_flush_buffer(tty);
    }
    int* v = reinterpret_cast<int*>(kb.get() + 128);
    *v = 1;
    // A value of 1 turns software carrier on, which shows as CLOCAL in the control flags.
    s.softcar_set = do_ioctl(TIOCSSOFTCAR, v);
    s.cflag_soft = tty->termios->c_cflag;
    *v = 7;
    // The variable holds 7 before the call, so the 1 read afterwards must have been written by the
    // request.
    do_ioctl(TIOCGSOFTCAR, v);
    s.softcar = *v;
    fput(f);
  });
  EXPECT_TRUE(s.got_init);
  EXPECT_FALSE(s.drained_early);
  EXPECT_EQ(s.drained, 0);
  EXPECT_EQ(s.intr, -EINTR);
  EXPECT_FALSE(s.interrupted_changed);
  EXPECT_EQ(s.setsf, 0);
  EXPECT_EQ(s.flushed_in, 0);
  EXPECT_EQ(s.lck_noadmin, -EPERM);
  EXPECT_EQ(s.lck, 0);
  EXPECT_FALSE(s.lflag_after & ECHO) << "ECHO is locked";
  EXPECT_TRUE(s.lflag_after & NOFLSH);
  EXPECT_EQ(s.seta, 0);
  EXPECT_EQ(s.iflag_after_a, 0x12340000u | IXON);
  EXPECT_EQ(s.line_after_a, 3);
  EXPECT_EQ(s.flsh[0], 0);
  EXPECT_EQ(s.flush_calls[0], 0u);
  EXPECT_EQ(s.held_after[0], 0);
  EXPECT_EQ(s.flush_calls[1], 1u);
  EXPECT_EQ(s.held_after[1], 2);
  EXPECT_EQ(s.flush_calls[2], 1u);
  EXPECT_EQ(s.held_after[2], 0);
  EXPECT_EQ(s.flsh[3], -EINVAL);
  EXPECT_EQ(s.softcar_set, 0);
  EXPECT_TRUE(s.cflag_soft & CLOCAL);
  EXPECT_EQ(s.softcar, 1);
}

TEST_F(TtyLine, BaudRates) {
  static int r9600, r115200, r0, alt, alt_again;
  static u32 cflag0;
  run([&] {
    termios t = tty_std_termios;
    t.c_cflag = (t.c_cflag & ~CBAUD) | B9600;
    r9600 = tty_termios_baud_rate(&t);
    // The speed field is split: CBAUDEX selects the extended part of the table and the low bits
    // the entry in it. 0x1002 gives 115200.
    t.c_cflag = (t.c_cflag & ~CBAUD) | 0x1002;
    r115200 = tty_termios_baud_rate(&t);
    // CBAUDEX with a zero entry is no valid speed. The function returns 0 and also clears CBAUDEX
    // in the structure it was given, which is why the flags are saved after the call.
    t.c_cflag = (t.c_cflag & ~CBAUD) | 0x1000;
    r0 = tty_termios_baud_rate(&t);
    cflag0 = t.c_cflag;
    register_line_driver();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    // An alternative speed counts only while the line is set to 38400, its default here, so 57600
    // is returned in its place.
    tty->alt_speed = 57600;
    alt = tty_get_baud_rate(tty);
    // Asked again to show that the deprecation message is printed once, not on each call, while
    // the speed stays the same.
    alt_again = tty_get_baud_rate(tty);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(r9600, 9600);
  EXPECT_EQ(r115200, 115200);
  EXPECT_EQ(r0, 0);
  EXPECT_FALSE(cflag0 & CBAUDEX);
  EXPECT_EQ(alt, 57600);
  EXPECT_EQ(alt_again, 57600);
  EXPECT_EQ(count_of("<4>Use of setserial/setrocket to set SPD_* flags is deprecated\n"), 1u);
}

// ---- hang-up ----

TEST_F(TtyLine, AHangUpKillsTheFilesAndTheSessionLosesItsTerminal) {
  static struct {
    long setsid, read, write;
    int spgrp, other;
    unsigned int poll;
    bool had_ctty, lost_ctty, hup, cont;
    u32 hangups;
    int session, pgrp, ldisc;
    u32 cflag;
  } s;
  s = {};
  run([&] {
    register_line_driver(TTY_DRIVER_RESET_TERMIOS);
    // Needed before the open, so that the line becomes the controlling terminal of this session.
    // The hang-up then has a session to signal and a terminal to take away.
    s.setsid = sys_setsid();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    s.had_ctty = current->signal->tty == tty;
    // A test discipline in slot 5 gives way to N_TTY.
    static tty_ldisc five;
    // A copy of the normal discipline under another name is enough to tell by its number whether
    // the hang-up replaces it. It is static because the registration keeps pointing to it.
    five = tty_ldisc_N_TTY;
    five.name = const_cast<char*>("five");
    tty_register_ldisc(5, &five);
    KBuf kb;
    int* v = reinterpret_cast<int*>(kb.get());
    *v = 5;
    sys_ioctl((unsigned)fd, TIOCSETD, (unsigned long)v);
    // An arbitrary value that differs from the standard flags, so that a reset on hang-up can be
    // seen.
    tty->termios->c_cflag = 0x1234;
    // Blocked signals stay queued for pending() to find. Unblocked, SIGCONT would be discarded at
    // once, as its default action does nothing for a running task.
    sigaddset(&current->blocked, SIGHUP);
    sigaddset(&current->blocked, SIGCONT);
    tty_hangup(tty);  // as a carrier loss does: on the events thread
    // The hang-up is done as queued work, so each check below has to wait until that work has run.
    flush_scheduled_work();
    s.lost_ctty = current->signal->tty == nullptr;
    s.hup = pending(SIGHUP);
    s.cont = pending(SIGCONT);
    flush_signals(current);
    // The descriptor is still open but its file now has the operations of a hung-up line: reading
    // gives end of file, writing gives -EIO. The tty can still be examined, because this file has
    // not been closed.
    s.read = sys_read((unsigned)fd, kb.get(), 10);
    s.write = sys_write((unsigned)fd, kb.get(), 10);
    // On a hung-up file this request is answered with -ENOTTY, unlike TCGETS on the next line,
    // which gets -EIO.
    s.spgrp = (int)sys_ioctl((unsigned)fd, 0x5410, (unsigned long)v);
    s.other = (int)sys_ioctl((unsigned)fd, TCGETS, (unsigned long)v);
    s.poll = poll_of(fd);
    s.hangups = g_drv.ends[0].calls[OP_HANGUP];
    s.session = tty->session;
    s.pgrp = tty->pgrp;
    s.ldisc = tty->ldisc.num;
    s.cflag = tty->termios->c_cflag;
    sys_close((unsigned)fd);
    // The slot can be emptied now because the hang-up has already put the line back on N_TTY.
    tty_register_ldisc(5, nullptr);
  });
  EXPECT_GT(s.setsid, 0);
  EXPECT_TRUE(s.had_ctty);
  EXPECT_TRUE(s.lost_ctty);
  EXPECT_TRUE(s.hup);
  EXPECT_TRUE(s.cont);
  EXPECT_EQ(s.read, 0);
  EXPECT_EQ(s.write, -EIO);
  EXPECT_EQ(s.spgrp, -ENOTTY);
  EXPECT_EQ(s.other, -EIO);
  EXPECT_EQ(s.poll, 0x15Du);
  EXPECT_EQ(s.hangups, 1u);
  EXPECT_EQ(s.session, 0);
  EXPECT_EQ(s.pgrp, -1);
  EXPECT_EQ(s.ldisc, N_TTY);
  EXPECT_EQ(s.cflag, tty_std_termios.c_cflag) << "flag 0x2 resets the settings";
}

// ---- the flip buffer and flags ----

irqreturn_t line_irq(int, void*, pt_regs*) {
  tty_struct* tty = g_drv.irq_tty;
  // At most one flip buffer half is taken from the prepared bytes.
  int n = g_drv.irq_count < TTY_FLIPBUF_SIZE ? g_drv.irq_count : TTY_FLIPBUF_SIZE;
  tavro::memcpy(tty->flip.char_buf_ptr, g_drv.irq_chars, (size_t)n);
  tavro::memcpy(tty->flip.flag_buf_ptr, g_drv.irq_flags, (size_t)n);
  // The two pointers and the count must move together, since the discipline is given count
  // characters along with count flags, one flag for each character.
  tty->flip.char_buf_ptr += n;
  tty->flip.flag_buf_ptr += n;
  tty->flip.count += n;
  // Tells the waiting test that the interrupt has been handled. It says nothing about whether the
  // bytes have reached the discipline.
  g_drv.irq_count = 0;
  tty_flip_buffer_push(tty);
  return IRQ_HANDLED;
}

TEST_F(TtyLine, InterruptInputReachesTheReaderThroughTheFlipBuffer) {
  static struct {
    int halves[3];
    bool deferred_while_held;
  } s;
  s = {};
  static file* f;
  run([&] {
    register_line_driver();
    f = open_line_file();
    tty_struct* tty = static_cast<tty_struct*>(f->private_data);
    // Undoes what open_line set. With low latency on, the push would deliver the input directly,
    // and neither the events thread nor the change of halves would be tested.
    tty_set(tty, TTY_LOW_LATENCY, false);
    raw_input(tty);
    // Set before the handler is installed, because line_irq uses the pointer without checking it.
    g_drv.irq_tty = tty;
    request_irq(kIrq, line_irq, 0, "ttyF", nullptr);
    s.halves[0] = tty->flip.buf_num;
  });
  auto* tty = static_cast<tty_struct*>(f->private_data);
  auto raise = [this](const char* chars) {
    tavro::memcpy(g_drv.irq_chars, chars, tavro::strlen(chars));
    // Zero flags mark the characters as received without error. The lengths come from strlen, so a
    // string with a zero byte in it could not be sent this way.
    tavro::memset(g_drv.irq_flags, 0, sizeof g_drv.irq_flags);
    g_drv.irq_count = (int)tavro::strlen(chars);
    tm_.raise_irq(kIrq);
  };
  raise("abc");
  ASSERT_TRUE(wait_until([tty] { return tty->read_cnt == 3; }, 20000)) << "the events thread moves it";
  // A transfer switches the interrupt side to the other half before it empties the filled one, so
  // the number has gone from 0 to 1.
  s.halves[1] = tty->flip.buf_num;
  // While a reader holds the do-not-flip bit, the transfer waits a tick at a time.
  run([&] { set_bit(TTY_DONT_FLIP, &tty->flags); });
  raise("de");
  // First makes sure that the handler has run. Otherwise the bytes might be missing from the
  // reader simply because they had not yet been received.
  ASSERT_TRUE(wait_until([] { return g_drv.irq_count == 0; }, 20000));
  // Gives the delayed transfer several chances to run, so that the count still being 3 shows it is
  // held back and not just pending.
  run([] {
    for (int i = 0; i < 5; i++) sleep_a_tick();
  });
  s.deferred_while_held = tty->read_cnt == 3 && tty->flip.count == 2;
  run([&] { clear_bit(TTY_DONT_FLIP, &tty->flags); });
  // The held-back transfer tries again by itself once the bit is clear. No further interrupt is
  // needed to bring "de" to the reader, which makes 3 + 2 = 5 bytes.
  ASSERT_TRUE(wait_until([tty] { return tty->read_cnt == 5; }, 20000)) << "nothing is lost";
  s.halves[2] = tty->flip.buf_num;
  run([&] {
    // The handler writes through g_drv.irq_tty, so it is removed before the last reference to the
    // line is dropped.
    free_irq(kIrq, nullptr);
    fput(f);
  });
  EXPECT_EQ(s.halves[0], 0);
  EXPECT_EQ(s.halves[1], 1);
  EXPECT_EQ(s.halves[2], 0) << "the halves alternate";
  EXPECT_TRUE(s.deferred_while_held);
}

TEST_F(TtyLine, InputFlags) {
  // Each row sends one character with the given receive flag and compares what the discipline
  // stores. Where zero bytes are expected, the string is built with an explicit length, since a
  // plain literal would end at the first zero.
  struct Row {
    const char* name;
    tcflag_t iflag;
    char flag;
    std::string stored;
  };
  // PARMRK puts \xff and \0 in front of a bad character, so 'c' is stored as three bytes, and a
  // break is stored with a zero as the character. A genuine 0xff is doubled, so that a reader can
  // tell it from a mark. Without PARMRK the break, and the error under INPCK, become a single zero
  // byte.
  const std::vector<Row> rows = {
      {"ignored break", IGNBRK, 1, ""},
      {"marked break", PARMRK, 1, std::string("\xff\0\0", 3)},
      {"plain break", 0, 1, std::string("\0", 1)},
      {"marked parity error", PARMRK, 3, std::string("\xff\0c", 3)},
      {"checked parity error", INPCK, 3, std::string("\0", 1)},
      {"ignored parity error", IGNPAR, 2, ""},
      {"doubled 0xff", PARMRK, 0, "\xff\xff"},
  };
  for (const Row& row : rows) {
    static char got[8];
    static int n;
    run([&] {
      register_line_driver();
      long fd = open_line();
      tty_struct* tty = line_of(fd);
      // Replaces the whole word, so defaults such as ICRNL or IXON cannot affect a row. It comes
      // before raw_input, whose call into the discipline makes both changes take effect.
      tty->termios->c_iflag = row.iflag;
      raw_input(tty);
      // Rows with an error or break flag send 'c', and the one with flag 0 sends 0xFF, the value
      // that PARMRK has to double.
      unsigned char c = row.flag ? 'c' : 0xFF;
      input(tty, &c, 1, &row.flag);
      n = tty->read_cnt;
      // The line is newly opened and nothing has been read, so the stored bytes begin at the start
      // of the buffer.
      tavro::memcpy(got, tty->read_buf, 8);
      sys_close((unsigned)fd);
      tty_unregister_driver(g_drv.line);
    });
    EXPECT_EQ(std::string(got, (size_t)n), row.stored) << row.name;
    g_drv = {};
  }
  static int sig, held;
  run([&] {
    register_line_driver();
    // Makes the task a session leader, so that the open gives the line a foreground group to
    // receive the SIGINT.
    sys_setsid();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    // BRKINT: SIGINT to the foreground group, the input flushed.
    tty->termios->c_iflag |= BRKINT;
    tty->ldisc.set_termios(tty, nullptr);
    input(tty, "xy");
    // Keeps the signal queued until it has been recorded below.
    sigaddset(&current->blocked, SIGINT);
    char brk = 1;
    input(tty, "\0", 1, &brk);
    sig = pending(SIGINT);
    held = tty->read_cnt;
    flush_signals(current);
    // Overruns are told at most once a second; an unknown flag is told.
    tty->overrun_time = jiffies - HZ - 1;
    // The first overrun comes more than a second after the last report, so it is printed with a
    // count of 1. The second follows within the same second and is only counted, hence a single
    // message. Flag 9 is none of the known ones.
    char ov[3] = {4, 4, 9};
    input(tty, "abc", 3, ov);
    sys_close((unsigned)fd);
  });
  EXPECT_TRUE(sig);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(count_of("ttyF0: 1 input overrun(s)\n"), 1u);
  EXPECT_TRUE(printed("ttyF0: unknown flag 9\n"));
}

// ---- asynchronous notification and a sparse driver ----

TEST_F(TtyLine, SignalsForAsyncInputGoToTheCallerWithoutAForegroundGroup) {
  static int owner, me, sigio;
  use_notify_caches();
  run([&] {
    register_line_driver();
    long fd = open_line();  // not a session leader: no foreground group
    tty_struct* tty = line_of(fd);
    raw_input(tty);
    // Blocked, so that the notification waits in the queue and does not act on the test's own
    // task.
    sigaddset(&current->blocked, SIGIO);
    sys_fcntl((unsigned)fd, 4 /* F_SETFL */, FILE_FL_FASYNC);
    // No owner was ever set by hand. Turning on asynchronous mode fills it in, and with no
    // foreground group to use it falls back to the process that made the call.
    owner = (int)sys_fcntl((unsigned)fd, 9 /* F_GETOWN */, 0);
    me = current->pid;
    input(tty, "z");
    sigio = pending(SIGIO);
    flush_signals(current);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(owner, me);
  EXPECT_TRUE(sigio);
}

TEST_F(TtyLine, ADriverWithoutItsOptionalOperations) {
  static unsigned int poll_in, poll_out;
  static bool stopped, started;
  static long n;
  // Set before the driver is registered, which is when its operations are filled in. A call
  // through one of the omitted ones would be a call through a null pointer.
  g_drv.omit = NO_CHARS_IN_BUFFER | NO_FLUSH_CHARS | NO_THROTTLE | NO_STOP_START;
  run([&] {
    register_line_driver();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    raw_input(tty);
    KBuf kb(4096);
    tavro::memset(kb.get(), 'w', 4096);
    // 4000 bytes are past the 3968 at which the throttling test sees its driver called, so the
    // discipline has to notice that there is no throttle operation.
    input(tty, kb.get(), 4000);  // would throttle
    unsigned int m = poll_of(fd);
    poll_in = m & POLLIN;
    poll_out = m & POLLOUT;
    // raw_input leaves IXON on, so the stopped state must still follow ^S and ^Q even though the
    // driver has no operations to be told with.
    input(tty, "\x13");
    stopped = tty_bit(tty, TTY_STOPPED);
    input(tty, "\x11");
    started = !tty_bit(tty, TTY_STOPPED);
    n = sys_read((unsigned)fd, kb.get(), 4096);  // would unthrottle
    sys_close((unsigned)fd);
  });
  EXPECT_TRUE(poll_in);
  EXPECT_TRUE(poll_out) << "nothing held counts as under 256";
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(started);
  EXPECT_EQ(n, 4000);
}

// ---- pairs ----

TEST_F(TtyLine, PacketModeOnAPair) {
  static struct {
    int pkt_slave, pkt_master;
    long echo_n;
    char echo[16];
    unsigned char status[6];
    unsigned int pri;
    long data_n;
    char data[8];
    long slave_after_close;
    unsigned int slave_poll;
  } s;
  s = {};
  run([&] {
    register_pair_driver();
    Nodes n;
    // The two ends are separate nodes with their own majors, and both are opened by the same task.
    // What is written to one end arrives as input at the other.
    long m = n.node("pm", kMasterMajor, 0);
    long sl = n.node("ps", kSlaveMajor, 0);
    tty_struct* slave = line_of(sl);
    KBuf kb;
    // The request's argument and, further on, the termios have their own offsets in the buffer, so
    // the reads into its start do not overwrite them.
    int* v = reinterpret_cast<int*>(kb.get() + 256);
    *v = 1;
    // Packet mode belongs to the master, so the slave refuses the request with -ENOTTY.
    s.pkt_slave = (int)sys_ioctl((unsigned)sl, TIOCPKT, (unsigned long)v);
    s.pkt_master = (int)sys_ioctl((unsigned)m, TIOCPKT, (unsigned long)v);
    // ^S written to the master is the slave's input: its output stops.
    tavro::memcpy(kb.get(), "\x13", 1);
    sys_write((unsigned)m, kb.get(), 1);
    // A waiting status change is reported as priority data, so a poller can tell it from ordinary
    // output before reading.
    s.pri = poll_of(m) & POLLPRI;
    // In packet mode a status change is read as a single byte, and reading it clears it. 0xEE is
    // stored when the read returns any other length, so that the comparison below fails visibly.
    s.status[0] = sys_read((unsigned)m, kb.get(), 16) == 1 ? (unsigned char)kb.get()[0] : 0xEE;
    tavro::memcpy(kb.get(), "\x11", 1);
    sys_write((unsigned)m, kb.get(), 1);
    s.status[1] = sys_read((unsigned)m, kb.get(), 16) == 1 ? (unsigned char)kb.get()[0] : 0xEE;
    // A flush of the slave's input.
    n_tty_flush_buffer(slave);
    // Flushing the slave's input directly must also leave a status for the master, although no
    // byte was written by either side.
    s.status[2] = sys_read((unsigned)m, kb.get(), 16) == 1 ? (unsigned char)kb.get()[0] : 0xEE;
    // IXON off, then on.
    auto* t = reinterpret_cast<termios*>(kb.get() + 512);
    *t = *slave->termios;
    t->c_iflag &= ~IXON;
    // The master is told when the slave stops using ^S and ^Q and, after the next change, when it
    // uses them again. This lets it decide whether to handle those keys itself.
    sys_ioctl((unsigned)sl, TCSETS, (unsigned long)t);
    s.status[3] = sys_read((unsigned)m, kb.get(), 16) == 1 ? (unsigned char)kb.get()[0] : 0xEE;
    t->c_iflag |= IXON;
    sys_ioctl((unsigned)sl, TCSETS, (unsigned long)t);
    s.status[4] = sys_read((unsigned)m, kb.get(), 16) == 1 ? (unsigned char)kb.get()[0] : 0xEE;
    // Data after a 0 byte.
    tavro::memcpy(kb.get(), "ok", 2);
    sys_write((unsigned)sl, kb.get(), 2);
    // Data is preceded by one zero byte to set it apart from a status, so two bytes of output are
    // read as three.
    s.data_n = sys_read((unsigned)m, kb.get(), 16);
    tavro::memcpy(s.data, kb.get(), 8);
    // Closing the master: the slave's reads fail, its poll hangs up.
    sys_close((unsigned)m);
    // With the other end gone the slave's read fails with -EIO instead of waiting for input that
    // cannot come.
    s.slave_after_close = sys_read((unsigned)sl, kb.get(), 16);
    s.slave_poll = poll_of(sl);
    sys_close((unsigned)sl);
  });
  EXPECT_EQ(s.pkt_slave, -ENOTTY);
  EXPECT_EQ(s.pkt_master, 0);
  EXPECT_TRUE(s.pri);
  EXPECT_EQ(s.status[0], 0x04);
  EXPECT_EQ(s.status[1], 0x08);
  EXPECT_EQ(s.status[2], 0x01);
  EXPECT_EQ(s.status[3], 0x10);
  EXPECT_EQ(s.status[4], 0x20);
  EXPECT_EQ(s.data_n, 3);
  EXPECT_EQ(std::string(s.data, 3), std::string("\0ok", 3));
  EXPECT_EQ(s.slave_after_close, -EIO);
  EXPECT_TRUE(s.slave_poll & POLLHUP);
}

// The slave echoes what the master writes while it takes it: a tab echoed as blanks must not
// overwrite the master's bytes not yet taken.
TEST_F(TtyLine, APairCarriesTheMastersBytesPastTheirExpandedEcho) {
  static struct {
    long wrote, read_n, echo_n;
    char line[16], echo[32];
  } s;
  s = {};
  run([&] {
    register_pair_driver();
    Nodes n;
    long m = n.node("pm", kMasterMajor, 0);
    long sl = n.node("ps", kSlaveMajor, 0);
    tty_struct* slave = line_of(sl);
    KBuf kb;
    auto* t = reinterpret_cast<termios*>(kb.get() + 512);
    *t = *slave->termios;
    // The slave's echo now replaces the tab by blanks, so the echo is longer than the input that
    // causes it.
    t->c_oflag |= OPOST | XTABS;
    sys_ioctl((unsigned)sl, TCSETS, (unsigned long)t);
    tavro::memcpy(kb.get(), "\tab\n", 4);
    s.wrote = sys_write((unsigned)m, kb.get(), 4);
    // The slave reads the line as typed, with a real tab. The expansion concerns only the echo on
    // the way back.
    s.read_n = sys_read((unsigned)sl, kb.get(), 16);
    tavro::memcpy(s.line, kb.get(), 16);
    // The echo is 8 blanks for the tab, the two letters, and a carriage return with the newline: 8
    // + 2 + 2 = 12 bytes.
    s.echo_n = sys_read((unsigned)m, kb.get(), 32);
    tavro::memcpy(s.echo, kb.get(), 32);
    sys_close((unsigned)m);
    sys_close((unsigned)sl);
  });
  EXPECT_EQ(s.wrote, 4);
  ASSERT_EQ(s.read_n, 4);
  EXPECT_EQ(std::string(s.line, 4), "\tab\n");
  ASSERT_EQ(s.echo_n, 12);
  EXPECT_EQ(std::string(s.echo, 12), "        ab\r\n");
}

// ---- job control and the core's ioctls ----

TEST_F(TtyLine, JobControlIoctls) {
  static struct {
    int gsid, gpgrp, sid, pgrp;
    int spgrp_neg, spgrp_other;
    int sctty_nonleader;
    int winsz_same, winsz_new;
    bool winch_same, winch_new;
    int sti_own, sti_other;
    char sti_byte;
    int busy;
    int tiocmset;
    u32 mset, mclear;
    int tiocmget;
    int brkp;
    unsigned long brk_ticks;
    int brk_no_ctl;
    int cons1, cons2;
    int unknown;
    unsigned int unknown_seen;
  } s;
  s = {};
  run([&] {
    register_line_driver();
    // Before the open, so that the line becomes this session's terminal. The group and session
    // requests and the TIOCSTI without privilege depend on that.
    sys_setsid();
    long fd = open_line();
    tty_struct* tty = line_of(fd);
    KBuf kb;
    int* v = reinterpret_cast<int*>(kb.get());
    sys_ioctl((unsigned)fd, 0x5429, (unsigned long)v);
    s.gsid = *v;
    sys_ioctl((unsigned)fd, 0x540F, (unsigned long)v);
    s.gpgrp = *v;
    s.sid = current->signal->session;
    s.pgrp = process_group(current);
    *v = -3;
    // A negative group is refused as an invalid argument before the question of sessions comes up.
    s.spgrp_neg = (int)sys_ioctl((unsigned)fd, 0x5410, (unsigned long)v);
    *v = 1;  // process 1's group, another session
    s.spgrp_other = (int)sys_ioctl((unsigned)fd, 0x5410, (unsigned long)v);
    // Window sizes: the same one sends nothing, a new one SIGWINCH.
    sigaddset(&current->blocked, SIGWINCH);
    auto* w = reinterpret_cast<winsize*>(kb.get() + 64);
    *w = tty->winsize;
    // The size passed in was copied from the line, so nothing changes and the foreground group is
    // not signalled. The change of rows below makes it differ.
    s.winsz_same = (int)sys_ioctl((unsigned)fd, 0x5414, (unsigned long)w);
    s.winch_same = pending(SIGWINCH);
    w->ws_row = 40;
    s.winsz_new = (int)sys_ioctl((unsigned)fd, 0x5414, (unsigned long)w);
    s.winch_new = pending(SIGWINCH);
    flush_signals(current);
    // TIOCSTI feeds one's own terminal; another line needs the administrator.
    kb.get()[128] = 'q';
    s.sti_own = (int)sys_ioctl((unsigned)fd, TIOCSTI, (unsigned long)(kb.get() + 128));
    // Nothing was typed on this line before, so the pushed character is the first byte in the
    // buffer.
    s.sti_byte = tty->read_buf[0];
    long other = open_line("f1", 1);
    current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    s.sti_other = (int)sys_ioctl((unsigned)other, TIOCSTI, (unsigned long)(kb.get() + 128));
    // An exclusive line refuses a second open without the administrator.
    sys_ioctl((unsigned)other, TIOCEXCL, 0);
    Nodes n;
    // Uses a fresh open of the node that open_line made. The capability is still dropped at this
    // point, as an administrator would be let in, and it is restored right after.
    s.busy = (int)n.open("f1");
    current->cap_effective |= 1u << CAP_SYS_ADMIN;
    // Modem bits are masked; without tiocmget the read is refused.
    *v = -1;
    // All bits are asked for, and the driver gets only those in 0xE006. None of the bits is zero
    // in the request, so there is nothing to clear.
    s.tiocmset = (int)sys_ioctl((unsigned)fd, TIOCMSET, (unsigned long)v);
    s.mset = g_drv.ends[0].tiocm_set;
    s.mclear = g_drv.ends[0].tiocm_clear;
    s.tiocmget = (int)sys_ioctl((unsigned)fd, TIOCMGET, (unsigned long)v);
    // TCSBRKP 3 holds the break 93 ticks.
    s.brkp = (int)sys_ioctl((unsigned)fd, TCSBRKP, 3);
    // The driver notes the time of both break calls. At 31 ticks to a tenth of a second, an
    // argument of 3 means at least 3 * 31 = 93 ticks between them.
    s.brk_ticks = g_drv.ends[0].at[OP_BREAK_OFF] - g_drv.ends[0].at[OP_BREAK_ON];
    // Without break_ctl, TCSBRK goes to the driver's ioctl and -ENOIOCTLCMD is 0.
    tty->driver->break_ctl = nullptr;
    s.brk_no_ctl = (int)sys_ioctl((unsigned)fd, TCSBRK, 0);
    // Console output goes to one line only.
    s.cons1 = (int)sys_ioctl((unsigned)fd, TIOCCONS, 0);
    // The first line took the console output and still has it, so the second request gets -EBUSY.
    s.cons2 = (int)sys_ioctl((unsigned)other, TIOCCONS, 0);
    // Unknown: the driver, then the discipline, then -EINVAL.
    s.unknown = (int)sys_ioctl((unsigned)fd, 0x54FF, 0);
    // The driver recorded the number, which shows that it was asked before the request was
    // refused.
    s.unknown_seen = g_drv.ends[0].last_ioctl;
    sys_close((unsigned)other);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(s.gsid, s.sid);
  EXPECT_EQ(s.gpgrp, s.pgrp);
  EXPECT_EQ(s.spgrp_neg, -EINVAL);
  EXPECT_EQ(s.spgrp_other, -EPERM);
  EXPECT_EQ(s.winsz_same, 0);
  EXPECT_FALSE(s.winch_same);
  EXPECT_EQ(s.winsz_new, 0);
  EXPECT_TRUE(s.winch_new);
  EXPECT_EQ(s.sti_own, 0);
  EXPECT_EQ(s.sti_byte, 'q');
  EXPECT_EQ(s.sti_other, -EPERM);
  EXPECT_EQ(s.busy, -EBUSY);
  EXPECT_EQ(s.tiocmset, 0);
  EXPECT_EQ(s.mset, 0xE006u);
  EXPECT_EQ(s.mclear, 0u);
  EXPECT_EQ(s.tiocmget, -EINVAL);
  EXPECT_EQ(s.brkp, 0);
  EXPECT_GE(s.brk_ticks, 93u);
  EXPECT_EQ(s.brk_no_ctl, 0);
  EXPECT_EQ(s.cons1, 0);
  EXPECT_EQ(s.cons2, -EBUSY);
  EXPECT_EQ(s.unknown, -EINVAL);
  EXPECT_EQ(s.unknown_seen, 0x54FFu);
}

TEST_F(TtyLine, TakingAndGivingUpTheTerminal) {
  static int nonleader, notty_other, notty, sctty_back;
  static bool hup, cont, gone;
  run([&] {
    register_line_driver();
    long fd = open_line();  // not a leader: no terminal
    // The task has not called sys_setsid, so it may not take the line as its terminal and gets
    // -EPERM.
    nonleader = (int)sys_ioctl((unsigned)fd, 0x540E, 0);
    // Giving up a terminal that is not one's own fails with -ENOTTY. The same request succeeds
    // below, once the task leads a session and has opened the line again.
    notty_other = (int)sys_ioctl((unsigned)fd, 0x5422, 0);
    sys_close((unsigned)fd);
    sys_setsid();
    fd = open_line();
    // When the leader gives up the terminal, the foreground group, here the task itself, is sent
    // both signals. They are blocked so that they can be found in the queue.
    sigaddset(&current->blocked, SIGHUP);
    sigaddset(&current->blocked, SIGCONT);
    notty = (int)sys_ioctl((unsigned)fd, 0x5422, 0);  // the leader gives it up
    hup = pending(SIGHUP);
    cont = pending(SIGCONT);
    gone = current->signal->tty == nullptr;
    flush_signals(current);
    // The session has no terminal now and the line no session, so the leader can claim it without
    // opening it again.
    sctty_back = (int)sys_ioctl((unsigned)fd, 0x540E, 0);  // and takes it again
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(nonleader, -EPERM);
  EXPECT_EQ(notty_other, -ENOTTY);
  EXPECT_EQ(notty, 0);
  EXPECT_TRUE(hup);
  EXPECT_TRUE(cont);
  EXPECT_TRUE(gone);
  EXPECT_EQ(sctty_back, 0);
}

TEST_F(TtyLine, TheSecureAttentionKeyKillsTheSessionOrTheHolders) {
  run([] { register_line_driver(); });
  EXPECT_TRUE(sak_kills_holder(true));
  // The messages tell the two searches apart: the leader is found through its session, while the
  // second holder is found because it has the line open.
  EXPECT_TRUE(printed("p->signal->session==tty->session\n"));
  EXPECT_TRUE(sak_kills_holder(false)) << "a line without a session";
  EXPECT_TRUE(printed("opened to the tty\n"));
}

}  // namespace
