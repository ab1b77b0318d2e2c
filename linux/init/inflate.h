// The gzip decoder of the initial archive: one member at a time, its output handed on a window
// at a time. One instance, used by the first kernel thread during boot.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr u32 INFLATE_WINDOW = 32768;

// Where a member's output and its messages go.
struct gunzip_sink {
  void (*flush)(const u8* data, u32 count);  // a full window, and what is left at the end
  void (*error)(const char* message);        // every message; the receiver keeps what it wants
};

// Decodes the gzip member at the start of in (len bytes): 0 when its data, CRC and length were
// right, -1 after a message. The window is the caller's, INFLATE_WINDOW bytes. *used: the bytes
// of in read, trailer included; whole bytes the decoder read ahead are not counted.
int gunzip_archive(const u8* in, u32 len, u32* used, u8* window, const gunzip_sink* sink);

}  // namespace tavro
