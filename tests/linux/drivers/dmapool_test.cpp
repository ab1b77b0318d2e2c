// DMA pools after the device model's start-up: the sizes creation settles on, blocks and their
// bus addresses over two chunks, the reports of a bad free and of a busy destroy, the device's
// file "pools", and allocation without memory (sleeping or not) and from an interrupt handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "linux/device.h"
#include "linux/dmapool.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/slab.h"

namespace {

using namespace tavro;

constexpr u32 k16MB = 16u << 20;

class DmaPools : public vfs::SysfsMachine {
 protected:
  void SetUp() override {
    SysfsMachine::SetUp();
    driver_init();
    int registered = 1;
    run([&] { registered = platform_device_register(&gadget_); });
    ASSERT_EQ(registered, 0);
    qv_printk_clear();
  }
  // Driver code formats what the driver prints, so that addresses read as it prints them.
  std::string format(const char* fmt, const void* p, unsigned long bus = 0) {
    static char out[160];
    run([&] { tavro::snprintf(out, sizeof out, fmt, p, bus); });
    return out;
  }
  static u32 chunks(const dma_block_pool* pool) {
    u32 n = 0;
    for (const list_head* l = pool->pages.next; l != &pool->pages; l = l->next) n++;
    return n;
  }
  static const dma_pool_page* chunk(const dma_block_pool* pool, u32 nth) {
    const list_head* l = pool->pages.next;
    while (nth--) l = l->next;
    return list_entry(l, dma_pool_page, link);
  }

  static plat_device gadget_;
};
plat_device DmaPools::gadget_ = {"gadget", 0, {}};

struct Creation {
  const char* what;
  u32 size, align, chunk;
  bool made;
  u32 block_size, per_page, chunk_size;
};

const Creation kCreations[] = {
    {"10 aligned to 8", 10, 8, 0, true, 16, 256, 4096},
    {"15 aligned to 8, not 24", 15, 8, 0, true, 16, 256, 4096},
    {"8192 in chunks of its own", 8192, 1, 0, true, 8192, 1, 8192},
    {"a chunk below a block", 8192, 1, 4096, false, 0, 0, 0},
    {"size 0", 0, 8, 0, false, 0, 0, 0},
    {"alignment 0 counts as 1", 7, 0, 100, true, 7, 14, 100},
    {"a size below the alignment", 3, 32, 0, true, 32, 128, 4096},
};

TEST_F(DmaPools, CreationSettlesTheBlockSizeAndTheBlocksPerChunk) {
  for (const Creation& c : kCreations) {
    dma_block_pool* pool = nullptr;
    Creation got = {};
    run([&] {
      pool = dma_pool_create("sizes", nullptr, c.size, c.align, c.chunk);
      if (!pool) return;
      got = {c.what, 0, 0, 0, true, pool->block_size, pool->per_page, pool->chunk_size};
      dma_pool_destroy(pool);
    });
    EXPECT_EQ(got.made, c.made) << c.what;
    EXPECT_EQ(got.block_size, c.block_size) << c.what;
    EXPECT_EQ(got.per_page, c.per_page) << c.what;
    EXPECT_EQ(got.chunk_size, c.chunk_size) << c.what;
  }
  EXPECT_EQ(printk_text(), "");
}

// 257 blocks of 16 bytes, their bus addresses, freed, destroyed: what the pool went through.
struct Cycle {
  u32 chunks_full, chunks_freed;
  u32 bad;       // blocks whose address is not their chunk's plus their offset, aligned, low
  u32 distinct;  // no block handed out twice
};
Cycle cycle(device* dev) {
  static void* cpu[257];
  static dma_addr_t bus[257];
  Cycle c = {};
  dma_block_pool* pool = dma_pool_create("cycle", dev, 10, 8, 0);
  if (!pool) return c;
  for (int i = 0; i < 257; i++) cpu[i] = dma_pool_alloc(pool, GFP_KERNEL, &bus[i]);
  for (list_head* l = pool->pages.next; l != &pool->pages; l = l->next) c.chunks_full++;
  for (int i = 0; i < 257; i++) {
    bool found = false;
    for (list_head* l = pool->pages.next; l != &pool->pages; l = l->next) {
      dma_pool_page* page = list_entry(l, dma_pool_page, link);
      u32 off = bus[i] - page->bus_addr;
      if (bus[i] < page->bus_addr || off >= pool->chunk_size) continue;
      found = cpu[i] == static_cast<char*>(page->cpu_addr) + off && off % 16 == 0 && bus[i] + 16 <= k16MB;
    }
    if (!found) c.bad++;
    bool unique = true;
    for (int j = 0; j < i; j++) unique = unique && bus[j] != bus[i];
    if (unique) c.distinct++;
  }
  for (int i = 0; i < 257; i++) dma_pool_free(pool, cpu[i], bus[i]);
  for (list_head* l = pool->pages.next; l != &pool->pages; l = l->next) c.chunks_freed++;
  dma_pool_destroy(pool);
  return c;
}

// Driver code: sleeps a tick at a time until *flag reaches at least value.
void wait_for_flag(volatile u32* flag, u32 value) {
  while (*flag < value) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(1);
  }
}

