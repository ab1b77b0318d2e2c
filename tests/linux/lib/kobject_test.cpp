// Kernel objects, with sysfs mounted: names inline and allocated, with failures keeping the
// old one; registration and release with exact reference counts on parent and set; failing
// directories and attributes; set look-up; and the mended edges (a get on a released object,
// a put of null, sets without a subsystem, a failed add's parent).
#include <string>

#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "linux/kobject.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// Checks the life of kernel objects: naming, registration in a directory tree, membership in sets,
// reference counts and release. Each test does its work inside run(), copies counts, pointers and
// flags into locals at the moments that matter, and asserts on them afterwards. Releases are
// observed through count_release, which the types used here share and which records how often it
// ran and for which object. Reference counts are mostly compared with a reading taken earlier in
// the same test, so the checks rest on differences.
int g_released;
kobject* g_last_released;
void count_release(kobject* kobj) {
  g_released++;
  g_last_released = kobj;
}
// A type with no default attributes, for tests that need to see the release and nothing else.
kobj_type g_counted = {count_release, nullptr, nullptr};

attribute g_attr_a = {"a", nullptr, 0444};
attribute g_attr_b = {"b", nullptr, 0644};
// One file named twice: the second cannot be made.
attribute* g_a_twice[] = {&g_attr_a, &g_attr_b, &g_attr_a, nullptr};
// Registration with this type fails at the third attribute, after the directory and two files have
// been made, so there is something to undo.
kobj_type g_with_attrs = {count_release, nullptr, g_a_twice};

int refs(const kobject& k) { return atomic_read(&k.refcount); }

// Walks the ring and compares the embedded list nodes by address, so it works for unnamed objects
// too. It takes no lock and no reference.
bool on_list(const struct kset& set, const kobject& k) {
  for (const list_head* l = set.list.next; l != &set.list; l = l->next)
    if (l == &k.entry) return true;
  return false;
}

class Kobject : public vfs::SysfsMachine {
 protected:
  // The release counters are globals shared by the tests and must start at zero. The log is
  // cleared after the base set-up, so that a test sees only its own messages.
  void SetUp() override {
    SysfsMachine::SetUp();
    g_released = 0;
    g_last_released = nullptr;
    qv_printk_clear();
  }
};

TEST_F(Kobject, NamesUpTo19CharactersStayInline) {
  kobject k = {};
  int short_ret = 1, long_ret = 1, again_ret = 1;
  u32 before = 0, with_long = 0, after = 0;
  char inline_name[KOBJ_NAME_LEN] = {}, long_inline[KOBJ_NAME_LEN] = {}, long_name[32] = {};
  bool was_inline = false, long_apart = false;
  run([&] {
    // The long name takes 20 characters and a terminator, 21 bytes, and so comes from the general
    // cache for 32 bytes. Counting its objects shows the name being allocated and freed.
    kmem_cache_t* small = kmem_find_general_cachep(32, GFP_KERNEL);
    before = objects_in_use(small);
    short_ret = kobject_set_name(&k, "%s", "nineteen-characters");
    was_inline = k.k_name == k.name;
    tavro::memcpy(inline_name, k.name, sizeof inline_name);
    long_ret = kobject_set_name(&k, "twenty-characters-%d", 12);
    with_long = objects_in_use(small);
    long_apart = k.k_name != k.name;
    tavro::memcpy(long_inline, k.name, sizeof long_inline);
    // The name is copied out here because the next kobject_set_name frees it, before the checks
    // run.
    if (!long_ret) tavro::strlcpy(long_name, k.k_name, sizeof long_name);
    // Going back to a short name must move k_name to the inline buffer and free the allocated one.
    again_ret = kobject_set_name(&k, "short");
    after = objects_in_use(small);
  });
  EXPECT_EQ(short_ret, 0);
  EXPECT_TRUE(was_inline);
  EXPECT_STREQ(inline_name, "nineteen-characters");
  ASSERT_EQ(long_ret, 0);
  EXPECT_TRUE(long_apart);
  EXPECT_STREQ(long_name, "twenty-characters-12");
  EXPECT_STREQ(long_inline, "twenty-characters-1") << "the inline buffer keeps the first 19";
  EXPECT_EQ(with_long, before + 1);
  EXPECT_EQ(again_ret, 0);
  EXPECT_EQ(k.k_name, k.name);
  EXPECT_STREQ(k.k_name, "short");
  EXPECT_EQ(after, before) << "the long name is freed";
}

