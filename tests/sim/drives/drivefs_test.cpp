// OS/2's rules on the simulated drives: names, paths, share modes, operations on open
// objects, and the metadata the machine keeps beside the drives.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "sim/drives/drivefs.h"
#include "sim/harness.h"
#include "sim/os2/devices.h"
#include "sim/os2/files.h"
#include "tests/sim/drives/temp_drive.h"

namespace {

namespace fs = std::filesystem;
using namespace sim;

// Checks DriveFs and the handle tables over real host directories by comparing OS/2 error codes,
// returned data and what is left on the host. Each test builds a fresh tree, maps it as C: in a
// System and works on it through OS/2 paths. The rule tests take one Fixture. The restart and
// failed-save tests instead run several machines in turn over one TempDrive, since whatever must
// last lives on the host, in the root or in the side file outside it. Some tests also write host
// files straight into the root, without going through the machine.
struct TempDrive : temp_drive::TempRoot {
  TempDrive() : TempRoot("drivefs") {
    fs::create_directories(root / "Tavro" / "Home");
    std::ofstream(root / "Tavro" / "Home" / "File.Txt") << "data";
  }
};

// The drive services of one machine over a drive C.
struct System {
  // Members are built in the order they are declared: files takes drives and devices, and fs takes
  // files, so this order has to stay.
  Drives drives;
  Devices devices;
  Files files{drives, devices};
  DriveFs fs{files};
  // C: is mapped only once every member exists. In fs::path the name before the colons still finds
  // the namespace, because that lookup passes over the data member fs.
  System(Machine& m, const fs::path& c) : devices(m) { drives.map('C', c.string()); }
};

struct Fixture {
  // Declared first and so destroyed last: the System and the machine are gone before the root and
  // its side file are removed.
  TempDrive c;
  TestMachine tm;
  System s{tm.machine(), c.root};
};

TEST(DriveRules, PathsFollowOs2NameRules) {
  Fixture f;
  struct Case {
    std::string path;
    uint16_t rc;
    std::string full;  // level 5 name when rc is 0
  } cases[] = {
      {"c:/TAVRO/home/file.txt", 0, "C:\\Tavro\\Home\\File.Txt"},
      {"C:\\Tavro/Home\\FILE.TXT", 0, "C:\\Tavro\\Home\\File.Txt"},
      {"C:/Tavro/Home/File.Txt. .", 0, "C:\\Tavro\\Home\\File.Txt"},
      {"C:/Tavro/../../../Tavro/Home/./File.Txt", 0, "C:\\Tavro\\Home\\File.Txt"},
      {"C:/../..", 0, "C:\\"},
      {"C:", 0, "C:\\"},
      {"C:/", 0, "C:\\"},
      {"C:/Tavro/Home/New", 0, "C:\\Tavro\\Home\\New"},
      {"C:/Tavro/a<b", 123, ""},
      {"C:/Tavro/a|b", 123, ""},
      {"C:/Tavro/a\x01z", 123, ""},
      {"C:/Tavro/*/x", 123, ""},
      {"C:/Tavro/x?", 123, ""},
      {"C:/Tavro/...", 123, ""},
      {"C:/" + std::string(256, 'n'), 206, ""},
      {"C:/" + std::string(200, 'n') + "/" + std::string(60, 'm'), 206, ""},
      {"C:/NoDir/x", 3, ""},
      {"C:/Tavro/Home/File.Txt/x", 3, ""},
      {"Q:/x", 15, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    char name[300] = {};
    ASSERT_EQ(f.s.fs.query_path_info(k.path, 5, name, sizeof name), k.rc);
    if (k.rc == 0) {
      EXPECT_STREQ(name, k.full.c_str());
    }
  }
  // The same missing name that level 5 accepted gives 2 here, because status needs a real object.
  // Level 1 is asked for with 24 bytes, which reach far enough to hold attrFile.
  FileStatus st;
  EXPECT_EQ(f.s.fs.query_path_info("C:/Tavro/Home/New", 2, &st, sizeof st), 2);
  EXPECT_EQ(f.s.fs.query_path_info("C:", 1, &st, 24), 0);
  EXPECT_EQ(st.attrFile & FILE_DIRECTORY, FILE_DIRECTORY);
}

// Lookup ignores case, while the spelling stored is the one given at creation. A second make_dir
// in another case therefore meets the existing directory and gets 5.
TEST(DriveRules, NamesAreCaseInsensitiveAndKeepTheCaseOfTheirCreation) {
  Fixture f;
  uint32_t h = 0, action = 0;
  ASSERT_EQ(f.s.fs.make_dir("C:/Tavro/MixedCase"), 0);
  EXPECT_EQ(f.s.fs.make_dir("C:/TAVRO/mixedcase"), 5);
  ASSERT_EQ(f.s.files.open(5, "C:/tavro/MIXEDCASE/Name.Ext", &h, &action, 0, 0, 0x10, 0x2021), 0);
  f.s.files.close(5, h);
  // Flags 0x10 only create, so an existing file gives 110 under any spelling; 0x11 also accepts an
  // existing one, which action then reports.
  EXPECT_EQ(f.s.files.open(5, "c:/tavro/mixedcase/NAME.EXT", &h, &action, 0, 0, 0x10, 0x2021), 110);
  ASSERT_EQ(f.s.files.open(5, "c:/tavro/mixedcase/NAME.EXT", &h, &action, 0, 0, 0x11, 0x2042), 0);
  EXPECT_EQ(action, FILE_EXISTED);
  f.s.files.close(5, h);
  std::vector<FoundEntry> found;
  ASSERT_EQ(f.s.fs.search("C:/TAVRO/MIXEDCASE/*", 0x16, &found), 0);
  // The three entries are ".", ".." and the file, in that order, hence index 2 below.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[2].name, "Name.Ext");
  EXPECT_TRUE(fs::exists(f.c.root / "Tavro" / "MixedCase" / "Name.Ext"));
  // A case-only rename keeps the object and takes the new spelling.
  ASSERT_EQ(f.s.fs.move("C:/Tavro/MixedCase/Name.Ext", "C:/Tavro/MixedCase/NAME.ext"), 0);
  // Looking on the host itself proves the new spelling was really stored, since a lookup through
  // the drive would match either one.
  EXPECT_TRUE(fs::exists(f.c.root / "Tavro" / "MixedCase" / "NAME.ext"));
  EXPECT_FALSE(fs::exists(f.c.root / "Tavro" / "MixedCase" / "Name.Ext"));
}

// The check runs both ways: the new access against what earlier opens deny, and the new denial
// against the access they already have. So 0x20 then 0x41 fails on the first rule, and 0x42 then
// 0x20 on the second.
TEST(DriveRules, ShareModesOfEveryOpenDecideANewOne) {
  Fixture f;
  struct Case {
    uint32_t first, second;  // open modes
    uint16_t rc;
  } cases[] = {
      {0x40, 0x42, 0},   // deny none, then read-write
      {0x20, 0x40, 0},   // deny write, then a reader
      {0x20, 0x41, 32},  // deny write, then a writer
      {0x30, 0x41, 0},   // deny read, then a writer
      {0x30, 0x40, 32},  // deny read, then a reader
      {0x10, 0x40, 32},  // deny read-write
      {0x42, 0x20, 32},  // a writer, then one that denies writing
      {0x40, 0x30, 32},  // a reader, then one that denies reading
      {0x40, 0x00, 87},  // no sharing field
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.first) + " then " + std::to_string(k.second));
    uint32_t a = 0, b = 0, action = 0;
    ASSERT_EQ(f.s.files.open(5, "C:/Tavro/Home/File.Txt", &a, &action, 0, 0, 0x01, k.first), 0);
    // The second open comes from another table: shares are checked across all of them.
    EXPECT_EQ(f.s.files.open(Files::kSystemFiles, "C:/Tavro/Home/File.Txt", &b, &action, 0, 0, 0x01, k.second), k.rc);
    f.s.files.close(5, a);
    // Only a successful open gave b a handle. Both have to be closed, or their share modes would
    // decide the next case as well.
    if (k.rc == 0) f.s.files.close(Files::kSystemFiles, b);
  }
}

