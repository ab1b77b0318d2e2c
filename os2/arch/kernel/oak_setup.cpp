// oak_setup: the processor records of the boot code, and setup_arch.
#include "asm/processor.h"

namespace tavro {

// The records below name only what is not zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// hlt is taken to work until "no-hlt" says otherwise.
cpuinfo_x86 new_cpu_data = {.x86 = 3, .hlt_works_ok = 1, .cpuid_level = -1};
cpuinfo_x86 boot_cpu_data = {.x86 = 3, .hlt_works_ok = 1, .cpuid_level = -1};

}  // namespace tavro
