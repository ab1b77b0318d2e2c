// The areas of an address space, run as the task that owns the descriptor: the break, removal,
// anonymous and file mappings with their errors, merges and splits, look-ups and stack growth,
// and the tear-down of whole spaces with what it must give back (areas, file references,
// committed memory). Nothing here touches a page of a program: only the bookkeeping changes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/cpu/control_regs.h"
#include "sim/harness.h"
#include "tests/dev32/linux_tasks_fixture.h"

#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "asm/pgalloc.h"
#include "asm/resource.h"
#include "asm/tlb.h"
#include "asm/uaccess.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"
#include "os2/qvioctl.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

constexpr u32 kBase = TASK_UNMAPPED_BASE;
constexpr u32 kPage = PAGE_SIZE;
constexpr u32 RW = PROT_READ | PROT_WRITE;
// The exact flags of a private, writable, anonymous area. VM_ACCOUNT is among them because such
// memory is charged to the committed count.
constexpr u32 kAnonRw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT;

// The task that every kernel() body of the Areas fixture runs as, so current->mm there is the
// space under test. The fixture's constructor resets it for each test.
task_struct g_task;

// Half open: end is the first address behind the area, so two areas that touch have one's end
// equal to the other's start.
struct Range {
  u32 start, end;
  bool operator==(const Range&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Range& r) {
  return o << std::hex << "[" << r.start << ", " << r.end << ")";
}

// ---- kernel-side helpers (driver code: no C library) ----

// A descriptor of its own, as exec gives one: from mm_alloc, on the list of address spaces.
mm_struct* new_mm() {
  mm_struct* mm = mm_alloc();
  // The list entry and mmlist_nr change under one hold of the lock, so that the count agrees with
  // the list whenever the lock is free.
  spin_lock(&mmlist_lock);
  list_add(&mm->mmlist, &init_mm.mmlist);
  mmlist_nr++;
  spin_unlock(&mmlist_lock);
  return mm;
}

// The committed pages, this CPU's batch included: a charge larger than the batch moves the
// batch into the global count, and taking it back leaves the batch empty.
long committed() {
  vm_acct_memory(1000);
  vm_acct_memory(-1000);
  return atomic_read(&vm_committed_space);
}

// Maps into the current task's space with mmap_sem held for writing, as do_mmap_pgoff expects of
// its caller. The answer is an address, or a negative error number cast to unsigned long. Since
// the space comes from current, lambdas without captures can use this helper.
unsigned long map(u32 addr, u32 len, u32 prot, u32 flags, file* f = nullptr, u32 pgoff = 0) {
  mm_struct* mm = current->mm;
  down_write(&mm->mmap_sem);
  unsigned long r = do_mmap_pgoff(f, addr, len, prot, flags, pgoff);
  up_write(&mm->mmap_sem);
  return r;
}

// The counterpart of map: do_munmap also runs with mmap_sem held for writing. Answers 0 or a
// negative error number.
int unmap(u32 addr, u32 len) {
  mm_struct* mm = current->mm;
  down_write(&mm->mmap_sem);
  int r = do_munmap(mm, addr, len);
  up_write(&mm->mmap_sem);
  return r;
}

// Calls do_brk directly rather than through sys_brk, so a test can put a break area at any address
// it likes.
unsigned long brk_grow(u32 addr, u32 len) {
  mm_struct* mm = current->mm;
  down_write(&mm->mmap_sem);
  unsigned long r = do_brk(addr, len);
  up_write(&mm->mmap_sem);
  return r;
}

// Objects of the cache that are handed out: those of its slabs less those its CPU array keeps.
u32 in_use(kmem_cache_t* c) {
  // Objects resting in the CPU array or the shared array still count as in use in their slab, so
  // they are subtracted. With 10 in use by the slabs and 4 waiting in the arrays, 6 are really
  // handed out.
  u32 n = 0;
  for (list_head* head : {&c->lists.slabs_full, &c->lists.slabs_partial})
    for (list_head* l = head->next; l != head; l = l->next) n += reinterpret_cast<slab*>(l)->inuse;
  if (c->array[0]) n -= c->array[0]->avail;
  if (c->lists.shared) n -= c->lists.shared->avail;
  return n;
}

// ---- the file fixture: one open file on one inode of one mount ----

struct FileFixture {
  super_block sb;
  inode ino;
  dentry dent;
  vfsmount mnt;
  file filp;
  file_operations fops;
  // Carries two counts in FileMmap: each call of the mmap operation adds 1 and each call of the
  // zap hook adds 100, so 101 means one of each.
  int mmap_calls;
  // What fixture_mmap returns. init_file leaves it 0, which is success; a test stores a negative
  // error number to make the operation fail.
  int mmap_answer;
};
FileFixture g_file;
// A POSIX lock of an owner no task is: the mandatory test only reads it.
files_struct g_other_owner;
// A write lock from offset 0 to OFFSET_MAX covers the whole file, so it conflicts with any range a
// mapping asks for. Its owner differs from the files of the current task, so it never counts as
// the caller's own lock.
file_lock g_other_lock = [] {
  file_lock fl{};
  fl.fl_owner = &g_other_owner;
  fl.fl_flags = FL_POSIX;
  fl.fl_type = FCNTL_WRLCK;
  fl.fl_end = OFFSET_MAX;
  return fl;
}();

// Enters no pages into the area; it only counts the call and gives the prepared answer.
int fixture_mmap(file*, vm_area_struct*) {
  g_file.mmap_calls++;
  return g_file.mmap_answer;
}

// Rebuilds the one file from zero, so no count or list entry of an earlier test survives. The
// file, its dentry and its mapping must all lead to the same inode, since the tests read the
// effects of a mapping through that inode.
void init_file(u16 mode) {
  FileFixture& f = g_file;
  tavro::memset(&f, 0, sizeof f);
  f.ino.i_sb = &f.sb;
  f.ino.i_mapping = &f.ino.i_data;
  f.ino.i_data.host = &f.ino;
  // An empty list head points to itself, so the zeroes left by memset are not a usable list. Both
  // heads need this before the first file mapping is linked.
  INIT_LIST_HEAD(&f.ino.i_data.i_mmap);
  INIT_LIST_HEAD(&f.ino.i_data.i_mmap_shared);
  init_MUTEX(&f.ino.i_data.i_shared_sem);
  spin_lock_init(&f.ino.i_lock);
  // A regular file without the set-group-id bit, so mandatory locking does not apply to it until a
  // test changes the mode.
  f.ino.i_mode = 0100644;
  f.dent.d_inode = &f.ino;
  atomic_set(&f.dent.d_count, 1);
  f.fops.mmap = fixture_mmap;
  f.filp.f_op = &f.fops;
  f.filp.f_dentry = &f.dent;
  f.filp.f_vfsmnt = &f.mnt;
  f.filp.f_mapping = &f.ino.i_data;
  f.filp.f_mode = mode;
  atomic_set(&f.filp.f_count, 1);  // the opener's
}

// ---- the fixture ----

constexpr u32 kFreePages = 16384;

// Gives each test its own machine and an empty address space. Driver code runs through kernel() as
// g_task, while the checks read the same structures directly afterwards. The baselines taken in
// the constructor let a test show that everything it used was given back.
class Areas : public ::testing::Test {
 protected:
  Areas() {
    g_task = {};
    // No limit applies and all capabilities are held, so a refusal in a test comes from the one
    // thing that the test itself took away.
    for (rlimit& r : g_task.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    g_task.cap_effective = ~0u;
    // Free memory as a booted system reports it, so that the commit policy allows the
    // areas these tests make.
    qv_totavail_pages = kFreePages;
    // Cleared before anything runs, because several tests compare the whole log and bug() searches
    // all of it.
    qv_printk_clear();
    // The order matters: the slab allocator must work before any cache is created, and
    // vm_area_cachep must exist before in_use can read it. The baselines are taken before the new
    // space is made and before any area exists.
    kernel([this] {
      kmem_cache_init();
      pgtable_cache_init();
      proc_caches_init();
      committed_before_ = committed();
      areas_before_ = in_use(vm_area_cachep);
      mm_ = new_mm();
      // The test's own hold on the record, so that it can be looked at after its last user.
      atomic_inc(&mm_->mm_count);
    });
    // The space becomes the task's own only here, after the first kernel() run, so the setup above
    // ran as a task without an address space.
    g_task.mm = g_task.active_mm = mm_;
    init_file(FILE_MODE_READ | FILE_MODE_WRITE);
  }

  // Runs body as g_task on the simulated machine and returns when it is done, so results can be
  // passed out through captured variables.
  void kernel(const std::function<void()>& body) {
    tm_.on_flat(body, &g_task);
  }

  // The areas by the list; the tree must hold the same ones in the same order, and map_count
  // must count them.
  std::vector<Range> areas() {
    std::vector<Range> list, tree;
    for (vm_area_struct* v = mm_->mmap; v; v = v->vm_next) list.push_back({v->vm_start, v->vm_end});
    // An in-order walk, left subtree, node, right subtree, gives the areas by rising address if
    // the tree is sound, which makes it comparable with the list element by element.
    std::function<void(rb_node*)> walk = [&](rb_node* n) {
      if (!n) return;
      walk(n->rb_left);
      vm_area_struct* v = rb_entry(n, vm_area_struct, vm_rb);
      tree.push_back({v->vm_start, v->vm_end});
      walk(n->rb_right);
    };
    walk(mm_->mm_rb.rb_node);
    EXPECT_EQ(list, tree) << "list and tree disagree";
    EXPECT_EQ((size_t)mm_->map_count, list.size());
    return list;
  }
  // The list is kept in address order, so this is the lowest area, or null for an empty space.
  vm_area_struct* first() { return mm_->mmap; }
  std::string printed() { return qv_printk_text(); }
  // A consistency failure leaves its text in the log and the test carries on, so the tests have to
  // look for it here.
  bool bug() { return printed().find("kernel BUG at lm_mmap:") != std::string::npos; }
  // The count needs the batch of the simulated CPU flushed first, so even this reading has to run
  // as driver code.
  long committed_now() {
    long c = 0;
    kernel([&] { c = committed(); });
    return c;
  }

  sim::TestMachine tm_;
  mm_struct* mm_ = nullptr;
  long committed_before_ = 0;
  u32 areas_before_ = 0;
};

// ---- the break ----

struct BrkCase {
  const char* name;
  int before;        // 0 nothing, 1 the break grown by a page, 2 a break area below the break,
                     // 3 an area right above the break, 4 a data limit of one page
  u32 request;       // offset from the initial break, or an absolute value below end_code
  bool absolute;
  // For a refused request this is the old break: sys_brk reports failure by answering the break
  // that is still in force, not by an error number.
  u32 answer;        // offset of the break in force afterwards from the initial break
  std::vector<Range> areas;
};

// The data between kEndCode and kBrk is 0x10000 bytes, 16 pages. The cases with a data limit build
// on that size.
constexpr u32 kCode = 0x08000000, kEndCode = 0x08010000, kBrk = 0x08020000;

class Brk : public Areas, public ::testing::WithParamInterface<BrkCase> {};

TEST_P(Brk, AnswersTheBreakInForce) {
  const BrkCase& c = GetParam();
  mm_->start_code = kCode;
  mm_->end_code = kEndCode;
  mm_->start_data = kEndCode;
  mm_->end_data = kBrk;
  mm_->start_brk = mm_->brk = kBrk;
  unsigned long got = 0;
  kernel([&] {
    // Leaves the break one byte into a page, with that page mapped. The request then goes back to
    // kBrk, so no byte of the page is needed and it must be unmapped.
    if (c.before == 1) sys_brk(kBrk + 1);
    if (c.before == 2) brk_grow(kBrk - kPage, kPage);
    // The area starts one page above the break, so the page that one more byte needs is itself
    // free. The request is refused all the same.
    if (c.before == 3) map(kBrk + kPage, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    // The limit is 0x11000 bytes, room for one page beyond the present 0x10000. The request for
    // two pages would make 0x12000 and must be refused.
    if (c.before == 4) current->rlim[RLIMIT_DATA].rlim_cur = kBrk - kEndCode + kPage;
    got = sys_brk(c.absolute ? c.request : kBrk + c.request);
  });
  // The answer and the stored break must agree. The break is exact to the byte while areas are
  // whole pages: asking for kBrk + 1 stores just that, yet maps the page up to kBrk + kPage.
  EXPECT_EQ(got, kBrk + c.answer);
  EXPECT_EQ(mm_->brk, kBrk + c.answer);
  EXPECT_EQ(areas(), c.areas);
  EXPECT_FALSE(bug()) << printed();
}

INSTANTIATE_TEST_SUITE_P(
    Areas, Brk,
    ::testing::Values(
        BrkCase{"BelowEndCodeIsUnchanged", 0, 0x1000, true, 0, {}},
        BrkCase{"TheCurrentBreakIsTheSame", 0, 0, false, 0, {}},
        BrkCase{"OneByteMoreMakesAPage", 0, 1, false, 1, {{kBrk, kBrk + kPage}}},
        BrkCase{"OneByteMoreExtendsTheBreakArea", 2, 1, false, 1, {{kBrk - kPage, kBrk + kPage}}},
        BrkCase{"ShrinkingBelowThePageUnmapsIt", 1, 0, false, 0, {}},
        BrkCase{"AboveTheDataLimitIsUnchanged", 4, 2 * kPage, false, 0, {}},
        BrkCase{"IntoAnAreaIsUnchanged", 3, 1, false, 0, {{kBrk + kPage, kBrk + 2 * kPage}}}),
    [](const ::testing::TestParamInfo<BrkCase>& i) { return std::string(i.param.name); });

TEST_F(Areas, BreakOfATaskWithoutAddressSpaceIsZero) {
  // Only the task loses its space; mm_ still points to it. Both calls must notice the missing
  // descriptor before they use it.
  g_task.mm = nullptr;
  unsigned long got = 1;
  long unmapped = 0;
  kernel([&] {
    got = sys_brk(0x1000000);
    unmapped = sys_munmap(kBase, kPage);
  });
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(unmapped, -EINVAL);
}

// Rows 45 and 91 of the system-call table are these calls.
TEST_F(Areas, TheBreakAndUnmapRowsReachTheirCalls) {
  // Only the fields that these calls depend on are set. The end of the code must lie below the
  // requested break, or the request would be ignored as in the BelowEndCode case.
  mm_->end_code = mm_->start_data = kEndCode;
  mm_->start_brk = mm_->brk = kBrk;
  long grown = 0, unmapped = 1;
  kernel([&] {
    current_thread_info()->addr_limit = KERNEL_DS;
    grown = QV_SYSCALL1(45, kBrk + 2 * kPage);
    // Removes the lower of the two new pages. The page left over shows both effects at once: the
    // break row made two pages and the unmap row took exactly one.
    unmapped = QV_SYSCALL2(91, kBrk, kPage);
  });
  EXPECT_EQ(grown, (long)(kBrk + 2 * kPage));
  EXPECT_EQ(unmapped, 0);
  EXPECT_EQ(areas(), (std::vector<Range>{{kBrk + kPage, kBrk + 2 * kPage}}));
}

// ---- removal ----

struct MunmapCase {
  const char* name;
  u32 start, len;
  int answer;
  std::vector<Range> areas;  // of the three areas at kBase (pages 0-3, 4-7 read-only, 8-11)
  u32 free_area_cache;       // 0: unchanged
};

class Munmap : public Areas, public ::testing::WithParamInterface<MunmapCase> {};

TEST_P(Munmap, RemovesWholeAreasAfterSplitting) {
  // Without a hint each mapping takes the next free place from kBase on, so the three lie side by
  // side. The middle one must differ in its flags, or all three would merge into one area and no
  // case would cross a boundary.
  const MunmapCase& c = GetParam();
  kernel([] {
    map(0, 4 * kPage, RW, MAP_PRIVATE);
    map(0, 4 * kPage, PROT_READ, MAP_PRIVATE);  // other flags: not merged
    map(0, 4 * kPage, RW, MAP_PRIVATE);
  });
  ASSERT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 4 * kPage},
                                         {kBase + 4 * kPage, kBase + 8 * kPage},
                                         {kBase + 8 * kPage, kBase + 12 * kPage}}));
  // Read after the three mappings and before the removal, so that only the removal can account for
  // a difference.
  u32 cache_before = mm_->free_area_cache;
  int got = 1;
  kernel([&] { got = unmap(c.start, c.len); });
  EXPECT_EQ(got, c.answer);
  EXPECT_EQ(areas(), c.areas);
  // A removal lowers the search start to the hole it made, if that is lower. Taking pages 1 and 2
  // out of the first area brings it to kBase + kPage; a refused or empty removal leaves it alone.
  EXPECT_EQ(mm_->free_area_cache, c.free_area_cache ? c.free_area_cache : cache_before);
  // Computed from the expected ranges, not from the areas found, so a wrong page count is caught
  // even when the areas themselves are right.
  EXPECT_EQ(mm_->total_vm, [&] {
    u32 n = 0;
    for (const Range& r : c.areas) n += (r.end - r.start) / kPage;
    return n;
  }());
  EXPECT_FALSE(bug()) << printed();
}

