// Boot memory straight from OS/2: one memory object per request, nothing recorded.
#include "linux/bootmem.h"

#include "os2/devhlp.h"
#include "os2/qv_host_services.h"

namespace tavro {

// Each allocation or free is a single DevHlp call, so the init functions have nothing to prepare
// and need not run first.
struct pglist_data {
  u32 node_id;
} __packed;
pglist_data contig_page_data;

namespace {
constexpr const char* kModule = "om_bootmem";
constexpr u32 kAnyPhys = 0xFFFFFFFF;
}  // namespace

// The last two arguments are ignored and cannot steer placement; a nonzero DevHlp code becomes
// null.
void* __alloc_bootmem(unsigned long size, unsigned long, unsigned long) {
  u32 linear = 0;
  if (DevHlp_VMAllocate(QV_BOOTMEM_FLAGS, size, kAnyPhys, &linear)) return nullptr;
  return reinterpret_cast<void*>(linear);
}

// Pass the start address __alloc_bootmem returned: the size is ignored, so a block cannot be freed
// in part.
void free_bootmem(unsigned long addr, unsigned long) { DevHlp_VMFreeBlock(addr); }

unsigned long init_bootmem_core(pglist_data*, unsigned long, unsigned long, unsigned long) {
  return 0;
}

unsigned long init_bootmem(unsigned long start, unsigned long pages) {
  return init_bootmem_core(&contig_page_data, start, 0, pages);
}

void reserve_bootmem(unsigned long, unsigned long) {
  QV_not_implemented("reserve_bootmem", kModule);
}

// Hands no pages over, hence the count of 0.
unsigned long free_all_bootmem(void) {
  QV_not_implemented("free_all_bootmem", kModule);
  return 0;
}

}  // namespace tavro
