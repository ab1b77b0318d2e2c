// The daemon channel and the daemon's commands, through the real IOCTLs of TAVROD$ with a
// fake daemon program: attach, fetch, retry, results, refusals of unchecked callers, close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "asm/errno.h"
#include "daemon_fixture.h"
#include "linux/list.h"
#include "os2/qvdaemon.h"
#include "os2/qvthread.h"
#include "os2/reqpkt.h"
#include "sim/cpu/cpu.h"

namespace {

using namespace tavro;
using daemon_test::Answer;
using daemon_test::DaemonMachine;
using daemon_test::DaemonScript;
using daemon_test::Fetched;
using Bytes = std::vector<uint8_t>;

// Tests the daemon channel with a scripted daemon in place of the real one. A table drives the
// wrappers: each row makes a call, gives the exact block the daemon must fetch, forms an answer
// and checks what was copied out. Further tests cover a missing daemon, block sizes, handles,
// answers that do not belong to a waiting request, and a daemon that goes away. Calls run at ring
// 0 or, where the caller has to sleep beside the test, in a program of its own; results are
// checked after the daemon or the program has finished.
void put32(Bytes& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
// Copies the characters without a terminating zero. The blocks start out zeroed, so the end is
// normally there already; where they do not, the caller sets it.
void puts_(Bytes& b, size_t off, const std::string& s) {
  std::memcpy(b.data() + off, s.data(), s.size());
}
// Copies byte by byte because fields need not be aligned. The caller must keep off + 4 inside the
// block, as with put32.
uint32_t get32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Code run where a kernel requester runs, from a program thread (a request into the driver).
void in_kernel(const std::function<void()>& fn) {
  // Keeps the thread inside the kernel until fn has returned and this object goes out of scope.
  sim::KernelEntry k(sim::Machine::current()->cpu());
  fn();
}

// ---- one command, its block byte for byte, its results ----

struct Out {
  // The pattern marks outputs that were not touched; the failure rows check that it is still
  // there.
  uint32_t a = 0xEEEEEEEE, b = 0xEEEEEEEE;
  uint8_t buf[700];
  RESULTCODES res{0xEEEEEEEE, 0xEEEEEEEE};
  // Starts as a non-null value, so that a null result is seen to have been stored.
  void* ptr = reinterpret_cast<void*>(1);
};
// The lambdas in the table capture nothing, so call and check meet in this object. It is reset
// before each row.
Out g_out;

// One row of the table. An asynchronous row has no answer function and want is then the wrapper's
// immediate result.
struct Command {
  const char* name;
  std::function<int()> call;  // at ring 0; the wrapper's result
  uint32_t cmd;
  uint32_t len;
  bool synchronous;
  std::function<Bytes()> block;                  // what the daemon must receive
  std::function<Answer(const Fetched&)> answer;  // what it answers
  int want;
  std::function<void()> check;  // the results the wrapper copied out
};
// gtest looks this overload up by the argument's type; without it a failing row would be printed
// as raw bytes.
void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

Bytes zeros(size_t n) { return Bytes(n, 0); }

// Starts from the block as fetched, so fields the edit does not touch go back to the wrapper as
// they were sent.
Answer rewrite(const Fetched& f, uint32_t rc, const std::function<void(Bytes&)>& edit) {
  Answer a;
  a.rc = rc;
  a.data = f.data;
  edit(a.data);
  return a;
}

const Command kCommands[] = {
    {"DosOpenSendsItsFieldsAndReadsHandleAndAction",
     [] { return QV_DOSOPEN("C:/TAVRO/etc/passwd", &g_out.a, &g_out.b, 7, 0, 0x11, 0x2012); },
     273, 296, true,
     [] {
       Bytes b = zeros(296);
       puts_(b, 0, "C:/TAVRO/etc/passwd");
       // The path field takes 260 bytes. The handle and action at 260 and 264 are outputs and are
       // sent as zero; 272 holds the zero passed after the size.
       put32(b, 268, 7);
       put32(b, 276, 0x11);
       put32(b, 280, 0x2012);
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         // Handle and action are returned in the same block, in the two words that were sent
         // empty.
         put32(b, 260, 0x1234);
         put32(b, 264, 2);
       });
     },
     0, [] {
       EXPECT_EQ(g_out.a, 0x1234u);
       EXPECT_EQ(g_out.b, 2u);
     }},
    {"DosOpenFailureCopiesNothingOut",
     [] { return QV_DOSOPEN("C:/x", &g_out.a, &g_out.b, 0, 0, 1, 0x2040); }, 273, 296, true,
     [] {
       // The answer to this block has rc 2 but also 0x99 in the handle field. The output must keep
       // its pattern, so nothing is copied out on failure.
       Bytes b = zeros(296);
       puts_(b, 0, "C:/x");
       put32(b, 276, 1);
       put32(b, 280, 0x2040);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 2, [](Bytes& b) { put32(b, 260, 0x99); }); }, 2,
     [] { EXPECT_EQ(g_out.a, 0xEEEEEEEEu); }},
    {"DosReadAtEndOfFileCountsZeroAndCopiesNothing",
     [] {
       // Filled so that the check can tell "nothing copied" from "zeros copied".
       std::memset(g_out.buf, 0xAB, sizeof g_out.buf);
       return QV_DOSREAD(5, g_out.buf, 100, &g_out.a);
     },
     281, 113, true,
     [] {
       // 113 bytes are a header of 12, the 100 bytes asked for and one more. The row below has the
       // same form: 12 + 4 + 1 = 17.
       Bytes b = zeros(113);
       put32(b, 0, 5);
       put32(b, 4, 100);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes& b) { put32(b, 8, 0); }); }, 0,
     [] {
       EXPECT_EQ(g_out.a, 0u);
       EXPECT_EQ(g_out.buf[0], 0xAB);
     }},
    {"DosReadCountLargerThanTheBufferIsClipped",
     [] { return QV_DOSREAD(5, g_out.buf, 4, &g_out.a); }, 281, 17, true,
     [] {
       Bytes b = zeros(17);
       put32(b, 0, 5);
       put32(b, 4, 4);
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         // Claims 9 bytes where 4 were asked for. The count must come out as 4 and only "data" of
         // "data!" may reach the buffer.
         put32(b, 8, 9);
         puts_(b, 12, "data!");
       });
     },
     0, [] {
       EXPECT_EQ(g_out.a, 4u);
       EXPECT_EQ(std::string(reinterpret_cast<char*>(g_out.buf), 4), "data");
     }},
    {"QuerySysInfoCopiesTheBlockBackEvenOnError",
     [] { return QV_DOSQUERYSYSINFO(1, 25, g_out.buf, 100); }, 0x2716, 112, true,
     [] {
       // 112 is a header of 12 plus the 100 bytes of the caller's buffer.
       Bytes b = zeros(112);
       put32(b, 0, 1);
       put32(b, 4, 25);
       put32(b, 8, 100);
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 87, [](Bytes& b) {
         // The 25 values start at offset 0, over the header that was sent, and the wrapper copies
         // from there although rc is 87. Item 17 is then v[16] = 1016.
         for (uint32_t i = 0; i < 25; i++) put32(b, 4 * i, 1000 + i);
       });
     },
     87, [] {
       uint32_t v[25];
       std::memcpy(v, g_out.buf, sizeof v);
       EXPECT_EQ(v[0], 1000u);
       EXPECT_EQ(v[16], 1016u);
       EXPECT_EQ(v[24], 1024u);
     }},
    {"ExecPgmSendsArgumentsAndReturnsTheNewPidWhateverTheRc",
     [] {
       static const char args[] = "C:\\TAVRO\\BIN\\X.EXE\0X.EXE\0";
       return QV_DOSEXECPGM(reinterpret_cast<char*>(g_out.buf), 20, 1, args, sizeof args, nullptr,
                            0, &g_out.res, "C:\\TAVRO\\BIN\\X.EXE");
     },
     144, 544 + 26 + 2, true,
     [] {
       // 572 is 544 + 26 + 2. The 26 argument bytes, 18 + 1 + 5 + 1 + 1 with all zeros counted,
       // start at 544; the last two bytes stay zero because no environment is passed.
       Bytes b = zeros(572);
       put32(b, 260, 20);
       put32(b, 264, 1);
       puts_(b, 276, "C:\\TAVRO\\BIN\\X.EXE");
       put32(b, 536, 26);
       std::memcpy(b.data() + 544, "C:\\TAVRO\\BIN\\X.EXE\0X.EXE\0", 26);
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 191, [](Bytes& b) {
         // rc 191 is a failure, yet the failing module's name and both result words must still
         // reach the caller, unlike with DosOpen.
         puts_(b, 0, "BADMOD");
         put32(b, 268, 0x55);
         put32(b, 272, 3);
       });
     },
     191, [] {
       EXPECT_EQ(std::string(reinterpret_cast<char*>(g_out.buf)), "BADMOD");
       EXPECT_EQ(g_out.res.codeTerminate, 0x55u);
       EXPECT_EQ(g_out.res.codeResult, 3u);
     }},
    {"FindFirstSendsSpecAndBufferAndReadsHandleCountAndEntry",
     [] {
       g_out.a = 0xFFFFFFFF;
       // The count goes both ways: entries wanted in, entries found out.
       g_out.b = 1;
       std::memset(g_out.buf, 0, 289);
       return QV_DOSFINDFIRST("C:/TAVRO/dir/*", &g_out.a, 0x16, g_out.buf, 289, &g_out.b, 2);
     },
     264, 280 + 289, true,
     [] {
       // 569 is 280 + 289: handle, size, count and attribute come first, the path at 16, the level
       // at 276 and the caller's buffer from 280.
       Bytes b = zeros(569);
       put32(b, 0, 0xFFFFFFFF);
       put32(b, 4, 289);
       put32(b, 8, 1);
       put32(b, 12, 0x16);
       puts_(b, 16, "C:/TAVRO/dir/*");
       put32(b, 276, 2);
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         put32(b, 0, 7);
         put32(b, 8, 1);
         // Inside the entry, byte 32 is the length of the name and the name follows at 33.
         b[280 + 32] = 1;
         puts_(b, 280 + 33, ".");
       });
     },
     0, [] {
       EXPECT_EQ(g_out.a, 7u);
       EXPECT_EQ(g_out.b, 1u);
       EXPECT_EQ(g_out.buf[32], 1);
       EXPECT_EQ(g_out.buf[33], '.');
     }},
    {"EaReadStringGivesTheValueAndItsLength",
     [] {
       g_out.a = 260;
       std::memset(g_out.buf, 0, 260);
       return QV_EAREADSTRING("C:/TAVRO/home/a", "QV_LC", reinterpret_cast<char*>(g_out.buf),
                              &g_out.a);
     },
     0x2719, 524 + 260, true,
     [] {
       // 784 is 524 + 260: path, length at 260, attribute name at 264, then the value area, as
       // large as the caller's buffer.
       Bytes b = zeros(784);
       puts_(b, 0, "C:/TAVRO/home/a");
       put32(b, 260, 260);
       puts_(b, 264, "QV_LC");
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         // The length 2 counts the value "3" with its zero.
         put32(b, 260, 2);
         puts_(b, 524, "3");
       });
     },
     0, [] {
       EXPECT_EQ(g_out.a, 2u);
       EXPECT_STREQ(reinterpret_cast<char*>(g_out.buf), "3");
     }},
    {"EaWriteStringReportsTheDaemonsFailure",
     [] { return QV_EAWRITESTRING("C:/TAVRO/f", "QV_MODE", "33188", 6); }, 0x271A, 530, true,
     [] {
       // The same layout as for reading, but the value area is just the 6 bytes to write, so 524 +
       // 6 = 530.
       Bytes b = zeros(530);
       puts_(b, 0, "C:/TAVRO/f");
       put32(b, 260, 6);
       puts_(b, 264, "QV_MODE");
       puts_(b, 524, "33188");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 112, [](Bytes&) {}); }, 112, [] {}},
    {"SetFilePtrWithoutOutPointerReportsTheDaemonsFailure",
     [] { return QV_DOSSETFILEPTR(9, -4, 2, nullptr); }, 256, 16, true,
     [] {
       Bytes b = zeros(16);
       put32(b, 0, 9);
       // The distance is signed and travels as its bit pattern: -4 is sent as 0xFFFFFFFC. The last
       // word stays zero for the new position, which this caller does not ask for.
       put32(b, 4, static_cast<uint32_t>(-4));
       put32(b, 8, 2);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 6, [](Bytes&) {}); }, 6, [] {}},
    {"GetFileInfoLeavesTheRecordAsTheDaemonWroteIt",
     [] {
       std::memset(g_out.buf, 0x5A, sizeof g_out.buf);
       return QV_GETFILEINFO("C:/TAVRO/home/a", g_out.buf);
     },
     0x271B, 584, true,
     [] {
       // The caller's record itself is the block. The wrapper writes the path and its zero (15
       // characters, so index 15) and leaves the other bytes as they were, here 0x5A.
       Bytes b(584, 0x5A);
       puts_(b, 0, "C:/TAVRO/home/a");
       b[15] = 0;
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         puts_(b, 260, "C:/TAVRO/home/b");
         // The second path starts at 260 and also has 15 characters, so its zero belongs at 275.
         b[275] = 0;
         put32(b, 564, 33188);
         put32(b, 568, 1000);
         put32(b, 580, 3);
       });
     },
     0, [] {
       EXPECT_STREQ(reinterpret_cast<char*>(g_out.buf + 260), "C:/TAVRO/home/b");
       uint32_t mode = 0, flags = 0;
       std::memcpy(&mode, g_out.buf + 564, 4);
       std::memcpy(&flags, g_out.buf + 580, 4);
       EXPECT_EQ(mode, 33188u);
       EXPECT_EQ(flags, 3u);
       // The first byte behind the 584-byte record must still hold the fill.
       EXPECT_EQ(g_out.buf[584], 0x5A);
     }},
    {"ScanEnvGivesTheTerminatedValue",
     [] { return QV_DOSSCANENV("TAVROROOT", reinterpret_cast<char*>(g_out.buf), 64); }, 227,
     2000, true,
     [] {
       // The same 2000 bytes carry the name out and the value back.
       Bytes b = zeros(2000);
       puts_(b, 0, "TAVROROOT");
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         // The value is one character shorter than the name it replaces. Without clearing, the
         // last letter would remain and the result would read "C:\TAVROT".
         std::memset(b.data(), 0, 2000);
         puts_(b, 0, "C:\\TAVRO");
       });
     },
     0, [] { EXPECT_STREQ(reinterpret_cast<char*>(g_out.buf), "C:\\TAVRO"); }},
    {"QueryCurrentDiskReadsDiskAndDriveMap",
     [] { return QV_DOSQUERYCURRENTDISK(&g_out.a, &g_out.b); }, 275, 8, true,
     [] { return zeros(8); },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         // Disks count from 1, so 3 is C:; in the map bit 0 is A:, so C: is 0x4.
         put32(b, 0, 3);
         put32(b, 4, 0x4);
       });
     },
     0, [] {
       EXPECT_EQ(g_out.a, 3u);
       EXPECT_EQ(g_out.b, 4u);
     }},
    {"RenameSendsBothNames", [] { return QV_ZAVFS_RENAME("C:/a", "C:/B"); }, 0x271C, 520, true,
     [] {
       // Two path fields of 260 bytes each make 520; the move block has the same form.
       Bytes b = zeros(520);
       puts_(b, 0, "C:/a");
       puts_(b, 260, "C:/B");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 32, [](Bytes&) {}); }, 32, [] {}},
    {"DeleteSendsThePath", [] { return QV_DOSDELETE("C:/TAVRO/tmp/x"); }, 60, 260, true,
     [] {
       Bytes b = zeros(260);
       puts_(b, 0, "C:/TAVRO/tmp/x");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 32, [](Bytes&) {}); }, 32, [] {}},
    {"MoveSendsBothNames", [] { return QV_DOSMOVE("C:/old", "C:/new"); }, 67, 520, true,
     [] {
       Bytes b = zeros(520);
       puts_(b, 0, "C:/old");
       puts_(b, 260, "C:/new");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes&) {}); }, 0, [] {}},
    {"DeleteDirSendsThePath", [] { return QV_DOSDELETEDIR("C:/d"); }, 80, 260, true,
     [] {
       Bytes b = zeros(260);
       puts_(b, 0, "C:/d");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 5, [](Bytes&) {}); }, 5, [] {}},
    {"SetFileInfoSendsTheStatus",
     [] {
       uint8_t fs[24];
       // Bytes 1 to 24 all differ, so a shifted or shortened copy would be noticed.
       for (int i = 0; i < 24; i++) fs[i] = static_cast<uint8_t>(i + 1);
       return QV_DOSSETFILEINFO(8, 1, fs, 24);
     },
     83, 40, true,
     [] {
       // The information area is 28 bytes, from 8 to 36, and the size follows it. With 24 bytes of
       // status the last four stay zero.
       Bytes b = zeros(40);
       put32(b, 0, 8);
       put32(b, 4, 1);
       for (int i = 0; i < 24; i++) b[8 + i] = static_cast<uint8_t>(i + 1);
       put32(b, 36, 24);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes&) {}); }, 0, [] {}},
    {"SetFileInfoLargerThanItsAreaIsRefused",
     [] {
       uint8_t fs[29] = {};
       // One byte more than the area holds must give 87 without anything being queued. The close
       // that follows proves it: the first command the daemon fetches has to be that close, 257.
       int rc = QV_DOSSETFILEINFO(8, 1, fs, 29);
       return rc == 87 ? QV_DOSCLOSE(8) : -1;
     },
     257, 4, true,
     [] {
       Bytes b = zeros(4);
       put32(b, 0, 8);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes&) {}); }, 0, [] {}},
    {"QueryFileInfoReadsSizeBytesOfStatus",
     [] {
       // The daemon fills all 28 bytes of the area but only 24 were asked for, so byte 23 changes
       // and byte 24 keeps 0xCD.
       std::memset(g_out.buf, 0xCD, 40);
       return QV_DOSQUERYFILEINFO(8, 1, g_out.buf, 24);
     },
     279, 40, true,
     [] {
       Bytes b = zeros(40);
       put32(b, 0, 8);
       put32(b, 4, 1);
       put32(b, 36, 24);
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) { std::memset(b.data() + 8, 0x11, 28); });
     },
     0, [] {
       EXPECT_EQ(g_out.buf[23], 0x11);
       EXPECT_EQ(g_out.buf[24], 0xCD);
     }},
    {"SetPathInfoSendsPathLevelSizeOptionsAndInfo",
     [] {
       uint8_t fs[24];
       std::memset(fs, 0x42, sizeof fs);
       return QV_DOSSETPATHINFO("C:/p", 1, fs, 24, 0x10);
     },
     104, 296, true,
     [] {
       // The information comes last, at 272, and is sent at its own size: 272 + 24 = 296.
       Bytes b = zeros(296);
       puts_(b, 0, "C:/p");
       put32(b, 260, 1);
       put32(b, 264, 24);
       put32(b, 268, 0x10);
       std::memset(b.data() + 272, 0x42, 24);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes&) {}); }, 0, [] {}},
    {"QueryPathInfoReadsTheInformationArea",
     [] { return QV_DOSQUERYPATHINFO("C:/TAVRO/f", 2, g_out.buf, 28); }, 223, 528, true,
     [] {
       // The area at 268 has a fixed 260 bytes, whatever size is asked for; only the size field
       // carries the 28.
       Bytes b = zeros(528);
       puts_(b, 0, "C:/TAVRO/f");
       put32(b, 260, 2);
       put32(b, 264, 28);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes& b) { put32(b, 268 + 12, 93); }); },
     0, [] {
       uint32_t size = 0;
       std::memcpy(&size, g_out.buf + 12, 4);
       EXPECT_EQ(size, 93u);
     }},
    {"CopySendsNamesAndOption", [] { return QV_DOSCOPY("C:/a", "C:/b", 5); }, 201, 524, true,
     [] {
       Bytes b = zeros(524);
       puts_(b, 0, "C:/a");
       puts_(b, 260, "C:/b");
       put32(b, 520, 5);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 283, [](Bytes&) {}); }, 283, [] {}},
    {"EnumAttributeByHandleSendsItInTheFirstWord",
     [] {
       // The file is given by a pointer to its handle. What must reach the daemon is the handle's
       // value, in the first word of the name field at offset 4.
       uint32_t handle = 0x77;
       g_out.a = 4;
       return QV_DOSENUMATTRIBUTE(0, &handle, 1, g_out.buf, 16, &g_out.a, 1);
     },
     204, 296, true,
     [] {
       Bytes b = zeros(296);
       put32(b, 4, 0x77);
       put32(b, 264, 1);
       put32(b, 268, 16);
       put32(b, 272, 4);
       put32(b, 276, 1);
       return b;
     },
     [](const Fetched& f) {
       return rewrite(f, 0, [](Bytes& b) {
         // The count was 4 on the way in and is 2 on the way out; the entries start at 280.
         put32(b, 272, 2);
         puts_(b, 280, "EA");
       });
     },
     0, [] {
       EXPECT_EQ(g_out.a, 2u);
       EXPECT_EQ(g_out.buf[0], 'E');
     }},
    {"FindNextSendsHandleSizeCountAndBuffer",
     [] {
       g_out.b = 1;
       std::memset(g_out.buf, 0, 289);
       return QV_DOSFINDNEXT(7, g_out.buf, 289, &g_out.b);
     },
     265, 569, true,
     [] {
       // The answer to this block has rc 18 and a count of 0. The caller's count must stay 1, so a
       // failed search does not store it.
       Bytes b = zeros(569);
       put32(b, 0, 7);
       put32(b, 4, 289);
       put32(b, 8, 1);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 18, [](Bytes& b) { put32(b, 8, 0); }); }, 18,
     [] { EXPECT_EQ(g_out.b, 1u); }},
    {"CreateDirLeavesTheAttributeAreaUnfilled", [] { return QV_DOSCREATEDIR("C:/nd", nullptr); },
     270, 272, true,
     [] {
       // 272 is the path field plus 12 bytes for attributes, which stay zero because the caller
       // passes null.
       Bytes b = zeros(272);
       puts_(b, 0, "C:/nd");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes&) {}); }, 0, [] {}},
    {"SetFileSizeSendsHandleAndSize", [] { return QV_DOSSETFILESIZE(3, 4096); }, 272, 8, true,
     [] {
       Bytes b = zeros(8);
       put32(b, 0, 3);
       put32(b, 4, 4096);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes&) {}); }, 0, [] {}},
    {"WriteSendsTheDataAndReadsTheCount",
     [] { return QV_DOSWRITE(3, "abc", 3, &g_out.a); }, 282, 16, true,
     [] {
       // 16 is a header of 12, the 3 data bytes and one more; the daemon writes the count into the
       // word at 8.
       Bytes b = zeros(16);
       put32(b, 0, 3);
       put32(b, 4, 3);
       puts_(b, 12, "abc");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes& b) { put32(b, 8, 3); }); }, 0,
     [] { EXPECT_EQ(g_out.a, 3u); }},
    {"SynchronousBeepAnswersTheRc", [] { return QV_DOSBEEP(1, 440, 100); }, 286, 8, true,
     [] {
       // The first argument only decides whether the caller waits. It is not sent: the block holds
       // just frequency and duration.
       Bytes b = zeros(8);
       put32(b, 0, 440);
       put32(b, 4, 100);
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 87, [](Bytes&) {}); }, 87, [] {}},
    {"AsynchronousBeepAnswers0", [] { return QV_DOSBEEP(0, 440, 100); }, 286, 8, false,
     [] {
       // The same block as in the row above. Here nobody waits for an answer, so the wrapper gives
       // 0 at once.
       Bytes b = zeros(8);
       put32(b, 0, 440);
       put32(b, 4, 100);
       return b;
     },
     nullptr, 0, [] {}},
    {"SetLogNameSendsTheTerminatedName", [] { return QV_DMN_SETLOGNAME("C:\\LOG\\T.LOG"); },
     0x2714, 13, true,
     [] {
       // 12 characters and the terminating zero; the block is cut to the name instead of having a
       // fixed field.
       Bytes b = zeros(13);
       puts_(b, 0, "C:\\LOG\\T.LOG");
       return b;
     },
     [](const Fetched& f) { return rewrite(f, 0, [](Bytes&) {}); }, 0, [] {}},
    {"EaDeleteIsQueuedAndForgotten",
     [] {
       // This wrapper returns a pointer, so it is kept for the check and the row itself reports 0.
       g_out.ptr = QV_EADELETE("C:/TAVRO/f", "QV_LC");
       return 0;
     },
     0x2718, 520, false,
     [] {
       Bytes b = zeros(520);
       puts_(b, 0, "C:/TAVRO/f");
       puts_(b, 260, "QV_LC");
       return b;
     },
     nullptr, 0, [] { EXPECT_EQ(g_out.ptr, nullptr); }},
    {"LogTextGoesAsynchronouslyWithItsZero",
     [] { return QV_DMN_LOG("hello\n"); }, 0x2715, 7, false,
     [] {
       // 6 characters and the zero make 7.
       Bytes b = zeros(7);
       puts_(b, 0, "hello\n");
       return b;
     },
     nullptr, 0, [] {}},
};

