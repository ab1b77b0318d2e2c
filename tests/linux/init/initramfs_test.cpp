// The initial archive's unpacker at the kernel level, on rootfs: the built-in archive, a table
// of small archives (plain and in gzip members, good and broken) with what each makes and the
// message it ends with, what an archive that ends early leaves held, the unpacker without
// memory, and archives changed at random.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/names_fixture.h"
#include "tests/linux/init/initramfs_fixtures.h"

#include "linux/fs_struct.h"
#include "linux/init.h"
#include "linux/kdev_t.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;
using namespace initramfs_fixtures;
using names::found;
using names::Found;
using names::KernelNames;
using names::missing;

// An archive's bytes: a plain one is text (without the literal's NUL), a gzip member bytes.
struct Archive {
  const void* data = nullptr;
  unsigned size = 0;
};
template <unsigned N>
Archive plain(const char (&s)[N]) {
  return {s, N - 1};
}
template <unsigned N>
Archive packed(const unsigned char (&b)[N]) {
  return {b, N};
}

// Driver code: a copy of the bytes in kernel memory, as the unpacker's callers hand archives to
// it (the file data of a plain archive is written from where it lies); kfree it.
char* in_kernel(const void* data, unsigned size) {
  char* copy = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  if (copy) tavro::memcpy(copy, data, size);
  return copy;
}

// A change to the archive's copy: one byte XORed (at from the end when negative), then only
// the first keep bytes given (0: all).
struct Patch {
  int at = 0;
  unsigned char with = 0;
  unsigned keep = 0;
};
Patch flip(int at, unsigned char with) { return {at, with, 0}; }
Patch cut(unsigned keep) { return {0, 0, keep}; }

struct Made {
  std::string path;
  Found is;
  std::string contents;  // of a regular file
};
Made dir(const std::string& path, umode_t perm, u32 nlink = 2) {
  return {path, found(S_IFDIR | perm, nlink, "rootfs"), ""};
}
Made file(const std::string& path, umode_t perm, const std::string& contents, u32 nlink = 1) {
  return {path, found(S_IFREG | perm, nlink, "rootfs"), contents};
}
Made node(const std::string& path, umode_t mode, tavro::dev_t rdev, u32 nlink = 1) {
  return {path, found(mode, nlink, "rootfs", rdev), ""};
}

struct Case {
  const char* label;
  Archive archive;
  Patch patch;
  const char* message;  // null: none
  std::vector<Made> made;
  std::vector<std::string> not_made;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Objects handed out of some caches.
struct Held {
  u32 n[6];
  bool operator==(const Held&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Held& h) {
  for (u32 n : h.n) os << n << " ";
  return os;
}

class Unpack : public names::Names {
 protected:
  // The archive's copy in kernel memory, unpacked by a kernel task under umask 0: the message.
  // With before and after, the held objects around the unpack, after an unpack of another
  // archive on the same task grew the caches an unpack takes from.
  std::string unpack(const Archive& a, const Patch& p = {}, Held* before = nullptr, Held* after = nullptr) {
    const char* message = nullptr;
    std::string bytes(static_cast<const char*>(a.data), a.size);
    if (p.with) bytes[p.at < 0 ? bytes.size() + p.at : p.at] ^= p.with;
    if (p.keep) bytes.resize(p.keep);
    kernel([&] {
      current->fs->umask = 0;
      char* copy = in_kernel(bytes.data(), (unsigned)bytes.size());
      if (!copy) return -1L;
      if (before) {
        grow_caches();
        hold_reaper(true);
        *before = held();
      }
      message = unpack_to_rootfs(copy, (unsigned)bytes.size(), 0);
      if (after) {
        *after = held();
        hold_reaper(false);
      }
      kfree(copy);
      return 0L;
    });
    return message ? message : "";
  }

  // What a regular file holds, read by a kernel task; "error N" when it cannot be read.
  std::string contents(const std::string& path) {
    static char* buf;
    static long n;
    run([&] {
      KernelNames k;
      buf = static_cast<char*>(kmalloc(65536, GFP_KERNEL));
      long fd = sys_open(k(path.c_str()), 0, 0);
      n = fd < 0 ? fd : sys_read((unsigned)fd, buf, 65536);
      if (fd >= 0) sys_close((unsigned)fd);
    });
    std::string s = n >= 0 ? std::string(buf, (size_t)n) : "error " + std::to_string(n);
    run([] { kfree(buf); });
    return s;
  }

