// One integer of an option's text, until the option parser takes its place.
#include "linux/kernel.h"

namespace tavro {

// 1 and the text advanced past the number, or 0 when the text holds none.
int get_option(char** str, int* pint) {
  char* end;
  long v = simple_strtol(*str, &end, 0);
  if (end == *str) return 0;
  *pint = (int)v;
  *str = end;
  return 1;
}

}  // namespace tavro