class CommandTest : public ::testing::TestWithParam<Command> {};

// One body for every row. The daemon is stopped before anything is compared, so the list of
// fetched commands is complete and no longer changes.
TEST_P(CommandTest, BlockReachesTheDaemonByteExactAndResultsComeBack) {
  const Command& c = GetParam();
  g_out = Out{};
  DaemonMachine dm;
  DaemonScript script;
  script.answer = c.answer;
  dm.start_daemon(script);
  // A value that no row expects, so a call that never ran cannot pass.
  int got = -12345;
  dm.tm.ring0([&] { got = c.call(); });
  // An asynchronous command is fetched after the call returned: the stop behind it waits.
  dm.stop_daemon();
  EXPECT_EQ(got, c.want);
  std::vector<Fetched> f = dm.fetched();
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[0].cmd, c.cmd);
  EXPECT_EQ(f[0].cbCmdDataLen, c.len);
  // The scripted daemon's default buffer, which is large enough for each row without a retry.
  EXPECT_EQ(f[0].cbMaxDataLen, 4096u);
  EXPECT_NE(f[0].hcmd, 0u);
  // Only a command somebody waits for carries a block id; an asynchronous one has 0.
  EXPECT_EQ(f[0].cmdBlockID != 0, c.synchronous);
  Bytes want = c.block();
  ASSERT_EQ(f[0].data.size(), want.size());
  // Compared byte by byte so that a failure names the first wrong offset. The size check above
  // keeps the index in range.
  for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(f[0].data[i], want[i]) << "offset " << i;
  EXPECT_EQ(f.back().cmd, QV_DMN_STOP);
  c.check();
}

