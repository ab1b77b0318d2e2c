// printk: interrupt-time text waits for the next task message and goes out before it, one
// task's message at a time, the boot screen only during the boot-screen period; the rate limit.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/drives/drivefs.h"
#include "sim/harness.h"
#include "sim/os2/os2api.h"
#include "sim/os2/ports.h"
#include "sim/os2/screen.h"
#include "sim/os2/sechlp.h"
#include "sim/os2/threads.h"

#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "os2/devhlp.h"
#include "os2/qvlog.h"
#include "os2/qvscrio.h"
#include "os2/qvsechlp.h"
#include "os2/qvvars.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

// What the log writer handed to the file helpers, recorded where glibc may not run.
struct WriteLog {
  static constexpr int kMax = 16;
  // Room for the longest message printk writes, 1023 characters, and its end mark.
  char text[kMax][1100];
  uint32_t len[kMax];
  // Numbers start at 1 because 0 could not carry a sign. Writes in turn give 1, -1, 2, -2;
  // overlapping ones would give 1, 2 first.
  int begins[2 * kMax];  // +n entering write n, -n leaving it
  int count, events;  // the writers hold the processor: one at a time
  uint32_t block_ms;      // the helper blocks this long inside each write
  const char* reprint;    // printed once from inside the first write
};
WriteLog wlog;

// Takes the place of the write entry in the helper table: notes the call, then passes it on, so
// the log file is really written and can be compared too.
uint32_t recording_write(uint32_t sfn, uint32_t* count, const void* buf, uint32_t reserved,
                         uint32_t position) {
  // The number is taken before anything can block or print again, so a write that starts meanwhile
  // gets its own slot, and this one still leaves under its own number.
  int n = wlog.count++;
  wlog.begins[wlog.events++] = n + 1;
  if (n < WriteLog::kMax) {
    const char* s = static_cast<const char*>(buf);
    uint32_t i = 0;
    for (; i < *count && i < sizeof wlog.text[0] - 1; i++) wlog.text[n][i] = s[i];
    wlog.text[n][i] = 0;
    wlog.len[n] = *count;
  }
  // Blocks after the entry is noted and before the exit is, which lets another task run in the
  // middle of this write.
  if (wlog.block_ms) DevHlp_ProcBlockWait(0x10C0FFEE, wlog.block_ms, 0);
  if (wlog.reprint) {
    const char* again = wlog.reprint;
    // Cleared before the call: if that printk led to another write, it would otherwise print again
    // without end.
    wlog.reprint = nullptr;
    printk("%s", again);
  }
  uint32_t rc = sim_sechlp_write(sfn, count, buf, reserved, position);
  wlog.begins[wlog.events++] = -(n + 1);
  return rc;
}

std::string written(int i) { return std::string(wlog.text[i], wlog.len[i]); }

class Printk : public ::testing::Test {
 protected:
  Printk() {
    char tmpl[] = "/tmp/tavro-printk-XXXXXX";
    // mkdtemp puts the final name into its argument, which is why the template is a writable array
    // and not a literal.
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "LOGS");
    os2_.drives().map('C', root_.string());
    std::memset(&wlog, 0, sizeof wlog);
    qv_use_sec_helpers = 1;
    strcpy(qv_log_path, "C:\\LOGS\\");
    strcpy(qv_log_file_name, "C:\\LOGS\\TAVRO32.LOG");
    tm_.ring0([] { SecGetSecPtr(); });
    // Only the write entry is replaced, and only after SecGetSecPtr has run.
    qv_sechlp.entry[QV_SECHLP_WRITE] = reinterpret_cast<u32>(&recording_write);
    // The kept printk text is global, so without this a test would still see the messages of the
    // one before it.
    qv_printk_clear();
  }
  ~Printk() override {
    sim::remove_drive_root(root_.string());
  }
  // Reads the file anew at each call; a file that is missing gives an empty string.
  std::string log_file() {
    std::ifstream in(root_ / "LOGS" / "TAVRO32.LOG");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  // Declared before os2_, which is built on its machine and so has to be destroyed first.
  sim::TestMachine tm_;
  sim::Os2 os2_{tm_.machine()};
};