// The handle denies nothing (0x40), so the refusals come from the object being open and not from
// its share mode. It also sits in the system table, which shows that DriveFs looks beyond the
// tables of programs.
TEST(DriveRules, AnOpenObjectCannotBeDeletedMovedOrReplaced) {
  Fixture f;
  uint32_t h = 0, action = 0;
  ASSERT_EQ(f.s.files.open(Files::kSystemFiles, "C:/Tavro/Home/File.Txt", &h, &action, 0, 0, 0x01, 0x40), 0);
  std::ofstream(f.c.root / "Other") << "x";
  EXPECT_EQ(f.s.fs.remove("C:/Tavro/Home/File.Txt"), 32);
  EXPECT_EQ(f.s.fs.move("C:/Tavro/Home/File.Txt", "C:/Tavro/Home/Moved"), 32);
  EXPECT_EQ(f.s.fs.move("C:/Tavro/Home", "C:/Tavro/Away"), 32) << "a directory with an open file";
  EXPECT_EQ(f.s.fs.copy("C:/Other", "C:/Tavro/Home/File.Txt", 5), 32);
  ASSERT_EQ(f.s.files.close(Files::kSystemFiles, h), 0);
  // The same copy and move succeed once the handle is closed, which rules out any other reason for
  // the 32 above.
  EXPECT_EQ(f.s.fs.copy("C:/Other", "C:/Tavro/Home/File.Txt", 5), 0);
  EXPECT_EQ(f.s.fs.move("C:/Tavro/Home", "C:/Tavro/Away"), 0);
  EXPECT_EQ(f.s.fs.remove("C:/Tavro/Away/File.Txt"), 0);
}

