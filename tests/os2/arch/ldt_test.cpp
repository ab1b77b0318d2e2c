// The local descriptor table of an address space (system call 123): growth in pages of
// entries, the writes of both modes, the reads, the refusals, the LDT descriptor of the
// per-CPU table copy, the copy at fork and the release; and the call from OS/2 programs, whose
// tasks share init_mm.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/dev32/door_fixture.h"

#include "asm/desc.h"
#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "asm/processor.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/vmalloc.h"

namespace {

using namespace tavro;

constexpr u32 kHoleAddress = 0x1000;  // nothing of a program lies there

user_desc desc_of(u32 entry, u32 base, u32 limit, u8 flags) {
  user_desc d;
  d.entry_number = entry;
  d.base_addr = base;
  d.limit = limit;
  d.flags = flags;
  return d;
}

// A new address space as exec makes one: its table copied from the caller's (none there),
// on the list that mmput takes it off.
mm_struct* new_mm() {
  mm_struct* mm = mm_alloc();
  init_new_context(current, mm);
  INIT_LIST_HEAD(&mm->mmlist);
  return mm;
}

// The descriptor words of base and limit with the high word's other bits `rest`.
desc_struct words(u32 base, u32 limit, u32 rest) {
  return {(base & 0xFFFF) << 16 | (limit & 0xFFFF),
          (base & 0xFF000000) | (base >> 16 & 0xFF) | (limit & 0xF0000) | rest};
}

// Entry 17 of the per-CPU table copy for a table of `entries` at `base`.
desc_struct ldt_descriptor(const void* table, u32 entries) {
  u32 base = reinterpret_cast<u32>(table);
  return {(base & 0xFFFF) << 16 | (entries * 8 - 1), (base & 0xFF000000) | (base >> 16 & 0xFF) | 0x8200};
}

bool same(const desc_struct& a, const desc_struct& b) { return a.a == b.a && a.b == b.b; }

struct Call {
  const char* name;
  int func;
  user_desc desc;
  unsigned long count;
  int expect;
};

struct Seen {
  int results[32];
  s32 sizes[8];
  void* tables[8];
  bool from_vmalloc;
  desc_struct entries[8];
  desc_struct gdt[4];
  int read_all;
  bool tail_zero, head_is_table;
  int read_default_8, read_default_100;
  u8 default_bytes[8];
  int forked;
  s32 fork_size;
  bool fork_copied, fork_own_table;
  volatile u32 done;
};
Seen g;

// The errors, each on a table of its own address space.
const Call refusals[] = {
    {"12 bytes", 0x11, desc_of(0, 0, 0, 0), 12, -EINVAL},
    {"16 bytes", 0x11, desc_of(0, 0, 0, 0), 16, -EINVAL},
    {"entry 8192", 0x11, desc_of(8192, 0, 0, 0), 13, -EINVAL},
    {"conforming code, old mode", 1, desc_of(3, 0x1000, 1, 3 << 1), 13, -EINVAL},
    {"conforming code present, new mode", 0x11, desc_of(3, 0x1000, 1, 3 << 1), 13, -EINVAL},
    {"conforming code not present, new mode", 0x11, desc_of(3, 0x1000, 1, 3 << 1 | USER_DESC_SEG_NOT_PRESENT), 13, 0},
    {"function 5", 5, desc_of(0, 0, 0, 0), 13, -ENOSYS},
};
constexpr int kRefusals = sizeof refusals / sizeof refusals[0];

class Ldt : public linux_tasks::LinuxTasks {
 protected:
  // Tables above a page come from vmalloc, which counts the memory.
  Ldt() { num_physpages = linux_tasks::kMemPages; }
  ~Ldt() override { num_physpages = 0; }
};

TEST_F(Ldt, GrowsWritesReadsCopiesAndGoes) {
  boot();
  g = {};
  start_task(
      +[](void*) {
        task_struct* me = current;
        mm_struct* old = me->mm;
        mm_struct* mm = new_mm();
        me->mm = me->active_mm = mm;
        auto* buf = static_cast<u8*>(vmalloc(65536));
        user_desc d;
        int* r = g.results;

        *r++ = sys_modify_ldt(0, buf, 100);  // no table yet
        d = desc_of(0, 0x12345678, 0xABCDE, USER_DESC_SEG_32BIT | USER_DESC_LIMIT_IN_PAGES | USER_DESC_USEABLE);
        *r++ = sys_modify_ldt(0x11, &d, 13);
        g.sizes[0] = mm->context.size;
        g.tables[0] = mm->context.ldt;
        g.gdt[0] = cpu_gdt_table[0][GDT_ENTRY_LDT];
        d = desc_of(511, 0x1000, 0xFFF, USER_DESC_USEABLE);
        *r++ = sys_modify_ldt(1, &d, 13);  // the old mode drops useable
        g.sizes[1] = mm->context.size;
        g.tables[1] = mm->context.ldt;
        d = desc_of(512, 0xC0000000, 0x10, USER_DESC_READ_EXEC_ONLY);
        *r++ = sys_modify_ldt(0x11, &d, 13);
        g.sizes[2] = mm->context.size;
        g.tables[2] = mm->context.ldt;
        g.gdt[1] = cpu_gdt_table[0][GDT_ENTRY_LDT];
        for (vm_struct* a = vmlist; a; a = a->next)
          if (a->addr == mm->context.ldt) g.from_vmalloc = true;
        // Base 0 and limit 0 in the old mode clear the entry, whatever the flags; in the new
        // mode only an empty record does.
        d = desc_of(7, 0, 0, USER_DESC_SEG_32BIT | USER_DESC_LIMIT_IN_PAGES);
        *r++ = sys_modify_ldt(0x11, &d, 13);
        d = desc_of(8, 0x5000, 0x20, USER_DESC_SEG_32BIT);
        *r++ = sys_modify_ldt(0x11, &d, 13);
        d = desc_of(8, 0, 0, USER_DESC_SEG_32BIT | USER_DESC_LIMIT_IN_PAGES);
        *r++ = sys_modify_ldt(1, &d, 13);
        auto* table = static_cast<desc_struct*>(mm->context.ldt);
        g.entries[0] = table[0];
        g.entries[1] = table[511];
        if (mm->context.size == 1024) g.entries[2] = table[512];
        g.entries[3] = table[7];
        g.entries[4] = table[8];

        memset(buf, 0xAA, 65536);
        g.read_all = sys_modify_ldt(0, buf, 100000);
        g.head_is_table = memcmp(buf, mm->context.ldt, 1024 * 8) == 0;
        g.tail_zero = true;
        for (u32 i = 1024 * 8; i < 65536; i++)
          if (buf[i]) g.tail_zero = false;
        memset(buf, 0xAA, 64);
        g.read_default_8 = sys_modify_ldt(2, buf, 8);
        memcpy(g.default_bytes, buf, 8);
        g.read_default_100 = sys_modify_ldt(2, buf, 100);

        for (int i = 0; i < kRefusals; i++) {
          me->mm = me->active_mm = old;
          mm_struct* own = new_mm();
          me->mm = me->active_mm = own;
          user_desc x = refusals[i].desc;
          g.results[16 + i] = sys_modify_ldt(refusals[i].func, &x, refusals[i].count);
          me->mm = me->active_mm = mm;
          load_LDT_nolock(&mm->context, 0);  // as switch_mm does on the way back
          mmput(own);
        }

        // A fork copies the table of its parent's address space.
        mm_struct* child = mm_alloc();
        INIT_LIST_HEAD(&child->mmlist);
        g.forked = init_new_context(nullptr, child);
        g.fork_size = child->context.size;
        g.fork_own_table = child->context.ldt != mm->context.ldt;
        g.fork_copied = memcmp(child->context.ldt, mm->context.ldt, (u32)mm->context.size * 8) == 0;
        mmput(child);  // not the active one: entry 17 stays
        g.gdt[2] = cpu_gdt_table[0][GDT_ENTRY_LDT];
        destroy_context(mm);
        g.gdt[3] = cpu_gdt_table[0][GDT_ENTRY_LDT];
        g.sizes[3] = mm->context.size;

        me->mm = me->active_mm = old;
        mmput(mm);
        vfree(buf);
        g.done = 1;
      },
      nullptr, "ldt");
  ASSERT_TRUE(wait_until([] { return g.done != 0; }));

  EXPECT_EQ(g.results[0], 0);
  for (int i = 1; i < 7; i++) EXPECT_EQ(g.results[i], 0) << i;
  EXPECT_EQ(g.sizes[0], 512);
  EXPECT_EQ(g.sizes[1], 512);
  EXPECT_EQ(g.tables[1], g.tables[0]);
  EXPECT_EQ(g.sizes[2], 1024);
  EXPECT_NE(g.tables[2], g.tables[0]);
  EXPECT_TRUE(g.from_vmalloc);
  EXPECT_TRUE(same(g.gdt[0], ldt_descriptor(g.tables[0], 512)));
  EXPECT_TRUE(same(g.gdt[1], ldt_descriptor(g.tables[2], 1024)));
  // Present, writable data of privilege 3 (0xF200), 32-bit, in pages, useable.
  EXPECT_TRUE(same(g.entries[0], words(0x12345678, 0xABCDE, 0xF200 | 1u << 20 | 1u << 22 | 1u << 23)));
  EXPECT_TRUE(same(g.entries[1], words(0x1000, 0xFFF, 0xF200)));  // useable dropped
  EXPECT_TRUE(same(g.entries[2], words(0xC0000000, 0x10, 0xF000)));
  EXPECT_TRUE(same(g.entries[3], words(0, 0, 0xF200 | 1u << 22 | 1u << 23)));
  EXPECT_TRUE(same(g.entries[4], desc_struct{0, 0}));

  EXPECT_EQ(g.read_all, 65536);
  EXPECT_TRUE(g.head_is_table);
  EXPECT_TRUE(g.tail_zero);
  EXPECT_EQ(g.read_default_8, 8);
  for (u8 b : g.default_bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(g.read_default_100, 40);

  for (int i = 0; i < kRefusals; i++) EXPECT_EQ(g.results[16 + i], refusals[i].expect) << refusals[i].name;

  EXPECT_EQ(g.forked, 0);
  EXPECT_EQ(g.fork_size, 1024);
  EXPECT_TRUE(g.fork_own_table);
  EXPECT_TRUE(g.fork_copied);
  EXPECT_TRUE(same(g.gdt[2], ldt_descriptor(g.tables[2], 1024)));
  EXPECT_TRUE(same(g.gdt[3], ldt_descriptor(default_ldt, DEFAULT_LDT_ENTRIES)));
  EXPECT_EQ(g.gdt[3].a & 0xFFFF, 39u);
  EXPECT_EQ(g.sizes[3], 0);
}

// ---- from OS/2 programs ----

class LdtDoor : public door::DoorMachine {};

TEST_F(LdtDoor, ProgramsWriteTheTableOfInitMmAndHolesFault) {
  boot();
  long wrote = 1, read = 0, read_hole = 0, write_hole = 0, default_hole = 0;
  std::vector<u8> back(16);
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    auto* desc = static_cast<user_desc*>(ctx.alloc(sizeof(user_desc)));
    *desc = desc_of(1, 0x20000, 0x1F, USER_DESC_SEG_32BIT);
    auto* buf = static_cast<u8*>(ctx.alloc(16));
    wrote = d.call(123, {0x11, reinterpret_cast<u32>(desc), 13});
    read = d.call(123, {0, reinterpret_cast<u32>(buf), 16});
    std::memcpy(back.data(), buf, 16);
    constexpr u32 kHole = 0x1000;  // nothing of the program lies there
    write_hole = d.call(123, {0x11, kHole, 13});
    read_hole = d.call(123, {0, kHole, 16});
    default_hole = d.call(123, {2, kHole, 8});
    return 0;
  });
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(read, 16);
  desc_struct e1;
  std::memcpy(&e1, back.data() + 8, 8);
  EXPECT_TRUE(same(e1, words(0x20000, 0x1F, 0xF200 | 1u << 22)));
  EXPECT_EQ(init_mm.context.size, 512);  // the programs' tasks share init_mm
  EXPECT_EQ(write_hole, -EFAULT);
  EXPECT_EQ(read_hole, -EFAULT);
  EXPECT_EQ(default_hole, -EFAULT);
}

}  // namespace