TEST_F(Printk, InterruptTextGoesOutFirstAsItsOwnWriteWithTheNextTaskMessage) {
  // Starts at -1 so that a printk that never ran can't pass for one that returned 0.
  int rcs[3] = {-1, -1, -1};
  tm_.ring0([&] {
    // Setting the flag by hand makes printk take its interrupt-time path; no real interrupt is
    // involved.
    qv_in_ISR = 1;
    rcs[0] = printk("<4>irq one %d\n", 1);
    rcs[1] = printk("irq two\n");
    qv_in_ISR = 0;
  });
  EXPECT_EQ(wlog.count, 0) << "interrupt time never writes";
  tm_.ring0([&] { rcs[2] = printk("<6>task %s\n", "text"); });
  // The two interrupt texts are joined into one write, and the task's message follows as the
  // second.
  ASSERT_EQ(wlog.count, 2);
  EXPECT_EQ(written(0), "<4>irq one 1\nirq two\n");
  EXPECT_EQ(written(1), "<6>task text\n");
  EXPECT_EQ(log_file(), "<4>irq one 1\nirq two\n<6>task text\n");
  EXPECT_EQ(std::string(qv_printk_text()), log_file());
  for (int rc : rcs) EXPECT_EQ(rc, 0);
}

TEST_F(Printk, InterruptTextBeyondTheWaitingBufferIsDropped) {
  std::string big(1000, 'a'), too_long(23, 'b'), fits(22, 'c');
  tm_.ring0([&] {
    qv_in_ISR = 1;
    printk("%s", big.c_str());
    // Refused as a whole, not cut to fit: the 1000 characters already waiting stay as they were,
    // so the shorter text after it still goes in.
    printk("%s", too_long.c_str());  // 1023 waiting: more than the buffer holds
    printk("%s", fits.c_str());      // exactly 1022
    // With 1022 characters waiting, even a single one more is dropped.
    printk("d");
    qv_in_ISR = 0;
    printk("task\n");
  });
  ASSERT_EQ(wlog.count, 2);
  EXPECT_EQ(written(0), big + fits);
  EXPECT_EQ(written(1), "task\n");
}

TEST_F(Printk, OverlongMessageIsCutAt1023Characters) {
  std::string huge(3000, 'x');
  tm_.ring0([&] { printk("%s", huge.c_str()); });
  // One write only: the 1977 characters past the cut are not sent in a second one.
  ASSERT_EQ(wlog.count, 1);
  EXPECT_EQ(written(0), std::string(1023, 'x'));
}

TEST_F(Printk, TextPrintedFromItsOwnLogWriteWaitsForTheNextMessage) {
  wlog.reprint = "<3>from the writer\n";
  tm_.ring0([] { printk("first\n"); });
  // The nested printk comes while the first message is still being written, so its text is set
  // aside as interrupt text is, and leaves ahead of "second".
  ASSERT_EQ(wlog.count, 1) << "the writer's own text must not wait for itself";
  tm_.ring0([] { printk("second\n"); });
  ASSERT_EQ(wlog.count, 3);
  EXPECT_EQ(written(1), "<3>from the writer\n");
  EXPECT_EQ(written(2), "second\n");
}

// Counted up by two ring-0 threads and polled by the test's own thread, hence atomic.
std::atomic<int> finished;
// 300 letters and an end mark: the fill leaves the last byte alone, and static storage made it
// zero.
char text_a[301], text_b[301];
void print_a() {
  printk("<6>%s\n", text_a);
  finished++;
}
void print_b() {
  printk("<6>%s\n", text_b);
  finished++;
}