// Flags 0x02 would replace the contents, so they are refused even though mode 0x40 only reads. A
// plain open for reading is still allowed.
TEST(DriveRules, ReadOnlyFilesRefuseWritingReplacingAndDeleting) {
  Fixture f;
  FileStatus st = {};
  st.attrFile = FILE_READONLY;
  ASSERT_EQ(f.s.fs.set_path_info("C:/Tavro/Home/File.Txt", 1, &st, 24), 0);
  uint32_t h = 0, action = 0;
  EXPECT_EQ(f.s.files.open(5, "C:/Tavro/Home/File.Txt", &h, &action, 0, 0, 0x01, 0x41), 5);
  EXPECT_EQ(f.s.files.open(5, "C:/Tavro/Home/File.Txt", &h, &action, 0, 0, 0x02, 0x40), 5);
  EXPECT_EQ(f.s.fs.remove("C:/Tavro/Home/File.Txt"), 5);
  ASSERT_EQ(f.s.files.open(5, "C:/Tavro/Home/File.Txt", &h, &action, 0, 0, 0x01, 0x40), 0);
  f.s.files.close(5, h);
}

// count goes in as the number of entries wanted and comes back as the number delivered, so it must
// be 0 after every error. A missing directory gives 3, while a missing name in an existing
// directory gives 18, with or without a wildcard.
TEST(DriveRules, SearchesAnswerOs2Errors) {
  Fixture f;
  struct Case {
    std::string spec;
    uint32_t size;
    uint16_t rc;
  } cases[] = {
      {"C:/Tavro/Home/*", 289, 0},
      {"C:/Tavro/Home/*", 33, 111},  // not even "." fits
      {"C:/Tavro/Home/*.none", 289, 18},
      {"C:/Tavro/None/*", 289, 3},
      {"C:/Tavro/Home/Gone.Txt", 289, 18},
      {"C:/Tavro/*/x*", 289, 123},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.spec);
    uint8_t buf[289];
    // 0xFFFFFFFF asks for a new search handle. OS/2 keeps handle 1 for the system, so a created
    // one is at least 2.
    uint32_t hdir = 0xFFFFFFFF, count = 1;
    EXPECT_EQ(f.s.fs.find_first(k.spec, &hdir, 0x16, buf, k.size, &count, 2), k.rc);
    EXPECT_EQ(count, k.rc ? 0u : 1u);
    if (k.rc == 0) {
      EXPECT_GE(hdir, 2u);
      EXPECT_EQ(f.s.fs.find_close(hdir), 0);
    }
  }
  uint8_t buf[289];
  uint32_t count = 1;
  EXPECT_EQ(f.s.fs.find_next(12345, buf, sizeof buf, &count), 6);
  EXPECT_EQ(f.s.fs.find_close(12345), 6);
}

