// The dentry cache: names kept inline or in a block of their own, the unused list and its
// second chance, freeing up a chain of unhashed parents after a grace period, invalidation,
// renames, aliases of an inode, paths, and the shrinker's mask.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/mount.h"
#include "linux/rcupdate.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;
using vfs::name_of;

// Inodes for names to stand for, on one super block that has no operations.
super_block g_sb;

// The inode starts with one reference, which passes to the dentry that d_instantiate ties it to.
inode* make_inode(umode_t mode) {
  inode* i = new_inode(&g_sb);
  if (i) i->i_mode = mode;
  return i;
}

// A hashed child of parent naming a new inode of that mode.
dentry* child(dentry* parent, const char* name, umode_t mode = S_IFREG | 0644) {
  qstr q = name_of(name);
  dentry* d = d_alloc(parent, &q);
  if (!d) return nullptr;
  // The inode is attached before the name is hashed, so a look-up cannot find the name without it.
  // The caller gets the dentry with one reference, and the dentry holds one on its parent.
  d_instantiate(d, make_inode(mode));
  d_rehash(d);
  return d;
}

// Looks the name up and drops the reference at once, so only the pointer's value is compared.
// Passing null as expected asks for a miss.
bool cached(dentry* parent, const char* name, dentry* expected) {
  qstr q = name_of(name);
  dentry* d = d_lookup(parent, &q);
  if (d) dput(d);
  return d == expected;
}

class Dentries : public vfs::VfsMachine {
 protected:
  explicit Dentries(bool tick = false) : VfsMachine(10.0, tick) {
    // The super block is static and shared by the tests. Clearing it before each boot drops links
    // to inodes and dentries of the previous machine.
    tavro::memset(&g_sb, 0, sizeof g_sb);
    INIT_HLIST_HEAD(&g_sb.s_anon);
  }
  void SetUp() override {
    boot();
    run([this] { root_ = d_alloc_root(make_inode(S_IFDIR | 0755)); });
    ASSERT_NE(root_, nullptr);
  }
  dentry* root_ = nullptr;
};

class DentriesTicking : public Dentries {
 protected:
  DentriesTicking() : Dentries(true) {}
};

// Each byte c turns the running value h into (h + (c << 4) + (c >> 4)) * 11, starting from 0. For
// "a", 97, that is (1552 + 6) * 11 = 17138. The byte 0xE9 gives (3728 + 14) * 11 = 41162, which
// holds only if bytes are taken as unsigned.
TEST(NameHash, HasTheWorkedValues) {
  const std::pair<const char*, u32> cases[] = {
      {"a", 17138}, {"abc", 2281642}, {"dev", 2354693}, {"..", 97416}, {"\xE9", 41162}};
  for (auto& [text, hash] : cases) EXPECT_EQ(name_of(text).hash, hash) << text;
}

TEST_F(Dentries, NamesUpTo23BytesAreInlineLongerOnesGetABlockOfTheirOwn) {
  struct Case {
    u32 len;
    bool inline_name;
  };
  // The inline array has 24 bytes, one of them for the zero, so 23 and 24 are the two sides of the
  // limit.
  const Case cases[] = {{1, true}, {23, true}, {24, false}, {40, false}, {200, false}};
  for (const Case& c : cases) {
    std::string text(c.len, 'n');
    dentry* d = nullptr;
    run([&] {
      qstr q = name_of(text.c_str());
      d = d_alloc(root_, &q);
    });
    ASSERT_NE(d, nullptr) << c.len;
    // d_qstr points at the dentry's own d_name when the name is inline, and at the separate block
    // otherwise.
    EXPECT_EQ(d->d_qstr == &d->d_name, c.inline_name) << c.len;
    EXPECT_EQ(d->d_name.len, c.len);
    EXPECT_EQ(d->d_name.hash, name_of(text.c_str()).hash);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->d_name.name)), text);
    if (c.inline_name) {
      EXPECT_EQ(d->d_name.name, d->d_iname);
    } else {
      // The block: a counted name, then the bytes and their zero, in 12 + ((len + 16) & ~15).
      const qstr* q = d->d_qstr;
      EXPECT_EQ(q->name, q->name_str);
      EXPECT_EQ(d->d_name.name, q->name_str);
      EXPECT_EQ(q->len, c.len);
      EXPECT_EQ(q->hash, d->d_name.hash);
      // Adding 16 before rounding down leaves at least one byte for the zero. For 24 it gives 12 +
      // 32 = 44, for 40 it gives 12 + 48 = 60. ksize may be larger, since the allocator rounds up
      // to its own sizes.
      u32 block = 12 + ((c.len + 16) & ~15u);
      EXPECT_GE(ksize(q), block);
      if (c.len == 24) EXPECT_EQ(block, 44u);
    }
    EXPECT_EQ(d->d_parent, root_);
    EXPECT_TRUE(d_unhashed(d));
    // The dentry was never hashed, so dropping its last reference frees it instead of putting it
    // on the unused list.
    run([&] { dput(d); });
  }
}