const std::vector<Range> kThree = {{kBase, kBase + 4 * kPage},
                                   {kBase + 4 * kPage, kBase + 8 * kPage},
                                   {kBase + 8 * kPage, kBase + 12 * kPage}};

// OverSeveralAreas removes pages 2 to 9: the first area keeps pages 0 and 1, the second goes whole
// and the third keeps pages 10 and 11. PastTheUserSpace starts inside the user space but ends at
// 0xC0001000, so the end has to be checked as well as the start. Each refused row leaves all three
// areas as they were.
INSTANTIATE_TEST_SUITE_P(
    Areas, Munmap,
    ::testing::Values(
        MunmapCase{"InsideOneAreaLeavesTwo", kBase + kPage, 2 * kPage, 0,
                   {{kBase, kBase + kPage}, {kBase + 3 * kPage, kBase + 4 * kPage},
                    {kBase + 4 * kPage, kBase + 8 * kPage}, {kBase + 8 * kPage, kBase + 12 * kPage}},
                   kBase + kPage},
        MunmapCase{"TouchingNoAreaChangesNothing", 0x50000000, kPage, 0, kThree, 0},
        MunmapCase{"UnalignedStart", kBase + 1, kPage, -EINVAL, kThree, 0},
        MunmapCase{"LengthZero", kBase, 0, -EINVAL, kThree, 0},
        MunmapCase{"AboveTheUserSpace", 0xC0001000, kPage, -EINVAL, kThree, 0},
        MunmapCase{"PastTheUserSpace", 0xBFFFF000, 2 * kPage, -EINVAL, kThree, 0},
        MunmapCase{"OverSeveralAreasRemovesThem", kBase + 2 * kPage, 8 * kPage, 0,
                   {{kBase, kBase + 2 * kPage}, {kBase + 10 * kPage, kBase + 12 * kPage}},
                   kBase + 2 * kPage},
        MunmapCase{"AllOfThemLowersTheSearchToTheBase", kBase, 12 * kPage, 0, {}, kBase}),
    [](const ::testing::TestParamInfo<MunmapCase>& i) { return std::string(i.param.name); });