TEST_F(Kobject, NoMemoryForALongNameKeepsTheOldOne) {
  kobject inl = {}, alloc = {};
  int inline_ret = 0, alloc_ret = 0;
  run([&] {
    kobject_set_name(&inl, "old");
    kobject_set_name(&alloc, "an-old-name-longer-than-19");
    // From here allocations from the 32-byte cache fail. Both new names need it: they take 26 and
    // 32 bytes with the terminator.
    qv_slab_fail_cache = kmem_find_general_cachep(32, GFP_KERNEL);
    qv_slab_fail_after = 0;
    inline_ret = kobject_set_name(&inl, "a-new-name-longer-than-19");
    alloc_ret = kobject_set_name(&alloc, "another-new-name-longer-than-19");
    // Ends the forced failures before the body returns, so that later allocations are not
    // affected.
    qv_slab_fail_cache = nullptr;
  });
  EXPECT_EQ(inline_ret, -ENOMEM);
  EXPECT_EQ(inl.k_name, inl.name);
  EXPECT_STREQ(inl.name, "old");
  EXPECT_EQ(alloc_ret, -ENOMEM);
  EXPECT_STREQ(alloc.k_name, "an-old-name-longer-than-19");
  // The inline buffer still holds the first 19 characters of the old long name, so the failed call
  // did not write to it either.
  EXPECT_STREQ(alloc.name, "an-old-name-longer-");
}

TEST_F(Kobject, RegisterAndLastPutBalanceEveryReference) {
  // The set and the parent are still registered when the test ends, so static storage keeps them
  // in place beyond its body.
  static struct kset set = {};
  static kobject parent = {}, member = {}, orphan = {};
  int set_ret = 1, member_ret = 1, orphan_ret = 1;
  int set_refs_before = 0, parent_refs_before = 0;
  int set_refs_linked = 0, parent_refs_linked = 0, set_refs_orphan = 0;
  bool listed = false, orphan_listed = false;
  kobject* orphan_parent = nullptr;
  int parent_refs_deleted = 0, released_deleted = -1;
  bool listed_after_del = true;
  run([&] {
    kobject_set_name(&set.kobj, "set");
    set_ret = kset_register(&set);
    kobject_set_name(&parent, "parent");
    kobject_register(&parent);
    // Readings taken once the set and the parent are registered; the counts checked later are
    // measured from them.
    set_refs_before = refs(set.kobj);
    parent_refs_before = refs(parent);

    // Set, parent and type are filled in before registration, which takes its references and links
    // the object according to them.
    member.kset = &set;
    member.parent = &parent;
    member.ktype = &g_counted;
    kobject_set_name(&member, "member");
    member_ret = kobject_register(&member);
    set_refs_linked = refs(set.kobj);
    parent_refs_linked = refs(parent);
    listed = on_list(set, member);

    // No parent is given, so registration falls back to the set's own object. The set then gains
    // two references, one as set and one as parent.
    orphan.kset = &set;
    kobject_set_name(&orphan, "orphan");
    orphan_ret = kobject_register(&orphan);
    orphan_parent = orphan.parent;
    orphan_listed = on_list(set, orphan);
    set_refs_orphan = refs(set.kobj);

    // Deleting takes the object off the set's list but keeps its references, so the release must
    // wait for the put below.
    kobject_del(&member);
    parent_refs_deleted = refs(parent);
    listed_after_del = on_list(set, member);
    released_deleted = g_released;
    kobject_put(&member);
  });
  ASSERT_EQ(set_ret, 0);
  ASSERT_EQ(member_ret, 0);
  ASSERT_EQ(orphan_ret, 0);
  EXPECT_EQ(set_refs_linked, set_refs_before + 1) << "the member's kset reference";
  EXPECT_EQ(parent_refs_linked, parent_refs_before + 1);
  EXPECT_TRUE(listed);
  EXPECT_EQ(orphan_parent, &set.kobj) << "a member without a parent hangs below its set";
  EXPECT_TRUE(orphan_listed);
  EXPECT_EQ(set_refs_orphan, set_refs_linked + 2) << "kset and parent reference of the orphan";
  EXPECT_EQ(parent_refs_deleted, parent_refs_linked) << "kobject_del keeps the parent";
  EXPECT_FALSE(listed_after_del);
  EXPECT_EQ(released_deleted, 0);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(g_last_released, &member);
  EXPECT_EQ(member.k_name, nullptr);
  EXPECT_EQ(refs(parent), parent_refs_before);
  // The set went up by 1 for the member and by 2 for the orphan, and lost the member's 1 at its
  // release. That leaves 2 above the first reading, which unregistering the orphan then drops.
  EXPECT_EQ(refs(set.kobj), set_refs_orphan - 1);

  run([&] { kobject_unregister(&orphan); });
  EXPECT_EQ(refs(set.kobj), set_refs_before);
  EXPECT_FALSE(on_list(set, orphan));
  EXPECT_EQ(g_released, 1) << "the orphan has no type";
}