// The idle task prunes unused dentries between bodies: each body observes what it made.
TEST_F(DentriesTicking, DputKeepsAHashedDentryAndFreesUnhashedParentsUpTheChain) {
  dentry *outer = nullptr, *inner = nullptr;
  dentry_stat_t before{}, kept_stat{}, freed_stat{};
  bool at_head = false, referenced = false;
  u32 root_count = 0, outer_count = 0;
  run([&] {
    before = dentry_stat;
    dentry* kept = child(root_, "kept");
    // The last reference to a hashed dentry goes: it stays in the cache, at the head of the unused
    // list and marked as referenced.
    dput(kept);
    kept_stat = dentry_stat;
    at_head = dentry_unused.next == &kept->d_lru;
    referenced = kept->d_vfs_flags & DENTRY_REFERENCED;
    // Takes it back off the unused list, so pruning between the two bodies cannot free it and
    // disturb the counts.
    dget_locked(kept);  // held from here on, off the list
    qstr q1 = name_of("outer"), q2 = name_of("inner");
    outer = d_alloc(root_, &q1);
    d_instantiate(outer, make_inode(S_IFDIR | 0755));
    // The new child takes a reference on outer, so the dput below leaves outer with a count of 1
    // although nobody else holds it.
    inner = d_alloc(outer, &q2);
    // Only the child's reference holds the outer one now.
    dput(outer);
    outer_count = (u32)atomic_read(&outer->d_count);
    root_count = (u32)atomic_read(&root_->d_count);
  });
  EXPECT_EQ(kept_stat.nr_unused, before.nr_unused + 1);
  EXPECT_EQ(kept_stat.nr_dentry, before.nr_dentry + 1);
  EXPECT_TRUE(at_head);
  EXPECT_TRUE(referenced);
  EXPECT_EQ(outer_count, 1u);

  u32 in_use_before = 0, in_use_dput = 0, in_use_after = 0, root_after = 0;
  dentry_stat_t held{};
  run([&] {
    held = dentry_stat;
    in_use_before = objects_in_use(dentry_cache);
    // Inner is unhashed and goes at once. That drops the last reference on outer, which is
    // unhashed too and follows. Outer's reference on the root is then given back: two dentries
    // fewer, and one off the root's count.
    dput(inner);
    freed_stat = dentry_stat;
    root_after = (u32)atomic_read(&root_->d_count);
    in_use_dput = objects_in_use(dentry_cache);
    // Returns once a grace period has passed, after which both objects are back in their cache.
    synchronize_kernel();
    in_use_after = objects_in_use(dentry_cache);
  });
  EXPECT_EQ(freed_stat.nr_dentry, held.nr_dentry - 2);
  EXPECT_EQ(freed_stat.nr_unused, held.nr_unused);
  EXPECT_EQ(root_after, root_count - 1);
  // The memory waits for the grace period: a look-up may still stand on it.
  EXPECT_EQ(in_use_dput, in_use_before);
  EXPECT_EQ(in_use_after, in_use_before - 2);
}

TEST_F(Dentries, AReferencedDentrySurvivesOnePruningPass) {
  dentry* d = nullptr;
  bool after_first = false, flag_after_first = true, after_second = true;
  run([&] {
    d = child(root_, "second-chance");
    dput(d);
    // The one visit allowed meets the mark left by dput, clears it and puts the dentry back on the
    // list instead of freeing it.
    prune_dcache(1);
    after_first = cached(root_, "second-chance", d);
    // A look-up that finds it on the list leaves it there, unmarked.
    flag_after_first = d->d_vfs_flags & DENTRY_REFERENCED;
    prune_dcache(1);
    // The dentry may be freed by now, so the test asks for a miss on the name and does not touch
    // d.
    after_second = cached(root_, "second-chance", nullptr);
  });
  EXPECT_TRUE(after_first);
  EXPECT_FALSE(flag_after_first);
  EXPECT_TRUE(after_second);
}