// Cutting page 2 out takes two splits, which make three areas for a moment. The middle one is then
// removed, so two are left and the count has risen by one.
TEST_F(Areas, RangeInsideOneAreaRaisesMapCountByOne) {
  kernel([] { map(0, 8 * kPage, RW, MAP_PRIVATE); });
  EXPECT_EQ(mm_->map_count, 1);
  kernel([] { unmap(kBase + 2 * kPage, kPage); });
  EXPECT_EQ(mm_->map_count, 2);
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 2 * kPage},
                                         {kBase + 3 * kPage, kBase + 8 * kPage}}));
}

// Areas below the search base leave free_area_cache where it is.
TEST_F(Areas, RemovalBelowTheSearchBaseKeepsTheCache) {
  kernel([] {
    // Must lie below kBase, where searches begin, and therefore has to be placed with MAP_FIXED.
    map(0x30000000, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(0, kPage, RW, MAP_PRIVATE);
  });
  u32 cache = mm_->free_area_cache;
  kernel([] { unmap(0x30000000, kPage); });
  EXPECT_EQ(mm_->free_area_cache, cache);
}

// Pairs of mappings and removals of private writable memory give back what they charged.
TEST_F(Areas, MappingAndRemovalPairsLeaveTheCommittedCountUnchanged) {
  kernel([] {
    // Lengths run from 1 to 5 pages and repeat. Each mapping is gone before the next is made, so a
    // single page charged or returned too often would add up over the 40 rounds.
    for (int i = 0; i < 40; i++) {
      unsigned long at = map(0, (u32)(i % 5 + 1) * kPage, RW, MAP_PRIVATE);
      unmap((u32)at, (u32)(i % 5 + 1) * kPage);
    }
    // A range that splits areas, then the rest.
    map(kBase, 16 * kPage, RW, MAP_PRIVATE | MAP_FIXED);
    // Returns 4 of the 16 charged pages. The last removal spans the hole as well but may return
    // only the 12 pages still mapped; counting the hole again would drive the count below its
    // start.
    unmap(kBase + 4 * kPage, 4 * kPage);
    unmap(kBase, 16 * kPage);
  });
  EXPECT_EQ(committed_now(), committed_before_);
  EXPECT_EQ(areas(), std::vector<Range>{});
}

// ---- anonymous mappings ----

struct MmapCase {
  const char* name;
  u32 addr, len, prot, flags, pgoff;
  int before;  // 0 nothing; 1 an area at 0x50000000; 2 the space full above the base but
               // its first page; 3 the space full above the base; 4 no CAP_IPC_LOCK;
               // 5 RLIMIT_MEMLOCK of a page; 6 RLIMIT_AS of a page
  unsigned long answer;
};

class AnonymousMmap : public Areas, public ::testing::WithParamInterface<MmapCase> {};

// The obstacle is prepared in one run and the mapping under test made in another, so areas() can
// record the state between them. Limits and capabilities are lowered only after the preparing
// mappings, which would otherwise be refused themselves.
TEST_P(AnonymousMmap, AnswersAnAddressOrTheError) {
  const MmapCase& c = GetParam();
  kernel([&] {
    if (c.before == 1) map(0x50000000, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    if (c.before == 2 || c.before == 3) {
      // Read-only private memory is not charged. A writable area of this size would far exceed the
      // free memory that the fixture reports and be refused by the commit policy.
      map(kBase + kPage, TASK_SIZE - kBase - kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED);
      if (c.before == 3) map(kBase, kPage, PROT_NONE, MAP_PRIVATE | MAP_FIXED);
      // Puts the search start in the middle of the occupied span. The search must run to the top
      // without success and begin again at kBase, where case 2 has left one page free and case 3
      // none.
      current->mm->free_area_cache = 0x80000000;
    }
    if (c.before == 4) current->cap_effective = 0;
    if (c.before == 5) current->rlim[RLIMIT_MEMLOCK].rlim_cur = kPage;
    if (c.before == 6) current->rlim[RLIMIT_AS].rlim_cur = kPage;
  });
  std::vector<Range> before = areas();
  unsigned long got = 0;
  kernel([&] { got = map(c.addr, c.len, c.prot, c.flags, nullptr, c.pgoff); });
  EXPECT_EQ(got, c.answer) << std::hex << got;
  // Errors must change nothing, and neither may length 0, which succeeds without making an area.
  // The sign test works because every address in the table is below 0x80000000; a higher one would
  // look like an error.
  if ((long)c.answer < 0 || !c.len) EXPECT_EQ(areas(), before);
  EXPECT_FALSE(bug()) << printed();
}

constexpr u32 P = MAP_PRIVATE;

// Rounding decides several rows. Length 0xFFFFF001 rounds up to a whole page and wraps to 0. Page
// offset 0xFFFFFFFF plus two pages wraps to 1. The hint 0x70000123 rounds up to 0x70001000, while
// 0xFFFFF001 wraps to 0 and counts as no hint. Flags of 3 set both the shared and the private bit,
// so they match neither kind.
INSTANTIATE_TEST_SUITE_P(
    Areas, AnonymousMmap,
    ::testing::Values(
        MmapCase{"LengthZeroReturnsTheAddress", 0x12345, 0, RW, P, 0, 0, 0x12345},
        MmapCase{"LengthAboveTheUserSpace", 0, 0xC0001000, RW, P, 0, 0, (unsigned long)-EINVAL},
        MmapCase{"LengthRoundingToZero", 0, 0xFFFFF001, RW, P, 0, 0, (unsigned long)-EINVAL},
        MmapCase{"OverflowingOffset", 0, 2 * kPage, RW, P, 0xFFFFFFFF, 0, (unsigned long)-EINVAL},
        MmapCase{"FixedOneBytePastAPage", kBase + 1, kPage, RW, P | MAP_FIXED, 0, 0,
                 (unsigned long)-EINVAL},
        MmapCase{"FixedBeyondTheTopLessTheLength", 0xBFFFF000, 2 * kPage, RW, P | MAP_FIXED, 0, 0,
                 (unsigned long)-ENOMEM},
        MmapCase{"FixedIsTaken", 0x60000000, kPage, RW, P | MAP_FIXED, 0, 0, 0x60000000},
        MmapCase{"AFreeHintIsTaken", 0x70000123, kPage, RW, P, 0, 0, 0x70001000},
        MmapCase{"HintOverlappingAnAreaSearchesFromTheCache", 0x50000000, kPage, RW, P, 0, 1,
                 kBase},
        MmapCase{"HintInTheLastPageSearches", 0xFFFFF001, kPage, RW, P, 0, 0, kBase},
        MmapCase{"AFullTopRestartsOnceAtTheBase", 0, kPage, RW, P, 0, 2, kBase},
        MmapCase{"AFullSpaceIsNoMemory", 0, kPage, RW, P, 0, 3, (unsigned long)-ENOMEM},
        MmapCase{"LockedWithoutTheCapability", 0, kPage, RW, P | MAP_LOCKED, 0, 4,
                 (unsigned long)-EPERM},
        MmapCase{"LockedOverTheLockLimit", 0, 2 * kPage, RW, P | MAP_LOCKED, 0, 5,
                 (unsigned long)-EAGAIN},
        MmapCase{"OverTheAddressSpaceLimit", 0, 2 * kPage, RW, P, 0, 6, (unsigned long)-ENOMEM},
        MmapCase{"NeitherSharedNorPrivate", 0, kPage, RW, 3, 0, 0, (unsigned long)-EINVAL}),
    [](const ::testing::TestParamInfo<MmapCase>& i) { return std::string(i.param.name); });

TEST_F(Areas, APrivateMappingRightAfterACompatibleAreaExtendsIt) {
  kernel([] {
    map(kBase, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase + kPage, kPage, RW, MAP_PRIVATE);  // the hint is free: right behind the first
  });
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 2 * kPage}}));
  // The merged area carries exactly the flags of a single private mapping; merging needs equal
  // flags and adds none.
  EXPECT_EQ(first()->vm_flags, kAnonRw);
  EXPECT_EQ(mm_->total_vm, 2u);
}

