// The security-services helpers: the table fetched once, the arguments handed on in the
// caller's order, the bounded open path, and ring-0 file access on the machine's drives.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "os2/qvsechlp.h"

namespace {

using namespace tavro;

// Drives the security-helper wrappers first through a table of fakes and then through the
// simulated machine's own helpers. The fakes save their arguments in g_args or g_path and answer
// with a known number, so a test compares what arrived with what was passed. The table qv_sechlp
// is a global that outlives a test, so the tests fill or clear it before their first call. The
// wrappers run inside ring0, and the saved results are checked after it returns.
std::vector<uint32_t> g_args;
std::string g_path;

uint32_t fake1(uint32_t a) {
  g_args = {a};
  return 0x10001;  // only the low 16 bits are the result
}
uint32_t fake2(uint32_t a, uint32_t b) {
  g_args = {a, b};
  return 2;
}
uint32_t fake4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  g_args = {a, b, c, d};
  return 4;
}
uint32_t fake5(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  g_args = {a, b, c, d, e};
  return 5;
}
uint32_t fake_open(uint32_t path, uint32_t sfn, uint32_t, uint32_t) {
  // The path is copied because the wrapper's buffer may not outlast the call. Just 16 bits are
  // then written through sfn, so the upper half of the caller's word is left to the wrapper.
  g_path = reinterpret_cast<const char*>(path);
  *reinterpret_cast<uint16_t*>(sfn) = 0x21;
  return 0;
}

void fake_table() {
  // Entries not set below stay zero, which the test of uncallable entries depends on.
  std::memset(&qv_sechlp, 0, sizeof qv_sechlp);
  auto at = [](auto f) { return reinterpret_cast<uint32_t>(f); };
  qv_sechlp.entry[QV_SECHLP_READ] = at(fake5);
  qv_sechlp.entry[QV_SECHLP_WRITE] = at(fake5);
  qv_sechlp.entry[QV_SECHLP_OPEN] = at(fake_open);
  qv_sechlp.entry[QV_SECHLP_CLOSE] = at(fake1);
  qv_sechlp.entry[QV_SECHLP_QFILESIZE] = at(fake2);
  qv_sechlp.entry[QV_SECHLP_CHGFILEPTR] = at(fake4);
}

struct Passed {
  const char* name;
  std::function<uint16_t()> call;
  uint16_t result;
  std::vector<uint32_t> args;
};
void PrintTo(const Passed& c, std::ostream* os) { *os << c.name; }
class PassedTest : public ::testing::TestWithParam<Passed> {};

uint32_t g_word;
uint8_t g_buf[16];
const uint32_t kWord = reinterpret_cast<uint32_t>(&g_word);
const uint32_t kBuf = reinterpret_cast<uint32_t>(g_buf);

TEST_P(PassedTest, ArgumentsArriveInTheCallersOrder) {
  const Passed& p = GetParam();
  sim::TestMachine tm;
  fake_table();
  // A call that reaches no fake then shows as an empty list, not as the last case's arguments.
  g_args.clear();
  uint16_t got = 0;
  tm.ring0([&] { got = p.call(); });
  EXPECT_EQ(got, p.result);
  EXPECT_EQ(g_args, p.args);
}

