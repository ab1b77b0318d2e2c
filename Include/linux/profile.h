// The boot-time profiling buffer ("profile="): one counter per 2^prof_shift bytes of kernel
// code, made by profile_init at start-up when the option was given.
#pragma once
#include "linux/types.h"

namespace tavro {

extern int prof_on;
extern int prof_shift;
extern u32 prof_len;
extern u32* prof_buffer;

void profile_init(void);

}  // namespace tavro