// Uses the row's name as the test's suffix, so names must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- no daemon ----

TEST(NoDaemon, WrappersReportFailureAndNothingIsQueued) {
  DaemonMachine dm;
  int open = 0, queued = -1, disk = 0;
  bool empty = false;
  g_out = Out{};
  dm.tm.ring0([&] {
    _QVIOCPA_DMN_CMDPARMPACKET p = {};
    u8 block[8] = {};
    // Without a daemon this must answer 0, and the list below must be empty. A command left in it
    // would have nobody to fetch it.
    queued = QV_dmn_add_command(275, 1, &p, block, sizeof block);
    open = QV_DOSOPEN("C:/x", &g_out.a, &g_out.b, 0, 0, 1, 0x2040);
    disk = QV_DOSQUERYCURRENTDISK(&g_out.a, &g_out.b);
    empty = list_empty(&qv_waiting_command_list);
  });
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(open, 228);
  EXPECT_EQ(disk, 228);
  EXPECT_EQ(g_out.a, 0xEEEEEEEEu);
  EXPECT_TRUE(empty);
}

TEST(NoDaemon, WaitGivesUpAfterTenSecondsOfMachineTime) {
  sim::MachineConfig config;
  // Machine time runs a hundred times as fast, so the ten seconds take about 0.1 s here; the 5 s
  // limit below leaves room for a slow host.
  config.clock_factor = 100;
  DaemonMachine dm(config);
  int rc = 0;
  auto start = std::chrono::steady_clock::now();
  dm.tm.ring0([&] { rc = QV_wait_for_daemon(); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, -ENOENT);
  // Giving up must not change the state: a daemon that is late is not treated as closed.
  EXPECT_EQ(qv_daemon_state, QV_DMN_LOADED);
  // Machine time, not host time: ten seconds at a hundred times the speed.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// ---- sizes and handles ----

TEST(Channel, OversizeCommandGetsRetryWithNeededLengthThenIsDeliveredWhole) {
  DaemonMachine dm;
  DaemonScript script;
  // Too small for the command below, whose block is 12 + 4000 = 4012 bytes. The script enlarges
  // its buffer after the retry and fetches again.
  script.buffer = 2048;
  dm.start_daemon(script);
  static uint8_t buf[4000];
  int rc = -1;
  dm.tm.ring0([&] { rc = QV_DOSQUERYSYSINFO(1, 25, buf, sizeof buf); });
  dm.stop_daemon();
  EXPECT_EQ(rc, 0);
  std::vector<Fetched> f = dm.fetched();
  ASSERT_GE(f.size(), 3u);
  // The retry is no command of its own, hence no handle and no block id. It only reports the
  // length needed, and the real command must still be first in the queue for the next fetch.
  EXPECT_EQ(f[0].cmd, QV_DMN_RETRY);
  EXPECT_EQ(f[0].hcmd, 0u);
  EXPECT_EQ(f[0].cmdBlockID, 0u);
  EXPECT_EQ(f[0].cbMaxDataLen, 2048u);
  EXPECT_EQ(f[0].cbCmdDataLen, 4012u);
  EXPECT_EQ(f[1].cmd, 0x2716u);
  EXPECT_EQ(f[1].cbCmdDataLen, 4012u);
  EXPECT_EQ(f[1].data.size(), 4012u);
  EXPECT_EQ(get32(f[1].data, 8), 4000u);
}

TEST(Channel, DaemonClaimBeyondItsDataPacketGetsRetry) {
  DaemonMachine dm;
  DaemonScript script;
  script.buffer = 4096;
  // The channel has to go by the smaller of the two sizes: the 200-byte command fits the claimed
  // 4096 but not the 100 bytes really passed.
  script.data_len_max = 100;  // claims 4096, passes 100
  // The script does not fetch again with a larger buffer, so the daemon program ends by itself and
  // the test waits for that instead of stopping it.
  script.grow = false;
  dm.start_daemon(script);
  static uint8_t buf[200];
  dm.tm.ring0([&] {
    _QVIOCPA_DMN_CMDPARMPACKET p = {};
    // Queued directly instead of through a wrapper, so that nobody is left waiting for a command
    // the daemon never receives.
    QV_dmn_add_command(0x2716, 0, &p, buf, sizeof buf);
  });
  dm.wait_program(dm.daemon_pid);
  std::vector<Fetched> f = dm.fetched();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].cmd, QV_DMN_RETRY);
  EXPECT_EQ(f[0].cbCmdDataLen, 200u);
}