// Here the existing area lies above the new range, so its start moves down by a page, where the
// test before moved an end up.
TEST_F(Areas, AMappingRightBeforeACompatibleAreaExtendsItDownwards) {
  kernel([] {
    map(kBase + kPage, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase, kPage, RW, MAP_PRIVATE | MAP_FIXED);
  });
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 2 * kPage}}));
}

// The middle page fits both neighbours, so the first area grows over the hole and over the third
// page. One descriptor is then left for all three pages.
TEST_F(Areas, AMappingFillingAHoleSwallowsTheNextArea) {
  kernel([] {
    map(kBase, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase + 2 * kPage, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase + kPage, kPage, RW, MAP_PRIVATE | MAP_FIXED);
  });
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 3 * kPage}}));
  EXPECT_EQ(in_use(vm_area_cachep), areas_before_ + 1);  // the swallowed one is freed
}

// Runs once for each flag that forbids merging.
class NeverMerged : public Areas, public ::testing::WithParamInterface<u32> {};

TEST_P(NeverMerged, AreasWithTheFlagStaySeparate) {
  // def_flags goes into the flags of every new mapping. Both areas therefore get the same flags
  // and would otherwise be fit to merge, so only the flag itself can keep them apart.
  mm_->def_flags = GetParam();
  kernel([] {
    map(kBase, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase + kPage, kPage, RW, MAP_PRIVATE | MAP_FIXED);
  });
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + kPage}, {kBase + kPage, kBase + 2 * kPage}}));
}

INSTANTIATE_TEST_SUITE_P(Areas, NeverMerged,
                         ::testing::Values(VM_IO, VM_DONTCOPY, VM_DONTEXPAND, VM_RESERVED));

// Shared anonymous memory needs an object behind it, which shmem_zero_setup is asked for. That
// call only prints its line, and the mapping still succeeds.
TEST_F(Areas, ASharedAnonymousMappingAsksForShmemAndIsNotAccounted) {
  unsigned long got = 0;
  kernel([&] { got = map(0, 2 * kPage, RW, MAP_SHARED); });
  EXPECT_EQ(got, kBase);
  EXPECT_EQ(printed(), "In Function shmem_zero_setup{oo_todo}: Not Implemented!\n");
  ASSERT_NE(first(), nullptr);
  // Compared as a whole, so that a stray VM_ACCOUNT would fail the test: only private writable
  // memory is charged here.
  EXPECT_EQ(first()->vm_flags, VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE |
                                   VM_MAYEXEC | VM_MAYSHARE);
  EXPECT_EQ(first()->vm_page_prot.pgprot, 0x27u);
  EXPECT_EQ(committed_now(), committed_before_);
}

TEST_F(Areas, AreasGetTheProtectionOfTheirFlags) {
  kernel([] {
    map(kBase, kPage, PROT_NONE, MAP_PRIVATE | MAP_FIXED);
    map(kBase + 2 * kPage, kPage, RW, MAP_PRIVATE | MAP_FIXED);
  });
  EXPECT_EQ(first()->vm_page_prot.pgprot, 0xA0u);
  EXPECT_EQ(first()->vm_next->vm_page_prot.pgprot, 0x25u);  // private: written only by copy
  // What the shared half must hold, indexed by read 1, write 2 and execute 4. The entries with the
  // write bit, 2, 3, 6 and 7, are 0x27, which adds the x86 write bit to 0x25. The private half
  // never has that bit, so a first write there faults and can be given a copy.
  const u32 shared[8] = {0xA0, 0x25, 0x27, 0x27, 0x25, 0x25, 0x27, 0x27};
  for (u32 i = 0; i < 8; i++) {
    EXPECT_EQ(protection_map[i].pgprot, i ? 0x25u : 0xA0u) << i;
    EXPECT_EQ(protection_map[8 + i].pgprot, shared[i]) << i;
  }
}

TEST_F(Areas, LockedMappingCountsItsPagesAndPopulateGivesTheSemaphoreBack) {
  s32 held_after = 0;
  kernel([&] {
    mm_struct* mm = current->mm;
    // The semaphore is taken by hand instead of through map(), because its count has to be read
    // after the mapping returns and before it is released.
    down_write(&mm->mmap_sem);
    do_mmap_pgoff(nullptr, 0, 2 * kPage, RW, MAP_PRIVATE | MAP_LOCKED | MAP_POPULATE, 0);
    held_after = mm->mmap_sem.count;
    up_write(&mm->mmap_sem);
  });
  EXPECT_EQ(mm_->locked_vm, 2u);
  EXPECT_EQ(first()->vm_flags & VM_LOCKED, VM_LOCKED);
  // The populate call ran without the semaphore, which the caller holds again afterwards.
  EXPECT_EQ(printed(), "In Function sys_remap_file_pages{oo_syscall}: Not Implemented!\n");
  // The value with exactly one writer and nobody waiting. A semaphore not taken again, or taken
  // twice, would give another count.
  EXPECT_EQ(held_after, RWSEM_ACTIVE_WRITE_BIAS);
}

// ---- limits ----

TEST_F(Areas, AtTheAreaLimitASplitFailsWhileAMappingWithoutOneSucceedsOnce) {
  kernel([] { map(kBase, 4 * kPage, RW, MAP_PRIVATE | MAP_FIXED); });
  // Only the number is raised, which saves making that many real areas. Until it is put right
  // below, map_count disagrees with the list and areas() would fail.
  mm_->map_count = sysctl_max_map_count;
  int split = 0, unmapped = 0;
  unsigned long once = 0, twice = 0;
  kernel([&] {
    // A split needs one more area and is refused when the count stands at the limit. The removal
    // of an inner page fails for the same reason, since it must split first.
    split = split_vma(current->mm, current->mm->mmap, kBase + kPage, 0);
    unmapped = unmap(kBase + kPage, kPage);
    // A new mapping is refused only when the count is already above the limit. At the limit it
    // still succeeds and brings the count to the limit plus one, so the next one fails.
    once = map(0x60000000, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    twice = map(0x70000000, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED);
  });
  EXPECT_EQ(split, -ENOMEM);
  EXPECT_EQ(unmapped, -ENOMEM);
  EXPECT_EQ(once, 0x60000000u);
  EXPECT_EQ(twice, (unsigned long)-ENOMEM);
  EXPECT_EQ(mm_->map_count, sysctl_max_map_count + 1);
  // Two areas really exist, the first one and the mapping at 0x60000000, so this is the true count
  // again and areas() can check it.
  mm_->map_count = 2;
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 4 * kPage}, {0x60000000, 0x60001000}}));
}

