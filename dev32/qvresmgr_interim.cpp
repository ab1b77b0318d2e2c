// What the Resource Manager registration reads from parts of the driver not yet built: the
// phase handler's device-tree switch and the build's date.
#include "linux/types.h"

namespace tavro {

namespace {
constexpr const char kDate[] = __DATE__;  // "Mmm dd yyyy"

constexpr u8 month_of(const char* d) {
  constexpr const char names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (u8 m = 0; m < 12; m++)
    if (names[m * 3] == d[0] && names[m * 3 + 1] == d[1] && names[m * 3 + 2] == d[2]) return m + 1;
  return 0;
}
constexpr u8 digit(char c) { return c == ' ' ? 0 : (u8)(c - '0'); }
}  // namespace

u32 doqvdevtree;
u16 qv_BuildYear = (u16)(digit(kDate[7]) * 1000 + digit(kDate[8]) * 100 + digit(kDate[9]) * 10 + digit(kDate[10]));
u8 qv_BuildMonth = month_of(kDate);
u8 qv_BuildDay = (u8)(digit(kDate[4]) * 10 + digit(kDate[5]));

}  // namespace tavro
