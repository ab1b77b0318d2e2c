// ll_vsprintf: number parsing, formatting and scanning (being written).
#include "linux/kernel.h"

namespace tavro {
int vscnprintf(char* buf, size_t size, const char*, va_list) {
  if (size) buf[0] = 0;
  return 0;
}
}  // namespace tavro
