// kmalloc and kfree straight from OS/2 fixed memory, until the allocators stand on the host
// allocator. Each block carries, just below the address handed out, the raw OS/2 block.
#include "dev32/qventry.h"
#include "linux/slab.h"

namespace tavro {

namespace {

struct block_header {
  u32 raw;
  u32 magic;
  u32 reserved[2];
} __packed;
static_assert(sizeof(block_header) == 16);

constexpr u32 KMALLOC_MAGIC = 0x4B4D4C43;

}  // namespace

void* kmalloc(size_t size, int) {
  if (size == 0 || size > 0x10000000) return nullptr;
  u32 raw, p;
  if (size < 4096) {
    if (DevHlp_VMAllocate(VMDHA_FIXED, size + sizeof(block_header), 0xFFFFFFFF, &raw)) return nullptr;
    p = raw + sizeof(block_header);
  } else {
    // Two pages spare: an 8 KB boundary at least one page in, with room for the header below.
    u32 aligned, allocated;
    if (!ZAV_VMAllocAligned(VMDHA_FIXED, size + 8192, &aligned, &allocated, &raw)) return nullptr;
    p = ZAV_AlignMemory(raw + 4096);
  }
  block_header* h = reinterpret_cast<block_header*>(p) - 1;
  h->raw = raw;
  h->magic = KMALLOC_MAGIC;
  return reinterpret_cast<void*>(p);
}

void kfree(const void* block) {
  if (!block) return;
  const block_header* h = static_cast<const block_header*>(block) - 1;
  if (h->magic != KMALLOC_MAGIC) return;
  u32 raw = h->raw;
  const_cast<block_header*>(h)->magic = 0;
  DevHlp_VMFreeBlock(raw);
}

}  // namespace tavro
