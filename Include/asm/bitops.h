// Bit operations on words in memory. The test-and-set and clear forms are single locked
// instructions, so a bit can serve as a lock against interrupt-time code.
#pragma once
#include "linux/types.h"

namespace tavro {

// The old value of bit nr (0 or 1), now set.
inline int test_and_set_bit(int nr, volatile void* addr) {
  int old;
  asm volatile("lock; btsl %2, %1\n\tsbbl %0, %0"
               : "=r"(old), "+m"(*static_cast<volatile u32*>(addr))
               : "Ir"(nr)
               : "memory", "cc");
  return -old;
}

// The old value of bit nr (0 or 1), now clear.
inline int test_and_clear_bit(int nr, volatile void* addr) {
  int old;
  asm volatile("lock; btrl %2, %1\n\tsbbl %0, %0"
               : "=r"(old), "+m"(*static_cast<volatile u32*>(addr))
               : "Ir"(nr)
               : "memory", "cc");
  return -old;
}

inline void set_bit(int nr, volatile void* addr) {
  asm volatile("lock; btsl %1, %0"
               : "+m"(*static_cast<volatile u32*>(addr))
               : "Ir"(nr)
               : "memory", "cc");
}

inline void clear_bit(int nr, volatile void* addr) {
  asm volatile("lock; btrl %1, %0"
               : "+m"(*static_cast<volatile u32*>(addr))
               : "Ir"(nr)
               : "memory", "cc");
}

inline int test_bit(int nr, const volatile void* addr) {
  return (static_cast<const volatile u32*>(addr)[nr >> 5] >> (nr & 31)) & 1;
}

// The first clear bit at or after offset below size, or size; a word at a time.
inline int find_next_zero_bit(const void* addr, int size, int offset) {
  const u32* map = static_cast<const u32*>(addr);
  for (int bit = offset; bit < size;) {
    u32 word = ~map[bit >> 5] >> (bit & 31);
    if (word) {
      bit += __builtin_ctz(word);
      return bit < size ? bit : size;
    }
    bit = ((bit >> 5) + 1) << 5;
  }
  return size;
}

}  // namespace tavro