TEST(Channel, CommandThatNoDaemonBufferCanHoldIsRefusedAtQueueing) {
  DaemonMachine dm;
  dm.start_daemon();
  // Static because it is large. With the header the block passes 70000 bytes and must be refused
  // with -E2BIG before it is queued, so the daemon sees only the stop.
  static uint8_t buf[70000];
  int rc = 0;
  dm.tm.ring0([&] { rc = QV_DOSREAD(1, buf, sizeof buf, nullptr); });
  dm.stop_daemon();
  EXPECT_EQ(rc, -E2BIG);
  EXPECT_EQ(dm.fetched().size(), 1u);  // only the stop
}

TEST(Channel, HandlesWrapFrom0xFFFFFFFFTo1) {
  DaemonMachine dm;
  dm.start_daemon();
  dm.tm.ring0([&] {
    // Holds the handle given out last. The next one is 0xFFFFFFFF, and the one after it must skip
    // 0, since 0 stands for "no command" in a retry.
    qv_daemon_cmdhandle = 0xFFFFFFFE;
    QV_DOSCLOSE(1);
    QV_DOSCLOSE(2);
  });
  dm.stop_daemon();
  std::vector<Fetched> f = dm.fetched();
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[0].hcmd, 0xFFFFFFFFu);
  EXPECT_EQ(f[1].hcmd, 1u);
}

