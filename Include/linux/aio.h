// The asynchronous-I/O context record an address space embeds as its default context. Its
// fields come with asynchronous I/O; until then it keeps its place and size.
#pragma once
#include "linux/types.h"

namespace tavro {

struct kioctx {
  u8 fields[176];
} __packed;
static_assert(sizeof(kioctx) == 176);

}  // namespace tavro
