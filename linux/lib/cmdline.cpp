// ll_cmdline: integers, integer lists and memory sizes out of boot-option values.
#include "linux/kernel.h"
#include "linux/module.h"

namespace tavro {

namespace {

// The end of the integer at s (base as simple_strtol's base 0), or s when no digit is there:
// a lone '-' is not a number.
char* integer_end(char* s, long* value) {
  char* end;
  *value = simple_strtol(s, &end, 0);
  if (*s == '-' && end == s + 1) return s;
  return end;
}

}  // namespace

int get_option(char** str, int* pint) {
  char* cur = *str;
  if (!cur || !*cur) return 0;
  long value;
  char* end = integer_end(cur, &value);
  if (end == cur) return 0;
  *pint = (int)value;
  if (*end == ',') {
    *str = end + 1;
    return 2;
  }
  *str = end;
  return 1;
}
EXPORT_SYMBOL(get_option);

char* get_options(const char* str, int nints, int* ints) {
  char* cur = const_cast<char*>(str);
  int i = 1;
  while (i < nints) {
    int res = get_option(&cur, ints + i);
    if (res == 0) break;
    i++;
    if (res == 1) break;
  }
  ints[0] = i - 1;
  return cur;
}
EXPORT_SYMBOL(get_options);

unsigned long long memparse(char* ptr, char** retptr) {
  char* end;
  unsigned long long size = simple_strtoull(ptr, &end, 0);
  switch (*end) {
    case 'G':
    case 'g':
      size <<= 10;
      [[fallthrough]];
    case 'M':
    case 'm':
      size <<= 10;
      [[fallthrough]];
    case 'K':
    case 'k':
      size <<= 10;
      end++;
      break;
    default:
      break;
  }
  if (retptr) *retptr = end;
  return size;
}
EXPORT_SYMBOL(memparse);

}  // namespace tavro
