// File ranges taken out of the areas that map a file, and new file sizes. The areas are
// bookkeeping only: what would be unmapped is seen through the zap_page_range stub.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// The machine's headers come before the driver's, whose `current` is a macro.
#include "sim/harness.h"

#include "asm/resource.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// One call of the zap stub, or one the test expects. Both sides use this type, so they are
// compared field by field.
struct Zap {
  const vm_area_struct* vma;
  u32 address, size;
  const address_space* check_mapping;
  const vm_area_struct* nonlinear;
};
std::vector<Zap> g_zaps;

// Installed as qv_zap_page_range_hook. A call without details is recorded with two null filters,
// so it compares equal to one whose details name neither filter.
void record_zap(vm_area_struct* vma, unsigned long address, unsigned long size, zap_details* d) {
  g_zaps.push_back({vma, (u32)address, (u32)size, d ? d->check_mapping : nullptr,
                    d ? d->nonlinear_vma : nullptr});
}

// Zeroing alone does not make a usable mapping: an empty list head points to itself, so adding to
// a zeroed one would write through null, and a semaphore with count 0 counts as held.
void init_mapping(address_space* m) {
  *m = {};
  INIT_LIST_HEAD(&m->i_mmap);
  INIT_LIST_HEAD(&m->i_mmap_shared);
  sema_init(&m->i_shared_sem, 1);
}

// ---- unmap_mapping_range ----

constexpr u32 kPage = 4096;

// Two private areas and a far one on i_mmap; a linear and a nonlinear one on i_mmap_shared.
struct Areas {
  address_space mapping;
  // The mapping's lists link these members by address, so an Areas must stay where it was built
  // and must not be copied.
  vm_area_struct p1, p2, p3, s1, n1;

  Areas() {
    init_mapping(&mapping);
    area(&p1, 0x10000000, 8, 0, 0, &mapping.i_mmap);
    area(&p2, 0x20000000, 4, 10, 0, &mapping.i_mmap);
    // Maps the last two page indexes, 0xFFFFFFFE and 0xFFFFFFFF. One past its end is 0 in 32 bits,
    // which exposes any comparison with an exclusive end.
    area(&p3, 0x28000000, 2, 0xFFFFFFFE, 0, &mapping.i_mmap);
    area(&s1, 0x30000000, 16, 4, VM_SHARED, &mapping.i_mmap_shared);
    // A nonlinear area's pages may come from anywhere in the file, so the offset 100 must not
    // matter: every case expects the whole area to be zapped, though some ranges stop well before
    // page 100.
    area(&n1, 0x40000000, 2, 100, VM_SHARED | VM_NONLINEAR, &mapping.i_mmap_shared);
  }
  static void area(vm_area_struct* v, u32 start, u32 pages, u32 pgoff, u32 flags, list_head* on) {
    *v = {};
    v->vm_start = start;
    v->vm_end = start + pages * kPage;
    v->vm_pgoff = pgoff;
    v->vm_flags = flags;
    // Added at the tail, so the order of the calls in Areas() is the order in which zaps are
    // expected within each list.
    list_add_tail(&v->shared, on);
  }
};

struct Range {
  const char* name;
  // In bytes. A length of 0 stands for everything from begin on.
  u64 begin, length;
  int even_cows;
  // Expected zaps as {area, first page zapped within it, pages}; in list order.
  struct Part {
    // '1', '2' and '3' are the private areas, 'S' the linear shared one, 'N' the nonlinear one.
    char area;
    // Counted from the start of the area, not of the file: file page 5 is page 1 of s1, which
    // starts at file page 4.
    u32 page, pages;
  };
  std::vector<Part> parts;
};

class RangeTest : public ::testing::TestWithParam<Range> {};