TEST_F(Areas, SplitsGiveEachPartItsOffset) {
  kernel([] {
    map(kBase, 4 * kPage, RW, MAP_PRIVATE | MAP_FIXED);
    vm_area_struct* v = current->mm->mmap;
    // Any start other than 0 will do. Each part must then add its distance in pages from the old
    // start: 10 for the first, 11 one page further and 12 two pages further.
    v->vm_pgoff = 10;
    // The last argument chooses which part the new descriptor takes: with 0 it gets the part above
    // the address, with 1 the part below. The descriptor passed in keeps the other part.
    split_vma(current->mm, v, kBase + kPage, 0);            // v keeps [0, 1), a new [1, 4)
    split_vma(current->mm, v->vm_next, kBase + 2 * kPage, 1);  // a new [1, 2) below [2, 4)
  });
  ASSERT_EQ(areas(), (std::vector<Range>{{kBase, kBase + kPage},
                                         {kBase + kPage, kBase + 2 * kPage},
                                         {kBase + 2 * kPage, kBase + 4 * kPage}}));
  vm_area_struct* v = first();
  EXPECT_EQ(v->vm_pgoff, 10u);
  EXPECT_EQ(v->vm_next->vm_pgoff, 11u);
  EXPECT_EQ(v->vm_next->vm_next->vm_pgoff, 12u);
  EXPECT_EQ(v->vm_next->vm_flags, kAnonRw);
}

// ---- file areas ----

struct FileCase {
  const char* name;
  // Selects the case of the switch in the test; 0 leaves the file as init_file made it, so that
  // only the mode and the flags can be at fault.
  int setup;  // what is wrong with the file, see below
  u16 mode;
  u32 prot, flags;
  long answer;
};

class FileMmap : public Areas, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileMmap, RefusesWhatTheFileDoesNotAllowAndUndoesEverything) {
  const FileCase& c = GetParam();
  FileFixture& f = g_file;
  f.filp.f_mode = c.mode;
  switch (c.setup) {
    case 1: f.fops.mmap = nullptr; break;
    case 2: f.mnt.mnt_flags = MNT_NOEXEC; break;
    case 4: f.ino.i_flags = INODE_FL_APPEND; break;
    case 5:
      f.sb.s_flags = MS_MANDLOCK;
      // Mandatory locking takes effect only with the mount flag and a file that has the
      // set-group-id bit without group execute, which mode 0644 lacks. Both are needed before the
      // lock below is looked at.
      f.ino.i_mode = 0100000 | S_ISGID | 0644;
      f.ino.i_flock = &g_other_lock;  // somebody's lock
      break;
    // A positive count stands for somebody writing. MAP_DENYWRITE has to take the count below
    // zero, which is impossible while a writer exists.
    case 7: atomic_set(&f.ino.i_writecount, 1); break;
    case 8: f.mmap_answer = -EIO; break;
  }
  // Read after the switch, because one setup changes it. The failed mapping must restore this
  // value, which is not always 0.
  int writecount = atomic_read(&f.ino.i_writecount);
  int zapped = 0;
  // Counts zaps in steps of 100 in the global fixture, which keeps them apart from the single
  // steps of fixture_mmap.
  qv_zap_page_range_hook = [](vm_area_struct*, unsigned long, unsigned long, zap_details*) {
    __atomic_fetch_add(&g_file.mmap_calls, 100, __ATOMIC_SEQ_CST);
  };
  unsigned long got = 0;
  kernel([&] { got = map(0, 2 * kPage, c.prot, c.flags, &f.filp, 0); });
  // Removed as soon as the mapping is done, so that no later unmapping, in this test or the next,
  // reaches it.
  qv_zap_page_range_hook = nullptr;
  zapped = f.mmap_calls / 100;
  EXPECT_EQ((long)got, c.answer);
  EXPECT_EQ(areas(), std::vector<Range>{});
  EXPECT_EQ(atomic_read(&f.filp.f_count), 1);
  EXPECT_EQ(atomic_read(&f.ino.i_writecount), writecount);
  EXPECT_EQ(zapped, c.setup == 8 ? 1 : 0);  // what a failed mmap operation entered goes
  EXPECT_EQ(committed_now(), committed_before_);
  EXPECT_EQ(in_use(vm_area_cachep), areas_before_);
}

constexpr u16 R = FILE_MODE_READ, W = FILE_MODE_WRITE;

