// printk until the kernel log exists: each message is formatted and kept, in order, in a
// buffer of the last 16 KB of text; nothing reaches a screen or a file yet.
#include "linux/kernel.h"
#include "linux/string.h"

namespace tavro {

namespace {
constexpr u32 kEarlyLogSize = 16384;
char early_log[kEarlyLogSize + 1];
u32 early_log_len;
}  // namespace

int vprintk(const char* fmt, va_list args) {
  char line[1024];
  int n = vscnprintf(line, sizeof line, fmt, args);
  if (n <= 0) return n;
  u32 len = (u32)n;
  if (early_log_len + len > kEarlyLogSize) {
    u32 drop = early_log_len + len - kEarlyLogSize;
    if (drop > early_log_len) drop = early_log_len;
    memmove(early_log, early_log + drop, early_log_len - drop);
    early_log_len -= drop;
  }
  memcpy(early_log + early_log_len, line, len);
  early_log_len += len;
  early_log[early_log_len] = 0;
  return n;
}

int printk(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vprintk(fmt, args);
  va_end(args);
  return n;
}

const char* qv_printk_text() { return early_log; }

void qv_printk_clear() {
  early_log_len = 0;
  early_log[0] = 0;
}

}  // namespace tavro