  // The owner of a name, as "uid:gid".
  std::string owner(const std::string& path) {
    u32 uid = ~0u, gid = ~0u;
    run([&] {
      nameidata nd;
      if (path_lookup(path.c_str(), 0, &nd)) return;
      uid = nd.dentry->d_inode->i_uid;
      gid = nd.dentry->d_inode->i_gid;
      path_release(&nd);
    });
    return std::to_string(uid) + ":" + std::to_string(gid);
  }

  void expect_made(const std::vector<Made>& made) {
    for (const Made& m : made) {
      EXPECT_EQ(find(m.path, 0), m.is) << m.path;
      if (S_ISREG(m.is.mode)) {
        EXPECT_EQ(contents(m.path), m.contents) << m.path;
      }
    }
  }

  // Driver code: an unpack that grows the caches an unpack takes from.
  static void grow_caches() {
    char* other = in_kernel(kStored, sizeof kStored);
    unpack_to_rootfs(other, sizeof kStored, 0);
    kfree(other);
  }

  // Driver code. The slab reaper skips its pass while the chain's semaphore is held: no free
  // slab goes, with the descriptor some keep in a small cache, between two counts.
  static void hold_reaper(bool hold) {
    if (hold) {
      down(&cache_chain_sem);
    } else {
      up(&cache_chain_sem);
    }
  }