TEST_F(Dentries, InvalidateRefusesABusyDirectoryAndUnhashesABusyFile) {
  int dir_answer = 0, file_answer = 1, unhashed_answer = 1;
  bool dir_hashed = false, file_hashed = true;
  run([&] {
    dentry* dir = child(root_, "dir", S_IFDIR | 0755);
    dentry* file = child(root_, "file");
    // child already returned one reference, so this second one makes the dentry busy, as if
    // another user stood on it.
    dget(dir);
    dget(file);
    dir_answer = d_invalidate(dir);
    file_answer = d_invalidate(file);
    // The name was already unhashed by the call before, so there is nothing left to do and the
    // answer is again 0.
    unhashed_answer = d_invalidate(file);
    dir_hashed = !d_unhashed(dir);
    file_hashed = !d_unhashed(file);
  });
  EXPECT_EQ(dir_answer, -EBUSY);
  EXPECT_TRUE(dir_hashed);
  EXPECT_EQ(file_answer, 0);
  EXPECT_FALSE(file_hashed);
  EXPECT_EQ(unhashed_answer, 0);
}

// The lengths lie on both sides of the 23-byte inline limit, because a swap has to treat a name
// inside the dentry differently from a pointer to a block.
struct Move {
  const char* label;
  u32 from_len, to_len;
};

class Moves : public Dentries, public ::testing::WithParamInterface<Move> {};

TEST_P(Moves, TheDentryTakesTheTargetsNameAndPlace) {
  const Move& c = GetParam();
  std::string from(c.from_len, 'f'), to(c.to_len, 't');
  dentry *entry = nullptr, *target = nullptr, *dir = nullptr;
  const unsigned char* entry_old_name = nullptr;
  bool old_misses = false, new_hits = false;
  run([&] {
    dir = child(root_, "dir", S_IFDIR | 0755);
    entry = child(root_, from.c_str());
    target = child(dir, to.c_str());
    // Kept to see later where this storage ended up: a long name's block should move to the target
    // rather than be copied.
    entry_old_name = entry->d_name.name;
    d_move(entry, target);
    old_misses = cached(root_, from.c_str(), nullptr);
    new_hits = cached(dir, to.c_str(), entry);
  });
  // Both dentries are still referenced, so they can be read after the body has ended.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->d_name.name), entry->d_name.len), to);
  EXPECT_EQ(entry->d_name.len, c.to_len);
  EXPECT_EQ(entry->d_name.hash, name_of(to.c_str()).hash);
  EXPECT_EQ(entry->d_qstr == &entry->d_name, c.to_len <= 23);
  EXPECT_EQ(entry->d_parent, dir);
  EXPECT_EQ(entry->d_move_count, 1u);
  EXPECT_EQ(target->d_name.len, c.from_len);
  EXPECT_EQ(target->d_name.hash, name_of(from.c_str()).hash);
  // The target keeps the entry's old block, or its own inline storage.
  if (c.from_len > 23)
    EXPECT_EQ(target->d_name.name, entry_old_name);
  else
    EXPECT_EQ(target->d_name.name, target->d_iname);
  // The swap goes both ways: the target receives the entry's old name and parent but stays out of
  // the hash, so the old name is no longer found.
  EXPECT_EQ(target->d_parent, root_);
  EXPECT_TRUE(d_unhashed(target));
  EXPECT_FALSE(d_unhashed(entry));
  EXPECT_TRUE(old_misses);
  EXPECT_TRUE(new_hits);
}

