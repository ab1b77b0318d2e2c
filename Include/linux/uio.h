// Segments of vectored I/O as programs pass them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct iovec {
  void* iov_base;
  size_t iov_len;
} __packed;
static_assert(sizeof(iovec) == 8);

// The most segments one call takes.
constexpr unsigned long UIO_MAXIOV = 1024;

// Cuts the segments so that their lengths add up to at most to: the segments left.
unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to);

}  // namespace tavro
