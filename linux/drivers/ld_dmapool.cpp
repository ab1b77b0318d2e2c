// ld_dmapool: DMA pools. Chunks of coherent memory stay with their pool, empty or not, until it
// is destroyed; each chunk's map has a bit per block, set while the block is free. A device's
// pools are listed in its file "pools", which exists while it has one.
#include "linux/dmapool.h"

#include "asm/param.h"
#include "asm/semaphore.h"
#include "linux/device.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"

namespace tavro {

namespace {

constexpr u32 kBitsPerWord = 32;
constexpr u32 kDefaultChunk = 4096;
constexpr u32 kShowLimit = 4096;
// How long an allocator waits for a free before it looks again: 100 ms.
constexpr long kRetryTicks = 100 * HZ / 1000;

// Guards every device's dma_pools list and its file "pools".
DECLARE_MUTEX(dma_pools_sem);

u32 map_words(const dma_block_pool* pool) { return (pool->per_page + kBitsPerWord - 1) / kBitsPerWord; }

dma_pool_page* of_link(list_head* l) { return list_entry(l, dma_pool_page, link); }
dma_block_pool* of_dev_link(list_head* l) { return list_entry(l, dma_block_pool, dev_link); }

// Whose pool it is, for the reports: a device's driver, else its bus (a device without a
// driver has none to name).
const char* owner_name(const device* dev) {
  if (dev->driver) return dev->driver->name;
  return dev->bus ? dev->bus->name : "";
}

ssize_t pools_show(device* dev, char* buf) {
  u32 len = (u32)snprintf(buf, kShowLimit, "poolinfo - 0.1\n");
  down(&dma_pools_sem);
  for (list_head* l = dev->dma_pools.next; l != &dev->dma_pools && len < kShowLimit; l = l->next) {
    dma_block_pool* pool = of_dev_link(l);
    u32 chunks = 0, in_use = 0, irq;
    spin_lock_irqsave(&pool->lock, irq);
    for (list_head* p = pool->pages.next; p != &pool->pages; p = p->next) {
      chunks++;
      in_use += of_link(p)->used;
    }
    spin_unlock_irqrestore(&pool->lock, irq);
    int n = snprintf(buf + len, kShowLimit - len, "%-16s %4u %4Zu %4Zu %2u\n", pool->label, in_use,
                     (size_t)(chunks * pool->per_page), (size_t)pool->block_size, chunks);
    len += (u32)n < kShowLimit - len ? (u32)n : kShowLimit - len - 1;
  }
  up(&dma_pools_sem);
  return (ssize_t)len;
}
dev_attr dev_attr_pools = {{"pools", nullptr, 0444}, pools_show, nullptr};

// A new chunk, all free, without sleeping: null without memory.
dma_pool_page* alloc_chunk(dma_block_pool* pool) {
  u32 words = map_words(pool);
  auto* page = static_cast<dma_pool_page*>(kmalloc(sizeof(dma_pool_page) + words * sizeof(u32), GFP_ATOMIC));
  if (!page) return nullptr;
  dma_addr_t bus;
  page->cpu_addr = dma_alloc_coherent(pool->dev, pool->chunk_size, &bus, GFP_ATOMIC);
  page->bus_addr = bus;
  if (!page->cpu_addr) {
    kfree(page);
    return nullptr;
  }
  memset(page->free_map, 0xFF, words * sizeof(u32));
  page->used = 0;
  return page;
}

bool chunk_busy(const dma_block_pool* pool, const dma_pool_page* page) {
  for (u32 i = 0; i < map_words(pool); i++)
    if (page->free_map[i] != ~0u) return true;
  return false;
}

// The lowest free block of the chunk, taken: its number, or -1 for none.
int take_block(const dma_block_pool* pool, dma_pool_page* page) {
  for (u32 i = 0; i < map_words(pool); i++) {
    u32 word = page->free_map[i];
    if (!word) continue;
    u32 bit = (u32)__builtin_ctz(word);
    u32 block = i * kBitsPerWord + bit;
    if (block >= pool->per_page) return -1;  // only the bits past the last block are set
    page->free_map[i] = word & ~(1u << bit);
    return (int)block;
  }
  return -1;
}

}  // namespace

dma_block_pool* dma_pool_create(const char* label, device* dev, size_t size, size_t align, size_t chunk_size) {
  if (align == 0) align = 1;
  if (size == 0) return nullptr;
  size = (size + align - 1) & ~(align - 1);
  if (chunk_size == 0) chunk_size = size > kDefaultChunk ? size : kDefaultChunk;
  else if (chunk_size < size) return nullptr;

  auto* pool = static_cast<dma_block_pool*>(kmalloc(sizeof(dma_block_pool), GFP_KERNEL));
  if (!pool) return nullptr;
  strlcpy(pool->label, label, sizeof pool->label);
  pool->dev = dev;
  INIT_LIST_HEAD(&pool->pages);
  spin_lock_init(&pool->lock);
  pool->block_size = (u32)size;
  pool->chunk_size = (u32)chunk_size;
  pool->per_page = (u32)(chunk_size / size);
  init_waitqueue_head(&pool->waiters);
  INIT_LIST_HEAD(&pool->dev_link);
  if (dev) {
    down(&dma_pools_sem);
    if (list_empty(&dev->dma_pools)) device_create_file(dev, &dev_attr_pools);
    list_add(&pool->dev_link, &dev->dma_pools);
    up(&dma_pools_sem);
  }
  return pool;
}
EXPORT_SYMBOL(dma_pool_create);

void dma_pool_destroy(dma_block_pool* pool) {
  down(&dma_pools_sem);
  list_del_init(&pool->dev_link);
  if (pool->dev && list_empty(&pool->dev->dma_pools)) device_remove_file(pool->dev, &dev_attr_pools);
  up(&dma_pools_sem);

  while (!list_empty(&pool->pages)) {
    dma_pool_page* page = of_link(pool->pages.next);
    if (!chunk_busy(pool, page)) {
      dma_free_coherent(pool->dev, pool->chunk_size, page->cpu_addr, page->bus_addr);
    } else if (pool->dev) {
      // Its memory stays allocated: a device may still write there.
      printk(KERN_ERR "%s %s: dma_pool_destroy %s, %p busy\n", owner_name(pool->dev), pool->dev->bus_id, pool->label,
             page->cpu_addr);
    } else {
      printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->label, page->cpu_addr);
    }
    list_del(&page->link);
    kfree(page);
  }
  kfree(pool);
}
EXPORT_SYMBOL(dma_pool_destroy);

