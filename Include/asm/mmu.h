// The architecture part of an address-space record: its local descriptor table.
#pragma once
#include "asm/semaphore.h"

namespace tavro {

struct mm_context_t {
  s32 size;       // descriptors in the table
  semaphore sem;  // guards changes of the table
  void* ldt;      // the table, or null for the default one
} __packed;
static_assert(sizeof(mm_context_t) == 28);

}  // namespace tavro