TEST_F(DmaPools, BlocksFillASecondChunkAndAnEmptyPoolGoesWhole) {
  struct Owner {
    const char* what;
    device* dev;
  };
  const Owner owners[] = {{"no device", nullptr}, {"a device with no mask", &gadget_.dev}};
  for (const Owner& o : owners) {
    // One task runs both cycles: the machine's memory is read while it waits between them, so
    // that a chunk kept by the second would show.
    static Cycle cycles[2];
    static volatile u32 phase, go;
    static device* dev;
    static std::function<void()> body = [] {
      for (u32 i = 0; i < 2; i++) {
        cycles[i] = cycle(dev);
        phase = i + 1;
        wait_for_flag(&go, i + 1);
      }
    };
    phase = go = 0;
    dev = o.dev;
    task_struct* t = start(&body, "cycles");
    ASSERT_TRUE(wait_until([&] { return phase == 1 && blocked(t); }, 20000));
    sim::Vm::Counts before = tm_.machine().vm().counts();
    go = 1;
    ASSERT_TRUE(wait_until([&] { return phase == 2 && blocked(t); }, 20000));
    EXPECT_EQ(tm_.machine().vm().counts(), before) << o.what;
    go = 2;
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
    for (const Cycle& c : cycles) {
      EXPECT_EQ(c.chunks_full, 2u) << o.what;
      EXPECT_EQ(c.chunks_freed, 2u) << o.what << ": chunks stay while the pool does";
      EXPECT_EQ(c.bad, 0u) << o.what;
      EXPECT_EQ(c.distinct, 257u) << o.what;
    }
  }
  EXPECT_EQ(printk_text(), "") << "destroy is silent";
}

TEST_F(DmaPools, AFreeOfAnAddressNoChunkHoldsIsReportedAndChangesNothing) {
  struct Owner {
    device* dev;
    const char* line;
  };
  const Owner owners[] = {{nullptr, "<3>dma_pool_free blocks, %p/%lx (bad dma)\n"},
                          {&gadget_.dev, "<3>platform gadget0: dma_pool_free blocks, %p/%lx (bad dma)\n"}};
  for (const Owner& o : owners) {
    qv_printk_clear();
    void* block = nullptr;
    dma_addr_t bus = 0;
    u32 used_after = 0, map_after = 0;
    run([&] {
      dma_block_pool* pool = dma_pool_create("blocks", o.dev, 64, 64, 0);
      block = dma_pool_alloc(pool, GFP_KERNEL, &bus);
      dma_pool_free(pool, block, bus + 4096);
      used_after = chunk(pool, 0)->used;
      map_after = chunk(pool, 0)->free_map[0];
      dma_pool_free(pool, block, bus);
      dma_pool_destroy(pool);
    });
    EXPECT_EQ(printk_text(), format(o.line, block, bus + 4096));
    EXPECT_EQ(used_after, 1u);
    EXPECT_EQ(map_after, ~1u) << "block 0 still out";
  }
}

TEST_F(DmaPools, DestroyingWithABlockOutReportsItsChunkAndKeepsItsMemory) {
  struct Owner {
    device* dev;
    const char* line;
  };
  // A device without a driver is named by its bus.
  const Owner owners[] = {{nullptr, "<3>dma_pool_destroy busy, %p busy\n"},
                          {&gadget_.dev, "<3>platform gadget0: dma_pool_destroy busy, %p busy\n"}};
  for (const Owner& o : owners) {
    qv_printk_clear();
    void* chunk_addr = nullptr;
    u8 kept = 0;
    run([&] {
      dma_block_pool* pool = dma_pool_create("busy", o.dev, 32, 32, 0);
      dma_addr_t bus;
      auto* block = static_cast<u8*>(dma_pool_alloc(pool, GFP_KERNEL, &bus));
      chunk_addr = chunk(pool, 0)->cpu_addr;
      block[0] = 0x5A;
      dma_pool_destroy(pool);
      // Still the device's to write: the chunk was not given back.
      kept = block[0];
      block[0] = 0xA5;
    });
    EXPECT_EQ(printk_text(), format(o.line, chunk_addr));
    EXPECT_EQ(kept, 0x5A);
  }
}

