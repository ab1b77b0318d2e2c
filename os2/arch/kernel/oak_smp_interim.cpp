// Stand-in for the TLB services of the architecture layer until their own code exists.
#include "asm/pgtable.h"

namespace tavro {

// No table of this system is ever loaded into the processor: there is nothing to flush.
void flush_tlb_all(void) {}
void flush_tlb_page(vm_area_struct*, unsigned long) {}

}  // namespace tavro
