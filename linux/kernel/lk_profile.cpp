// The boot-time profiling buffer: "profile=" sets its granularity, and the start-up takes one
// counter per 2^prof_shift bytes of the kernel's code. Nothing counts into it.
#include "asm/sections.h"
#include "linux/bootmem.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/profile.h"

namespace tavro {

int prof_on;
int prof_shift;
u32 prof_len;
u32* prof_buffer;

namespace {

constexpr unsigned long kBufferAlign = 128;
constexpr unsigned long kBufferGoal = 0xC1000000;

int profile_setup(char* str) {
  int par;
  if (get_option(&str, &par)) {
    prof_shift = par;
    prof_on = 1;
    printk(KERN_INFO "kernel profiling enabled\n");
  }
  return 1;
}

}  // namespace

__setup("profile=", profile_setup);

void profile_init(void) {
  if (!prof_on) return;
  prof_len = (u32)(_etext - _text) >> prof_shift;
  prof_buffer = static_cast<u32*>(__alloc_bootmem(prof_len * sizeof(u32) + 4095, kBufferAlign, kBufferGoal));
}

}  // namespace tavro
