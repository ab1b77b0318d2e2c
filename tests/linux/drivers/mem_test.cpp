// The memory devices of major 1 at kernel level: which minors open and for whom, what mem,
// kmem, the ports, null, zero, full and kmsg read and write, their seeks, and that no device
// maps; and the misc devices of major 10.
#include "tests/linux/drivers/chr_fixture.h"

#include "linux/capability.h"
#include "linux/cdev.h"
#include "linux/err.h"
#include "linux/kobj_map.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/miscdevice.h"
#include "linux/vmalloc.h"
#include "os2/cpu.h"
#include "os2/mm/om_slab.h"
#include "os2/qvmemobj.h"

namespace {

using namespace chr;

// The mark in current->flags that a granted capability check leaves behind.
constexpr u32 kPfSuperpriv = 0x100;

struct OpenCase {
  const char* name;
  u32 minor;
  int dropped;  // a capability the opener lacks, or -1
  long answer;
  bool superpriv;  // the open used a privilege
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// Minors 0, 6, 10 and 12 are the gaps around and between the devices. The rows without raw I/O
// expect no privilege mark, since a refused check does not count as use.
const OpenCase kOpens[] = {
    {"Minor0IsNoDevice", 0, -1, -ENXIO, false},
    {"Minor6IsNoDevice", 6, -1, -ENXIO, false},
    {"Minor10IsNoDevice", 10, -1, -ENXIO, false},
    {"Minor12IsNoDevice", 12, -1, -ENXIO, false},
    {"NullWithoutAnyPrivilege", 3, CAP_SYS_RAWIO, 0, false},
    {"MemWithoutRawIo", 1, CAP_SYS_RAWIO, -EPERM, false},
    {"MemWithRawIoUsesIt", 1, -1, 0, true},
    {"KmemWithoutRawIo", 2, CAP_SYS_RAWIO, -EPERM, false},
    {"PortWithoutRawIo", 4, CAP_SYS_RAWIO, -EPERM, false},
    {"PortWithRawIoUsesIt", 4, -1, 0, true},
    {"RandomForAnybody", 8, CAP_SYS_ADMIN, 0, false},
};

class MemOpens : public ChrMachine, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(MemOpens, OfMajor1) {
  const OpenCase& c = GetParam();
  long answer = 1;
  u32 flags = 0;
  run([&] {
    Nodes n;
    // The node is made before the capability is dropped, so the missing privilege bears on the
    // open alone.
    n.make("m", 1, c.minor);
    if (c.dropped >= 0) drop_capability(c.dropped);
    // Cleared right before the open and read right after it, so privileges used by the
    // preparations or by the close do not show in the result.
    current->flags &= ~kPfSuperpriv;
    answer = n.open("m");
    flags = current->flags;
    if (answer >= 0) sys_close((unsigned)answer);
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ((flags & kPfSuperpriv) != 0, c.superpriv);
}

INSTANTIATE_TEST_SUITE_P(Minors, MemOpens, ::testing::ValuesIn(kOpens),
                         [](const auto& info) { return std::string(info.param.name); });

class Mem : public ChrMachine {};

// Counts the entries of memobjs by walking the list. The lock is held with interrupts off for the
// whole walk, so the list cannot change under it.
u32 memobj_records() {
  u32 n = 0;
  list_head* p;
  u32 irq;
  spin_lock_irqsave(&memlist_lock, irq);
  list_for_each(p, &memobjs) n++;
  spin_unlock_irqrestore(&memlist_lock, irq);
  return n;
}

TEST_F(Mem, PhysicalMemoryEndsAtZeroSoEveryAccessIsRefused) {
  long rd = 1, wr = 1, rd_far = 1;
  u32 before = 0, after = 1;
  run([&] {
    Nodes n;
    KBuf b;
    long fd = n.node("mem", 1, 1);
    // Taken after the open, so the comparison covers just the two reads and the write.
    before = memobj_records();
    rd = sys_read((unsigned)fd, b.get(), 16);
    wr = sys_write((unsigned)fd, b.get(), 16);
    file* f = fget((unsigned)fd);
    // sys_read and sys_write above start at position 0. Calling the operation directly with a
    // position of its own tries 1 MB as well, without a seek.
    loff_t pos = 0x100000;
    rd_far = f->f_op->read(f, b.get(), 16, &pos);
    fput(f);
    after = memobj_records();
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(rd, -EFAULT);
  EXPECT_EQ(wr, -EFAULT);
  EXPECT_EQ(rd_far, -EFAULT);
  EXPECT_EQ(after, before) << "no memory record made or taken";
}

TEST_F(Mem, KmemReadsAndWritesVmallocAreasOnly) {
  struct Seen {
    long first, gap_read, past, write;
    u32 a, b;
    bool spaced, a_bytes, zeros, b_bytes, a_changed, gap_write_kept_b;
    loff_t pos_after;
  } s{};
  num_physpages = 1024;  // what vmalloc may hand out; setup_arch has not run
  run([&] {
    Nodes n;
    // Two areas of 8 KB, the lower one a, with a page between a's guard page and b that no
    // area holds: a spacer made between them and freed (the page allocator may hand out the
    // memory right after an area's pages, where its guard page lies).
    char* a = static_cast<char*>(vmalloc(8192));
    char* spacer = static_cast<char*>(vmalloc(8192));
    char* b = static_cast<char*>(vmalloc(8192));
    // vmalloc promises no order of addresses, while everything below relies on a being the lower
    // area.
    if (b < a) {
      char* t = a;
      a = b;
      b = t;
    }
    // Noted while the spacer still exists. If it lay elsewhere, the gap the test is about may be
    // missing, and the ASSERT_TRUE at the end stops before the results are judged.
    s.spaced = spacer > a && spacer < b;
    vfree(spacer);
    // Only the first page of each area is filled, with different patterns, so bytes of a and b
    // cannot be mistaken for each other. The second page of a stays zero, which the write check
    // further down relies on.
    for (int i = 0; i < 4096; i++) a[i] = (char)(i * 7 + 1);
    for (int i = 0; i < 4096; i++) b[i] = (char)(i * 3 + 2);
    s.a = (u32)a;
    s.b = (u32)b;
    long fd = n.node("kmem", 1, 2);
    file* f = fget((unsigned)fd);
    KBuf buf(65536);
    // From 16 bytes before a's readable end of 4096 (a second page of it holds zeros as
    // vmalloc gave them) to 16 bytes into b.
    u32 readable_a = 4096;
    // The address goes through u32 so that one with its top bit set becomes a large positive
    // position and not a negative one.
    loff_t pos = (loff_t)(u32)(a + readable_a - 16);
    // Covers 16 bytes of a's first page, everything up to b, and 16 bytes of b. With b 24576 bytes
    // above a, that is 24576 - 4080 + 16 = 20512 bytes. The cap below keeps the read inside the
    // buffer.
    u32 span = (u32)(b - (a + readable_a - 16)) + 16;
    if (span > buf.size()) span = buf.size();
    s.first = f->f_op->read(f, buf.get(), 16, &pos);
    s.a_bytes = tavro::memcmp(buf.get(), a + readable_a - 16, 16) == 0;
    // The first read moved the position on, so it is set back to the same start.
    pos = (loff_t)(u32)(a + readable_a - 16);
    s.gap_read = f->f_op->read(f, buf.get(), span, &pos);
    s.pos_after = pos;
    s.zeros = true;
    // The first and last 16 bytes are patterned and left out. A nonzero byte counts only from a +
    // 8192 on, which is i = 4112, where a ends and its guard page begins.
    for (u32 i = 16; i + 16 < span; i++)
      if (buf.get()[i] && (u32)(a + readable_a - 16 + i) >= (u32)(a + 8192)) s.zeros = false;
    s.b_bytes = tavro::memcmp(buf.get() + span - 16, b, 16) == 0;
    // An address above both areas, where the read has nothing left to find and answers 0.
    pos = (loff_t)0xFFFFF000u;
    s.past = f->f_op->read(f, buf.get(), 64, &pos);
    // A write from a's last 4 bytes on, 8 bytes long: a's end changes, whatever lies beyond it
    // in the gap is skipped.
    tavro::memset(buf.get(), 0xEE, 8);
    // Four of the eight bytes land in a, at 8188 to 8191, and four fall on its guard page.
    pos = (loff_t)(u32)(a + 8192 - 4);
    s.write = f->f_op->write(f, buf.get(), 8, &pos);
    // Both ends of the four written bytes hold 0xEE, while the byte just before them, at 8187,
    // still has its zero.
    s.a_changed = (u8)a[8192 - 1] == 0xEE && (u8)a[8192 - 4] == 0xEE && (u8)a[8192 - 5] == 0;
    // The pattern gave b[0] the value 0 * 3 + 2 = 2.
    s.gap_write_kept_b = b[0] == 2;
    fput(f);
    sys_close((unsigned)fd);
    vfree(a);
    vfree(b);
  });
  // Reset ahead of the ASSERT_TRUE, which leaves the function when it fails and would otherwise
  // keep the value set for later code.
  num_physpages = 0;
  ASSERT_TRUE(s.spaced) << "the spacer lay between the areas";
  EXPECT_EQ(s.first, 16);
  EXPECT_TRUE(s.a_bytes) << "the area's own bytes";
  EXPECT_GT(s.gap_read, 16);
  EXPECT_TRUE(s.zeros) << "the guard page and the gap read as zeros";
  EXPECT_TRUE(s.b_bytes) << "the next area's bytes";
  // The read began at a + 4080, so the position must have advanced by exactly the count returned,
  // gap included.
  EXPECT_EQ((u32)s.pos_after, (u32)(s.a + 4096 - 16) + (u32)s.gap_read) << "the position is the address reached";
  EXPECT_EQ(s.past, 0) << "past the last area";
  EXPECT_EQ(s.write, 8) << "the gap's bytes count as skipped";
  EXPECT_TRUE(s.a_changed);
  EXPECT_TRUE(s.gap_write_kept_b);
}

TEST_F(Mem, PortsAreOneByteEachUpTo65535) {
  long last = 0, after = 1, wrote = 0;
  loff_t pos_last = 0;
  uint64_t in8_before = 0, in8_after = 0, out8_before = 0, out8_after = 0;
  run([&] {
    Nodes n;
    KBuf b;
    long fd = n.node("port", 1, 4);
    file* f = fget((unsigned)fd);
    // The machine counts each port instruction. One pair of snapshots encloses both reads, so a
    // port touched by the second read would show up too.
    in8_before = tm_.machine().cpu_calls(CPU_IN8);
    // Port 65535 is the last one: of the ten bytes asked for, one is read and the position becomes
    // 65536. The next read starts there and gives 0.
    loff_t pos = 65535;
    last = f->f_op->read(f, b.get(), 10, &pos);
    pos_last = pos;
    after = f->f_op->read(f, b.get(), 10, &pos);
    in8_after = tm_.machine().cpu_calls(CPU_IN8);
    out8_before = tm_.machine().cpu_calls(CPU_OUT8);
    // Three bytes go to ports 0x80, 0x81 and 0x82, one output instruction for each.
    pos = 0x80;  // a port nothing answers
    wrote = f->f_op->write(f, b.get(), 3, &pos);
    out8_after = tm_.machine().cpu_calls(CPU_OUT8);
    fput(f);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(last, 1);
  EXPECT_EQ(pos_last, 65536);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(in8_after - in8_before, 1u);
  EXPECT_EQ(wrote, 3);
  EXPECT_EQ(out8_after - out8_before, 3u);
}

TEST_F(Mem, NullZeroFullAndTheirSeeks) {
  struct {
    long null_read, null_write, full_write, full_read, zero_write, zero_small, zero_big, zero_none;
    bool full_zeros, small_zeros, big_zeros;
    long mem_seek2, mem_seek1, null_seek;
  } s{};
  run([&] {
    Nodes n;
    KBuf b(65536);
    long null = n.node("null", 1, 3), zero = n.node("zero", 1, 5), full = n.node("full", 1, 7);
    long mem = n.node("mem", 1, 1);
    s.null_read = sys_read((unsigned)null, b.get(), 100);
    s.null_write = sys_write((unsigned)null, b.get(), 100);
    s.full_write = sys_write((unsigned)full, b.get(), 100);
    s.full_read = sys_read((unsigned)full, b.get(), 100);
    s.full_zeros = true;
    for (int i = 0; i < 100; i++) s.full_zeros &= b.get()[i] == 0;
    // Filled with a nonzero byte first, so that a zero found later was put there by the read, and
    // a changed neighbour gives away a read that went too far.
    tavro::memset(b.get(), 0x5A, b.size());
    s.zero_write = sys_write((unsigned)zero, b.get(), 77);
    // Bytes 1 to 5000 are to be cleared; bytes 0 and 5001 on either side must keep 0x5A.
    s.zero_small = sys_read((unsigned)zero, b.get() + 1, 5000);
    s.small_zeros = b.get()[0] == 0x5A && b.get()[5001] == 0x5A;
    for (int i = 1; i <= 5000; i++) s.small_zeros &= b.get()[i] == 0;
    tavro::memset(b.get(), 0x5A, b.size());
    // Starting at offset 3, the read clears bytes 3 to 50002, and bytes 2 and 50003 are the
    // neighbours that must survive. The length spans many pages, with an unaligned start and end.
    s.zero_big = sys_read((unsigned)zero, b.get() + 3, 50000);
    s.big_zeros = b.get()[2] == 0x5A && b.get()[50003] == 0x5A;
    for (int i = 3; i < 50003; i++) s.big_zeros &= b.get()[i] == 0;
    s.zero_none = sys_read((unsigned)zero, b.get(), 0);
    // A seek from the end is refused. The relative seek after it gives 0 + 12 = 12, which also
    // shows that the refused one left the position alone.
    s.mem_seek2 = sys_lseek((unsigned)mem, 0, 2);
    s.mem_seek1 = sys_lseek((unsigned)mem, 12, 1);
    // The null device takes any seek and answers 0, even this one from the end, which mem refuses.
    s.null_seek = sys_lseek((unsigned)null, 999, 2);
    for (long fd : {null, zero, full, mem}) sys_close((unsigned)fd);
  });
  EXPECT_EQ(s.null_read, 0);
  EXPECT_EQ(s.null_write, 100);
  EXPECT_EQ(s.full_write, -ENOSPC);
  EXPECT_EQ(s.full_read, 100);
  EXPECT_TRUE(s.full_zeros);
  EXPECT_EQ(s.zero_write, 77);
  EXPECT_EQ(s.zero_small, 5000);
  EXPECT_TRUE(s.small_zeros) << "cleared in one go, nothing beside";
  EXPECT_EQ(s.zero_big, 50000);
  EXPECT_TRUE(s.big_zeros) << "cleared page by page from an unaligned start";
  EXPECT_EQ(s.zero_none, 0);
  EXPECT_EQ(s.mem_seek2, -EINVAL);
  EXPECT_EQ(s.mem_seek1, 12);
  EXPECT_EQ(s.null_seek, 0);
}

TEST_F(Mem, KmsgTellsTheWriterAllOfItWent) {
  long wrote = 0;
  run([&] {
    Nodes n;
    KBuf b;
    // Five bytes are copied without a terminating zero, so the count given to the write is what
    // delimits the text.
    tavro::memcpy(b.get(), "hello", 5);
    long fd = n.node("kmsg", 1, 11);
    wrote = sys_write((unsigned)fd, b.get(), 5);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(wrote, 5);
  EXPECT_TRUE(printed("hello"));
}

TEST_F(Mem, NoDeviceMaps) {
  long mem_map = 0, zero_map = 0;
  run([&] {
    Nodes n;
    long mem = n.node("mem", 1, 1), zero = n.node("zero", 1, 5);
    file* m = fget((unsigned)mem);
    file* z = fget((unsigned)zero);
    // Looks only at whether the operation is present; no mapping is attempted.
    mem_map = m->f_op->mmap ? 1 : 0;
    zero_map = z->f_op->mmap ? 1 : 0;
    fput(m);
    fput(z);
    sys_close((unsigned)mem);
    sys_close((unsigned)zero);
  });
  EXPECT_EQ(mem_map, 0) << "do_mmap_pgoff answers -ENODEV for a file without mmap";
  EXPECT_EQ(zero_map, 0);
}

TEST_F(Mem, TheClassShowsEveryMinorWithItsNumber) {
  // Names and minors are paired by position, so an entry must be added to both arrays at the same
  // place. The third pair, for example, expects class/mem/null/dev to read 1:3 and a newline.
  static const char* const kNames[] = {"mem", "kmem", "null", "port", "zero", "full", "random", "urandom", "kmsg"};
  static const u32 kMinors[] = {1, 2, 3, 4, 5, 7, 8, 9, 11};
  for (int i = 0; i < 9; i++) {
    std::string path = std::string("class/mem/") + kNames[i] + "/dev";
    EXPECT_EQ(cat(path.c_str()), "1:" + std::to_string(kMinors[i]) + "\n") << path;
  }
  // The loop would not notice an extra entry in the class; the total does.
  EXPECT_EQ(list("class/mem").size(), 9u);
}

// ---- misc ----

int g_unit_opens;
// What the next unit_open returns. A test sets it to an error to make a unit's open fail.
int g_unit_answer;
int unit_open(inode*, file*) {
  g_unit_opens++;
  return g_unit_answer;
}
// Shared by all units made here. The dispatcher test compares a file's f_op with its address to
// tell whether the unit's operations took over.
file_operations g_unit_fops = fops_with_open(unit_open);

class Misc : public ChrMachine {
 protected:
  // The counter and the answer are globals, so they are put back for each test.
  void SetUp() override {
    ChrMachine::SetUp();
    g_unit_opens = 0;
    g_unit_answer = 0;
  }
  // Makes an unregistered unit on the kernel heap, so it has to be called inside run. The name is
  // stored as a pointer and must outlive the unit. The list head is made empty so that list_empty
  // can tell a unit that was never linked.
  static misc_unit* unit(int minor, const char* name) {
    auto* u = static_cast<misc_unit*>(kmalloc(sizeof(misc_unit), GFP_KERNEL));
    tavro::memset(u, 0, sizeof *u);
    u->minor = minor;
    u->name = name;
    u->fops = &g_unit_fops;
    INIT_LIST_HEAD(&u->list);
    return u;
  }
};

TEST_F(Misc, DynamicMinorsComeFrom63DownAndFixedOnesAreChecked) {
  struct {
    int r1, r2, r3, r4, m1, m2, dereg, r5, m5, dereg_unknown;
    char devnode[64];
  } s{};
  run([&] {
    misc_unit* a = unit(MISC_DYNAMIC_MINOR, "a");
    misc_unit* b = unit(MISC_DYNAMIC_MINOR, "b");
    // Asks for the very minor that b is about to get, 62, and must therefore be refused with
    // -EBUSY.
    misc_unit* c = unit(62, "c");
    misc_unit* d = unit(130, "d");
    s.r1 = misc_register(a);
    s.r2 = misc_register(b);
    s.m1 = a->minor;
    s.m2 = b->minor;
    s.r3 = misc_register(c);
    s.r4 = misc_register(d);
    tavro::strlcpy(s.devnode, a->devnode_name, sizeof s.devnode);
    misc_unit* never = unit(5, "never");
    // This unit was never registered and its list is empty; the answer is -EINVAL, and minor 5
    // plays no part in what follows.
    s.dereg_unknown = misc_deregister(never);
    // The unit c is not in this group because its registration failed.
    misc_deregister(a);
    misc_deregister(b);
    misc_deregister(d);
    // Every minor is free again: a dynamic one is 63 once more.
    misc_unit* e = unit(MISC_DYNAMIC_MINOR, "e");
    s.r5 = misc_register(e);
    s.m5 = e->minor;
    s.dereg = misc_deregister(e);
  });
  EXPECT_EQ(s.r1, 0);
  EXPECT_EQ(s.r2, 0);
  EXPECT_EQ(s.m1, 63);
  EXPECT_EQ(s.m2, 62);
  EXPECT_EQ(s.r3, -EBUSY);
  EXPECT_EQ(s.r4, 0) << "a minor above 63 uses no bit";
  EXPECT_STREQ(s.devnode, "misc/a");
  EXPECT_EQ(s.dereg_unknown, -EINVAL);
  EXPECT_EQ(s.r5, 0);
  EXPECT_EQ(s.m5, 63);
  EXPECT_EQ(s.dereg, 0);
}

TEST_F(Misc, DeregisteringMinorZeroFreesIt) {
  int minors[65] = {};
  int again = -1, none_left = 0;
  run([&] {
    misc_unit* units[64];
    for (int i = 0; i < 64; i++) {
      // Unit i gets minor 63 - i, so the 64 units use up 63 down to 0.
      units[i] = unit(MISC_DYNAMIC_MINOR, "u");
      // Each unit needs a name of its own, since a class device with a name already in use cannot
      // be made. Eight bytes hold the longest, u63, and the buffer is kept because the unit points
      // to it.
      char* name = static_cast<char*>(kmalloc(8, GFP_KERNEL));
      tavro::snprintf(name, 8, "u%d", i);
      units[i]->name = name;
      misc_register(units[i]);
      minors[i] = units[i]->minor;
    }
    // The 65th dynamic unit finds no minor left.
    none_left = misc_register(unit(MISC_DYNAMIC_MINOR, "full"));
    // The last unit holds minor 0, the one value that is easily taken for no minor at all. With
    // every other minor still in use, the next dynamic unit can only get 0.
    misc_deregister(units[63]);
    misc_unit* z = unit(MISC_DYNAMIC_MINOR, "zero-again");
    misc_register(z);
    again = z->minor;
  });
  EXPECT_EQ(minors[0], 63);
  EXPECT_EQ(minors[63], 0);
  EXPECT_EQ(none_left, -EBUSY);
  EXPECT_EQ(again, 0) << "minor 0 is handed out again";
}

TEST_F(Misc, AFailedClassDeviceLeavesTheMinorFree) {
  int first = 0, failed = 0, minor_after = 0, listed = 0;
  run([&] {
    // A second class device of the same name cannot be made in sysfs.
    misc_unit* a = unit(MISC_DYNAMIC_MINOR, "same");
    first = misc_register(a);
    // Minor 63 belongs to the first unit, so this one is given 62 before its class device fails.
    misc_unit* b = unit(MISC_DYNAMIC_MINOR, "same");
    failed = misc_register(b);
    // The failed unit must not stay linked, or a later open could find it in the list.
    listed = !list_empty(&b->list);
    // Gets 62 if the failure gave the minor back; a minor still marked as used would make it 61.
    misc_unit* c = unit(MISC_DYNAMIC_MINOR, "other");
    misc_register(c);
    minor_after = c->minor;
  });
  EXPECT_EQ(first, 0);
  EXPECT_LT(failed, 0);
  EXPECT_FALSE(listed);
  EXPECT_EQ(minor_after, 62) << "the failed unit's minor 62 was given back";
}

// The dispatching operations that every node of major 10 reaches. Driver code.
const file_operations* misc_dispatch() {
  int index = 0;
  // Any minor of the major would do, since one range covers them all and leads to the same object.
  kobject* kobj = kobj_lookup(cdev_map, MKDEV(MISC_MAJOR, 0), &index);
  // The kobject is embedded in the cdev, so its entry member leads back to the structure around
  // it. The operations are read before the reference from the look-up is dropped.
  const file_operations* ops = kobj ? list_entry(&kobj->entry, cdev, kobj.entry)->ops : nullptr;
  if (kobj) kobject_put(kobj);
  return ops;
}

TEST_F(Misc, TheDispatcherReachesUnitsAsksForModulesAndKeepsItselfOnFailure) {
  long opened = -1, unregistered = 0, refused = 0;
  bool unit_ops_after_open = false, dispatcher_after_failure = false;
  int opens = 0;
  run([&] {
    Nodes n;
    misc_unit* a = unit(MISC_DYNAMIC_MINOR, "a");
    misc_register(a);
    opened = n.node("m63", 10, 63);
    file* f = fget((unsigned)opened);
    // After a successful open the file no longer carries the dispatcher's operations but the
    // unit's own, so later calls go straight to the unit.
    unit_ops_after_open = f->f_op == &g_unit_fops;
    fput(f);
    sys_close((unsigned)opened);
    misc_deregister(a);
    // The node still exists but its unit is gone. The dispatcher asks for the module
    // char-major-10-63, finds no unit afterwards either, and answers -ENODEV.
    unregistered = n.open("m63");
    misc_unit* b = unit(40, "b");
    misc_register(b);
    g_unit_answer = -EBUSY;
    const file_operations* dispatch = misc_dispatch();
    // A failed sys_open leaves no file to look at, so the dispatcher is called directly with an
    // inode and a file built by hand, which can be examined afterwards.
    inode node{};
    node.i_rdev = MKDEV(MISC_MAJOR, 40);
    file filp{};
    filp.f_op = dispatch;
    refused = dispatch->open(&node, &filp);
    dispatcher_after_failure = filp.f_op == dispatch;
    opens = g_unit_opens;
  });
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(unit_ops_after_open);
  EXPECT_EQ(unregistered, -ENODEV);
  // Just one request: neither open of a registered unit asked for a module.
  EXPECT_EQ(requested(), (std::vector<std::string>{"char-major-10-63"}));
  EXPECT_EQ(refused, -EBUSY);
  EXPECT_TRUE(dispatcher_after_failure);
  // One open of minor 63 and the refused one of minor 40; the open without a unit did not reach
  // unit_open.
  EXPECT_EQ(opens, 2);
}

}  // namespace