// Close expects 1 although fake1 returns 0x10001, which shows the cut to 16 bits. The seek
// distance of -1 must arrive as the word 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Helpers, PassedTest,
    ::testing::Values(
        Passed{"Read", [] { return SecHlpRead(3, &g_word, g_buf, 0, 0xFFFFFFFF); }, 5,
               {3, kWord, kBuf, 0, 0xFFFFFFFF}},
        Passed{"Write", [] { return SecHlpWrite(4, &g_word, g_buf, 0, 93); }, 5,
               {4, kWord, kBuf, 0, 93}},
        Passed{"Close", [] { return SecHlpClose(9); }, 1, {9}},
        Passed{"QueryFileSize", [] { return SecHlpQFileSize(9, &g_word); }, 2, {9, kWord}},
        Passed{"ChangeFilePointer", [] { return SecHlpChgFilePtr(9, -1, 2, &g_word); }, 4,
               {9, 0xFFFFFFFF, 2, kWord}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecHlpOpen, PathOf299CharactersPassesWholeAndLongerIsRefused) {
  sim::TestMachine tm;
  fake_table();
  // 3 + 296 characters make 299; the extra letter below makes 300, which is refused.
  std::string fits = "C:/" + std::string(296, 'p');
  std::string longer = fits + "q";
  uint32_t sfn = 0xFFFFFFFF, untouched = 7;
  uint16_t ok = 1, refused = 0;
  tm.ring0([&] {
    ok = SecHlpOpen(fits.c_str(), &sfn, 0x11, 0x7342);
    // Cleared between the calls, so an empty path afterwards shows that the refused open never
    // reached the fake.
    g_path.clear();
    refused = SecHlpOpen(longer.c_str(), &untouched, 0x11, 0x7342);
  });
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(sfn, 0x21u);  // the 16-bit file number in a clean word
  EXPECT_EQ(refused, 206);
  EXPECT_TRUE(g_path.empty());
  EXPECT_EQ(untouched, 7u);
}

TEST(SecHlpTable, UncallableEntriesAnswerInvalidFunction) {
  sim::TestMachine tm;
  fake_table();
  uint16_t apdem = 0, beyond = 0, empty = 0;
  tm.ring0([&] {
    const uint32_t a[1] = {0};
    apdem = _SecHlpCall(QV_SECHLP_APDEMSVC, a);
    beyond = _SecHlpCall(QV_SECHLP_COUNT, a);
    empty = SecHlpSFFromSFN(1);  // no entry in this table
  });
  EXPECT_EQ(apdem, 1);
  EXPECT_EQ(beyond, 1);
  EXPECT_EQ(empty, 1);
}

// The machine's helpers on its drives: the first call fetches the table, later calls use it.
TEST(SecHlpTable, FirstCallFetchesAndLaterCallsDoNot) {
  daemon_test::DaemonMachine dm;
  // Drops fakes left by other tests, so that the open below has to fetch.
  std::memset(&qv_sechlp, 0, sizeof qv_sechlp);
  uint16_t open = 1, seek = 1, write = 1, size_rc = 1, close = 1;
  uint32_t sfn = 0, pos = 0, count = 4, size = 0;
  uint32_t fetched_read = 0;
  std::string path = dm.root() + "/LOG.TXT";
  std::ofstream(path) << "old\n";
  dm.tm.ring0([&] {
    open = SecHlpOpen("C:\\LOG.TXT", &sfn, 0x11, 0x7342);
    // READ is not called in this test, so a nonzero entry means the open filled in more than its
    // own.
    fetched_read = qv_sechlp.entry[QV_SECHLP_READ];
    seek = SecHlpChgFilePtr(sfn, 0, 2, &pos);
    write = SecHlpWrite(sfn, &count, "new\n", 0, 0xFFFFFFFF);
    size_rc = SecHlpQFileSize(sfn, &size);
    // A second fetch would put the machine's entry back.
    qv_sechlp.entry[QV_SECHLP_CLOSE] = reinterpret_cast<uint32_t>(fake1);
    g_args.clear();
    close = SecHlpClose(sfn);
  });
  EXPECT_EQ(open, 0);
  EXPECT_NE(fetched_read, 0u);
  EXPECT_NE(sfn, 0u);
  EXPECT_LT(sfn, 0x10000u);
  EXPECT_EQ(seek, 0);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(write, 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(size_rc, 0);
  EXPECT_EQ(size, 8u);
  // 1 is fake1's answer cut to 16 bits, so the close went through the replaced entry.
  EXPECT_EQ(close, 1);
  EXPECT_EQ(g_args, std::vector<uint32_t>{sfn});
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "old\nnew\n");
}

}  // namespace