TEST_P(RangeTest, ZapsWhatEachAreaMapsOfTheRange) {
  const Range& r = GetParam();
  sim::TestMachine tm;
  Areas a;
  g_zaps.clear();
  qv_zap_page_range_hook = record_zap;
  tm.ring0([&] { unmap_mapping_range(&a.mapping, (loff_t)r.begin, (loff_t)r.length, r.even_cows); });
  // The hook is global; left set, it would go on recording for later tests.
  qv_zap_page_range_hook = nullptr;

  std::vector<Zap> want;
  for (const Range::Part& p : r.parts) {
    const vm_area_struct* v = p.area == '1' ? &a.p1 : p.area == '2' ? &a.p2 : p.area == '3' ? &a.p3
                              : p.area == 'S' ? &a.s1 : &a.n1;
    bool is_private = v == &a.p1 || v == &a.p2 || v == &a.p3;
    // Private areas carry the mapping as a filter unless even_cows is set, which spares the pages
    // a process has already copied. As an example, from file page 12 on, p2 (file pages 10 to 13)
    // loses its pages 2 and 3: address 0x20002000, size 0x2000.
    want.push_back({v, v->vm_start + p.page * kPage, p.pages * kPage,
                    is_private && !r.even_cows ? &a.mapping : nullptr,
                    v == &a.n1 ? v : nullptr});
  }
  // Fatal on a mismatch, because the loop below indexes g_zaps by the expected count.
  ASSERT_EQ(g_zaps.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(g_zaps[i].vma, want[i].vma) << "zap " << i;
    EXPECT_EQ(g_zaps[i].address, want[i].address) << "zap " << i;
    EXPECT_EQ(g_zaps[i].size, want[i].size) << "zap " << i;
    EXPECT_EQ(g_zaps[i].check_mapping, want[i].check_mapping) << "zap " << i;
    EXPECT_EQ(g_zaps[i].nonlinear, want[i].nonlinear) << "zap " << i;
  }
  // Raised once for the call, however many areas were zapped.
  EXPECT_EQ(atomic_read(&a.mapping.truncate_count), 1);
  EXPECT_EQ(atomic_read(&a.mapping.i_shared_sem.count), 1);  // released
}