// TheMmapOperationFails asks for writable private memory and denies writing, so it needs a charge,
// a lowered write count, a file reference and an area descriptor. The operation's error must bring
// all four back, which makes it the widest test of the undoing.
INSTANTIATE_TEST_SUITE_P(
    Areas, FileMmap,
    ::testing::Values(
        FileCase{"NoMmapOperation", 1, R | W, PROT_READ, MAP_PRIVATE, -ENODEV},
        FileCase{"ExecuteOnANoExecMount", 2, R | W, PROT_READ | PROT_EXEC, MAP_PRIVATE, -EPERM},
        FileCase{"SharedWritableNotOpenForWriting", 0, R, RW, MAP_SHARED, -EACCES},
        FileCase{"SharedOnAnAppendOnlyFile", 4, R | W, PROT_READ, MAP_SHARED, -EACCES},
        FileCase{"SharedUnderAMandatoryLock", 5, R | W, PROT_READ, MAP_SHARED, -EAGAIN},
        FileCase{"NotOpenForReading", 0, W, PROT_READ, MAP_PRIVATE, -EACCES},
        FileCase{"DenyWriteWhileOpenForWriting", 7, R, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE,
                 -ETXTBSY},
        FileCase{"TheMmapOperationFails", 8, R | W, RW, MAP_PRIVATE | MAP_DENYWRITE, -EIO},
        FileCase{"GrowingDown", 0, R | W, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, -EINVAL}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// Below zero, i_writecount counts the areas that deny writing. Removing page 1 leaves two areas,
// each with its own denial, so the count goes from -1 to -2; removing both must end at exactly 0.
TEST_F(Areas, DenyWriteLowersTheWriteCountAndRemovalRaisesItBack) {
  FileFixture& f = g_file;
  kernel([] { map(kBase, 4 * kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_DENYWRITE, &g_file.filp); });
  EXPECT_EQ(atomic_read(&f.ino.i_writecount), -1);
  EXPECT_EQ(first()->vm_flags & VM_DENYWRITE, VM_DENYWRITE);
  kernel([] { unmap(kBase + kPage, kPage); });  // two areas now, each denying
  EXPECT_EQ(atomic_read(&f.ino.i_writecount), -2);
  kernel([] { unmap(kBase, 4 * kPage); });
  EXPECT_EQ(atomic_read(&f.ino.i_writecount), 0);
}

TEST_F(Areas, EachAreaHoldsAFileReferenceReleasedOnce) {
  FileFixture& f = g_file;
  kernel([] {
    map(kBase, 4 * kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 0);
    map(kBase + 8 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 0);
  });
  // The opener holds one reference and each of the two areas another. The areas are not adjacent,
  // so they cannot merge and share one.
  EXPECT_EQ(atomic_read(&f.filp.f_count), 3);
  kernel([] { unmap(kBase + kPage, kPage); });  // the split takes one more
  EXPECT_EQ(atomic_read(&f.filp.f_count), 4);
  kernel([] { unmap(kBase, 16 * kPage); });
  EXPECT_EQ(atomic_read(&f.filp.f_count), 1);
  EXPECT_EQ(printed(), "");  // the opener's reference is never the last one here
  // The file's mmap operation ran once for each of the two mappings; the split copies an area
  // without calling it again.
  EXPECT_EQ(f.mmap_calls, 2);
}

// Collects the areas linked through their shared member, in list order, so that a test can check
// the position as well as the membership.
std::vector<vm_area_struct*> on_list(list_head* head) {
  std::vector<vm_area_struct*> v;
  for (list_head* l = head->next; l != head; l = l->next) v.push_back(list_entry(l, vm_area_struct, shared));
  return v;
}

// The shared writable area goes on i_mmap_shared and the two private ones on i_mmap. These stand
// in the order they were mapped, which insertion at the head would have reversed.
TEST_F(Areas, FileAreasGoAtTheTailOfTheirMappingList) {
  address_space* m = &g_file.ino.i_data;
  kernel([] {
    map(kBase, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 0);
    map(kBase + 2 * kPage, kPage, RW, MAP_SHARED | MAP_FIXED, &g_file.filp, 0);
    map(kBase + 4 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 7);
  });
  EXPECT_EQ(printed(), "");
  std::vector<vm_area_struct*> a;
  for (vm_area_struct* v = first(); v; v = v->vm_next) a.push_back(v);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(on_list(&m->i_mmap), (std::vector<vm_area_struct*>{a[0], a[2]}));
  EXPECT_EQ(on_list(&m->i_mmap_shared), (std::vector<vm_area_struct*>{a[1]}));
  EXPECT_EQ(a[1]->vm_flags & (VM_SHARED | VM_ACCOUNT), VM_SHARED);
  kernel([] { unmap(kBase, 8 * kPage); });
  EXPECT_TRUE(list_empty(&m->i_mmap));
  EXPECT_TRUE(list_empty(&m->i_mmap_shared));
}

// A shared mapping of a file that cannot be written is a private one that can never be.
TEST_F(Areas, SharedMappingOfAReadOnlyFileIsOnThePrivateList) {
  // Must be set before the mapping: the open mode decides whether the area may ever become
  // writable.
  g_file.filp.f_mode = FILE_MODE_READ;
  kernel([] { map(kBase, kPage, PROT_READ, MAP_SHARED | MAP_FIXED, &g_file.filp, 0); });
  ASSERT_NE(first(), nullptr);
  // VM_MAYSHARE still records that the caller asked for sharing, while VM_SHARED and VM_MAYWRITE
  // are gone. The choice of list follows VM_SHARED, so the area is on i_mmap.
  EXPECT_EQ(first()->vm_flags & (VM_SHARED | VM_MAYSHARE | VM_MAYWRITE), VM_MAYSHARE);
  EXPECT_EQ(on_list(&g_file.ino.i_data.i_mmap), (std::vector<vm_area_struct*>{first()}));
}

struct FileMergeCase {
  const char* name;
  // The first area maps file page 3 at kBase, so only page 4 continues it at kBase + kPage.
  u32 second_pgoff;
  std::vector<Range> areas;
};

class FileMerge : public Areas, public ::testing::WithParamInterface<FileMergeCase> {};

TEST_P(FileMerge, AdjacentAreasMergeOnlyWithContinuousOffsets) {
  const FileMergeCase& c = GetParam();
  kernel([&] {
    map(kBase, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 3);
    map(kBase + kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, c.second_pgoff);
  });
  EXPECT_EQ(areas(), c.areas);
  // The opener's reference plus one for each area: 2 after a merge, 3 without one. A merge must
  // therefore give back the reference taken for the second mapping.
  EXPECT_EQ(atomic_read(&g_file.filp.f_count), 1 + (int)c.areas.size());
  EXPECT_EQ(in_use(vm_area_cachep), areas_before_ + c.areas.size());
  EXPECT_EQ(on_list(&g_file.ino.i_data.i_mmap).size(), c.areas.size());
}

INSTANTIATE_TEST_SUITE_P(
    Areas, FileMerge,
    ::testing::Values(FileMergeCase{"Continuous", 4, {{kBase, kBase + 2 * kPage}}},
                      FileMergeCase{"AGap", 5, {{kBase, kBase + kPage}, {kBase + kPage, kBase + 2 * kPage}}},
                      FileMergeCase{"Backwards", 2, {{kBase, kBase + kPage}, {kBase + kPage, kBase + 2 * kPage}}}),
    [](const ::testing::TestParamInfo<FileMergeCase>& i) { return std::string(i.param.name); });

TEST_F(Areas, AFileAreaFillingAHoleSwallowsTheNextAndItsReference) {
  // The offsets 0, 2 and 1 follow the addresses, so the last mapping continues the first area and
  // is continued by the next. The swallowed area must leave the file's list and drop its
  // reference, which leaves the opener's and one more.
  kernel([] {
    map(kBase, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 0);
    map(kBase + 2 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 2);
    map(kBase + kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, &g_file.filp, 1);
  });
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 3 * kPage}}));
  EXPECT_EQ(atomic_read(&g_file.filp.f_count), 2);
  EXPECT_EQ(on_list(&g_file.ino.i_data.i_mmap), (std::vector<vm_area_struct*>{first()}));
  EXPECT_EQ(in_use(vm_area_cachep), areas_before_ + 1);
}

// ---- look-ups ----

TEST_F(Areas, FindVmaAnswersARepeatedAddressFromItsCache) {
  kernel([] {
    map(kBase, 2 * kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase + 4 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED);
  });
  vm_area_struct *found = nullptr, *again = nullptr, *other = nullptr;
  // Kept so that the tree can be put back after it is hidden from find_vma.
  rb_node* root = mm_->mm_rb.rb_node;
  kernel([&] {
    mm_struct* mm = current->mm;
    // This look-up goes through the tree and leaves its result in mmap_cache.
    found = find_vma(mm, kBase + 10);
    // Without the tree only the cache can answer.
    mm->mm_rb.rb_node = nullptr;
    // Another address in the same two-page area, so the cached area still answers it although its
    // second page was never asked for.
    again = find_vma(mm, kBase + kPage + 20);
    mm->mm_rb.rb_node = root;
    // The cached area ends below this address, so the tree is needed again and has to be restored
    // first. The answer is the first area that ends above the address, even though it does not
    // contain it.
    other = find_vma(mm, kBase + 3 * kPage);  // in the hole: the area above
  });
  EXPECT_EQ(found, first());
  EXPECT_EQ(again, first());
  EXPECT_EQ(other, first()->vm_next);
  EXPECT_EQ(mm_->mmap_cache, other);
}

TEST_F(Areas, FindVmaPrevGivesTheAreaBefore) {
  kernel([] {
    map(kBase, kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase + 2 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED);
  });
  vm_area_struct* a = first();
  vm_area_struct* b = a->vm_next;
  // The probes cover the edges: below all areas there is no previous one; kBase + kPage is the end
  // of a and so no longer part of it, which gives b; above all areas the answer is null but the
  // last area is still reported as the previous one.
  struct Probe {
    u32 addr;
    vm_area_struct *area, *prev;
  } probes[] = {{0x1000, a, nullptr}, {kBase + 10, a, nullptr}, {kBase + kPage, b, a},
                {kBase + 2 * kPage + 5, b, a}, {kBase + 3 * kPage, nullptr, b}};
  for (const Probe& p : probes) {
    // prev starts as a value that no probe expects, so even an expected null must have been
    // written by the call.
    vm_area_struct *got = nullptr, *prev = reinterpret_cast<vm_area_struct*>(1);
    kernel([&] { got = find_vma_prev(current->mm, p.addr, &prev); });
    EXPECT_EQ(got, p.area) << std::hex << p.addr;
    EXPECT_EQ(prev, p.prev) << std::hex << p.addr;
  }
  vm_area_struct *got = a, *prev = a;
  kernel([&] { got = find_vma_prev(nullptr, kBase, &prev); });
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(prev, nullptr);
}

struct ExtendCase {
  const char* name;
  u32 flags;       // of the area at 0x60010000
  // Used as the index into the task's limits, so a row names the resource it wants to restrict.
  int limit;       // -1 none, else the resource limited to 16 pages
  bool extended;
};

class ExtendVma : public Areas, public ::testing::WithParamInterface<ExtendCase> {};