  // Driver code: the objects handed out of the caches an unpack takes from (its buffers, the
  // link table and its names, open files). Counted on the unpacking task: the tasks of the
  // test hold their own.
  static Held held() {
    static const char* const caches[] = {"size-32", "size-128", "size-8192", "size-16384", "size-32768", "filp"};
    Held h;
    for (int i = 0; i < 6; i++) h.n[i] = objects_in_use(cache_named(caches[i]));
    return h;
  }
};

TEST_F(Unpack, TheBuiltInArchiveMakesTheConsoleAndTheRootMountPoint) {
  u32 umask = 0;
  kernel([&] {
    umask = current->fs->umask;
    populate_rootfs();
    return 0L;
  });
  EXPECT_EQ(umask, 022u) << "the umask of pid 1, which the first kernel thread shares";
  EXPECT_EQ(find("/dev"), found(S_IFDIR | 0755, 2, "rootfs"));
  EXPECT_EQ(find("/dev/console"), found(S_IFCHR | 0600, 1, "rootfs", MKDEV(5, 1)));
  EXPECT_EQ(find("/root"), found(S_IFDIR | 0700, 2, "rootfs"));
  for (const char* name : {"/dev", "/dev/console", "/root"}) EXPECT_EQ(owner(name), "0:0") << name;
  EXPECT_EQ(find("/init"), missing());
  EXPECT_EQ(printk_text().find("PANIC"), std::string::npos);
}

// A plain archive of objects owned by 5:6: "/o" 040755, "/o/f" 0104755 with "hi", "/o/n" the
// character node 1:3 020644, "/o/l" a link to "f", and the trailer.
const char kOwned[] =
    "070701" "00000020" "000041ED" "00000005" "00000006" "00000002" "00000000"
        "00000000" "00000000" "00000000" "00000000" "00000000" "00000003" "00000000"
        "/o\0\0\0\0"
    "070701" "00000021" "000089ED" "00000005" "00000006" "00000001" "00000000"
        "00000002" "00000000" "00000000" "00000000" "00000000" "00000005" "00000000"
        "/o/f\0\0" "hi\0\0"
    "070701" "00000022" "000021A4" "00000005" "00000006" "00000001" "00000000"
        "00000000" "00000000" "00000000" "00000001" "00000003" "00000005" "00000000"
        "/o/n\0\0"
    "070701" "00000023" "0000A1FF" "00000005" "00000006" "00000001" "00000000"
        "00000001" "00000000" "00000000" "00000000" "00000000" "00000005" "00000000"
        "/o/l\0\0" "f\0\0\0"
    "070701" "00000000" "00000000" "00000000" "00000000" "00000001" "00000000"
        "00000000" "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000"
        "TRAILER!!!\0\0\0\0";

TEST_F(Unpack, TheArchivesOwnersReachEveryKindOfObjectAndASetUserIdFileKeepsItsBit) {
  EXPECT_EQ(unpack(plain(kOwned)), "");
  for (const char* name : {"/o", "/o/f", "/o/n", "/o/l"}) EXPECT_EQ(owner(name), "5:6") << name;
  EXPECT_EQ(find("/o/f", 0), found(S_IFREG | 04755, 1, "rootfs"));
  EXPECT_EQ(find("/o/n", 0), found(S_IFCHR | 0644, 1, "rootfs", MKDEV(1, 3)));
  EXPECT_EQ(find("/o/l", 0), found(S_IFLNK | 0777, 1, "rootfs"));
}

class Archives : public Unpack, public ::testing::WithParamInterface<Case> {};

TEST_P(Archives, MakeTheirEntriesAndEndWithTheFirstMessage) {
  const Case& c = GetParam();
  EXPECT_EQ(unpack(c.archive, c.patch), c.message ? c.message : "");
  expect_made(c.made);
  for (const std::string& path : c.not_made) EXPECT_EQ(find(path, 0), missing()) << path;
}

std::string big_file() {
  std::string block(1024, '\0'), all;
  for (unsigned i = 0; i < 1024; i++) block[i] = (char)((i * i * 7 + i * 31) % 251);
  for (int i = 0; i < 40; i++) all += block;
  return all;
}

const char kGzip[] = "invalid compressed format (err=1)";

INSTANTIATE_TEST_SUITE_P(
    Table, Archives,
    ::testing::Values(
        Case{"TwoMembers", packed(kTwoMembers), {}, nullptr,
             {dir("/a", 0755), file("/a/one", 0644, "first\n"), dir("/b", 0700), file("/b/two", 0600, "second\n")}, {}},
        Case{"TrailingNuls", packed(kTrailingNuls), {}, nullptr, {dir("/n", 0755)}, {}},
        Case{"PlainTrailingNuls", plain(kPlainTrailingNuls), {}, nullptr, {dir("/p", 0755)}, {}},
        Case{"PlainBrokenPadding", plain(kPlainBrokenPadding), {}, "broken padding", {dir("/q", 0755)}, {}},
        Case{"BrokenPadding", packed(kBrokenPadding), {}, "broken padding", {dir("/q", 0755)}, {}},
        Case{"JunkAfterTheTrailer", packed(kJunkAfterTrailer), {}, "junk in compressed archive", {dir("/q", 0755)}, {}},
        Case{"TwoArchivesInOneMember", packed(kTwoArchivesInOneMember), {}, nullptr,
             {dir("/r1", 0755), dir("/r2", 0755)}, {}},
        Case{"AFileAcrossTwoWindows", packed(kAcrossWindows), {}, nullptr, {file("/big", 0644, big_file())}, {}},
        Case{"StoredBlocks", packed(kStored), {}, nullptr, {file("/st", 0600, "kept as it is\n")}, {}},
        Case{"EveryKindOfEntryInFixedBlocks", packed(kNodes), {}, nullptr,
             {file("/f", 0640, "data"), file("/e", 0600, ""), node("/p", S_IFIFO | 0600, 0),
              node("/blk", S_IFBLK | 0660, MKDEV(8, 1)), node("/wide", S_IFCHR | 0600, MKDEV(0x123, 0x45678)),
              node("/s", S_IFSOCK | 0755, 0), dir("/d", 0711), dir("/a", 0755), dir("/ab", 0755),
              dir("/abc", 0755), dir("/abcd", 0755)},
             {"/dd"}},
        Case{"ALongLinkIsSkipped", packed(kLinks), {}, nullptr,
             {node("/l", S_IFLNK | 0777, 0), dir("/after", 0755)}, {"/long"}},
        Case{"HardLinks", plain(kHardLinks), {}, nullptr,
             {file("/a", 0644, "hello\n", 2), file("/b", 0644, "hello\n", 2), dir("/x", 0755),
              file("/d", 0644, ""), node("/c1", S_IFCHR | 0600, MKDEV(1, 3), 2),
              node("/c2", S_IFCHR | 0600, MKDEV(1, 3), 2)},
             {}},
        Case{"TheTrailerEndsTheLinks", plain(kLinksAcrossATrailer), {}, nullptr,
             {file("/u1", 0644, ""), file("/u2", 0644, "x")}, {}},
        Case{"EmptyAndOverlongNamesAreSkipped", packed(kSkippedNames), {}, nullptr, {dir("/kept", 0755)}, {}},
        // 32-bit offsets would wrap to the end of the name and find the next header there.
        Case{"OffsetsPastFourGigabytes", plain(kHugeBody), {}, nullptr, {}, {"/f", "/after"}},
        Case{"APlainArchiveWithoutATrailer", plain(kNoTrailer), {}, nullptr,
             {file("/t1", 0644, ""), file("/t2", 0644, "0123456789")}, {}},
        Case{"AMemberWithoutATrailer", packed(kMemberWithoutTrailer), {}, "junk in gzipped archive",
             {file("/t1", 0644, ""), file("/t3", 0644, "hello")}, {}},
        Case{"APlainArchiveThenAMember", packed(kPlainThenMember), {}, nullptr,
             {dir("/g", 0755), dir("/b", 0700), file("/b/two", 0600, "second\n")}, {}},
        Case{"AMember", packed(kPlainMember), {}, nullptr, {dir("/g", 0755)}, {}},
        Case{"TheOldMagic", packed(kPlainMember), flip(1, 0x8B ^ 0x9E), nullptr, {dir("/g", 0755)}, {}},
        Case{"TheFieldsAreSkipped", packed(kAllFields), {}, nullptr, {dir("/g", 0755)}, {}},
        Case{"BadMagic", packed(kPlainMember), flip(1, 0x8B ^ 0x8C), "bad gzip magic numbers", {}, {"/g"}},
        Case{"Method7", packed(kPlainMember), flip(2, 8 ^ 7), "internal error, invalid method", {}, {"/g"}},
        Case{"Encrypted", packed(kPlainMember), flip(3, 0x20), "Input is encrypted", {}, {"/g"}},
        Case{"EncryptedBeforeMultiPart", packed(kPlainMember), flip(3, 0x22), "Input is encrypted", {}, {"/g"}},
        Case{"MultiPart", packed(kPlainMember), flip(3, 0x02), "Multi part input", {}, {"/g"}},
        Case{"MultiPartBeforeInvalidFlags", packed(kPlainMember), flip(3, 0x42), "Multi part input", {}, {"/g"}},
        Case{"Flag40", packed(kPlainMember), flip(3, 0x40), "Input has invalid flags", {}, {"/g"}},
        Case{"Flag80", packed(kPlainMember), flip(3, 0x80), "Input has invalid flags", {}, {"/g"}},
        Case{"CutInTheHeader", packed(kPlainMember), cut(6), "out of input data", {}, {"/g"}},
        Case{"CutInTheData", packed(kPlainMember), cut(37), "out of input data", {}, {"/g"}},
        // The data was handed on before the trailer could be checked.
        Case{"CutInTheTrailer", packed(kPlainMember), cut(71), "out of input data", {dir("/g", 0755)}, {}},
        Case{"BadCrc", packed(kPlainMember), flip(-8, 1), "crc error", {dir("/g", 0755)}, {}},
        Case{"BadLength", packed(kPlainMember), flip(-4, 1), "length error", {dir("/g", 0755)}, {}},
        Case{"AStoredLengthWithoutItsComplement", packed(kBadStoredLength), {}, kGzip, {}, {}},
        Case{"BlockType3", packed(kBlockType3), {}, "invalid compressed format (err=2)", {}, {}},
        Case{"AnIncompleteLiteralCode", packed(kIncompleteLiterals), {}, "incomplete literal tree", {}, {}},
        Case{"AnIncompleteDistanceCode", packed(kIncompleteDistances), {}, "incomplete distance tree", {}, {}},
        Case{"TooManyLiteralCodes", packed(kTooManyLiterals), {}, kGzip, {}, {}},
        Case{"TooManyDistanceCodes", packed(kTooManyDistances), {}, kGzip, {}, {}},
        // The window there holds no data of this member.
        Case{"ACopyFromBeforeTheStart", packed(kTooFarBack), {}, kGzip, {}, {}},
        Case{"OneDistanceCodeOfOneBit", packed(kOneDistanceCode), {}, nullptr, {dir("/one", 0755)}, {}},
        Case{"AShortMemberOfNoArchive", packed(kShortJunkMember), {}, "junk in gzipped archive", {}, {}},
        Case{"AMemberOfNoArchive", packed(kJunkMember), {}, "no cpio magic", {}, {}},
        Case{"NoCpioMagic", plain(kNoMagic), {}, "no cpio magic", {}, {"/g"}},
        Case{"APlainArchiveOffTheAlignment", plain(kUnalignedStart), {}, "bad gzip magic numbers", {}, {"/g"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Unpack, ALinkPointsAtItsTarget) {
  EXPECT_EQ(unpack(packed(kLinks)), "");
  kernel([] {
    KernelNames k;
    return sys_mkdir(k("/target"), 0700);
  });
  EXPECT_EQ(find("/l"), found(S_IFDIR | 0700, 2, "rootfs"));
}

TEST_F(Unpack, AnArchiveThatEndsEarlyLeavesNothingHeld) {
  for (Archive a : {plain(kNoTrailer), packed(kMemberWithoutTrailer)}) {
    Held before, after;
    unpack(a, {}, &before, &after);
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(contents("/t2"), "0123456789");
}

TEST_F(Unpack, AnArchiveWithoutATrailerLeavesNoLinksToTheNextUnpack) {
  EXPECT_EQ(unpack(plain(kNoTrailer)), "");
  // "/u1" has the inode and device "/t1" had.
  EXPECT_EQ(unpack(plain(kLinksAcrossATrailer)), "");
  expect_made({file("/t1", 0644, ""), file("/u1", 0644, ""), file("/u2", 0644, "x")});
}

TEST_F(Unpack, WithoutMemoryForATableTheMemberIsOutOfMemory) {
  const char* message = nullptr;
  kernel([&] {
    current->fs->umask = 0;
    char* copy = in_kernel(kNodes, sizeof kNodes);
    // A fixed block's literal table: 512 slots of 4 bytes.
    qv_slab_fail_cache = kmem_find_general_cachep(2048, GFP_KERNEL);
    qv_slab_fail_after = 0;
    message = unpack_to_rootfs(copy, sizeof kNodes, 0);
    qv_slab_fail_cache = nullptr;
    kfree(copy);
    return 0L;
  });
  EXPECT_STREQ(message, "out of memory");
  EXPECT_EQ(find("/f"), missing());
}

struct Starved {
  const char* label;
  Archive archive;
  size_t size;  // the kmalloc size that fails
  const char* panic;
};
void PrintTo(const Starved& c, std::ostream* os) { *os << c.label; }

class Starving : public Unpack, public ::testing::WithParamInterface<Starved> {};

TEST_P(Starving, Panics) {
  static Starved c;
  static char* copy;
  c = GetParam();
  run([] { copy = in_kernel(c.archive.data, c.archive.size); });
  static const std::function<void()> body = [] {
    // The buffers' caches grow first: growing one takes from the small caches.
    grow_caches();
    qv_slab_fail_cache = kmem_find_general_cachep(c.size, GFP_KERNEL);
    qv_slab_fail_after = 0;
    unpack_to_rootfs(copy, c.archive.size, 0);
  };
  task_struct* t = start(&body, "unpack");
  ASSERT_NE(t, nullptr);
  std::string text = std::string("**** PANIC! ****\n") + c.panic;
  EXPECT_TRUE(wait_until([&] { return printed(text); }, 20000)) << printk_text();
  EXPECT_FALSE(finished(t));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Starving,
    ::testing::Values(Starved{"TheWindow", packed(kPlainMember), 32768, "can't allocate buffers"},
                      Starved{"ALinkEntry", plain(kHardLinks), 20, "can't allocate link hash entry"}),
    [](const auto& info) { return std::string(info.param.label); });

// Archives with bytes changed at random and cut short, unpacked one after another on one task:
// every unpack returns, nothing is reported inconsistent, and nothing stays held.
class Corruptions : public Unpack, public ::testing::WithParamInterface<u32> {};

TEST_P(Corruptions, EndWithNothingHeld) {
  static u32 seed;
  static Held before, after;
  static u32 unpacked, messages;
  seed = GetParam();
  kernel([] {
    const Archive archives[] = {packed(kTwoMembers), packed(kAcrossWindows), packed(kNodes), packed(kStored),
                                packed(kLinks),      packed(kOneDistanceCode), plain(kHardLinks),
                                plain(kLinksAcrossATrailer)};
    u32 state = seed;
    auto next = [&state](u32 below) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % below;
    };
    current->fs->umask = 0;
    // Each archive once as it is grows the caches the tables of its blocks take from.
    for (const Archive& a : archives) {
      char* copy = in_kernel(a.data, a.size);
      unpack_to_rootfs(copy, a.size, 0);
      kfree(copy);
    }
    hold_reaper(true);
    before = held();
    for (int i = 0; i < 300; i++) {
      const Archive& a = archives[next(sizeof archives / sizeof *archives)];
      char* copy = in_kernel(a.data, a.size);
      if (!copy) break;
      for (u32 flips = 1 + next(4); flips--;) copy[next(a.size)] ^= (char)(1u << next(8));
      unsigned size = next(4) ? a.size : next(a.size + 1);
      messages += unpack_to_rootfs(copy, size, 0) != nullptr;
      unpacked++;
      kfree(copy);
    }
    after = held();
    hold_reaper(false);
    return 0L;
  });
  EXPECT_EQ(unpacked, 300u);
  EXPECT_EQ(after, before);
  EXPECT_GT(messages, 0u);
  std::string text = printk_text();
  EXPECT_EQ(text.find("BUG"), std::string::npos) << text;
  EXPECT_EQ(text.find("Badness"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Corruptions, ::testing::Values(1u, 2u, 3u));

}  // namespace