TEST_F(DmaPools, TheDevicesPoolsFileListsItsPoolsWhileItHasOne) {
  EXPECT_FALSE(exists("devices/platform/gadget0/pools"));
  dma_block_pool *a = nullptr, *b = nullptr;
  run([&] {
    a = dma_pool_create("descriptors", &gadget_.dev, 16, 16, 0);
    b = dma_pool_create("buffers", &gadget_.dev, 2048, 8, 0);
    dma_addr_t bus;
    for (int i = 0; i < 3; i++) dma_pool_alloc(b, GFP_KERNEL, &bus);
  });
  EXPECT_EQ(stat("devices/platform/gadget0/pools").mode, 0100444u);
  EXPECT_EQ(cat("devices/platform/gadget0/pools"),
            "poolinfo - 0.1\n"
            "buffers             3    4 2048  2\n"
            "descriptors         0    0   16  0\n");
  run([&] { dma_pool_destroy(a); });
  EXPECT_EQ(cat("devices/platform/gadget0/pools"), "poolinfo - 0.1\nbuffers             3    4 2048  2\n");
  run([&] { dma_pool_destroy(b); });
  EXPECT_FALSE(exists("devices/platform/gadget0/pools"));
  EXPECT_NE(printk_text().find("dma_pool_destroy buffers"), std::string::npos) << "its blocks were out";
}

// ---- without memory ----

// An allocation on a task that waits to be told to go, so that its memory is refused only
// once the task exists.
struct Sleeper {
  dma_block_pool* pool;
  int flags;
  void* got;
  dma_addr_t bus;
  unsigned long began, ended;
  volatile u32 go;
  volatile bool trying, done;
};

void allocate(Sleeper* s) {
  wait_for_flag(&s->go, 1);
  s->began = jiffies;
  s->trying = true;
  s->got = dma_pool_alloc(s->pool, s->flags, &s->bus);
  s->ended = jiffies;
  s->done = true;
}

class FullPool : public DmaPools {
 protected:
  void SetUp() override {
    DmaPools::SetUp();
    // One block a chunk: the second allocation needs a new chunk.
    run([&] {
      pool_ = dma_pool_create("full", nullptr, 4096, 4096, 0);
      held_ = dma_pool_alloc(pool_, GFP_KERNEL, &held_bus_);
    });
    ASSERT_NE(held_, nullptr);
  }
  void TearDown() override {
    tm_.machine().refuse_vmalloc(1, 0);
    run([&] { dma_pool_destroy(pool_); });
    DmaPools::TearDown();
  }
  // Starts s allocating with flags once memory is refused; returns once it tries.
  task_struct* start_without_memory(Sleeper* s, int flags) {
    static std::function<void()> body;
    *s = {};
    s->pool = pool_;
    s->flags = flags;
    body = [s] { allocate(s); };
    task_struct* t = start(&body, "allocator");
    EXPECT_TRUE(wait_until([&] { return blocked(t); }, 20000));
    tm_.machine().refuse_vmalloc(1, 1000000);
    s->go = 1;
    EXPECT_TRUE(wait_until([&] { return s->trying; }, 20000));
    return t;
  }
  dma_block_pool* pool_ = nullptr;
  void* held_ = nullptr;
  dma_addr_t held_bus_ = 0;
};

TEST_F(FullPool, AnAllocationThatMayNotSleepGetsNullAtOnce) {
  static Sleeper s;
  task_struct* t = start_without_memory(&s, GFP_ATOMIC);
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_EQ(s.got, nullptr);
  EXPECT_EQ(s.ended, s.began) << "it did not sleep";
  EXPECT_LT(tm_.machine().vmalloc_refusals_left(), 1000000u) << "it asked for memory";
  EXPECT_EQ(chunks(pool_), 1u);
}

