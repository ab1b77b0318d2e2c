// The daemon's commands against the machine's own daemon program and drives.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_fixture.h"
#include "os2/qvdaemon.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

// Runs daemon commands against the machine's own daemon program, with real files below the
// machine's root directory. All calls are made in one ring 0 block that only stores results; the
// checks follow after the daemon has stopped. The start values differ from the expected ones, so
// an output that was never written shows up: pos and got start at 7 and must become 0. The second
// test starts a program through the daemon and looks at the process id it gets back.
struct Seen {
  int sysinfo = -1;
  uint32_t values[25] = {};
  int scan = -1, scan_unset = 0;
  char root[64] = {};
  int disk = -1;
  uint32_t disk_num = 0, map = 0;
  int open = -1, write = -1, seek = -1, read = -1, close = -1;
  uint32_t h = 0, action = 0, written = 0, pos = 7, got = 7;
  char back[16] = {};
  int ea_write = -1, ea_missing = -1, info = -1;
  uint32_t missing_len = 9;
  char missing_first = 'x';
  uint8_t record[QV_GETFILEINFO_LEN] = {};
  int find = -1, find_next = -1, find_close = -1;
  uint32_t hdir = 0xFFFFFFFF, count = 1, count_next = 1;
  uint8_t entry[289] = {};
  uint8_t entry_next[289] = {};
};

TEST(MachineDaemon, FilesEnvironmentAttributesAndSearchesThroughTheChannel) {
  daemon_test::DaemonMachine dm;
  dm.os2.set_environment({"TAVROROOT=C:\\TAVRO", "TMP=C:\\TMP"});
  dm.start_machine_daemon();
  // The open below creates the file but not the directories above it, so these have to exist
  // first.
  fs::create_directories(fs::path(dm.root()) / "TAVRO" / "home");
  Seen s;
  dm.tm.ring0([&] {
    s.sysinfo = QV_DOSQUERYSYSINFO(1, 25, s.values, sizeof s.values);
    s.scan = QV_DOSSCANENV("TAVROROOT", s.root, sizeof s.root);
    char v[8];
    s.scan_unset = QV_DOSSCANENV("NOSUCHVARIABLE", v, sizeof v);
    s.disk = QV_DOSQUERYCURRENTDISK(&s.disk_num, &s.map);
    // The file is new, so the action must come back as 2, created.
    s.open = QV_DOSOPEN("C:/TAVRO/home/a", &s.h, &s.action, 0, 0, 0x11, 0x2012);
    s.write = QV_DOSWRITE(s.h, "hello", 5, &s.written);
    s.read = QV_DOSREAD(s.h, s.back, 10, &s.got);  // at the end: nothing
    s.seek = QV_DOSSETFILEPTR(s.h, 0, 0, &s.pos);
    // Reads again after the seek to 0, this time without a count pointer. The 5 bytes land in a
    // zeroed array, so they can be compared as a string.
    QV_DOSREAD(s.h, s.back, 10, nullptr);
    s.close = QV_DOSCLOSE(s.h);
    s.ea_write = QV_EAWRITESTRING("C:/TAVRO/home/a", "QV_MODE", "33188", 6);
    char buf[260];
    // The length goes both ways: buffer size in, value length out. A missing attribute is no error
    // but gives length 0 and an empty string, so the 'x' must be overwritten.
    s.missing_len = sizeof buf;
    buf[0] = 'x';
    s.ea_missing = QV_EAREADSTRING("C:/TAVRO/home/a", "QV_LC", buf, &s.missing_len);
    s.missing_first = buf[0];
    s.info = QV_GETFILEINFO("C:/TAVRO/home/a", s.record);
    // With a count of 1 each call returns one entry: "." from the first and ".." from the next.
    s.find = QV_DOSFINDFIRST("C:/TAVRO/home/*", &s.hdir, 0x16, s.entry, sizeof s.entry, &s.count, 2);
    s.find_next = QV_DOSFINDNEXT(s.hdir, s.entry_next, sizeof s.entry_next, &s.count_next);
    s.find_close = QV_DOSFINDCLOSE(s.hdir);
  });
  dm.stop_daemon();

  EXPECT_EQ(s.sysinfo, 0);
  // Items are numbered from 1 and the array from 0, so item 17 is at index 16. 512u << 20 is
  // 536870912 bytes.
  EXPECT_GE(s.values[16], 512u << 20);  // item 17: total physical memory
  EXPECT_EQ(s.scan, 0);
  EXPECT_STREQ(s.root, "C:\\TAVRO");
  EXPECT_NE(s.scan_unset, 0);
  EXPECT_EQ(s.disk, 0);
  EXPECT_NE(s.map & 0x4, 0u);  // C:
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.action, 2u);
  EXPECT_EQ(s.write, 0);
  EXPECT_EQ(s.written, 5u);
  EXPECT_EQ(s.read, 0);
  EXPECT_EQ(s.got, 0u);
  EXPECT_EQ(s.seek, 0);
  EXPECT_EQ(s.pos, 0u);
  EXPECT_STREQ(s.back, "hello");
  EXPECT_EQ(s.close, 0);
  EXPECT_EQ(s.ea_write, 0);
  EXPECT_EQ(s.ea_missing, 0);
  EXPECT_EQ(s.missing_len, 0u);
  EXPECT_EQ(s.missing_first, 0);
  EXPECT_EQ(s.info, 0);
  int32_t mode = 0, flags = 0;
  std::memcpy(&mode, s.record + 564, 4);
  std::memcpy(&flags, s.record + 580, 4);
  // The attribute was written as the text "33188" and comes back in the record as a number.
  EXPECT_EQ(mode, 33188);
  EXPECT_EQ(flags & 1, 1);
  uint32_t size = 0;
  std::memcpy(&size, s.record + 520 + 12, 4);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(s.find, 0);
  EXPECT_EQ(s.count, 1u);
  // The name starts at byte 33, right after its length byte at 32.
  EXPECT_STREQ(reinterpret_cast<char*>(s.entry + 33), ".");
  EXPECT_EQ(s.find_next, 0);
  EXPECT_STREQ(reinterpret_cast<char*>(s.entry_next + 33), "..");
  EXPECT_EQ(s.find_close, 0);
}

