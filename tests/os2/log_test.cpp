// The log file and the file layer: the log's name from its directory, appends that keep what
// is there, and lines read back as the boot script and the start-up check read them.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/drives/drivefs.h"
#include "sim/harness.h"
#include "sim/os2/os2api.h"

#include "os2/qvlog.h"
#include "os2/qvvars.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

TEST(LogName, BackslashIsAddedOnlyWhenTheDirectoryLacksOne) {
  struct Case {
    const char* dir;
    const char* path;
    const char* file;
  } const cases[] = {
      {"C:\\LOGS", "C:\\LOGS\\", "C:\\LOGS\\TAVRO32.LOG"},
      {"C:\\LOGS\\", "C:\\LOGS\\", "C:\\LOGS\\TAVRO32.LOG"},
      {"D:\\", "D:\\", "D:\\TAVRO32.LOG"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QV_set_log_dir(c.dir), 0) << c.dir;
    EXPECT_STREQ(qv_log_path, c.path);
    EXPECT_STREQ(qv_log_file_name, c.file);
  }
}

TEST(LogName, DirectoryTooLongForTheNameIsRefusedAndTheNameKept) {
  ASSERT_EQ(QV_set_log_dir("C:\\LOGS"), 0);
  // The full name may take 272 bytes: 259 characters of directory, one backslash, 11 for
  // TAVRO32.LOG and the closing NUL fill it exactly. too_long has 260 characters, one more than
  // fits.
  std::string fits(272 - 1 - 12, 'x'), too_long(272 - 12, 'x');  // room for '\' and the name
  EXPECT_EQ(QV_set_log_dir(fits.c_str()), 0);
  EXPECT_EQ(std::string(qv_log_file_name), fits + "\\TAVRO32.LOG");
  // Back to a short name, so that the last check can tell a kept name from one the refused calls
  // wrote.
  ASSERT_EQ(QV_set_log_dir("C:\\LOGS"), 0);
  std::string huge(2000, 'y');  // what the daemon may hand back for an environment value
  EXPECT_EQ(QV_set_log_dir(too_long.c_str()), -36);
  EXPECT_EQ(QV_set_log_dir(huge.c_str()), -36);
  EXPECT_STREQ(qv_log_file_name, "C:\\LOGS\\TAVRO32.LOG");
}