TEST_F(FullPool, ASleepingAllocationLooksAgainAfterItsWaitAndAFreeWakesIt) {
  static Sleeper s;
  // Memory comes back while it sleeps: its next look, a wait later, makes a chunk.
  task_struct* t = start_without_memory(&s, GFP_KERNEL);
  ASSERT_TRUE(wait_until([&] { return blocked(t); }, 20000));
  tm_.machine().refuse_vmalloc(1, 0);
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_NE(s.got, nullptr);
  EXPECT_GE(s.ended - s.began, 31u) << "it waited a round";
  EXPECT_EQ(chunks(pool_), 2u);

  // Without memory, a free hands it the block: from a task made before memory is refused.
  static volatile u32 free_now;
  static std::function<void()> freer = [this] {
    wait_for_flag(&free_now, 1);
    dma_pool_free(pool_, held_, held_bus_);
  };
  free_now = 0;
  task_struct* f = start(&freer, "freer");
  t = start_without_memory(&s, GFP_KERNEL);
  ASSERT_TRUE(wait_until([&] { return blocked(t); }, 20000));
  free_now = 1;
  ASSERT_TRUE(wait_until([&] { return s.done && finished(f); }, 20000));
  tm_.machine().refuse_vmalloc(1, 0);
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_EQ(s.got, held_);
  EXPECT_EQ(s.bus, held_bus_);
  EXPECT_EQ(chunks(pool_), 2u);
}

// ---- from an interrupt handler ----

struct FromIrq {
  dma_block_pool* pool;
  void* got;
  volatile u32 runs;
};
FromIrq g_irq;
irqreturn_t pool_handler(int, void*, pt_regs*) {
  dma_addr_t bus;
  void* block = dma_pool_alloc(g_irq.pool, GFP_ATOMIC, &bus);
  g_irq.got = block;
  if (block) dma_pool_free(g_irq.pool, block, bus);
  g_irq.runs = g_irq.runs + 1;
  return IRQ_HANDLED;
}

TEST_F(DmaPools, AnInterruptHandlerAllocatesAndFrees) {
  int registered = 1;
  u32 used = 99;
  g_irq = {};
  run([&] {
    g_irq.pool = dma_pool_create("irq", &gadget_.dev, 64, 8, 0);
    init_IRQ();
    registered = request_irq(5, pool_handler, 0, "pool", nullptr);
  });
  ASSERT_EQ(registered, 0);
  tm_.raise_irq(5);
  ASSERT_TRUE(wait_until([] { return g_irq.runs != 0; }, 20000));
  run([&] {
    used = chunk(g_irq.pool, 0)->used;
    free_irq(5, nullptr);
    dma_pool_destroy(g_irq.pool);
  });
  EXPECT_NE(g_irq.got, nullptr);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(printk_text(), "");
}


// Memory refused: the handler's allocation without sleeping answers null, and its free of the
// block a task holds works, so that the task's pool is whole again.
struct FromIrqWithoutMemory {
  dma_block_pool* pool;
  void* held;
  dma_addr_t held_bus;
  void* got;
  volatile u32 runs;
};
FromIrqWithoutMemory g_bare;
irqreturn_t bare_handler(int, void*, pt_regs*) {
  dma_addr_t bus;
  g_bare.got = dma_pool_alloc(g_bare.pool, GFP_ATOMIC, &bus);
  dma_pool_free(g_bare.pool, g_bare.held, g_bare.held_bus);
  g_bare.runs = g_bare.runs + 1;
  return IRQ_HANDLED;
}

TEST_F(FullPool, AnInterruptHandlerWithoutMemoryGetsNullAndFrees) {
  int registered = 1;
  g_bare = {};
  g_bare.pool = pool_;
  g_bare.held = held_;
  g_bare.held_bus = held_bus_;
  g_bare.got = &g_bare;
  run([&] {
    init_IRQ();
    registered = request_irq(5, bare_handler, 0, "pool", nullptr);
  });
  ASSERT_EQ(registered, 0);
  tm_.machine().refuse_vmalloc(1, 1000000);
  tm_.raise_irq(5);
  ASSERT_TRUE(wait_until([] { return g_bare.runs != 0; }, 20000));
  EXPECT_EQ(g_bare.got, nullptr);
  EXPECT_LT(tm_.machine().vmalloc_refusals_left(), 1000000u) << "it asked for memory";
  tm_.machine().refuse_vmalloc(1, 0);
  u32 used = 99;
  run([&] {
    used = chunk(pool_, 0)->used;
    free_irq(5, nullptr);
  });
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(chunks(pool_), 1u);
  EXPECT_EQ(printk_text(), "");
}

}  // namespace
