// OS/2 path rules over host directories, and files opened through the handle tables.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/drives/drives.h"
#include "sim/harness.h"
#include "sim/os2/devices.h"
#include "sim/os2/files.h"
#include "tests/sim/drives/temp_drive.h"

namespace {

namespace fs = std::filesystem;
using namespace sim;

// Checks the layer below DriveFs: Drives, which turns OS/2 paths into places on the host, and
// Files, which opens them and keeps a handle table for each process. The tests map a temporary
// directory as C:, call the two classes directly, and compare return codes, the resolved spelling
// and the sizes of the host files. CONFIG.SYS is written with exactly 28 bytes, the number the
// open table expects whenever a file keeps its contents.
struct TempDrive : temp_drive::TempRoot {
  TempDrive() : TempRoot("drive") {
    fs::create_directories(root / "Tavro" / "Boot");
    std::ofstream(root / "Tavro" / "Boot" / "Boot") << "options /v\n";
    std::ofstream(root / "CONFIG.SYS") << "DEVICE=C:\\TAVRO\\TAVRO32.SYS\n";
  }
};

TEST(Drives, ResolveFollowsOs2PathRules) {
  TempDrive c;
  Drives drives;
  // The letter is mapped in lower case and still answers to C:. Paths without a letter are taken
  // from the root of C: here.
  ASSERT_TRUE(drives.map('c', c.root.string()));
  struct Case {
    std::string path;
    uint16_t rc;
    std::string os2;  // when rc is 0
    bool exists, directory;
  } cases[] = {
      {"C:\\TAVRO\\BOOT\\BOOT", 0, "C:\\Tavro\\Boot\\Boot", true, false},
      {"c:/tavro/boot/boot", 0, "C:\\Tavro\\Boot\\Boot", true, false},
      {"\\tavro\\boot", 0, "C:\\Tavro\\Boot", true, true},
      {"tavro\\.\\boot\\..\\boot\\boot", 0, "C:\\Tavro\\Boot\\Boot", true, false},
      {"C:\\..\\..\\config.sys", 0, "C:\\CONFIG.SYS", true, false},
      {"C:\\", 0, "C:\\", true, true},
      {"C:\\Tavro\\NewFile.Txt", 0, "C:\\Tavro\\NewFile.Txt", false, false},
      {"C:\\NoDir\\File", 3, "", false, false},
      {"C:\\CONFIG.SYS\\File", 3, "", false, false},
      {"D:\\CONFIG.SYS", 15, "", false, false},
      {"1:\\CONFIG.SYS", 15, "", false, false},
      {"C:\\" + std::string(257, 'a'), 206, "", false, false},
      {"C:\\what?.txt", 123, "", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    ResolvedPath r;
    ASSERT_EQ(drives.resolve(k.path, &r), k.rc);
    // After an error the other fields are not looked at.
    if (k.rc) continue;
    EXPECT_EQ(r.os2, k.os2);
    EXPECT_EQ(r.exists, k.exists);
    EXPECT_EQ(r.directory, k.directory);
  }
  // 256 characters after "C:\" make a path of 259, the longest one accepted; one more gives the
  // 206 in the table. DriveFs is stricter and answers 206 to this length already.
  ResolvedPath longest;
  EXPECT_EQ(drives.resolve("C:\\" + std::string(256, 'a'), &longest), 0);
}

// The size of 5 passed to open counts only when a file is created or replaced, so size_after tells
// the outcomes apart: 28 means the contents were left alone, 5 that open made them anew. The
// actions are 1 for opened, 2 for created and 3 for replaced.
TEST(Files, OpenFlagsDecideBetweenOpeningReplacingCreatingAndFailing) {
  TempDrive c;
  TestMachine tm;
  Drives drives;
  drives.map('C', c.root.string());
  Devices devices(tm.machine());
  Files files(drives, devices);
  struct Case {
    const char* name;
    uint32_t flags, mode;
    uint16_t rc;
    uint32_t action;
    long size_after;  // -1: the file does not exist afterwards; -2: not looked at
  } cases[] = {
      {"C:\\CONFIG.SYS", 0x01, 0x40, 0, 1, 28},
      {"C:\\CONFIG.SYS", 0x10, 0x42, 110, 0, 28},
      {"C:\\config.sys", 0x12, 0x41, 0, 3, 5},
      {"C:\\Fresh.Txt", 0x01, 0x40, 110, 0, -1},
      {"C:\\Fresh.Txt", 0x10, 0x41, 0, 2, 5},
      {"C:\\Tavro", 0x01, 0x40, 5, 0, -2},
      {"C:\\CONFIG.SYS", 0x03, 0x40, 87, 0, 28},
      {"C:\\CONFIG.SYS", 0x01, 0x43, 12, 0, 28},
      {"C:\\NoDir\\Fresh.Txt", 0x10, 0x41, 3, 0, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " flags " + std::to_string(k.flags));
    // Each case starts from the same state: the stream truncates CONFIG.SYS and writes its 28
    // bytes again, and Fresh.Txt is removed.
    std::ofstream(c.root / "CONFIG.SYS") << "DEVICE=C:\\TAVRO\\TAVRO32.SYS\n";
    fs::remove(c.root / "Fresh.Txt");
    uint32_t h = 0, action = 0;
    ASSERT_EQ(files.open(7, k.name, &h, &action, 5, 0, k.flags, k.mode), k.rc);
    if (k.rc == 0) {
      EXPECT_GE(h, Files::kFirstHandle);
      EXPECT_EQ(action, k.action);
      EXPECT_EQ(files.close(7, h), 0);
      // A handle is good for one close; after that its number is unknown to the table.
      EXPECT_EQ(files.close(7, h), 6);
    }
    fs::path host = c.root / (std::string(k.name).find("Fresh") != std::string::npos ? "Fresh.Txt" : "CONFIG.SYS");
    if (k.size_after >= 0) {
      EXPECT_EQ(static_cast<long>(fs::file_size(host)), k.size_after);
    } else if (k.size_after == -1) {
      EXPECT_FALSE(fs::exists(host));
    }
  }
}

TEST(Files, ReadWriteSeekAndSizeKeepToTheHandlesAccess) {
  TempDrive c;
  TestMachine tm;
  Drives drives;
  drives.map('C', c.root.string());
  Devices devices(tm.machine());
  Files files(drives, devices);
  uint32_t w = 0, r = 0, action = 0, n = 0, pos = 0, size = 0;
  // Flags 0x12 create the file, since it does not exist yet. Mode 0x41 denies nothing, so the
  // second open below can succeed while this handle stays open.
  ASSERT_EQ(files.open(9, "C:\\Tavro\\Log.Txt", &w, &action, 0, 0, 0x12, 0x41), 0);
  EXPECT_EQ(files.write(9, w, "hello, world", 12, &n), 0);
  EXPECT_EQ(n, 12u);
  char buf[32] = {};
  EXPECT_EQ(files.read(9, w, buf, 5, &n), 5);  // write-only handle
  ASSERT_EQ(files.open(9, "c:\\TAVRO\\log.txt", &r, &action, 0, 0, 0x01, 0x40), 0);
  EXPECT_NE(r, w);
  EXPECT_EQ(files.write(9, r, "x", 1, &n), 5);  // read-only handle
  EXPECT_EQ(files.size(9, r, &size), 0);
  EXPECT_EQ(size, 12u);
  // 5 back from the end of 12 bytes is position 7, the "w". The read then asks for 32 bytes and
  // gets the 5 that are left, which n reports.
  EXPECT_EQ(files.seek(9, r, -5, FILE_END, &pos), 0);
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(files.read(9, r, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "world");
  // A position before the start of the file is refused with 131.
  EXPECT_EQ(files.seek(9, r, -1, FILE_BEGIN, &pos), 131);
  EXPECT_EQ(files.read(10, r, buf, 1, &n), 6);  // another process's table
  files.close_all(9);
  EXPECT_EQ(files.read(9, r, buf, 1, &n), 6);
}

// Roots are compared as directories and not as text, so a trailing slash or a detour through ".."
// does not get past the check.
TEST(Drives, TwoLettersNeverShareADirectoryOrNest) {
  TempDrive c;
  Drives d;
  ASSERT_TRUE(d.map('C', c.root.string()));
  EXPECT_FALSE(d.map('D', c.root.string()));
  EXPECT_FALSE(d.map('D', c.root.string() + "/"));
  EXPECT_FALSE(d.map('D', (c.root / "Tavro" / ".." / "Tavro").string()));
  EXPECT_FALSE(d.map('D', (c.root / "Tavro").string())) << "inside C:";
  EXPECT_FALSE(d.map('D', c.root.parent_path().string())) << "around C:";
  // C: now stands at Tavro, so the temporary root, refused before as the same directory, is
  // refused below as the one around it.
  EXPECT_TRUE(d.map('C', (c.root / "Tavro").string())) << "a letter may move inside its own tree";
  EXPECT_FALSE(d.map('D', (c.root / "Tavro" / "..").string())) << "around C: again";
  EXPECT_FALSE(d.map('D', (c.root / "Tavro" / "Boot" / "..").string())) << "C: by another way";
  // None of the refused calls left anything behind for D:.
  EXPECT_TRUE(d.host_root('D').empty());
}

}  // namespace