namespace {

// A fixed-seed storm of hostile calls of row 123: any function number, pointers into the
// program, into a hole, into the kernel or null, any byte count, random descriptors.
TEST_F(LdtDoor, AStormOfHostileCallsGetsAnswersAndNoFault) {
  boot();
  constexpr int kCalls = 600;
  std::vector<long> results;
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    constexpr u32 kBuffer = 70000;
    void* memory = nullptr;
    if (ctx.api->DosAllocMem(&memory, kBuffer)) return 1;
    auto* buffer = static_cast<u8*>(memory);
    const u32 funcs[] = {0, 1, 2, 0x11, 3, 0x10, 0xFFFFFFFF};
    const u32 counts[] = {0, 1, 8, 12, 13, 14, 40, 4096, 65536, 100000, 0xFFFFFFFF};
    const u32 pointers[] = {reinterpret_cast<u32>(buffer), reinterpret_cast<u32>(buffer) + kBuffer - 13, kHoleAddress,
                            0, 0xC0001000, 0xFFFFFFF0};
    u32 state = 123;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return state >> 8;
    };
    for (int i = 0; i < kCalls; i++) {
      user_desc desc = desc_of(next() % 9000, next(), next(), (u8)next());
      std::memcpy(buffer, &desc, sizeof desc);
      u32 func = funcs[next() % 7];
      u32 ptr = pointers[next() % 6];
      u32 count = next() % 3 == 0 ? 13 : counts[next() % 11];
      results.push_back(d.call(123, {func, ptr, count}));
    }
    return 0;
  });
  ASSERT_EQ(results.size(), (size_t)kCalls);
  for (long r : results)
    EXPECT_TRUE(r >= 0 || r == -EINVAL || r == -EFAULT || r == -ENOSYS || r == -ENOMEM) << r;
  EXPECT_LE(init_mm.context.size, 8192);
}

}  // namespace
