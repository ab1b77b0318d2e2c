// Device numbers: a 12-bit major and a 20-bit minor in 32 bits.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr u32 MINORBITS = 20;
constexpr u32 MINORMASK = (1u << MINORBITS) - 1;

constexpr u32 MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr u32 MINOR(u32 dev) { return dev & MINORMASK; }
constexpr u32 MKDEV(u32 major, u32 minor) { return major << MINORBITS | minor; }

}  // namespace tavro
