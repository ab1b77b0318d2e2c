// Sysfs on fixture objects: attribute files read and written through their show and store (a
// table of opens, reads, writes and seeks), the access rules, binary files within their size,
// groups made whole or not at all, links as relative paths, updates, the directory rules, and
// the counts a long cycle leaves; with the mended forms: text bounded to its page, a write's
// text ending where it does, renames that never move onto a taken name, and links whose page
// is dirtied without the buffer layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/kobject.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/writeback.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;
using vfs::Text;

// ---- the fixture objects ----

// What the objects' show and store were asked, and how they answer.
struct Calls {
  u32 shows, stores;
  u32 stored_count;
  char stored[4100];  // the page as store saw it, up to its NUL
  int show_length;    // 0: show writes "show N\n"; else fills that many bytes (at most a page)
  u32 bin_reads;
  size_t bin_asked;
  loff_t bin_offset;
};
Calls g_calls;

// The counter goes up before it is printed, so the text numbers its own call. With show_length at
// 5000 the fill stops at 4096 bytes but the answer is still 5000: the page is not overrun here,
// and bounding the length claimed is left to the caller.
ssize_t show(kobject*, attribute*, char* page) {
  g_calls.shows++;
  if (!g_calls.show_length) return tavro::sprintf(page, "show %u\n", g_calls.shows);
  tavro::memset(page, 'y', g_calls.show_length > (int)PAGE_SIZE ? PAGE_SIZE : (u32)g_calls.show_length);
  return g_calls.show_length;
}
// Takes each write whole. Count and text are both kept because the text is copied only up to its
// first NUL: bytes left over from an earlier, longer write would show in the text while the count
// stayed right.
ssize_t store(kobject*, attribute*, const char* page, size_t count) {
  g_calls.stores++;
  g_calls.stored_count = count;
  tavro::strlcpy(g_calls.stored, page, sizeof g_calls.stored);
  return (ssize_t)count;
}

sysfs_ops g_ops = {show, store};
sysfs_ops g_show_only = {show, nullptr};
sysfs_ops g_store_only = {nullptr, store};

int g_released;
void count_release(kobject*) { g_released++; }

kobj_type g_type = {count_release, &g_ops, nullptr};
kobj_type g_show_only_type = {count_release, &g_show_only, nullptr};
kobj_type g_store_only_type = {count_release, &g_store_only, nullptr};

module g_owner;
// One pair of functions serves the whole object, so these differ in name, mode and owner alone,
// and a refusal on "ro" or "wo" can come only from the mode bits.
attribute g_rw = {"rw", nullptr, 0644};
attribute g_ro = {"ro", nullptr, 0444};
attribute g_wo = {"wo", nullptr, 0200};
attribute g_owned = {"owned", &g_owner, 0644};
// Readable and writable by mode, and put on both half-equipped objects: what is refused there is
// refused for the missing function.
attribute g_plain = {"plain", nullptr, 0644};

// Fills whatever it is asked for without looking at the file's size, so the cut at 100 bytes that
// a reader sees has to come from the code that calls it.
ssize_t bin_read(kobject*, char* buf, loff_t off, size_t count) {
  g_calls.bin_reads++;
  g_calls.bin_asked = count;
  g_calls.bin_offset = off;
  tavro::memset(buf, 'b', count);
  return (ssize_t)count;
}
// Mode 0644 allows writing but the write function is null, which is the pairing
// ABinaryFileWithoutWriteRefusesWriters relies on. The 100 is the size in bytes that stat reports
// and reads stop at.
binary_attribute g_bin = {{"bin", nullptr, 0644}, 100, bin_read, nullptr};

// "obj" with the full operations, "showonly" and "storeonly" with half of them; each holds the
// files whose names its tests open.
kobject g_obj, g_showonly, g_storeonly;

// Driver code.
int add_object(kobject* k, const char* name, kobj_type* type, kobject* parent = nullptr) {
  // Type, parent and name go in before kobject_register, which makes the directory from them; a
  // null parent puts it at the top of the mount.
  k->ktype = type;
  k->parent = parent;
  kobject_set_name(k, "%s", name);
  return kobject_register(k);
}

