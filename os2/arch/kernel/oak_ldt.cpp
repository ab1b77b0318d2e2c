// The local descriptor table of an address space that has none of its own.
#include "asm/desc.h"

namespace tavro {

desc_struct default_ldt[DEFAULT_LDT_ENTRIES];

}  // namespace tavro
