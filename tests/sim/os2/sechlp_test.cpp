// The security-services helpers as a driver gets them: the table from DevHlp 0x44, then
// each helper called through it from a ring-0 thread's own stack.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os2/devhlp.h"
#include "sim/drives/drivefs.h"
#include "sim/harness.h"
#include "sim/os2/os2api.h"
#include "sim/os2/sechlp.h"

namespace {

namespace fs = std::filesystem;
using namespace sim;

using ReadWrite = uint32_t (*)(uint32_t, uint32_t*, void*, uint32_t, uint32_t);
using Open = uint32_t (*)(const char*, uint32_t*, uint32_t, uint32_t);
using Close = uint32_t (*)(uint32_t);
using Size = uint32_t (*)(uint32_t, uint32_t*);
using ChgPtr = uint32_t (*)(uint32_t, int32_t, uint32_t, uint32_t*);

// A machine whose drive C is a fresh temporary directory holding TAVRO/boot.log with the six bytes
// "first\n". The order of the members matters, since os2 is built from tm. The table starts as
// zeros, and each test fills it in its own way.
struct Booted {
  fs::path root;
  TestMachine tm;
  Os2 os2{tm.machine()};
  SecHlpTable table = {};
  Booted() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/tavro-sechlp-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "TAVRO");
    std::ofstream(root / "TAVRO" / "boot.log") << "first\n";
    os2.drives().map('C', root.string());
  }
  ~Booted() {
    sim::remove_drive_root(root.string());
  }
  // The table holds bare addresses, so the caller supplies the signature and nothing checks that
  // it fits the index. As used below, 0 reads, 1 writes, 2 opens, 3 closes, 4 gives the size and 5
  // moves the position.
  template <typename F>
  F entry(int i) {
    return reinterpret_cast<F>(table.entry[i]);
  }
};

TEST(SecHlp, DevHlp44FillsTheTableOnlyForTheExportRequest) {
  Booted b;
  int cf_ok = -1, cf_bad = -1;
  SecHlpTable untouched;
  // The fill pattern shows whether the refused request wrote to the table: major must still read
  // 0xEEEE afterwards.
  std::memset(&untouched, 0xEE, sizeof untouched);
  b.tm.ring0([&] {
    tavro::devhlp_regs r = {};
    r.fn = tavro::DevHlp_Security;
    r.eax = 0x48A78DF8;
    r.edi = reinterpret_cast<uint32_t>(&b.table);
    cf_ok = tavro::DevHlp(&r);
    r.eax = 0x12345678;
    r.edi = reinterpret_cast<uint32_t>(&untouched);
    cf_bad = tavro::DevHlp(&r);
  });
  EXPECT_EQ(cf_ok, 0);
  EXPECT_EQ(cf_bad, 1);
  EXPECT_EQ(untouched.major, 0xEEEE);
  EXPECT_EQ(b.table.major, kSecHlpVersionMajor);
  for (int i = 0; i < 10; i++) EXPECT_NE(b.table.entry[i], 0u) << i;
}