TEST_F(Kobject, AFailingDirectoryLeavesTheObjectUnlinkedAndTheParentAsItWas) {
  static struct kset set = {};
  static kobject parent = {}, first = {}, k = {};
  int ret = 0, parent_before = 0, parent_failed = 0, set_before = 0, refs_failed = 0;
  bool listed = true;
  run([&] {
    kobject_set_name(&set.kobj, "set");
    kset_register(&set);
    kobject_set_name(&parent, "parent");
    kobject_register(&parent);
    first.parent = &parent;
    kobject_set_name(&first, "broken");
    // Takes the directory name "broken" under the parent, so that the second object of that name
    // fails there.
    kobject_register(&first);
    parent_before = refs(parent);
    set_before = refs(set.kobj);
    // Clears earlier output, because the log is compared as a whole below.
    qv_printk_clear();
    k.kset = &set;
    k.parent = &parent;
    k.ktype = &g_counted;
    kobject_set_name(&k, "broken");
    ret = kobject_register(&k);
    // Read before the last put, to show that the failed registration itself gave the parent
    // reference back.
    parent_failed = refs(parent);
    refs_failed = refs(k);
    listed = on_list(set, k);
    kobject_put(&k);
  });
  EXPECT_EQ(ret, -EEXIST) << "a second object of the name under the parent";
  EXPECT_EQ(qv_printk_text(), std::string("kobject_register failed for broken (-17)\n"));
  EXPECT_FALSE(listed);
  EXPECT_EQ(refs_failed, 1) << "only kobject_init's reference is left";
  EXPECT_EQ(parent_failed, parent_before);
  // The cleared pointer is what stops the release from dropping the parent a second time.
  EXPECT_EQ(k.parent, nullptr);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(refs(parent), parent_before) << "the last put drops no parent reference again";
  EXPECT_EQ(refs(set.kobj), set_before);
  EXPECT_TRUE(exists("parent/broken")) << "the first keeps its directory";
}

TEST_F(Kobject, AFailingDefaultAttributeTakesTheDirectoryAway) {
  static kobject k = {};
  int ret = 0;
  run([&] {
    k.ktype = &g_with_attrs;
    kobject_set_name(&k, "attrs");
    ret = kobject_register(&k);
    kobject_put(&k);
  });
  EXPECT_EQ(ret, -EEXIST) << "the second file of one name";
  // The directory was made before the attribute failed, so the undo must also clear the object's
  // pointer to it.
  EXPECT_EQ(k.dentry, nullptr);
  EXPECT_FALSE(exists("attrs"));
  EXPECT_EQ(g_released, 1);
}

TEST_F(Kobject, RegisteringNullIsRefusedSilently) {
  int ret = 0;
  run([&] { ret = kobject_register(nullptr); });
  EXPECT_EQ(ret, -EINVAL);
  EXPECT_EQ(qv_printk_text(), std::string());
}

TEST_F(Kobject, FindInASetSkipsUnnamedMembersAndTakesNoReference) {
  static subsystem sub = {};
  static kobject named = {}, unnamed = {};
  kobject* found = nullptr;
  // Starts as a real object, so a null afterwards can only come from the look-up.
  kobject* missing = &named;
  int refs_before = 0, refs_after = 0;
  run([&] {
    kobject_set_name(&sub.kset.kobj, "sub");
    subsystem_register(&sub);
    // An unnamed member ahead of the named one (linked by hand: kobject_add names every object).
    kobject_init(&unnamed);
    // It is linked first, so the search meets a member without a name before it reaches "disk0"
    // and has to pass over it.
    list_add_tail(&unnamed.entry, &sub.kset.list);
    named.kset = &sub.kset;
    kobject_set_name(&named, "disk0");
    kobject_register(&named);
    refs_before = refs(named);
    found = kset_find_obj(&sub.kset, "disk0");
    missing = kset_find_obj(&sub.kset, "disk1");
    refs_after = refs(named);
  });
  EXPECT_EQ(found, &named);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(refs_after, refs_before);
  EXPECT_EQ((int)sub.rwsem.count, 0) << "the look-up gives its read lock back";
}