class Sysfs : public vfs::SysfsMachine {
 protected:
  void SetUp() override {
    SysfsMachine::SetUp();
    g_calls = {};
    g_released = 0;
    g_owner = {};
    // Starts at 1 so that a body which never ran fails the assertion too. The later results are
    // or-ed in, so a failure sticks, though the value no longer names one error.
    int err = 1;
    run([&] {
      err = add_object(&g_obj, "obj", &g_type);
      for (attribute* a : {&g_rw, &g_ro, &g_wo, &g_owned}) err |= sysfs_create_file(&g_obj, a);
      err |= sysfs_create_bin_file(&g_obj, &g_bin);
      err |= add_object(&g_showonly, "showonly", &g_show_only_type);
      err |= sysfs_create_file(&g_showonly, &g_plain);
      err |= add_object(&g_storeonly, "storeonly", &g_store_only_type);
      err |= sysfs_create_file(&g_storeonly, &g_plain);
    });
    ASSERT_EQ(err, 0);
    qv_printk_clear();
  }
};

// ---- attribute files, a table ----

enum class Op { Read, Write, Seek };
// One call on the open file and its required answer. Steps share the file's position: a read of 3
// gives "sho", and the next read goes on from the "w". For a read or write the answer is a byte
// count or a negative error, for a seek the new position.
struct Step {
  Op op;
  u32 n;             // bytes to read or write (a write of 'a's when text is null)
  loff_t pos;        // for Seek: the offset from the start
  const char* text;  // for Write: the bytes; for Read: what they must be (null: not checked)
  int answer;
  bool user_limit;   // done at a program's address limit, so that a kernel buffer faults
};

// One open and the calls made on it. An open that must fail has no steps, and no case may have
// more than eight, the size of the arrays in Seen.
struct FileCase {
  const char* name;
  const char* path;
  int flags;  // open_private_file's: 0 read, 1 write, 2 both
  int open_answer;
  std::vector<Step> steps;
  u32 shows, stores;
  const char* stored;  // the text store saw, or null
  int show_length;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// The two counts cover the whole open. The first row reads 3 and 4 bytes out of one show, then
// seeks to 0, which makes the next read call show again: two shows for three reads. A write of
// 5000 answers 4095 because one byte of the 4096-byte page is kept for the NUL. In the row that
// writes "1234" and then "3", store must see "3" and not "3234".
const FileCase kFiles[] = {
    {"ShowRunsAgainAtZeroNotWhereAReadGoesOn", "obj/rw", 0, 0,
     {{Op::Read, 3, 0, "sho", 3}, {Op::Read, 100, 0, "w 1\n", 4}, {Op::Seek, 0, 0, nullptr, 0},
      {Op::Read, 100, 0, "show 2\n", 7}},
     2, 0, nullptr, 0},
    {"ASeekPastTheTextReadsNothing", "obj/rw", 0, 0,
     {{Op::Read, 100, 0, "show 1\n", 7}, {Op::Seek, 0, 50, nullptr, 50}, {Op::Read, 100, 0, nullptr, 0}},
     1, 0, nullptr, 0},
    {"AWriteOf5000Stores4095", "obj/rw", 1, 0, {{Op::Write, 5000, 0, nullptr, 4095}}, 0, 1, nullptr, 0},
    {"AFailedCopyFaultsWithoutAStore", "obj/rw", 1, 0, {{Op::Write, 4, 0, "1234", -EFAULT, true}}, 0, 0, nullptr, 0},
    {"AShorterWriteStoresOnlyItsOwnText", "obj/rw", 1, 0,
     {{Op::Write, 4, 0, "1234", 4}, {Op::Write, 1, 0, "3", 1}}, 0, 2, "3", 0},
    {"AnEmptyWriteStoresNothing", "obj/rw", 1, 0, {{Op::Write, 0, 0, "", 0}}, 0, 0, nullptr, 0},
    {"AShowAboveAPageReadsAsAPage", "obj/rw", 0, 0,
     {{Op::Read, 8192, 0, nullptr, 4096}, {Op::Read, 100, 0, nullptr, 0}}, 1, 0, nullptr, 5000},
    {"ReadingAndWritingOneOpen", "obj/rw", 2, 0,
     {{Op::Write, 2, 0, "42", 2}, {Op::Seek, 0, 0, nullptr, 0}, {Op::Read, 100, 0, "show 1\n", 7}}, 1, 1, "42", 0},
    {"NoWriteWithoutAStore", "showonly/plain", 1, -EACCES, {}, 0, 0, nullptr, 0},
    {"NoWriteWithoutAWriteBit", "obj/ro", 1, -EACCES, {}, 0, 0, nullptr, 0},
    {"NoReadWithoutAShow", "storeonly/plain", 0, -EACCES, {}, 0, 0, nullptr, 0},
    {"NoReadWithoutAReadBit", "obj/wo", 0, -EACCES, {}, 0, 0, nullptr, 0},
    {"BothNeedBoth", "obj/ro", 2, -EACCES, {}, 0, 0, nullptr, 0},
    {"AWriteOnlyFileTakesWrites", "obj/wo", 1, 0, {{Op::Write, 1, 0, "7", 1}}, 0, 1, "7", 0},
};

// Filled in while run executes and judged after it. Both reference counts are differences from the
// count before the open, so 1 means the open holds one reference and 0 that it holds none.
struct Seen {
  int open;
  int answers[8];
  Text texts[8];
  int refs_open, refs_closed;
};

class Files : public Sysfs, public ::testing::WithParamInterface<FileCase> {};

TEST_P(Files, Case) {
  const FileCase& c = GetParam();
  g_calls.show_length = c.show_length;
  static Seen seen;
  seen = {};
  run([&] {
    // Root with every capability: the rules are the file's, not the caller's.
    current->cap_effective = 0xFFFFFFFF;
    // Taken on "obj" whatever the path is: for the other two objects the differences stay 0, which
    // is why the check for a held reference below is limited to "obj/rw".
    int refs_before = atomic_read(&g_obj.refcount);
    file f;
    seen.open = vfs::sysfs_open(c.path, c.flags, &f);
    // A refused open leaves nothing to close, but the count is still read, so a reference leaked
    // on the error path is caught.
    if (seen.open) {
      seen.refs_closed = atomic_read(&g_obj.refcount) - refs_before;
      return;
    }
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      // The text lies in kernel memory; at a program's limit the copy from it fails, so the write
      // must answer -EFAULT before any store.
      if (s.user_limit) current_thread_info()->addr_limit = USER_DS;
      if (s.op == Op::Read) {
        vfs::sysfs_read(&f, &seen.texts[i], s.n);
        seen.answers[i] = seen.texts[i].n;
      } else if (s.op == Op::Write) {
        auto* text = static_cast<char*>(kmalloc(s.n + 1, GFP_KERNEL));
        if (s.text)
          tavro::memcpy(text, s.text, s.n);
        else
          tavro::memset(text, 'a', s.n);
        seen.answers[i] = f.f_op->write(&f, text, s.n, &f.f_pos);
        kfree(text);
      } else {
        seen.answers[i] = (int)f.f_op->llseek(&f, s.pos, 0);
      }
      current_thread_info()->addr_limit = KERNEL_DS;
    }
    seen.refs_open = atomic_read(&g_obj.refcount) - refs_before;
    vfs::sysfs_close(&f);
    seen.refs_closed = atomic_read(&g_obj.refcount) - refs_before;
  });
  ASSERT_EQ(seen.open, c.open_answer);
  for (size_t i = 0; i < c.steps.size(); i++) {
    EXPECT_EQ(seen.answers[i], c.steps[i].answer) << "step " << i;
    if (c.steps[i].op == Op::Read && c.steps[i].text) EXPECT_EQ(vfs::text_of(seen.texts[i]), c.steps[i].text) << i;
  }
  EXPECT_EQ(g_calls.shows, c.shows);
  EXPECT_EQ(g_calls.stores, c.stores);
  if (c.stored) EXPECT_STREQ(g_calls.stored, c.stored);
  if (std::string(c.path) == "obj/rw" && !c.open_answer) EXPECT_EQ(seen.refs_open, 1) << "an open file holds its object";
  EXPECT_EQ(seen.refs_closed, 0) << "every reference of the open is given back";
}