TEST(MachineDaemon, AsynchronousProgramStartGivesTheNewProcessId) {
  daemon_test::DaemonMachine dm;
  dm.start_machine_daemon();
  fs::create_directories(fs::path(dm.root()) / "TAVRO" / "BIN");
  // The file's text names the builtin "hello" registered below, which is what runs when it is
  // started.
  std::ofstream(fs::path(dm.root()) / "TAVRO" / "BIN" / "HELLO.EXE") << "MZ tavro-program hello\r\n";
  dm.os2.programs().register_builtin("hello", [](sim::ProgramContext&) { return 0; });
  int rc = -1, missing = 0;
  RESULTCODES res{0, 0};
  char failed[32] = {};
  dm.tm.ring0([&] {
    // sizeof counts the literal's own zero too: 22 + 1 + 9 + 1 + 1 = 34 bytes, so the argument
    // block ends in two zeros.
    static const char args[] = "C:\\TAVRO\\BIN\\HELLO.EXE\0HELLO.EXE\0";
    rc = QV_DOSEXECPGM(failed, sizeof failed, 1, args, sizeof args, nullptr, 0, &res,
                       "C:\\TAVRO\\BIN\\HELLO.EXE");
    RESULTCODES none{};
    missing = QV_DOSEXECPGM(failed, sizeof failed, 1, nullptr, 0, nullptr, 0, &none,
                            "C:\\TAVRO\\BIN\\NONE.EXE");
  });
  // Waits only for a program that was really started; the process id is in the low 16 bits.
  if (rc == 0) dm.wait_program(static_cast<uint16_t>(res.codeTerminate & 0xFFFF));
  dm.stop_daemon();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(res.codeTerminate & 0xFFFF, 0u);
  EXPECT_NE(res.codeTerminate & 0xFFFF, dm.daemon_pid);
  EXPECT_EQ(missing, 2);
}

}  // namespace