TEST(Channel, NamesThatDoNotFitTheirFieldAreRefused) {
  DaemonMachine dm;
  dm.start_daemon();
  // A path field has 260 bytes including the zero: 260 characters are one too many and give 206,
  // 259 just fit.
  std::string name(260, 'a');
  std::string fits(259, 'a');
  int too_long = 0, ok = -1;
  dm.tm.ring0([&] {
    too_long = QV_DOSDELETE(name.c_str());
    ok = QV_DOSDELETE(fits.c_str());
  });
  dm.stop_daemon();
  EXPECT_EQ(too_long, 206);
  EXPECT_EQ(ok, 0);
  std::vector<Fetched> f = dm.fetched();
  // The accepted delete and the stop; the refused name never reached the daemon.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].data[258], 'a');
  EXPECT_EQ(f[0].data[259], 0);
}

// ---- unchecked callers ----

std::atomic<uint32_t> g_hcmd{0}, g_block{0};
// Atomic because the script, the intruder program and the test body run on different threads.
std::atomic<uint16_t> g_intruder_status{0}, g_intruder_fetch{0};

// Runs as a process of its own. It opens the device and passes the handle and block id of a
// request that is really waiting, so the only thing wrong with its answer is who sends it.
int intruder(sim::ProgramContext& ctx) {
  uint32_t h = 0, action = 0;
  if (ctx.api->DosOpen("TAVROD$", &h, &action, 0, 0, 1, 0x42) != 0) return 1;
  auto* pk = static_cast<uint32_t*>(ctx.alloc(24));
  auto* data = static_cast<uint8_t*>(ctx.alloc(600));
  std::memset(data, 'X', 600);
  // The parameter packet is six 32-bit words, 24 bytes. For an answer, word 3 is the command's
  // handle, word 4 its block id and word 5 the number of data bytes.
  pk[0] = 0;
  pk[3] = g_hcmd;
  pk[4] = g_block;
  pk[5] = 600;
  uint32_t plen = 24, dlen = 600;
  uint16_t st = 0;
  ctx.api->DosDevIOCtl(h, 0xF0, 2, pk, 24, &plen, data, 600, &dlen, &st);
  g_intruder_status = st;
  pk[1] = 600;
  // The IOCTL can change both lengths, so they are set again before the second call.
  plen = 24;
  dlen = 600;
  ctx.api->DosDevIOCtl(h, 0xF0, 1, pk, 24, &plen, data, 600, &dlen, &st);
  g_intruder_fetch = st;
  ctx.api->DosClose(h);
  return 0;
}