INSTANTIATE_TEST_SUITE_P(Attributes, Files, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Two opens of one file. The write uses a text that repeats every 26 letters, so a shifted copy
// would show: character 4094 is 4094 % 26 = 12 letters after 'a', an 'm'. The read asks for two
// pages while show claims 5000 bytes, and must stop after one.
TEST_F(Sysfs, AWrite5000StoresTheFirst4095AndAShowOf5000LeavesTheBufferPastAPage) {
  static Text got;
  static u8 past[4096];
  run([&] {
    file f;
    vfs::sysfs_open("obj/rw", 1, &f);
    auto* text = static_cast<char*>(kmalloc(5000, GFP_KERNEL));
    for (u32 i = 0; i < 5000; i++) text[i] = (char)('a' + i % 26);
    f.f_op->write(&f, text, 5000, &f.f_pos);
    kfree(text);
    vfs::sysfs_close(&f);

    g_calls.show_length = 5000;
    vfs::sysfs_open("obj/rw", 0, &f);
    // The second page of this buffer holds the 0xEE marks. Reading straight through f_op->read
    // rather than the helper keeps the marks within reach; they are copied out before the buffer
    // is freed.
    auto* buf = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    tavro::memset(buf, 0xEE, 8192);
    got.n = f.f_op->read(&f, buf, 8192, &f.f_pos);
    tavro::memcpy(past, buf + 4096, sizeof past);
    kfree(buf);
    vfs::sysfs_close(&f);
  });
  EXPECT_EQ(g_calls.stored_count, 4095u);
  EXPECT_EQ(std::strlen(g_calls.stored), 4095u) << "the text ends after the bytes copied";
  EXPECT_EQ(g_calls.stored[4094], (char)('a' + 4094 % 26));
  EXPECT_EQ(got.n, 4096);
  for (u32 i = 0; i < sizeof past; i++) ASSERT_EQ(past[i], 0xEE) << "byte " << 4096 + i << " was written";
}

// Marking the owner as going makes the open fail with -ENODEV. Neither the object nor the module
// may keep a reference from the attempt; module_refs starts at 1 so that a body that never ran
// cannot pass.
TEST_F(Sysfs, AGoingOwnerRefusesTheOpenAndKeepsNoReference) {
  int answer = 0, refs_before = 0, refs_after = 0;
  u32 module_refs = 1;
  run([&] {
    g_owner.state = MODULE_STATE_GOING;
    refs_before = atomic_read(&g_obj.refcount);
    file f;
    answer = vfs::sysfs_open("obj/owned", 0, &f);
    refs_after = atomic_read(&g_obj.refcount);
    module_refs = (u32)atomic_read(&g_owner.ref[0]);
  });
  EXPECT_EQ(answer, -ENODEV);
  EXPECT_EQ(refs_after, refs_before);
  EXPECT_EQ(module_refs, 0u);
}

TEST_F(Sysfs, AnOpenHoldsTheOwnerUntilItCloses) {
  int answer = 1;
  int held = 0, after = 1;
  run([&] {
    file f;
    answer = vfs::sysfs_open("obj/owned", 0, &f);
    held = atomic_read(&g_owner.ref[0]);
    if (!answer) vfs::sysfs_close(&f);
    after = atomic_read(&g_owner.ref[0]);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(after, 0);
}

// 0x41ED is octal 040755, a directory with mode 0755. A text attribute reports a whole page
// whatever show would write, while the binary file reports its own 100 bytes. The link count of 2
// says that "obj" has no subdirectory.
TEST_F(Sysfs, AttributeFilesAre4096BytesOfTheirModeAndDirectories0755) {
  vfs::Stat dir = stat("obj"), rw = stat("obj/rw"), wo = stat("obj/wo"), bin = stat("obj/bin");
  EXPECT_EQ(dir.mode, 0x41EDu);
  EXPECT_EQ(dir.nlink, 2u);
  EXPECT_EQ(rw.mode, 0100644u);
  EXPECT_EQ(rw.size, 4096);
  EXPECT_EQ(wo.mode, 0100200u);
  EXPECT_EQ(bin.mode, 0100644u);
  EXPECT_EQ(bin.size, 100);
  EXPECT_EQ(list("obj"), (std::vector<std::string>{"bin", "owned", "wo", "ro", "rw"})) << "newest first";
}

TEST_F(Sysfs, OneInstanceOfPinnedEntriesThatEveryMountShows) {
  struct Seen {
    u32 magic, blocksize, bits, root_links, memory_backed, ra_pages;
    int dir_count, file_count, link_count;
    bool same_sb;
  } seen = {};
  static kobject target;
  run([&] {
    super_block* sb = sysfs_mount->mnt_sb;
    seen.magic = sb->s_magic;
    seen.blocksize = sb->s_blocksize;
    seen.bits = sb->s_blocksize_bits;
    // Read before "target" is added, which would make a fourth top-level directory: 2 + 3 covers
    // obj, showonly and storeonly.
    seen.root_links = sb->s_root->d_inode->i_nlink;
    add_object(&target, "target", &g_type);
    sysfs_create_link(&g_obj, &target, "link");
    dentry* d = vfs::sysfs_find("obj");
    // sysfs_find hands back the entry with a reference for the caller, taken off here so that the
    // expected values count only what the file system holds. For "obj" that is the pin plus rw,
    // ro, wo, owned, bin and link, 7 in all.
    seen.dir_count = atomic_read(&d->d_count) - 1;
    dput(d);
    d = vfs::sysfs_find("obj/rw");
    seen.file_count = atomic_read(&d->d_count) - 1;
    seen.memory_backed = d->d_inode->i_mapping->backing_dev_info->memory_backed;
    seen.ra_pages = d->d_inode->i_mapping->backing_dev_info->ra_pages;
    dput(d);
    d = vfs::sysfs_find("obj/link");
    seen.link_count = atomic_read(&d->d_count) - 1;
    dput(d);
    vfsmount* again = do_kern_mount("sysfs", 0, "sysfs", nullptr);
    if (!IS_ERR(again)) {
      seen.same_sb = again->mnt_sb == sb;
      mntput(again);
    }
  });
  EXPECT_EQ(seen.magic, 0x62656572u);
  EXPECT_EQ(seen.blocksize, 4096u);
  EXPECT_EQ(seen.bits, 12u);
  EXPECT_EQ(seen.root_links, 2u + 3) << "its own two, and one per top-level directory";
  EXPECT_EQ(seen.memory_backed, 1u);
  EXPECT_EQ(seen.ra_pages, 0u);
  // Besides the finder's own: the pin, and for a directory each child's reference on it.
  EXPECT_EQ(seen.file_count, 1) << "the pin alone";
  EXPECT_EQ(seen.link_count, 1) << "the pin alone";
  EXPECT_EQ(seen.dir_count, 1 + 6) << "its pin and one per child";
  EXPECT_TRUE(seen.same_sb);
  EXPECT_TRUE(exists("obj/rw")) << "the second mount's end leaves the instance";
}

// ---- binary files ----

struct BinCase {
  const char* name;
  loff_t at;
  int answer;
  u32 reads;
  size_t asked;
};
void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }

// Each row asks for 4096 bytes of a 100-byte file. From 90 the count is cut to 100 - 90 = 10. At
// exactly 100 the function is still called, with a count of 0; at 101 it is not called at all.
const BinCase kBins[] = {
    {"APageFromTheStart", 0, 100, 1, 100},
    {"APageNearTheEndIsCutToTheSize", 90, 10, 1, 10},
    {"AtTheSizeAsksForNothing", 100, 0, 1, 0},
    {"PastTheSizeAsksNothing", 101, 0, 0, 0},
};

class Binary : public Sysfs, public ::testing::WithParamInterface<BinCase> {};

TEST_P(Binary, ReadOf4096) {
  const BinCase& c = GetParam();
  int answer = -1;
  loff_t pos = -1;
  static Text t;
  run([&] {
    file f;
    if (vfs::sysfs_open("obj/bin", 0, &f)) return;
    f.f_pos = c.at;
    vfs::sysfs_read(&f, &t, 4096);
    answer = t.n;
    pos = f.f_pos;
    vfs::sysfs_close(&f);
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(g_calls.bin_reads, c.reads);
  if (c.reads) {
    EXPECT_EQ(g_calls.bin_asked, c.asked);
    EXPECT_EQ(g_calls.bin_offset, c.at);
  }
  // The position moves by what was read: 90 becomes 100, and 101 stays 101.
  EXPECT_EQ(pos, c.at + (c.answer > 0 ? c.answer : 0));
}

INSTANTIATE_TEST_SUITE_P(Files, Binary, ::testing::ValuesIn(kBins),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sysfs, ABinaryFileWithoutWriteRefusesWriters) {
  int answer = 0;
  run([&] {
    file f;
    answer = vfs::sysfs_open("obj/bin", 1, &f);
  });
  EXPECT_EQ(answer, -EACCES);
}

// ---- groups ----

attribute g_g1 = {"g1", nullptr, 0644};
attribute g_g2 = {"g2", nullptr, 0644};
attribute g_g3 = {"g3", nullptr, 0444};
attribute* g_three[] = {&g_g1, &g_g2, &g_g3, nullptr};
// The third is the first's name again.
attribute* g_third_fails[] = {&g_g1, &g_g2, &g_g1, nullptr};
// A name makes a directory of that name for the files; a null name puts them straight into the
// object's own. The failing pair creates g1 and g2, then meets g1 again and gets -EEXIST, with two
// files already there to be undone.
attr_group g_named = {"grp", g_three};
attr_group g_unnamed = {nullptr, g_three};
attr_group g_named_failing = {"grp", g_third_fails};
attr_group g_unnamed_failing = {nullptr, g_third_fails};

TEST_F(Sysfs, AGroupIsMadeWholeInItsDirectoryAndRemovedWhole) {
  int named = 1, unnamed = 1;
  std::vector<std::string> in_group, in_obj_with, in_obj_after;
  bool gone_after = false;
  run([&] {
    named = sysfs_create_group(&g_obj, &g_named);
    unnamed = sysfs_create_group(&g_showonly, &g_unnamed);
  });
  in_group = list("obj/grp");
  in_obj_with = list("showonly");
  EXPECT_EQ(named, 0);
  EXPECT_EQ(unnamed, 0);
  EXPECT_EQ(in_group, (std::vector<std::string>{"g3", "g2", "g1"}));
  EXPECT_EQ(in_obj_with, (std::vector<std::string>{"g3", "g2", "g1", "plain"}));
  EXPECT_EQ(cat("obj/grp/g2"), "show 1\n") << "a group's file reaches the object of its directory";
  run([&] {
    sysfs_remove_group(&g_obj, &g_named);
    sysfs_remove_group(&g_showonly, &g_unnamed);
    // A group never made, named or not, removes nothing.
    sysfs_remove_group(&g_storeonly, &g_named);
  });
  EXPECT_FALSE(exists("obj/grp"));
  EXPECT_EQ(list("showonly"), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(list("storeonly"), (std::vector<std::string>{"plain"}));
}

// A name can be gone while its inode is leaked, so the inode count is compared as well as the
// listings.
TEST_F(Sysfs, AGroupFailingAtItsThirdFileLeavesNothing) {
  int named = 0, unnamed = 0;
  vfs::Counts before{}, after{};
  run([&] {
    before = vfs::sysfs_counts();
    named = sysfs_create_group(&g_obj, &g_named_failing);
    unnamed = sysfs_create_group(&g_storeonly, &g_unnamed_failing);
    after = vfs::sysfs_counts();
  });
  EXPECT_EQ(named, -EEXIST);
  EXPECT_EQ(unnamed, -EEXIST);
  EXPECT_FALSE(exists("obj/grp"));
  EXPECT_FALSE(exists("obj/grp/g1"));
  EXPECT_EQ(list("storeonly"), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(after.inodes, before.inodes) << "no file or directory is left";
}

// ---- links ----

TEST_F(Sysfs, ALinkIsTheRelativePathFromItsObjectUp) {
  static kobject a, b, c, x, y;
  int made = 1;
  run([&] {
    add_object(&a, "a", &g_type);
    add_object(&b, "b", &g_type, &a);
    add_object(&c, "c", &g_type, &b);
    add_object(&x, "x", &g_type);
    add_object(&y, "y", &g_type, &x);
    // The text climbs once for each directory from the link's own up to the root, c, b and a, then
    // goes down to the target: three times "../" is 9 characters, and "x/y" makes 12.
    made = sysfs_create_link(&c, &y, "to-y");
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(link_text("a/b/c/to-y"), "../../../x/y");
  vfs::Stat link = stat("a/b/c/to-y");
  EXPECT_EQ(link.mode, 0xA1FFu);
  EXPECT_EQ(link.size, 12) << "the text without its NUL";
  run([&] { sysfs_remove_link(&c, "to-y"); });
  EXPECT_FALSE(exists("a/b/c/to-y"));
}

TEST_F(Sysfs, ALinkOf4095CharactersIsMadeAndOneMoreIsTooLong) {
  static kobject longest, too_long;
  static char name[4100];
  int fits = 1, over = 0;
  run([&] {
    // From the top-level "obj": "../" and the target's name.
    tavro::memset(name, 'n', 4092);
    name[4092] = 0;
    // Neither target is registered or has a directory; the link's text is built from the names
    // alone. "../" and 4092 characters make 4095, which with the NUL fills a page; a name of 4093
    // would need 4097 bytes.
    kobject_set_name(&longest, "%s", name);
    name[4092] = 'n';
    name[4093] = 0;
    kobject_set_name(&too_long, "%s", name);
    fits = sysfs_create_link(&g_obj, &longest, "fits");
    over = sysfs_create_link(&g_obj, &too_long, "over");
  });
  EXPECT_EQ(fits, 0);
  EXPECT_EQ(stat("obj/fits").size, 4095);
  EXPECT_EQ(over, -ENAMETOOLONG);
  EXPECT_FALSE(exists("obj/over"));
}

// A link's page is its only copy: dirty and tagged, yet neither counted as dirty memory nor
// putting the inode on the instance's dirty list, and nothing reported as missing.
TEST_F(Sysfs, ALinkPageIsDirtiedWithoutTheBufferLayer) {
  static kobject target;
  int made = 1;
  bool dirty = false, tagged = false, listed = true;
  u32 nr_dirty_before = 0, nr_dirty_after = 0;
  run([&] {
    add_object(&target, "target", &g_type);
    page_state ps;
    get_page_state(&ps);
    // Sampled after the target is registered, so only the making of the link lies between the two
    // readings.
    nr_dirty_before = (u32)ps.nr_dirty;
    made = sysfs_create_link(&g_obj, &target, "link");
    get_page_state(&ps);
    nr_dirty_after = (u32)ps.nr_dirty;
    dentry* d = vfs::sysfs_find("obj/link");
    if (!d) return;
    address_space* mapping = d->d_inode->i_mapping;
    page* p = find_get_page(mapping, 0);
    if (p) {
      dirty = PageDirty(p);
      page_cache_release(p);
    }
    tagged = mapping_tagged(mapping, PAGECACHE_TAG_DIRTY);
    listed = !list_empty(&d->d_sb->s_dirty) || !list_empty(&d->d_sb->s_io);
    dput(d);
  });
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(dirty);
  EXPECT_TRUE(tagged);
  EXPECT_EQ(nr_dirty_after, nr_dirty_before);
  EXPECT_FALSE(listed);
  EXPECT_FALSE(printed("Not Implemented"));
}

// With no radix-tree node to be had the link's page cannot be cached: the entry goes with it.
TEST_F(Sysfs, ALinkWhosePageCannotBeMadeLeavesNoEntry) {
  static kobject target;
  int made = 0;
  bool left = true;
  vfs::Counts before{}, after{};
  run([&] {
    add_object(&target, "target", &g_type);
    before = vfs::sysfs_counts();
    kmem_cache_t* nodes = nullptr;
    for (list_head* l = cache_chain.next; l != &cache_chain; l = l->next) {
      kmem_cache_t* cache = list_entry(l, kmem_cache_t, next);
      if (!tavro::strcmp(cache->name, "radix_tree_node")) nodes = cache;
    }
    // Nodes set aside in this pool would let the insertion succeed without the slab, so it is
    // emptied for the call; the copy keeps the pointers, and putting it back returns the nodes.
    struct radix_tree_preload& pool = per_cpu(radix_tree_preloads, 0);
    struct radix_tree_preload kept = pool;
    pool.nr = 0;
    qv_slab_fail_cache = nodes;
    qv_slab_fail_after = 0;
    made = sysfs_create_link(&g_obj, &target, "link");
    qv_slab_fail_cache = nullptr;
    pool = kept;
    dentry* d = vfs::sysfs_find("obj/link");
    left = d != nullptr;
    dput(d);
    after = vfs::sysfs_counts();
  });
  EXPECT_EQ(made, -ENOMEM);
  EXPECT_FALSE(left);
  EXPECT_EQ(after.inodes, before.inodes);
}

// ---- updates, directories and renames ----

TEST_F(Sysfs, AnUpdateTouchesAPresentFileOnlyAndTellsItsDirectoryOnce) {
  // Never created on the object, so the update finds no file: it must answer -ENOENT and leave the
  // watch's count at 1, the value the first update gave.
  static attribute missing = {"missing", nullptr, 0644};
  int present = 1, absent = 0;
  u32 calls = 0, after_absent = 0;
  unsigned long event = 0;
  use_notify_caches();
  run([&] {
    // The request is on the attribute's directory: a report there names the file's parent.
    dentry* dir = vfs::sysfs_find("obj");
    vfs::DirWatch watch(dir, sysfs_mount);
    present = sysfs_update_file(&g_obj, &g_rw);
    calls = watch.count();
    event = watch.events();
    absent = sysfs_update_file(&g_obj, &missing);
    after_absent = watch.count();
    dput(dir);
  });
  EXPECT_EQ(present, 0);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(event, 2u);
  EXPECT_EQ(absent, -ENOENT);
  EXPECT_EQ(after_absent, 1u);
}

TEST_F(Sysfs, ATopLevelDirectoryNeedsTheMountAndANameFreeInItsParent) {
  static kobject early, twin, orphan_parent, orphan;
  int before_mount = 0, twice = 0, parentless = 0;
  run([&] {
    // The mount pointer is taken away for one call and then put back, as the later steps of the
    // test need it.
    vfsmount* mounted = sysfs_mount;
    sysfs_mount = nullptr;
    kobject_set_name(&early, "early");
    before_mount = sysfs_create_dir(&early);
    sysfs_mount = mounted;
    kobject_set_name(&twin, "obj");
    twice = sysfs_create_dir(&twin);
    // A parent that never got a directory.
    kobject_set_name(&orphan_parent, "nowhere");
    // Initialised but not added, so it is a usable parent object with no directory to put a child
    // in.
    kobject_init(&orphan_parent);
    kobject_set_name(&orphan, "orphan");
    orphan.parent = &orphan_parent;
    parentless = sysfs_create_dir(&orphan);
  });
  EXPECT_EQ(before_mount, -EFAULT);
  EXPECT_EQ(early.dentry, nullptr);
  EXPECT_EQ(twice, -EEXIST);
  EXPECT_EQ(twin.dentry, nullptr);
  EXPECT_EQ(parentless, -EFAULT);
  EXPECT_TRUE(exists("obj/rw")) << "the first keeps its directory";
}

TEST_F(Sysfs, RenamingOntoASiblingChangesNothingAndToAFreeNameMoves) {
  static kobject parent, one, two;
  vfs::Counts before{}, after{};
  char kept[KOBJ_NAME_LEN] = {}, moved[KOBJ_NAME_LEN] = {};
  run([&] {
    add_object(&parent, "parent", &g_type);
    add_object(&one, "one", &g_type, &parent);
    add_object(&two, "two", &g_type, &parent);
    sysfs_create_file(&one, &g_rw);
    before = vfs::sysfs_counts();
    // The name is taken by a sibling, so nothing may move: the name, the counts, the listing and
    // the parent are each compared afterwards, and the file must still read.
    kobject_rename(&one, "two");
    after = vfs::sysfs_counts();
    tavro::strlcpy(kept, kobject_name(&one), sizeof kept);
  });
  EXPECT_STREQ(kept, "one");
  EXPECT_EQ(after, before);
  EXPECT_EQ(list("parent"), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(cat("parent/one/rw"), "show 1\n");
  EXPECT_EQ(one.dentry->d_parent, two.dentry->d_parent);
  run([&] {
    kobject_rename(&one, "three");
    tavro::strlcpy(moved, kobject_name(&one), sizeof moved);
  });
  EXPECT_STREQ(moved, "three");
  EXPECT_FALSE(exists("parent/one"));
  EXPECT_EQ(cat("parent/three/rw"), "show 2\n");
  EXPECT_TRUE(exists("parent/two"));
}

// ---- lifetimes ----

attribute g_d1 = {"d1", nullptr, 0644};
attribute g_d2 = {"d2", nullptr, 0444};
attribute* g_defaults[] = {&g_d1, &g_d2, nullptr};
kobj_type g_with_defaults = {count_release, &g_ops, g_defaults};

TEST_F(Sysfs, AThousandCyclesLeaveTheCountsAsTheyWere) {
  constexpr int kCycles = 1000;
  static kobject parent, k;
  vfs::Counts before{}, after{};
  int failures = 0, parent_refs_before = 0, parent_refs_after = 0;
  run([&] {
    add_object(&parent, "cycles", &g_type);
    // The first cycle's allocations of names and pages settle into their caches.
    for (int i = 0; i <= kCycles; i++) {
      // Cycle 0 is a warm-up and the measurement starts at cycle 1, so the loop runs 1001 times
      // and g_released must end at kCycles + 1.
      if (i == 1) {
        before = vfs::sysfs_counts();
        parent_refs_before = atomic_read(&parent.refcount);
      }
      // The one static object is used again each time and must be blank before it is registered,
      // with nothing of the last cycle's name, references or directory left in it.
      k = {};
      failures += add_object(&k, "member", &g_with_defaults, &parent) != 0;
      failures += sysfs_create_group(&k, &g_named) != 0;
      failures += sysfs_create_link(&k, &g_obj, "to-obj") != 0;
      // Undone in reverse: link and group go while the object's directory still exists.
      sysfs_remove_link(&k, "to-obj");
      sysfs_remove_group(&k, &g_named);
      kobject_unregister(&k);
    }
    after = vfs::sysfs_counts();
    parent_refs_after = atomic_read(&parent.refcount);
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(parent_refs_after, parent_refs_before);
  EXPECT_EQ(g_released, kCycles + 1);
  EXPECT_EQ(list("cycles"), std::vector<std::string>{});
}

TEST_F(Sysfs, AnOpenFileKeepsItsObjectPastItsRemoval) {
  static kobject k;
  int released_open = -1;
  static Text got;
  bool gone = false;
  run([&] {
    add_object(&k, "short-lived", &g_type);
    sysfs_create_file(&k, &g_rw);
    file f;
    if (vfs::sysfs_open("short-lived/rw", 0, &f)) return;
    // Removed while a file on it is open. The name goes at once, but the open's reference keeps
    // the object from being released: the count is still 0 here, the read after it still calls
    // show, and only the close brings the count to 1.
    kobject_unregister(&k);
    gone = vfs::sysfs_find("short-lived") == nullptr;
    released_open = g_released;
    vfs::sysfs_read(&f, &got);
    vfs::sysfs_close(&f);
  });
  EXPECT_TRUE(gone);
  EXPECT_EQ(released_open, 0);
  EXPECT_EQ(vfs::text_of(got), "show 1\n");
  EXPECT_EQ(g_released, 1) << "the close drops the last reference";
}

}  // namespace