TEST_P(ExtendVma, GrowsAGrowsDownAreaWithinTheLimits) {
  const ExtendCase& c = GetParam();
  constexpr u32 kStack = 0x60010000;
  kernel([&] { map(kStack, 4 * kPage, RW, MAP_PRIVATE | MAP_FIXED | c.flags); });
  // Lowered only after the area exists. Its 4 pages fit into 16, but the growth would bring them
  // to 17.
  if (c.limit >= 0) g_task.rlim[c.limit].rlim_cur = 16 * kPage;
  long before = committed_now();
  vm_area_struct* got = nullptr;
  // The address lies 12 pages and 5 bytes below the area and is rounded down to a page, so the
  // area has to grow by 13 pages, from 4 to 17.
  kernel([&] { got = find_extend_vma(current->mm, kStack - 12 * kPage - 5); });
  if (c.extended) {
    EXPECT_EQ(got, first());
    EXPECT_EQ(first()->vm_start, kStack - 13 * kPage);
    EXPECT_EQ(mm_->total_vm, 17u);
    // Only the 13 new pages are charged; the 4 original ones are already part of before.
    EXPECT_EQ(committed_now(), before + 13);
  } else {
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(first()->vm_start, kStack);
    EXPECT_EQ(mm_->total_vm, 4u);
    EXPECT_EQ(committed_now(), before);  // a refused growth takes its charge back
  }
}

INSTANTIATE_TEST_SUITE_P(
    Areas, ExtendVma,
    ::testing::Values(ExtendCase{"GrowsDown", MAP_GROWSDOWN, -1, true},
                      ExtendCase{"WithoutTheFlag", 0, -1, false},
                      ExtendCase{"BeyondTheStackLimit", MAP_GROWSDOWN, RLIMIT_STACK, false},
                      ExtendCase{"BeyondTheAddressSpaceLimit", MAP_GROWSDOWN, RLIMIT_AS, false}),
    [](const ::testing::TestParamInfo<ExtendCase>& i) { return std::string(i.param.name); });

// An address inside an area needs no growth, so the start must not move, and the missing
// grows-down flag does not matter.
TEST_F(Areas, FindExtendVmaOfAnAddressInsideAnAreaIsThatArea) {
  vm_area_struct* got = nullptr;
  kernel([&] {
    map(kBase, 2 * kPage, RW, MAP_PRIVATE | MAP_FIXED);
    got = find_extend_vma(current->mm, kBase + kPage + 7);
  });
  EXPECT_EQ(got, first());
  EXPECT_EQ(first()->vm_start, kBase);
}

TEST_F(Areas, InsertingAnOverlappingAreaIsAConsistencyFailure) {
  kernel([] { map(kBase, 4 * kPage, RW, MAP_PRIVATE | MAP_FIXED); });
  // Static, so that the lambdas below can reach it without a capture and it stays valid for as
  // long as the space links to it.
  static vm_area_struct extra;
  extra = {};
  extra.vm_mm = mm_;
  extra.vm_start = kBase - kPage;
  extra.vm_end = kBase + kPage;
  INIT_LIST_HEAD(&extra.shared);
  kernel([] {
    // __insert_vm_struct expects its caller to hold page_table_lock; insert_vm_struct, used
    // further down, is called without it.
    spin_lock(&current->mm->page_table_lock);
    __insert_vm_struct(current->mm, &extra);
    spin_unlock(&current->mm->page_table_lock);
  });
  EXPECT_TRUE(bug()) << printed();
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 4 * kPage}}));
  // A free place links.
  extra.vm_start = kBase + 8 * kPage;
  extra.vm_end = kBase + 9 * kPage;
  kernel([] { insert_vm_struct(current->mm, &extra); });
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 4 * kPage}, {kBase + 8 * kPage, kBase + 9 * kPage}}));
  kernel([] {
    spin_lock(&current->mm->page_table_lock);
    // The descriptor did not come from the area cache, so a tear-down must not find it. It is
    // taken out of the tree, the list and the count by hand. Clearing the first area's vm_next is
    // enough because extra is the last of the two.
    rb_erase(&extra.vm_rb, &current->mm->mm_rb);
    current->mm->mmap->vm_next = nullptr;
    current->mm->map_count--;
    spin_unlock(&current->mm->page_table_lock);
  });
}

TEST_F(Areas, CopyVmaMergesWithANeighbourOrLinksANewArea) {
  vm_area_struct *src = nullptr, *merged = nullptr, *fresh = nullptr, *vmap = nullptr;
  kernel([&] {
    map(kBase, 2 * kPage, RW, MAP_PRIVATE | MAP_FIXED);
    map(kBase + 8 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED);
    src = current->mm->mmap->vm_next;
    // copy_vma takes the address of the caller's area pointer, so that it can correct it if a
    // merge replaces that area. Here src itself grows, so the pointer must come back unchanged.
    vmap = src;
    merged = copy_vma(&vmap, kBase + 9 * kPage, kPage, 0);  // right behind src: it grows
    vm_area_struct* first_area = current->mm->mmap;
    // Nothing borders on this place, so a new descriptor is linked there while the original area
    // stays as it is.
    fresh = copy_vma(&first_area, kBase + 20 * kPage, kPage, 0);
  });
  EXPECT_EQ(merged, src);
  EXPECT_EQ(vmap, src);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(areas(), (std::vector<Range>{{kBase, kBase + 2 * kPage},
                                         {kBase + 8 * kPage, kBase + 10 * kPage},
                                         {kBase + 20 * kPage, kBase + 21 * kPage}}));
}

// ---- tear-down ----

// unmap_vmas touches no table: it counts the areas meeting the range and the accounted pages.
TEST_F(Areas, UnmapVmasCountsAreasAndAccountedPagesOfTheRange) {
  kernel([] {
    map(kBase, 4 * kPage, RW, MAP_PRIVATE | MAP_FIXED);               // accounted
    map(kBase + 8 * kPage, 4 * kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED);  // not
    map(kBase + 16 * kPage, 4 * kPage, RW, MAP_PRIVATE | MAP_FIXED);  // accounted
  });
  int n = 0, all = 0;
  unsigned long accounted = 0, all_accounted = 0;
  kernel([&] {
    mmu_gather* tlb = &per_cpu__mmu_gathers;
    // The range covers pages 2 to 17. It meets all three areas, but only pages 2 and 3 of the
    // first and 16 and 17 of the third are accounted, which makes 4. The full range below counts 4
    // and 4.
    n = unmap_vmas(&tlb, current->mm, current->mm->mmap, kBase + 2 * kPage, kBase + 18 * kPage,
                   &accounted, nullptr);
    all = unmap_vmas(&tlb, current->mm, current->mm->mmap, 0, ~0ul, &all_accounted, nullptr);
  });
  EXPECT_EQ(n, 3);
  EXPECT_EQ(accounted, 4u);
  EXPECT_EQ(all, 3);
  EXPECT_EQ(all_accounted, 8u);
  EXPECT_EQ(areas().size(), 3u);  // nothing was removed
}

// The finish of a tear-down batch takes the unmapped pages off rss (never below 0) and
// flushes the descriptor's translations.
TEST_F(Areas, TheTeardownBatchSettlesRssAndFlushesTheDescriptor) {
  // Five pages less 3 leaves 2. The second batch claims 7, more than are left, and must stop at 0
  // instead of wrapping the unsigned count.
  mm_->rss = 5;
  u32 rss_after[2] = {};
  kernel([&] {
    mm_struct* mm = current->mm;
    mmu_gather* tlb = tlb_gather_mmu(mm, 0);
    tlb->freed = 3;
    tlb_finish_mmu(tlb, 0, TASK_SIZE);
    rss_after[0] = mm->rss;
    tlb = tlb_gather_mmu(mm, 1);
    tlb->freed = 7;
    tlb_finish_mmu(tlb, 0, TASK_SIZE);
    rss_after[1] = mm->rss;
  });
  EXPECT_EQ(rss_after[0], 2u);
  EXPECT_EQ(rss_after[1], 0u);
  // Each finish reloads CR3 once, since the descriptor being torn down is the one in use.
  EXPECT_EQ(tm_.machine().control_regs().counts().writes[3], 2u);  // the task's own space
}

struct TeardownCase {
  const char* name;
  void (*build)();
};

class Teardown : public Areas, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(Teardown, GivesBackAreasFilesAndCommittedMemory) {
  kernel([] { GetParam().build(); });
  // Drops the last user, which empties the space. The record can still be read below because the
  // fixture took its own hold on mm_count.
  kernel([] { mmput(current->mm); });
  EXPECT_FALSE(bug()) << printed();
  EXPECT_EQ(mm_->map_count, 0);
  EXPECT_EQ(mm_->mmap, nullptr);
  EXPECT_EQ(mm_->mm_rb.rb_node, nullptr);
  EXPECT_EQ(mm_->mmap_cache, nullptr);
  EXPECT_EQ(mm_->total_vm, 0u);
  EXPECT_EQ(mm_->locked_vm, 0u);
  // Looked at after the tear-down, which must not return with the lock still held.
  EXPECT_FALSE(spin_is_locked(&mm_->page_table_lock));
  EXPECT_EQ(in_use(vm_area_cachep), areas_before_);
  EXPECT_EQ(atomic_read(&g_file.filp.f_count), 1);
  EXPECT_EQ(atomic_read(&g_file.ino.i_writecount), 0);
  EXPECT_TRUE(list_empty(&g_file.ino.i_data.i_mmap));
  EXPECT_EQ(committed_now(), committed_before_);
}