INSTANTIATE_TEST_SUITE_P(Names, Moves,
                         ::testing::Values(Move{"InlineToInline", 5, 9}, Move{"InlineToLong", 7, 30},
                                           Move{"LongToInline", 40, 3}, Move{"LongToLong", 24, 60}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Dentries, AnAnonymousAliasIsFoundAgainAndSplicedOntoItsName) {
  inode* dir_inode = nullptr;
  dentry *anon = nullptr, *again = nullptr, *found_discon = nullptr, *spliced = nullptr,
         *named = nullptr, *found_connected = nullptr, *file_named = nullptr, *file_spliced = nullptr;
  bool hit = false, file_hit = false;
  run([&] {
    dir_inode = make_inode(S_IFDIR | 0755);
    anon = d_alloc_anon(dir_inode);
    // The inode already has an alias, so the same dentry comes back instead of a second one.
    again = d_alloc_anon(dir_inode);
    found_discon = d_find_alias(dir_inode);
    qstr q = name_of("d");
    named = d_alloc(root_, &q);
    // The directory already has an anonymous dentry, so that one is moved to the name and place of
    // "d" and returned. The dentry passed in is left unhashed, and the caller has to go on with
    // the returned one.
    spliced = d_splice_alias(dir_inode, named);
    found_connected = d_find_alias(dir_inode);
    hit = cached(root_, "d", anon);
    qstr qf = name_of("f");
    file_named = d_alloc(root_, &qf);
    // This inode has no alias yet, so it is attached to the dentry passed in, which is hashed.
    // Null tells the caller to keep using its own dentry.
    file_spliced = d_splice_alias(make_inode(S_IFREG | 0644), file_named);
    file_hit = cached(root_, "f", file_named);
  });
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(again, anon);
  EXPECT_EQ(found_discon, anon);
  EXPECT_EQ(g_sb.s_anon.first, nullptr) << "spliced off s_anon into the hash";
  // Splicing gives the dentry a parent and a name but leaves this flag set.
  EXPECT_TRUE(anon->d_flags & DENTRY_DISCONNECTED);
  EXPECT_EQ(anon->d_inode, dir_inode);
  EXPECT_EQ(spliced, anon);
  EXPECT_EQ(anon->d_parent, root_);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(anon->d_name.name)), "d");
  EXPECT_TRUE(d_unhashed(named));
  EXPECT_EQ(found_connected, anon);
  EXPECT_TRUE(hit);
  EXPECT_EQ(file_spliced, nullptr);
  EXPECT_EQ(file_named->d_inode->i_mode, S_IFREG | 0644);
  EXPECT_TRUE(file_hit);
}

TEST_F(Dentries, AnAnonymousDentryStaysOnItsSuperBlocksChainUntilSpliced) {
  dentry* anon = nullptr;
  run([&] { anon = d_alloc_anon(make_inode(S_IFDIR | 0755)); });
  // It is linked through d_hash onto the super block's own chain. So it counts as hashed although
  // it has no name to be looked up by, and it is its own parent.
  EXPECT_EQ(g_sb.s_anon.first, &anon->d_hash);
  EXPECT_TRUE(IS_ROOT(anon));
  EXPECT_EQ(anon->d_name.len, 0u);
  EXPECT_FALSE(d_unhashed(anon));
}

TEST_F(Dentries, ValidateAcceptsOnlyALiveChildOfItsParent) {
  int live = 0, other_parent = 1, not_a_dentry = 1;
  u32 count_before = 0, count_after = 0;
  run([&] {
    dentry* dir = child(root_, "dir", S_IFDIR | 0755);
    dentry* f = child(dir, "f");
    count_before = (u32)atomic_read(&f->d_count);
    // A successful check also takes a reference, which the caller then owns; hence the count one
    // higher.
    live = d_validate(f, dir);
    count_after = (u32)atomic_read(&f->d_count);
    other_parent = d_validate(f, root_);
    // Valid memory of the right size, but from a general cache and not the dentry cache, so it
    // must be refused.
    void* block = kmalloc(sizeof(dentry), GFP_KERNEL);
    not_a_dentry = d_validate(static_cast<dentry*>(block), dir);
  });
  EXPECT_EQ(live, 1);
  EXPECT_EQ(count_after, count_before + 1);
  EXPECT_EQ(other_parent, 0);
  EXPECT_EQ(not_a_dentry, 0);
}

TEST_F(Dentries, ShrinkingAParentFreesItsUnusedSubtreeAndSubmountsAreSeen) {
  dentry_stat_t before{}, after{};
  int mounted = 0, unmounted = 1;
  bool gone = false;
  run([&] {
    dentry* a = child(root_, "a", S_IFDIR | 0755);
    dentry* b = child(a, "b", S_IFDIR | 0755);
    dentry* c = child(b, "c");
    // Set by hand to stand for a mount three levels below the root, so the search has to walk the
    // whole depth.
    c->d_mounted = 1;
    mounted = have_submounts(root_);
    c->d_mounted = 0;
    unmounted = have_submounts(root_);
    dput(c);
    dput(b);
    dput(a);
    before = dentry_stat;
    // Freeing c drops the last reference on b, and freeing b the last on a. The call has to repeat
    // until nothing more becomes unused, which takes all three.
    shrink_dcache_parent(root_);
    after = dentry_stat;
    gone = cached(root_, "a", nullptr);
  });
  EXPECT_EQ(mounted, 1);
  EXPECT_EQ(unmounted, 0);
  // Each child holds its parent: only the leaf is unused until it goes.
  EXPECT_EQ(before.nr_unused, 1);
  EXPECT_EQ(after.nr_unused, 0);
  EXPECT_EQ(after.nr_dentry, before.nr_dentry - 3);
  EXPECT_TRUE(gone);
  // An empty list head points back to itself: the root has no children left.
  EXPECT_EQ(root_->d_subdirs.next, &root_->d_subdirs);
}

