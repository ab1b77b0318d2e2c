// oak_bugs: the processor checks near the end of start_kernel, and the boot options that
// change what they find.
#include "asm/processor.h"
#include "linux/init.h"

namespace tavro {

u8 mca_pentium_flag;

namespace {

int no_halt(char*) {
  boot_cpu_data.hlt_works_ok = 0;
  return 1;
}

int mca_pentium(char*) {
  mca_pentium_flag = 1;
  return 1;
}

// The control register that goes with it belongs to OS/2 and is left alone: the FPU check
// finds no coprocessor and stops the boot.
int no_387(char*) {
  boot_cpu_data.hard_math = 0;
  return 1;
}

}  // namespace

__setup("no-hlt", no_halt);
__setup("mca-pentium", mca_pentium);
__setup("no387", no_387);

}  // namespace tavro