TEST(Channel, ResultsFromOtherProcessesUnknownHandlesWrongBlocksAndExcessBytesAreRefused) {
  DaemonMachine dm;
  DaemonScript script;
  script.answer = [&](const Fetched& f) {
    // Before the real answer, another process answers and fetches.
    g_hcmd = f.hcmd;
    g_block = f.cmdBlockID;
    // The request is still waiting while this function runs, so handle and block id are valid. The
    // other process has to be finished before the real answer goes out.
    uint16_t pid = dm.start("intrude", intruder);
    dm.wait_program(pid);
    Answer a;
    a.rc = 0;
    // 600 bytes are returned for a block of 584. Only 584 may reach the record; the 16 bytes
    // behind it must keep 0x5A.
    a.data.assign(600, 'R');
    a.declared_len = 600;
    return a;
  };
  dm.start_daemon(script);
  static uint8_t record[584 + 16];
  std::memset(record, 0x5A, sizeof record);
  int rc = -1;
  dm.tm.ring0([&] { rc = QV_GETFILEINFO("C:/f", record); });
  dm.stop_daemon();
  EXPECT_EQ(g_intruder_status, RPERR_COMMAND);
  EXPECT_EQ(g_intruder_fetch, RPERR_COMMAND);
  // The real answer still succeeds after the refused one, so the refusal left the waiting request
  // as it was.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(record[583], 'R');
  for (int i = 584; i < 600; i++) EXPECT_EQ(record[i], 0x5A) << i;
}