TEST_F(Kobject, AGetOnAReleasedObjectWarnsEachTimeAndRevivesNothing) {
  static kobject k = {};
  kobject* first = &k;
  kobject* second = &k;
  int count = -1;
  run([&] {
    kobject_init(&k);
    k.ktype = &g_counted;
    // Drops the single reference from kobject_init, which releases the object and leaves its count
    // at 0.
    kobject_put(&k);
    first = kobject_get(&k);
    second = kobject_get(&k);
    count = refs(k);
  });
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  // A refused get must not raise the count, or a later put would bring it to zero and release the
  // object again.
  EXPECT_EQ(count, 0);
  std::string log = qv_printk_text();
  size_t one = log.find("Badness in kobject_get at ll_kobject:441\n");
  ASSERT_NE(one, std::string::npos) << log;
  // Searching from one past the first hit proves that there is a second message: the warning is
  // given for each get, not once.
  EXPECT_NE(log.find("Badness in kobject_get at ll_kobject:441\n", one + 1), std::string::npos) << log;
}

TEST_F(Kobject, AReleasedSetIsNotRecordedByANewMember) {
  static struct kset set = {};
  static kobject k = {};
  struct kset* got = &set;
  run([&] {
    kset_init(&set);
    kset_put(&set);  // the set is released
    k.kset = &set;
    // Initialising takes a reference on the set. The set's count is already 0, so none is given
    // and the member's set pointer becomes null.
    kobject_init(&k);
    got = k.kset;
    // Both puts must accept null and do nothing; reaching the end of the body is the check.
    kset_put(nullptr);
    kobject_put(nullptr);
  });
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(refs(set.kobj), 0);
}

TEST_F(Kobject, ASetWithoutASubsystemTakesMembersWithoutLocking) {
  static struct kset set = {};
  static kobject k = {};
  int set_ret = 1, ret = 1;
  kobject* found = nullptr;
  // Starts as a non-null value, so the null seen later is known to come from the registered set.
  kobject* set_parent = &k;
  bool listed_after = true;
  run([&] {
    kobject_set_name(&set.kobj, "plain");
    set_ret = kset_register(&set);
    set_parent = set.kobj.parent;
    k.kset = &set;
    kobject_set_name(&k, "member");
    ret = kobject_register(&k);
    // With no subsystem there is no semaphore to take, so the look-up must walk the list without
    // one.
    found = kset_find_obj(&set, "member");
    kobject_unregister(&k);
    listed_after = on_list(set, k);
  });
  EXPECT_EQ(set_ret, 0);
  EXPECT_EQ(set_parent, nullptr);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(found, &k);
  EXPECT_FALSE(listed_after);
}

TEST_F(Kobject, SubsystemsPointTheirSetAtThemselves) {
  static subsystem top = {}, inner = {};
  int top_ret = 1, inner_ret = 1;
  run([&] {
    kobject_set_name(&top.kset.kobj, "top");
    top_ret = subsystem_register(&top);
    // Set before registration, this makes the outer subsystem's object the parent of the inner
    // one.
    inner.kset.subsys = &top;
    kobject_set_name(&inner.kset.kobj, "inner");
    inner_ret = subsystem_register(&inner);
  });
  EXPECT_EQ(top_ret, 0);
  EXPECT_EQ(top.kset.kobj.parent, nullptr);
  EXPECT_EQ(top.kset.subsys, &top);
  EXPECT_EQ(inner_ret, 0);
  EXPECT_EQ(inner.kset.kobj.parent, &top.kset.kobj);
  // A subsystem pointer that was already set is kept. Only the outer set, which had none, was
  // pointed at its own subsystem.
  EXPECT_EQ(inner.kset.subsys, &top);
}

TEST_F(Kobject, RenameGivesTheNewName) {
  static kobject parent = {}, k = {};
  int ret = 1, dead = 0;
  static kobject gone = {};
  run([&] {
    kobject_set_name(&parent, "parent");
    kobject_register(&parent);
    k.parent = &parent;
    kobject_set_name(&k, "old");
    kobject_register(&k);
    // The new name has 25 characters and no longer fits inline, so the rename covers both the move
    // to an allocated name and the move of the directory.
    ret = kobject_rename(&k, "a-new-name-of-some-length");
    kobject_init(&gone);
    // Drops the last reference, so the rename below meets an object that is already released and
    // must refuse it.
    kobject_put(&gone);
    dead = kobject_rename(&gone, "x");
  });
  EXPECT_EQ(ret, 0);
  EXPECT_STREQ(k.k_name, "a-new-name-of-some-length");
  EXPECT_TRUE(exists("parent/a-new-name-of-some-length"));
  EXPECT_FALSE(exists("parent/old"));
  EXPECT_EQ(dead, -EINVAL);
}

}  // namespace
