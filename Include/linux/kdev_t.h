// Device numbers: a 12-bit major and a 20-bit minor in 32 bits.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr u32 MINORBITS = 20;
constexpr u32 MINORMASK = (1u << MINORBITS) - 1;

constexpr u32 MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr u32 MINOR(u32 dev) { return dev & MINORMASK; }
constexpr u32 MKDEV(u32 major, u32 minor) { return major << MINORBITS | minor; }

// A number in the user's encoding (major in bits 8-19; minor in bits 0-7, continued in bits
// 20-31 as its bits 8-19) in the kernel's.
constexpr u32 new_decode_dev(u32 dev) {
  return MKDEV((dev & 0xFFF00) >> 8, (dev & 0xFF) | ((dev >> 12) & 0xFFF00));
}
constexpr u32 new_encode_dev(u32 dev) {
  return (MINOR(dev) & 0xFF) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xFFu) << 12);
}

}  // namespace tavro