// The values are XORed into the real handle and block id. 0 leaves a field alone and anything else
// is sure to change it, so each row spoils exactly one field.
struct Forged {
  const char* name;
  uint32_t hcmd_xor, block_xor;
};
void PrintTo(const Forged& c, std::ostream* os) { *os << c.name; }
class ForgedTest : public ::testing::TestWithParam<Forged> {};

std::atomic<int> g_disk_rc{-1};
uint32_t g_map = 0;

// A separate program, because the caller sleeps in the driver until the daemon has gone, while the
// test body has to keep running.
int disk_requester(sim::ProgramContext&) {
  uint32_t disk = 0;
  in_kernel([&] { g_disk_rc = QV_DOSQUERYCURRENTDISK(&disk, &g_map); });
  return 0;
}

// A forged answer is dropped: when the daemon then dies, its requester sees 228, not the
// forged result.
TEST_P(ForgedTest, AnswerIsDropped) {
  const Forged& p = GetParam();
  DaemonMachine dm;
  DaemonScript script;
  script.answer = [&](const Fetched& f) {
    Answer a;
    a.data = f.data;
    // Offset 4 is the drive map. If the answer were accepted, 0xF0F0 would appear in g_map.
    put32(a.data, 4, 0xF0F0);
    a.hcmd_xor = p.hcmd_xor;
    a.block_xor = p.block_xor;
    // Dropping the answer leaves the requester asleep; it is the daemon's end that lets it go,
    // with 228.
    a.close_after = true;
    return a;
  };
  dm.start_daemon(script);
  g_disk_rc = -1;
  g_map = 0;
  dm.wait_program(dm.start("diskreq", disk_requester));
  dm.wait_program(dm.daemon_pid);
  EXPECT_EQ(g_disk_rc.load(), 228);
  EXPECT_EQ(g_map, 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ForgedTest,
                         ::testing::Values(Forged{"UnknownHandle", 0x100, 0},
                                           Forged{"MismatchingBlock", 0, 0x10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the daemon dies ----

std::mutex g_die_lock;
std::condition_variable g_die_cv;
// Holds the scripted daemon on the command it fetched first until the other requests are queued
// behind it.
bool g_die = false;
std::atomic<int> g_close_rc[3];

int close_requester(sim::ProgramContext& ctx) {
  // The argument's first digit picks the slot for the result and must be 0, 1 or 2, the range of
  // g_close_rc.
  int i = ctx.arg_text.empty() ? 0 : ctx.arg_text[0] - '0';
  in_kernel([&] { g_close_rc[i] = QV_DOSCLOSE(100 + i); });
  return 0;
}

uint32_t waiting_commands(DaemonMachine& dm) {
  uint32_t n = 0;
  // The list is walked at ring 0 like the driver's own code, not from the test's thread.
  dm.tm.ring0([&] {
    list_head* pos;
    list_for_each(pos, &qv_waiting_command_list) n++;
  });
  return n;
}

TEST(DaemonDeath, WaitingAndFetchedRequestsReturn228AndAsynchronousOnesAreDropped) {
  DaemonMachine dm;
  DaemonScript script;
  g_die = false;
  script.answer = [&](const Fetched&) {
    std::unique_lock lk(g_die_lock);
    g_die_cv.wait(lk, [] { return g_die; });
    Answer a;
    // The daemon ends without answering, so the command it fetched is still open when the channel
    // closes.
    a.reply = false;
    a.close_after = true;
    return a;
  };
  dm.start_daemon(script);
  for (auto& r : g_close_rc) r = -1;
  std::vector<uint16_t> pids;
  // Request 0 starts alone, and the loop below waits until it has been fetched. The later ones can
  // then only wait in the queue, which gives one fetched and several waiting commands.
  pids.push_back(dm.start_with_args("closereq", close_requester, "0"));
  while (dm.fetched().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pids.push_back(dm.start_with_args("closereq", close_requester, "1"));
  pids.push_back(dm.start_with_args("closereq", close_requester, "2"));
  // The third waiting command beside closes 1 and 2. It has no requester to wake, so the close
  // must simply drop it.
  dm.tm.ring0([] { QV_EADELETE("C:/f", "QV_LC"); });
  while (waiting_commands(dm) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // Set under the lock that the waiting side holds while it tests g_die, so the wake-up cannot
    // fall between its test and its sleep.
    std::lock_guard g(g_die_lock);
    g_die = true;
  }
  g_die_cv.notify_all();
  for (uint16_t pid : pids) dm.wait_program(pid);
  dm.wait_program(dm.daemon_pid);
  for (auto& r : g_close_rc) EXPECT_EQ(r.load(), 228);
  EXPECT_EQ(qv_daemon_pid, 0);
  EXPECT_EQ(qv_daemon_state, QV_DMN_CLOSED);
  EXPECT_EQ(waiting_commands(dm), 0u);
  bool lists_empty = false;
  dm.tm.ring0([&] {
    // Neither the fetched command nor a finished one may stay behind when the daemon is gone.
    lists_empty = list_empty(&qv_inflight_command_list) && list_empty(&qv_done_command_list);
  });
  EXPECT_TRUE(lists_empty);
  // A closed channel never counts as attached again.
  int wait = 0;
  dm.tm.ring0([&] { wait = QV_wait_for_daemon(); });
  EXPECT_EQ(wait, -ENOENT);
}

// ---- the daemon closes while a requester allocates ----

std::atomic<int> g_late_rc{-1};
std::atomic<bool> g_late_done{false};
bool g_in_hook = false;

// Where the allocation would sleep: an asynchronous command makes the daemon close, and the
// requester sleeps until it has.
void sleep_in_allocation() {
  // The log call below queues a command too and can come through this hook again; the flag stops
  // it from recursing.
  if (g_in_hook) return;
  g_in_hook = true;
  // Asynchronous, so this thread is not blocked on the log line itself and can go on to watch
  // qv_daemon_pid.
  QV_DMN_LOG("the daemon closes on this line\n");
  // Sleeps in short steps, at most 100 of them, and goes on as soon as the close has set the pid
  // to 0.
  for (int i = 0; i < 100 && qv_daemon_pid != 0; i++)
    QV_WaitOn(reinterpret_cast<u32>(&qv_daemon_pid), 50, 0);
}

int late_requester(sim::ProgramContext&) {
  in_kernel([] {
    // Installed only around this one call. The close then carries on after its allocation with a
    // daemon that was there when it began and is gone now.
    qv_dmn_after_alloc_hook = sleep_in_allocation;
    g_late_rc = QV_DOSCLOSE(7);
    qv_dmn_after_alloc_hook = nullptr;
  });
  g_late_done = true;
  return 0;
}

// The requester has to look for the daemon again after its allocation. If it queued the close
// without doing so, it would wait for an answer that can no longer come.
TEST(DaemonDeath, ARequesterWhoseAllocationSleptThroughTheCloseGets228) {
  DaemonMachine dm;
  DaemonScript script;
  script.answer = [](const Fetched&) {
    Answer a;
    a.reply = false;
    a.close_after = true;
    return a;
  };
  dm.start_daemon(script);
  g_late_rc = -1;
  g_late_done = false;
  g_in_hook = false;
  uint16_t pid = dm.start("latereq", late_requester);
  // Waits at most about 5 s of host time, so a requester that stays asleep fails the test instead
  // of hanging it.
  for (int i = 0; i < 500 && !g_late_done; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!g_late_done) {
    ADD_FAILURE() << "the requester still waits for a daemon that is gone";
    dm.tm.ring0([] { QV_daemon_closed(); });  // lets it go, so that the machine can stop
  }
  dm.wait_program(pid);
  dm.wait_program(dm.daemon_pid);
  EXPECT_EQ(g_late_rc.load(), 228);
  EXPECT_EQ(qv_daemon_pid, 0);
  EXPECT_EQ(waiting_commands(dm), 0u);
  // The script closes after the first command it gets, which is the log line; the late close must
  // be neither fetched nor left in the queue.
  EXPECT_EQ(dm.fetched().size(), 1u) << "only the log line reached the daemon";
}

}  // namespace
