// Page geometry of i386.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr u32 PAGE_SHIFT = 12;
constexpr u32 PAGE_SIZE = 1u << PAGE_SHIFT;
constexpr u32 PAGE_MASK = ~(PAGE_SIZE - 1);

// Kernel memory starts here; everything below belongs to OS/2 programs.
constexpr u32 PAGE_OFFSET = 0xC0000000;

}  // namespace tavro