class LogFiles : public ::testing::Test {
 protected:
  explicit LogFiles(const sim::MachineConfig& config = {}) : tm_(config) {
    char tmpl[] = "/tmp/tavro-log-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "LOGS");
    os2_.drives().map('C', root_.string());
    qv_use_sec_helpers = 1;
  }
  // The body runs before the members are destroyed, so the directory goes while os2_ and tm_ still
  // exist.
  ~LogFiles() override {
    sim::remove_drive_root(root_.string());
  }
  // Binary mode keeps carriage returns and line feeds as they are; a missing file reads as an
  // empty string.
  std::string read(const fs::path& p) {
    std::ifstream in(root_ / p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the log code opens it.
  void write(const fs::path& p, const std::string& text) {
    std::ofstream(root_ / p, std::ios::binary) << text;
  }

  fs::path root_;
  sim::TestMachine tm_;
  // Declared after tm_ because members are built in this order and os2_ needs the machine; it is
  // also destroyed first.
  sim::Os2 os2_{tm_.machine()};
};

TEST_F(LogFiles, LogLinesAppendToWhatTheFileHolds) {
  write("LOGS/TAVRO32.LOG", "earlier\n");
  ASSERT_EQ(QV_set_log_dir("C:\\LOGS"), 0);
  u32 rc[2] = {1, 1};
  tm_.ring0([&] {
    rc[0] = QV_write_log("one\n");
    // The text goes in as given: the <4> stays, and no line feed is added to a line without one.
    rc[1] = QV_write_log("<4>two");
  });
  EXPECT_EQ(rc[0], 0u);
  EXPECT_EQ(rc[1], 0u);
  EXPECT_EQ(read("LOGS/TAVRO32.LOG"), "earlier\none\n<4>two");
}

TEST_F(LogFiles, LogIsCreatedWhenMissingAndALineForAMissingDirectoryIsLost) {
  ASSERT_EQ(QV_set_log_dir("C:\\LOGS"), 0);
  u32 rc = 1;
  tm_.ring0([&] { rc = QV_write_log("first\n"); });
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(read("LOGS/TAVRO32.LOG"), "first\n");
  // Setting the directory succeeds although it does not exist; the failure shows only when a line
  // is written.
  ASSERT_EQ(QV_set_log_dir("C:\\NOWHERE"), 0);
  tm_.ring0([&] { rc = QV_write_log("lost\n"); });
  EXPECT_NE(rc, 0u);
  EXPECT_FALSE(fs::exists(root_ / "NOWHERE"));
}

// A disk on which no file grows beyond 256 bytes.
class LogOnAFullDisk : public LogFiles {
 protected:
  static sim::MachineConfig limited() {
    sim::MachineConfig c;
    c.file_size_limit = 256;
    return c;
  }
  LogOnAFullDisk() : LogFiles(limited()) {}
};

TEST_F(LogOnAFullDisk, ALineWrittenOnlyInPartIsAFailedWrite) {
  ASSERT_EQ(QV_set_log_dir("C:\\LOGS"), 0);
  // With its line feed the first line takes 200 of the 256 bytes. Of the second line's 100 bytes
  // only 56 fit; they stay in the file though the write fails with 112, and the third line finds
  // no room at all.
  std::string first(199, 'a'), second(99, 'b');
  first += '\n';
  second += '\n';
  u32 rc[3] = {1, 1, 1};
  tm_.ring0([&] {
    rc[0] = QV_write_log(first.c_str());
    rc[1] = QV_write_log(second.c_str());
    rc[2] = QV_write_log("third\n");
  });
  EXPECT_EQ(rc[0], 0u);
  EXPECT_EQ(rc[1], 112u);
  EXPECT_EQ(rc[2], 112u);
  EXPECT_EQ(read("LOGS/TAVRO32.LOG"), first + second.substr(0, 56));
}

TEST_F(LogFiles, LinesComeBackWithoutTheirEndsAndNullAtTheEnd) {
  struct Case {
    const char* name;
    std::string content;
    u32 size;
    std::vector<std::string> lines;
  } const cases[] = {
      {"no final line feed", "one\ntwo", 64, {"one", "two"}},
      {"carriage returns", "one\r\ntwo\r\n", 64, {"one", "two"}},
      {"empty lines", "\n\nx\n", 64, {"", "", "x"}},
      {"empty file", "", 64, {}},
      {"long line cut", "abcdefghij\n", 5, {"abcd", "efgh", "ij"}},
  };
  for (const Case& c : cases) {
    write("LOGS/in.txt", c.content);
    std::vector<std::string> got;
    int open_rc = 1, close_rc = 1;
    char buf[64];
    tm_.ring0([&] {
      u32 h = 0;
      open_rc = QV_si_open("C:\\LOGS\\in.txt", &h, 0x01, 0x40);
      if (open_rc) return;
      for (int i = 0; i < 10; i++) {
        // size goes in as the room for the line and comes back as the line's length, so it is set
        // anew each turn. A size of 5 yields at most 4 characters: abcdefghij comes back as abcd,
        // efgh and ij.
        u32 size = c.size;
        char* line = QV_si_linein(h, &size, buf);
        if (!line) break;
        got.emplace_back(line, size);
      }
      close_rc = QV_si_close(h);
    });
    EXPECT_EQ(open_rc, 0) << c.name;
    EXPECT_EQ(close_rc, 0) << c.name;
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST_F(LogFiles, HandleNotOpenHereIsRefused) {
  int rc[2] = {0, 0};
  char* line = reinterpret_cast<char*>(1);
  u32 size = 8, count = 1;
  char buf[8];
  tm_.ring0([&] {
    rc[0] = QV_si_read(1234, &count, buf);
    rc[1] = QV_si_close(1234);
    line = QV_si_linein(1234, &size, buf);
  });
  EXPECT_EQ(rc[0], -2);
  EXPECT_EQ(rc[1], -2);
  EXPECT_EQ(line, nullptr);
}

TEST_F(LogFiles, FailedOpenLeavesTheHandleUnwritten) {
  int rc = 0;
  // A recognisable value, so that a write to the handle by the failed open would show.
  u32 h = 0xABCD;
  tm_.ring0([&] { rc = QV_si_open("C:\\LOGS\\missing.txt", &h, 0x01, 0x40); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(h, 0xABCDu);
}

}  // namespace