TEST_F(Dentries, TheShrinkerPrunesOnlyWhenFileSystemCallsAreAllowed) {
  int nofs = 0, fs = 0;
  dentry_stat_t kept{}, pruned{};
  run([&] {
    for (const char* n : {"p1", "p2", "p3"}) dput(child(root_, n));
    // The two masks differ only in bit 0x80, which permits file-system calls. Without it nothing
    // is pruned, and the answer is just the number of unused dentries, 3.
    nofs = shrink_dcache_memory(10, 0x50);
    kept = dentry_stat;
    // Ten visits: three take back the second chance, three free.
    fs = shrink_dcache_memory(10, 0xD0);
    pruned = dentry_stat;
  });
  EXPECT_EQ(nofs, 3);
  EXPECT_EQ(kept.nr_unused, 3);
  EXPECT_EQ(fs, 0);
  EXPECT_EQ(pruned.nr_dentry, kept.nr_dentry - 3);
}

// Paths from dentries of hand-made mounts: the task's root, a removed name, a buffer too
// small, and a tree the root does not reach.
TEST_F(Dentries, PathsEndInDeletedFailWhenTooLongAndNameTheTopRootOutsideTheTasksRoot) {
  struct Got {
    char text[64];
    long error;
  } got[8]{};
  size_t paths = 0;
  run([&] {
    vfsmount* mnt = alloc_vfsmnt("t");
    mnt->mnt_root = dget(root_);
    mnt->mnt_mountpoint = root_;
    // A mount that is its own parent is the top of its tree, where the walk upwards ends.
    mnt->mnt_parent = mnt;
    dentry* a = child(root_, "a", S_IFDIR | 0755);
    dentry* b = child(a, "bb");
    qstr q = name_of("pipe:");
    dentry* other = d_alloc(nullptr, &q);
    // Allocated without a parent, it is made its own parent, which marks it as the root of a
    // separate tree.
    other->d_parent = other;
    vfsmount* omnt = alloc_vfsmnt("pipe");
    omnt->mnt_root = other;
    omnt->mnt_mountpoint = other;
    omnt->mnt_parent = omnt;
    dentry* x = child(other, "[7]");
    static char buf[64];
    auto path = [&](dentry* d, vfsmount* m, int len) {
      spin_lock(&dcache_lock);
      // The path is built backwards from the end of the buffer, so the start is moved to leave
      // exactly len bytes. The result points into the shared buffer and has to be copied before
      // the next call.
      char* p = __d_path(d, m, root_, mnt, buf + sizeof buf - len, len);
      spin_unlock(&dcache_lock);
      if (paths == 8) return;
      Got& g = got[paths++];
      if (IS_ERR(p))
        g.error = PTR_ERR(p);
      else
        tavro::strlcpy(g.text, p, sizeof g.text);
    };
    path(b, mnt, 64);
    path(root_, mnt, 64);
    path(b, mnt, 6);  // "/a/bb" and its zero
    path(b, mnt, 5);
    // The walk up from this tree does not meet the task's root. It ends at the tree's own root,
    // whose name "pipe:" stands in front of "[7]" with no slash between.
    path(x, omnt, 64);
    // Unhashing stands for removal: from now on the path gets " (deleted)", 10 characters more.
    // With the 5 of "/a/bb" and the zero that makes 16 bytes, so a length of 16 fits and 15 fails.
    d_drop(b);
    path(b, mnt, 64);
    path(b, mnt, 16);
    path(b, mnt, 15);
  });
  ASSERT_EQ(paths, 8u);
  EXPECT_STREQ(got[0].text, "/a/bb");
  EXPECT_STREQ(got[1].text, "/");
  EXPECT_STREQ(got[2].text, "/a/bb");
  EXPECT_EQ(got[3].error, -ENAMETOOLONG);
  EXPECT_STREQ(got[4].text, "pipe:[7]");
  EXPECT_STREQ(got[5].text, "/a/bb (deleted)");
  EXPECT_STREQ(got[6].text, "/a/bb (deleted)");
  EXPECT_EQ(got[7].error, -ENAMETOOLONG);
}

}  // namespace