TEST(SecHlp, HelpersOpenReadWriteSeekSizeAndCloseDriveFiles) {
  Booted b;
  b.table = sechlp_table();
  // Every field starts at a value its check rejects, so a step that never stored its result cannot
  // pass.
  struct Result {
    uint32_t open = 1, sfn = 0, seek = 1, pos = 0, write = 1, count = 0, gap = 1, size_rc = 1;
    uint32_t size = 0, read = 1, read_count = 0, eof = 1, eof_count = 99, close = 1, close_again = 0;
    uint32_t bad = 0, too_long = 0, wrong_access = 0, ro_sfn = 0, unsupported = 0;
    char data[64] = {};
  } r;
  b.tm.ring0([&] {
    uint32_t sfn = 0xAAAA0000;  // every bit of the word is the answer's
    // The log writer's open: create or open, read-write, deny none, no cache, write-through.
    r.open = b.entry<Open>(2)("C:\\TAVRO\\BOOT.LOG", &sfn, 0x11, 0x7342);
    r.sfn = sfn;
    // The file holds "first\n", so moving to its end gives position 6.
    r.seek = b.entry<ChgPtr>(5)(sfn, 0, FILE_END, &r.pos);
    uint32_t n = 5;
    // With 0xFFFFFFFF as the offset the data lands at 6, where the seek left the position, and the
    // file grows to 11 bytes. The next write names its offset instead.
    r.write = b.entry<ReadWrite>(1)(sfn, &n, const_cast<char*>("line\n"), 0, 0xFFFFFFFF);
    r.count = n;
    n = 1;
    // Offset 15 is past the end at 11: bytes 11 to 14 must read as zeros, and the size becomes 16.
    r.gap = b.entry<ReadWrite>(1)(sfn, &n, const_cast<char*>("!"), 0, 15);
    r.size_rc = b.entry<Size>(4)(sfn, &r.size);
    n = sizeof r.data;
    r.read = b.entry<ReadWrite>(0)(sfn, &n, r.data, 0, 0);
    r.read_count = n;
    // The read starts at 16, exactly the end, so the count must go from 10 to 0 while the call
    // still succeeds.
    n = 10;
    r.eof = b.entry<ReadWrite>(0)(sfn, &n, r.data + 32, 0, 16);
    r.eof_count = n;
    r.close = b.entry<Close>(3)(sfn);
    r.close_again = b.entry<Close>(3)(sfn);
    n = 1;
    r.bad = b.entry<ReadWrite>(0)(0, &n, r.data, 0, 0);
    // Three characters of drive and root plus 297 make a path of 300, which the open refuses with
    // 206.
    std::string longest = "C:\\" + std::string(297, 'x');
    r.too_long = b.entry<Open>(2)(longest.c_str(), &sfn, 0x11, 0x7342);
    uint32_t ro = 0;
    // This handle is opened for reading only, so that the write through it is refused with 5.
    b.entry<Open>(2)("C:\\TAVRO\\BOOT.LOG", &ro, 0x01, 0x40);
    r.ro_sfn = ro;
    n = 1;
    r.wrong_access = b.entry<ReadWrite>(1)(ro, &n, const_cast<char*>("x"), 0, 0xFFFFFFFF);
    b.entry<Close>(3)(ro);
    r.unsupported = reinterpret_cast<uint32_t (*)(uint32_t)>(b.table.entry[6])(sfn);
  });
  EXPECT_EQ(r.open, 0u);
  EXPECT_NE(r.sfn, 0u);
  // A helper that stored only 16 bits would leave 0xAAAA in the upper half and fail here.
  EXPECT_LE(r.sfn, 0xFFFFu);
  EXPECT_EQ(r.seek, 0u);
  EXPECT_EQ(r.pos, 6u);
  EXPECT_EQ(r.write, 0u);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(r.gap, 0u);
  EXPECT_EQ(r.size_rc, 0u);
  EXPECT_EQ(r.size, 16u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.read_count, 16u);
  EXPECT_EQ(std::string(r.data, 16), std::string("first\nline\n\0\0\0\0!", 16));
  EXPECT_EQ(r.eof, 0u) << "end of file is no error";
  EXPECT_EQ(r.eof_count, 0u);
  EXPECT_EQ(r.close, 0u);
  EXPECT_EQ(r.close_again, 6u);
  EXPECT_EQ(r.bad, 6u);
  EXPECT_EQ(r.too_long, 206u);
  EXPECT_NE(r.ro_sfn, 0u);
  EXPECT_EQ(r.wrong_access, 5u);
  EXPECT_EQ(r.unsupported, 1u);
}

// The helper's handle denies writing, so a program's open for read-write gets 32 while one for
// reading succeeds. The paths differ in case yet must reach the same file, or no conflict would
// arise.
TEST(SecHlp, HelperAndProgramHandlesShareOneShareTable) {
  Booted b;
  b.table = sechlp_table();
  uint32_t opened = 1, writer = 0, reader = 1, deleted = 0, deleted_after = 1;
  b.tm.ring0([&] {
    uint32_t sfn = 0xAAAA0000;  // every bit of the word is the answer's
    // The drive file system's create: new file, deny write, write-only.
    opened = b.entry<Open>(2)("C:/TAVRO/child", &sfn, 0x10, 0x2021);
    uint32_t h = 0, action = 0;
    Files& files = b.os2.files();
    writer = files.open(7, "C:/TAVRO/CHILD", &h, &action, 0, 0, 0x01, 0x2042);
    reader = files.open(7, "C:/TAVRO/CHILD", &h, &action, 0, 0, 0x01, 0x2040);
    // With the reader gone, the helper's handle is the one left to make the first remove fail;
    // closing it lets the second succeed.
    files.close(7, h);
    DriveFs d(files);
    deleted = d.remove("C:/TAVRO/child");
    b.entry<Close>(3)(sfn);
    deleted_after = d.remove("C:/TAVRO/child");
  });
  EXPECT_EQ(opened, 0u);
  EXPECT_EQ(writer, 32u);
  EXPECT_EQ(reader, 0u);
  EXPECT_EQ(deleted, 32u);
  EXPECT_EQ(deleted_after, 0u);
}

}  // namespace
