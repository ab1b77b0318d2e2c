// Open flags the kernel core reads. Macros, as the C library's of the same names and values
// may already be.
#pragma once

#ifndef O_NONBLOCK
#define O_NONBLOCK 0x800
#endif