// The unaligned case starts 100 bytes into page 5; the start rounds down and the one-page length
// stays one page, so page 6 is left alone. In the last case the range's final page is 10 + 2^32 +
// 2 - 1, which cut to 32 bits would be 11 and leave only two pages each of p2 and s1. Held at the
// last index instead, it takes all of p2, all of p3 and the ten pages of s1 from file page 10.
INSTANTIATE_TEST_SUITE_P(
    Holes, RangeTest,
    ::testing::Values(
        Range{"LengthZeroFromTheStartIsTheWholeFile", 0, 0, 0,
              {{'1', 0, 8}, {'2', 0, 4}, {'3', 0, 2}, {'S', 0, 16}, {'N', 0, 2}}},
        Range{"OnePageEvenPrivateCopies", 5 * kPage, kPage, 1, {{'1', 5, 1}, {'S', 1, 1}, {'N', 0, 2}}},
        Range{"AnUnalignedStartCountsFromItsPage", 5 * kPage + 100, kPage, 0,
              {{'1', 5, 1}, {'S', 1, 1}, {'N', 0, 2}}},
        Range{"FromPage12ToTheEnd", 12 * kPage, 0, 0,
              {{'2', 2, 2}, {'3', 0, 2}, {'S', 8, 8}, {'N', 0, 2}}},
        Range{"TouchingNoLinearArea", 30 * kPage, 10 * kPage, 0, {{'N', 0, 2}}},
        Range{"LengthZeroAtTheLastPageIndexIsThatPage", 0xFFFFFFFFull * kPage, 0, 0,
              {{'3', 1, 1}, {'N', 0, 2}}},
        Range{"AnEndBeyond2To32PagesRunsToTheLastIndex", 10 * kPage, ((1ull << 32) + 2) * kPage, 0,
              {{'2', 0, 4}, {'3', 0, 2}, {'S', 6, 10}, {'N', 0, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- vmtruncate ----

struct Fixture {
  super_block sb;
  inode ino;
  inode_operations ops;
};
// Lets the captureless function run on the flat stack reach the inode.
Fixture* g_fix;
int g_truncates;
loff_t g_size_at_truncate;

// Keeps the size seen at the time of the call, which shows that the new size is stored before the
// file system's truncate runs.
void fixture_truncate(inode* i) {
  g_truncates++;
  g_size_at_truncate = i->i_size;
}

struct Truncate {
  const char* name;
  loff_t size, offset, maxbytes;
  // Becomes the soft RLIMIT_FSIZE of the task.
  u32 fsize_limit;
  int rc;
  bool shrinks;  // unmapping and page-cache truncation at the offset
  bool sigxfsz;
};

class TruncateTest : public ::testing::TestWithParam<Truncate> {};

task_struct g_task;
signal_struct g_signal;
sighand_struct g_sighand;

TEST_P(TruncateTest, SetsTheSizeOrRefusesIt) {
  const Truncate& c = GetParam();
  sim::TestMachine tm;
  static Fixture fix;
  g_fix = &fix;
  fix.sb = {};
  fix.sb.s_maxbytes = c.maxbytes;
  fix.ops = {};
  fix.ops.truncate = fixture_truncate;
  fix.ino = {};
  fix.ino.i_sb = &fix.sb;
  fix.ino.i_op = &fix.ops;
  fix.ino.i_size = c.size;
  // vmtruncate works through i_mapping, while the checks look at i_data; they must be the same
  // mapping.
  fix.ino.i_mapping = &fix.ino.i_data;
  init_mapping(&fix.ino.i_data);
  g_task = {};
  // The signal state fork gives a task, for the SIGXFSZ of a file grown past the limit.
  g_signal = {};
  g_sighand = {};
  atomic_set(&g_signal.count, 1);
  atomic_set(&g_sighand.count, 1);
  spin_lock_init(&g_sighand.siglock);
  init_sigpending(&g_signal.shared_pending);
  init_sigpending(&g_task.pending);
  g_task.signal = &g_signal;
  g_task.sighand = &g_sighand;
  for (rlimit& l : g_task.rlim) l = {RLIM_INFINITY, RLIM_INFINITY};
  g_task.rlim[RLIMIT_FSIZE].rlim_cur = c.fsize_limit;
  g_truncates = 0;
  // A cached page on the first whole page at the new size, which truncation removes.
  spin_lock_init(&fix.ino.i_data.tree_lock);
  INIT_RADIX_TREE(&fix.ino.i_data.page_tree, GFP_ATOMIC);
  fix.ino.i_data.host = &fix.ino;
  // Rounded up in 64 bits before the cast. Offset 5000 gives 9095 / 4096 = 2: page 1 still holds
  // bytes of the file, page 2 is the first wholly beyond it.
  const u32 beyond = (u32)((c.offset + kPage - 1) / kPage);

  struct Run {
    const Truncate* c;
    u32 beyond;
    int rc;
    int added;
    // rc 1 and added -1 are answers no passing case gives, so a body that did not run is noticed.
    page* cached;
  } run{&c, beyond, 1, -1, nullptr};
  tm.on_flat_stack(
      [](void* p) {
        auto* r = static_cast<Run*>(p);
        g_task.thread_info = current_thread_info();
        // The slab allocator comes first, since the two initialisers after it create their caches
        // from it.
        kmem_cache_init();
        signals_init();
        radix_tree_init();
        page* pg = alloc_page(GFP_KERNEL);
        r->added = add_to_page_cache(pg, &g_fix->ino.i_data, r->beyond, GFP_KERNEL);
        // add_to_page_cache leaves the page locked and holds its own reference. Truncation would
        // wait for that lock, and the release after it drops the allocation's reference, so that
        // the cache alone keeps the page.
        unlock_page(pg);
        page_cache_release(pg);
        r->rc = vmtruncate(&g_fix->ino, r->c->offset);
        r->cached = find_get_page(&g_fix->ino.i_data, r->beyond);
      },
      &run, &g_task);
  ASSERT_EQ(run.added, 0);

  EXPECT_EQ(run.rc, c.rc);
  bool grew_or_shrank = c.rc == 0;
  EXPECT_EQ(fix.ino.i_size, grew_or_shrank ? c.offset : c.size);
  u32 sequence = fix.ino.i_size_seqcount.sequence;
  // A size write bumps the count before and after, so one write leaves 2 and a refused call leaves
  // 0.
  EXPECT_EQ(sequence, grew_or_shrank ? 2u : 0u);
  // The file system's truncate is called for growth as well as for shrinking.
  EXPECT_EQ(g_truncates, grew_or_shrank ? 1 : 0);
  if (grew_or_shrank) {
    EXPECT_EQ(g_size_at_truncate, c.offset);
  }
  EXPECT_EQ(atomic_read(&fix.ino.i_data.truncate_count), c.shrinks ? 1 : 0);
  EXPECT_EQ(run.cached == nullptr, c.shrinks);
  EXPECT_EQ(fix.ino.i_data.nrpages, c.shrinks ? 0u : 1u);
  // Signal n is bit n - 1. It is looked for in the task's own pending set, not in the shared one.
  bool pending = g_task.pending.signal.sig[0] & (1u << (SIGXFSZ - 1));
  EXPECT_EQ(pending, c.sigxfsz);
}

constexpr loff_t k2G = 0x7FFFFFFF;
constexpr loff_t k1T = 1ll << 40;

// Both bounds are inclusive: 15000 passes a limit of 15000 and 15001 does not. RLIM_INFINITY has
// to be exempt rather than compared, or growing to 6 GB would fail. In the last case the offset's
// low 32 bits are 0x40000001, which would slip under 0xFFFFFFFE if the upper half were lost.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TruncateTest,
    ::testing::Values(
        Truncate{"Shrink", 10000, 5000, k2G, RLIM_INFINITY, 0, true, false},
        Truncate{"SameSizeTakesTheShrinkingPath", 10000, 10000, k2G, RLIM_INFINITY, 0, true, false},
        Truncate{"Grow", 10000, 20000, k2G, RLIM_INFINITY, 0, false, false},
        Truncate{"GrowWithinTheLimit", 10000, 15000, k2G, 15000, 0, false, false},
        Truncate{"GrowPastTheLimitSendsSigxfsz", 10000, 15001, k2G, 15000, -27, false, true},
        Truncate{"GrowPastTheLargestFileSendsNoSignal", 10000, k2G + 1, k2G, RLIM_INFINITY, -27,
                 false, false},
        Truncate{"ShrinkAbove4G", 5ll << 30, (4ll << 30) + 1, k1T, RLIM_INFINITY, 0, true, false},
        Truncate{"GrowAbove4G", 4096, 6ll << 30, k1T, RLIM_INFINITY, 0, false, false},
        // Compared in 64 bits: 5 GB does not pass a limit just below 4 GB.
        Truncate{"GrowAbove4GPastALimitBelow4G", 4096, (5ll << 30) + 1, k1T, 0xFFFFFFFE, -27,
                 false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GateArea, InitcallFillsTheRecordThatNothingReads) {
  EXPECT_EQ(QVRX_INITCALL_6gate_vma_init(), 0);
  EXPECT_EQ(gate_vma.vm_mm, nullptr);
  EXPECT_EQ(gate_vma.vm_start, 0xFFFFE000u);
  EXPECT_EQ(gate_vma.vm_end, 0xFFFFF000u);
  EXPECT_EQ(gate_vma.vm_page_prot.pgprot, 0x25u);
  EXPECT_EQ(gate_vma.vm_flags, 0u);
  // Null even though the record was filled just above.
  EXPECT_EQ(get_gate_vma(nullptr), nullptr);
}

}  // namespace
