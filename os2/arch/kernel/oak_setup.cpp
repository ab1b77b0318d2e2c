// oak_setup: the processor records of the boot code, and setup_arch, the first architecture
// step of start_kernel.
#include "asm/processor.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "os2/qvinit.h"

// Bounds of the 32-bit code and data, placed by the image's linker script (0 in a hosted build).
extern "C" char _text[] __attribute__((weak));
extern "C" char _etext[] __attribute__((weak));
extern "C" char _edata[] __attribute__((weak));

namespace tavro {

// The records below name only what is not zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// hlt is taken to work until "no-hlt" says otherwise.
cpuinfo_x86 new_cpu_data = {.x86 = 3, .hlt_works_ok = 1, .cpuid_level = -1};
cpuinfo_x86 boot_cpu_data = {.x86 = 3, .hlt_works_ok = 1, .cpuid_level = -1};
char command_line[COMMAND_LINE_SIZE];

// saved_command_line is written by the boot script's "vmlinuz" only, but it is not this code's
// to trust: at most 255 characters are read, and the copy is always terminated.
void setup_arch(char** cmdline_p) {
  init_mm.start_code = reinterpret_cast<u32>(_text);
  init_mm.end_code = reinterpret_cast<u32>(_etext);
  init_mm.end_data = reinterpret_cast<u32>(_edata);
  boot_cpu_data = new_cpu_data;
  strncpy(command_line, saved_command_line, COMMAND_LINE_SIZE - 1);
  command_line[COMMAND_LINE_SIZE - 1] = 0;
  *cmdline_p = command_line;
  setup_memory();
}

int setup_memory(void) { return 0; }

// Nothing is patched at run time.
void apply_alternatives(void*, void*) {}
void alternative_instructions(void) {}

}  // namespace tavro