TEST_F(Printk, TwoTasksPrintingAtOnceNeverInterleave) {
  // Each write blocks in the helper, so the other task runs while the first is mid-message.
  wlog.block_ms = 30;
  finished = 0;
  std::memset(text_a, 'A', 300);
  std::memset(text_b, 'B', 300);
  uint32_t tid = 0;
  ASSERT_NE(tm_.machine().threads().create_ring0(&tid, print_a), 0u);
  ASSERT_NE(tm_.machine().threads().create_ring0(&tid, print_b), 0u);
  // The deadline turns a task that never wakes into a failure instead of a hang.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (finished < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(finished, 2);
  ASSERT_EQ(wlog.count, 2);
  ASSERT_EQ(wlog.events, 4);
  // The first write must be left before the second is entered, although it blocks for 30 ms and
  // the other task is free to run.
  EXPECT_EQ(wlog.begins[0], 1);
  EXPECT_EQ(wlog.begins[1], -1);
  EXPECT_EQ(wlog.begins[2], 2);
  EXPECT_EQ(wlog.begins[3], -2);
  std::string a = "<6>" + std::string(300, 'A') + "\n", b = "<6>" + std::string(300, 'B') + "\n";
  std::string log = log_file();
  // Either task may come first; what counts is that each message is in one piece.
  EXPECT_TRUE(log == a + b || log == b + a) << log;
}

TEST_F(Printk, BootScreenShowsMessagesOnlyWhileAllPhasesAreDoneInAVerboseBoot) {
  // Only a count of 0xFF together with a verbose boot shows text; 5 and 0 hide it even when
  // verbose.
  struct Case {
    u16 init_count;
    u32 verbose;
    bool shown;
  } const cases[] = {{0xFF, 1, true}, {0xFF, 0, false}, {5, 1, false}, {0, 1, false}};
  u16 count = 0;
  P_INIT_COUNT = &count;
  tm_.machine().ports().set_cursor(0);
  tm_.ring0([] { QV_open_screen(); });
  for (const Case& c : cases) {
    count = c.init_count;
    qv_verbose = c.verbose;
    tm_.ring0([] {
      // Each case starts with an empty screen and the cursor at the top left, so text left by an
      // earlier case can't be taken for its own.
      QV_clear_screen();
      QV_scr_set_cursor_pos(0, 0);
      printk("<4>shown\n");
    });
    std::string screen = tm_.screen();
    // True only if the screen begins with "shown", so the level prefix "<4>" must not be displayed
    // either.
    EXPECT_EQ(screen.rfind("shown", 0) == 0, c.shown) << c.init_count << " " << c.verbose << "\n" << screen;
    if (c.shown) {
      EXPECT_EQ(tm_.machine().screen().cell(0, 0).attr, 0x0E);
    }
  }
  EXPECT_EQ(wlog.count, 4) << "the log gets every message";
  // The pointer refers to the local `count` and must not outlive it.
  P_INIT_COUNT = nullptr;
  qv_verbose = 0;
}

TEST(PrintkRatelimit, EleventhCallWithinTheIntervalIsRefusedAndTheSummaryCountsThem) {
  qv_printk_clear();
  jiffies_64 = 100000;
  for (int i = 0; i < 10; i++) EXPECT_EQ(printk_ratelimit(), 1) << i;
  EXPECT_EQ(printk_ratelimit(), 0);
  // One jiffy short of a message's worth. This refused call does not lose the time gained: 1549
  // and the 1 added below make the 1550 that allow the next.
  jiffies_64 += 1549;
  EXPECT_EQ(printk_ratelimit(), 0);
  EXPECT_EQ(std::string(qv_printk_text()), "");
  jiffies_64 += 1;  // 1550 jiffies after the burst: one message's worth again
  EXPECT_EQ(printk_ratelimit(), 1);
  // Counts the refusals on both sides of the wait. The summary comes with the next allowed call,
  // which is why the text was still empty before.
  EXPECT_EQ(std::string(qv_printk_text()), "<4>printk: 2 messages suppressed.\n");
  // Enough time for 100 messages, yet the eleventh call below is refused: the credit stops at ten.
  jiffies_64 += 1550 * 100;  // a long quiet time buys at most a burst
  qv_printk_clear();
  for (int i = 0; i < 10; i++) EXPECT_EQ(printk_ratelimit(), 1) << i;
  EXPECT_EQ(printk_ratelimit(), 0);
  // The earlier count was used up by its summary, and the last refusal has no allowed call after
  // it to report it.
  EXPECT_EQ(std::string(qv_printk_text()), "");
  jiffies_64 = 0;
}

}  // namespace