TEST(DriveMetadata, MovesWithIsCopiedWithAndDiesWithItsObject) {
  Fixture f;
  DriveFs& d = f.s.fs;
  std::string v;
  bool found = false;
  // The explicit length keeps the final zero byte: five digits and the zero make 6. Without it the
  // string would end at the digits, and the test could not tell whether values are stored by
  // length.
  ASSERT_EQ(d.ea_write("C:/Tavro/Home/File.Txt", "QV_MODE", std::string("33188\0", 6)), 0);
  ASSERT_EQ(d.copy("C:/Tavro/Home/File.Txt", "C:/Tavro/Copy", 5), 0);
  // Both the path and the attribute's name are given in another case than the one stored.
  ASSERT_EQ(d.ea_read("C:/Tavro/copy", "qv_mode", &v, &found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(v, std::string("33188\0", 6));
  ASSERT_EQ(d.copy("C:/Tavro/Home", "C:/Tavro/Tree", 0), 0);
  ASSERT_EQ(d.ea_read("C:/Tavro/Tree/File.Txt", "QV_MODE", &v, &found), 0);
  EXPECT_TRUE(found) << "a directory is copied with its contents";
  // The target lies below the source, so the copy would keep meeting its own output. The root as a
  // source is the same case for every target on its drive.
  EXPECT_EQ(d.copy("C:/Tavro", "C:/Tavro/Tree/Inner", 0), 5) << "never into itself";
  EXPECT_EQ(d.copy("C:/", "C:/Tavro/Root", 0), 5);
  ASSERT_EQ(d.move("C:/Tavro/Home", "C:/Tavro/Moved"), 0);
  ASSERT_EQ(d.ea_read("C:/Tavro/Moved/File.Txt", "QV_MODE", &v, &found), 0);
  EXPECT_TRUE(found) << "a directory's move takes its children's metadata";
  ASSERT_EQ(d.remove("C:/Tavro/Moved/File.Txt"), 0);
  uint32_t h = 0, action = 0;
  ASSERT_EQ(f.s.files.open(5, "C:/Tavro/Moved/File.Txt", &h, &action, 0, 0, 0x10, 0x2021), 0);
  f.s.files.close(5, h);
  // A missing attribute is no error: the call returns 0 and found carries the answer.
  ASSERT_EQ(d.ea_read("C:/Tavro/Moved/File.Txt", "QV_MODE", &v, &found), 0);
  EXPECT_FALSE(found) << "a new object under an old name starts bare";
  std::vector<FoundEntry> all;
  ASSERT_EQ(d.search("C:/*", 0x16, &all), 0);
  // Copy, Tree and Moved were all made below Tavro, so Tavro is the root's only entry. A root
  // lists no "." or "..", unlike other directories.
  ASSERT_EQ(all.size(), 1u) << "nothing of the store is inside the drive";
  EXPECT_EQ(all[0].name, "Tavro");
}

TEST(DriveMetadata, SurvivesARestartOfTheMachine) {
  // Lives outside the inner block, so the root and its side file outlast the first machine, which
  // is gone before the second one starts.
  TempDrive c;
  FileStatus set = {};
  set.cdate = 0x4A21;
  set.ctime = 0x1000;
  set.wdate = 0x5A21;
  set.wtime = 0x6000;
  set.attrFile = FILE_HIDDEN | FILE_ARCHIVED;
  {
    TestMachine tm;
    System s(tm.machine(), c.root);
    ASSERT_EQ(s.fs.ea_write("C:/Tavro/Home/File.Txt", "QV_UID", std::string("1000\0", 5)), 0);
    ASSERT_EQ(s.fs.set_path_info("C:/Tavro/Home/File.Txt", 1, &set, 24), 0);
  }
  TestMachine tm;
  System s(tm.machine(), c.root);
  std::string v;
  bool found = false;
  ASSERT_EQ(s.fs.ea_read("C:/TAVRO/HOME/FILE.TXT", "QV_UID", &v, &found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(v, std::string("1000\0", 5));
  FileStatus st;
  ASSERT_EQ(s.fs.query_path_info("C:/Tavro/Home/File.Txt", 1, &st, 24), 0);
  EXPECT_EQ(st.cdate, 0x4A21);
  EXPECT_EQ(st.ctime, 0x1000);
  EXPECT_EQ(st.wdate, 0x5A21);
  EXPECT_EQ(st.wtime, 0x6000);
  EXPECT_EQ(st.attrFile, FILE_HIDDEN | FILE_ARCHIVED);
  std::vector<FoundEntry> shown;
  ASSERT_EQ(s.fs.search("C:/Tavro/Home/*", FILE_DIRECTORY, &shown), 0);
  // The two entries are "." and "..", so File.Txt is the one left out.
  EXPECT_EQ(shown.size(), 2u) << "a hidden file is left out unless asked for";
}

// The machine limits the side file to the size it has: the next save that grows it fails at
// its flush, and everything saved before stays, then and after a restart.
TEST(DriveMetadata, ASaveThatFailsKeepsEveryEarlierRecord) {
  TempDrive c;
  constexpr int kRecords = 100;
  {
    TestMachine tm;
    System s(tm.machine(), c.root);
    for (int i = 0; i < kRecords; i++) {
      std::string name = "C:/Tavro/Home/F" + std::to_string(i);
      std::ofstream(c.root / "Tavro" / "Home" / ("F" + std::to_string(i))) << i;
      ASSERT_EQ(s.fs.ea_write(name, "QV_UID", std::to_string(i)), 0);
    }
  }
  std::string side = MetaStore::side_file(c.root.string());
  // Measured after the first machine has gone, when nothing writes to the side file any more. As
  // the limit below, it leaves no room for even one more byte.
  uint32_t size = static_cast<uint32_t>(fs::file_size(side));
  {
    MachineConfig limited;
    limited.file_size_limit = size;
    TestMachine tm(limited);
    System s(tm.machine(), c.root);
    EXPECT_EQ(s.fs.ea_write("C:/Tavro/Home/F7", "QV_GID", "100"), os2::ERROR_DISK_FULL);
    std::string v;
    // Starts as true so that only a read that really sets it to false can pass.
    bool found = true;
    ASSERT_EQ(s.fs.ea_read("C:/Tavro/Home/F7", "QV_GID", &v, &found), 0);
    EXPECT_FALSE(found) << "a change that was not saved is not kept either";
    FileStatus st = {};
    st.attrFile = FILE_HIDDEN;
    EXPECT_EQ(s.fs.set_path_info("C:/Tavro/Home/File.Txt", 1, &st, 24), os2::ERROR_DISK_FULL);
    EXPECT_EQ(s.fs.make_dir("C:/Tavro/NewDir"), os2::ERROR_DISK_FULL);
    EXPECT_FALSE(fs::exists(c.root / "Tavro" / "NewDir")) << "no directory without its record";
  }
  // The failed saves left the old side file at its full length and no ".new" file next to it.
  EXPECT_EQ(fs::file_size(side), size);
  EXPECT_FALSE(fs::exists(side + ".new"));
  TestMachine tm;
  System s(tm.machine(), c.root);
  for (int i = 0; i < kRecords; i++) {
    std::string v;
    bool found = false;
    ASSERT_EQ(s.fs.ea_read("C:/Tavro/Home/F" + std::to_string(i), "QV_UID", &v, &found), 0);
    EXPECT_TRUE(found && v == std::to_string(i)) << i;
  }
  FileStatus st;
  ASSERT_EQ(s.fs.query_path_info("C:/Tavro/Home/File.Txt", 1, &st, 24), 0);
  EXPECT_EQ(st.attrFile & FILE_HIDDEN, 0u);
}

// The daemon writes EAs while programs write the same file (each write stamps it) and set its
// information: every change of each survives.
TEST(DriveMetadata, ConcurrentEaWritesAndTimeStampsLoseNothing) {
  // Two threads change the record of one file. An update that read the record, lost the processor
  // and wrote back an old copy would drop attributes, and the final count would show it.
  Fixture f;
  constexpr int kEas = 200;
  const std::string file = "C:/Tavro/Home/File.Txt";
  std::atomic<bool> done{false};
  std::thread stamper([&] {
    uint32_t h = 0, action = 0;
    // Mode 0x42 denies nothing, so the handle can stay open while attributes and file information
    // are written by path.
    if (f.s.files.open(5, file, &h, &action, 0, 0, 0x01, 0x42) != 0) return;
    FileStatus st = {};
    for (uint16_t i = 1; !done && i <= kEas; i++) {
      uint32_t n = 0;
      f.s.files.write(5, h, "x", 1, &n);
      // Keeps the date's low five bits moving and the rest fixed: i = 33 gives 0x5A01.
      st.wdate = static_cast<uint16_t>(0x5A00 | (i & 0x1F));
      st.attrFile = FILE_ARCHIVED;
      f.s.fs.set_path_info(file, 1, &st, 24);
    }
    f.s.files.close(5, h);
  });
  for (int i = 0; i < kEas; i++)
    ASSERT_EQ(f.s.fs.ea_write(file, "EA" + std::to_string(i), "v"), 0);
  // Ends the stamper early if it is still running; otherwise it stops by itself after kEas rounds.
  done = true;
  stamper.join();
  std::vector<Ea> eas;
  ASSERT_EQ(f.s.fs.ea_list(file, &eas), 0);
  // The names EA0 to EA199 are all different, so each lost write would make the list one shorter.
  EXPECT_EQ(eas.size(), static_cast<size_t>(kEas));
}

}  // namespace