// The third case mixes everything that has to be settled: accounted pages, a locked area, a file
// area that denies writing, a split in the first area and a break area below kBase.
INSTANTIATE_TEST_SUITE_P(
    Areas, Teardown,
    ::testing::Values(
        TeardownCase{"Empty", [] {}},
        TeardownCase{"OneBreakArea", [] { brk_grow(0x08048000, 3 * kPage); }},
        TeardownCase{"SeveralMappingsWithASplit",
                     [] {
                       map(0, 8 * kPage, RW, MAP_PRIVATE);
                       map(0, 2 * kPage, PROT_READ, MAP_PRIVATE);
                       map(0, 2 * kPage, RW, MAP_PRIVATE | MAP_LOCKED);
                       map(0, 3 * kPage, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, &g_file.filp, 0);
                       unmap(kBase + 2 * kPage, kPage);
                       brk_grow(0x08048000, kPage);
                     }}),
    [](const ::testing::TestParamInfo<TeardownCase>& i) { return std::string(i.param.name); });

// Should the count still disagree, the tear-down gives up without keeping the lock.
TEST_F(Areas, TeardownWithAMiscountedSpaceFailsAndReleasesTheLock) {
  kernel([] { map(0, kPage, RW, MAP_PRIVATE); });
  // One area exists but the count says 2, so 1 remains when every area is gone and the check for 0
  // fails.
  mm_->map_count++;
  kernel([] { mmput(current->mm); });
  EXPECT_TRUE(bug()) << printed();
  EXPECT_FALSE(spin_is_locked(&mm_->page_table_lock));
}

// ---- a fork's copy ----

struct ForkRun {
  // Readings at four moments: with the parent's areas made, with the copy beside them, after the
  // copy's tear-down, and at the end. The last is stored as the difference from the start, so it
  // must be 0.
  long committed_parent, committed_copy, committed_after, committed_end;
  u32 areas_parent, areas_copy, areas_after, areas_end;
  int copy_map_count, map_count_after;
  int files_copy, files_after, writes_copy, writes_after;
  bool copy_beside_original;
  bool child_made;
  // Set last by the task, after every other field, and polled by the test, which reads the results
  // only once it is non-zero.
  volatile u32 done;
};
ForkRun g_fork;

// Switches the current task to mm, as exec would; answers the space it used before.
mm_struct* use_space(mm_struct* mm) {
  task_struct* tsk = current;
  mm_struct* old = tsk->active_mm;
  // Both pointers and the loaded page tables change under one hold of alloc_lock, so that current
  // never shows a space that differs from the one being switched to.
  spin_lock(&tsk->alloc_lock);
  tsk->mm = tsk->active_mm = mm;
  switch_mm(old, mm, tsk);
  spin_unlock(&tsk->alloc_lock);
  return old;
}

void fork_a_copy(void*) {
  ForkRun* r = &g_fork;
  // Both baselines are read before the new space and its areas exist, so the final differences
  // cover everything this task does.
  long committed_start = committed();
  u32 areas_start = in_use(vm_area_cachep);
  mm_struct* shared = use_space(new_mm());
  mm_struct* own = current->mm;
  map(0, 4 * kPage, RW, MAP_PRIVATE);                                            // accounted
  map(0, 2 * kPage, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, &g_file.filp, 0);     // a file
  map(0, 3 * kPage, RW, MAP_PRIVATE);                                            // accounted
  // Page 1 goes, which leaves four areas: page 0, pages 2 and 3, the two file pages and the last
  // three pages. The accounted pages are 1, 2 and 3, together 6, which is what the copy must be
  // charged again.
  unmap(kBase + kPage, kPage);                                                   // a split
  r->committed_parent = committed();
  r->areas_parent = in_use(vm_area_cachep);

  pt_regs regs = {};
  // The flags hold only the signal and do not ask to share the address space, so the child gets a
  // copy of it.
  task_struct* child = copy_process(SIGCHLD, 0, &regs, 0, nullptr, nullptr);
  r->child_made = !IS_ERR(child);
  if (r->child_made) {
    mm_struct* copy = child->mm;
    r->copy_map_count = copy->map_count;
    r->committed_copy = committed();
    r->areas_copy = in_use(vm_area_cachep);
    r->files_copy = atomic_read(&g_file.filp.f_count);
    r->writes_copy = atomic_read(&g_file.ino.i_writecount);
    // The copy's file area is expected directly behind the one it was made from, so the first two
    // entries must belong to the parent and the child in that order.
    list_head* l = g_file.ino.i_data.i_mmap.next;
    vm_area_struct* first_on_list = list_entry(l, vm_area_struct, shared);
    vm_area_struct* second_on_list = list_entry(l->next, vm_area_struct, shared);
    r->copy_beside_original = first_on_list->vm_mm == own && second_on_list->vm_mm == copy;
    // The child never runs: its address space goes as its exit would let it go.
    atomic_inc(&copy->mm_count);
    // The child lets go of the space before its last user is dropped, so that nothing reaches it
    // through child->mm afterwards.
    child->mm = nullptr;
    mmput(copy);
    // Still readable after mmput, thanks to the extra hold on mm_count taken above. The mmdrop
    // below gives that hold back, so copy must not be used after it.
    r->map_count_after = copy->map_count;
    r->committed_after = committed();
    r->areas_after = in_use(vm_area_cachep);
    r->files_after = atomic_read(&g_file.filp.f_count);
    r->writes_after = atomic_read(&g_file.ino.i_writecount);
    child->active_mm = nullptr;
    mmdrop(copy);
  }
  // The task must leave its own space before that space is torn down; otherwise it would be
  // running on the page tables being taken apart.
  use_space(shared);
  mmput(own);
  r->committed_end = committed() - committed_start;
  r->areas_end = in_use(vm_area_cachep) - areas_start;
  r->done = 1;
}

class ForkCopy : public linux_tasks::LinuxTasks {};

TEST_F(ForkCopy, ItsTearDownGivesBackItsAreasFilesAndCharge) {
  g_fork = {};
  // This test does not use the Areas fixture, so the free memory, the file and the log are
  // prepared here, before the task starts.
  qv_totavail_pages = kFreePages;
  init_file(FILE_MODE_READ);
  qv_printk_clear();
  boot(fork_a_copy, nullptr, "forker");
  ASSERT_TRUE(wait_until([] { return g_fork.done != 0; }));
  const ForkRun& r = g_fork;
  ASSERT_TRUE(r.child_made);
  EXPECT_EQ(r.copy_map_count, 4);
  EXPECT_EQ(r.committed_copy - r.committed_parent, 6);  // the accounted pages, charged again
  EXPECT_EQ(r.areas_copy - r.areas_parent, 4u);
  // One reference for the opener, one for the parent's file area and one for its copy. Each of the
  // two areas also denies writing, hence -2 below.
  EXPECT_EQ(r.files_copy, 3);
  EXPECT_EQ(r.writes_copy, -2);
  EXPECT_TRUE(r.copy_beside_original);
  EXPECT_EQ(r.map_count_after, 0);
  EXPECT_EQ(r.committed_after, r.committed_parent);
  EXPECT_EQ(r.areas_after, r.areas_parent);
  // Only the copy's share has gone at this point: the opener and the parent's area still hold the
  // file, and one denial is left. The last checks, after the parent's own tear-down, find 1 and 0.
  EXPECT_EQ(r.files_after, 2);
  EXPECT_EQ(r.writes_after, -1);
  EXPECT_EQ(r.committed_end, 0);
  EXPECT_EQ(r.areas_end, 0u);
  EXPECT_EQ(atomic_read(&g_file.filp.f_count), 1);
  EXPECT_EQ(atomic_read(&g_file.ino.i_writecount), 0);
  EXPECT_EQ(std::string(qv_printk_text()).find("BUG"), std::string::npos) << qv_printk_text();
}

}  // namespace