void* dma_pool_alloc(dma_block_pool* pool, int flags, dma_addr_t* handle) {
  for (;;) {
    u32 irq;
    spin_lock_irqsave(&pool->lock, irq);
    dma_pool_page* page = nullptr;
    int block = -1;
    for (list_head* l = pool->pages.next; l != &pool->pages && block < 0; l = l->next) {
      page = of_link(l);
      block = take_block(pool, page);
    }
    if (block < 0) {
      page = alloc_chunk(pool);
      if (page) {
        list_add(&page->link, &pool->pages);
        block = take_block(pool, page);
      }
    }
    if (block >= 0) {
      page->used++;
      u32 offset = (u32)block * pool->block_size;
      *handle = page->bus_addr + offset;
      spin_unlock_irqrestore(&pool->lock, irq);
      return static_cast<char*>(page->cpu_addr) + offset;
    }
    if (!(flags & __GFP_WAIT)) {
      spin_unlock_irqrestore(&pool->lock, irq);
      return nullptr;
    }
    DECLARE_WAITQUEUE(wait, current);
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&pool->waiters, &wait);
    spin_unlock_irqrestore(&pool->lock, irq);
    schedule_timeout(kRetryTicks);
    remove_wait_queue(&pool->waiters, &wait);
  }
}
EXPORT_SYMBOL(dma_pool_alloc);

void dma_pool_free(dma_block_pool* pool, void* vaddr, dma_addr_t dma) {
  u32 irq;
  spin_lock_irqsave(&pool->lock, irq);
  for (list_head* l = pool->pages.next; l != &pool->pages; l = l->next) {
    dma_pool_page* page = of_link(l);
    if (dma < page->bus_addr || dma - page->bus_addr >= pool->chunk_size) continue;
    u32 block = (dma - page->bus_addr) / pool->block_size;
    page->used--;
    page->free_map[block / kBitsPerWord] |= 1u << (block % kBitsPerWord);
    if (waitqueue_active(&pool->waiters)) wake_up(&pool->waiters);
    spin_unlock_irqrestore(&pool->lock, irq);
    return;
  }
  spin_unlock_irqrestore(&pool->lock, irq);
  if (pool->dev)
    printk(KERN_ERR "%s %s: dma_pool_free %s, %p/%lx (bad dma)\n", owner_name(pool->dev), pool->dev->bus_id,
           pool->label, vaddr, (unsigned long)dma);
  else
    printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->label, vaddr, (unsigned long)dma);
}
EXPORT_SYMBOL(dma_pool_free);

}  // namespace tavro
