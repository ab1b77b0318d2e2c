// The few C symbols the compiler itself may call (structure copies and clears). Only the image
// links this: in a test binary the host's C library provides them.
#include "linux/string.h"

extern "C" {
void* memcpy(void* d, const void* s, size_t n) { return tavro::memcpy(d, s, n); }
void* memmove(void* d, const void* s, size_t n) { return tavro::memmove(d, s, n); }
void* memset(void* s, int c, size_t n) { return tavro::memset(s, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return tavro::memcmp(a, b, n); }
}
