// ll_vsprintf: the number parsers, the bounded formatter and the scanner. No floating point, no
// allocation, no locks: printk and interrupt handlers format through here on any stack.
#include "linux/ctype.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

namespace {

// SIGN and LARGE are set by the conversion letter, the others by flag characters; %p without a
// width sets ZEROPAD too. They are separate bits because number() gets them combined in `type`.
constexpr int ZEROPAD = 0x01;
constexpr int SIGN = 0x02;
constexpr int PLUS = 0x04;
constexpr int SPACE = 0x08;
constexpr int LEFT = 0x10;
constexpr int SPECIAL = 0x20;
constexpr int LARGE = 0x40;

constexpr const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr const char kLargeDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Strings at addresses in the first page are taken for null pointers.
constexpr uintptr_t kNullPage = 4096;

// Cleared by the first report, so a caller that keeps passing bad sizes warns once only.
bool warn_negative_size = true;

// Only hexadecimal characters count as digits, so bases above 16 take no letters beyond 'f'.
unsigned digit_value(char c) {
  if (isdigit(c)) return (unsigned)(c - '0');
  // Both cases fold to upper case first: 'c' becomes 'C' and gives 12.
  return (unsigned)(toupper((unsigned char)c) - 'A' + 10);
}

// Base 0 picks the base from the prefix and skips it; an explicit base never skips one.
const char* choose_base(const char* cp, unsigned* base) {
  if (*base) return cp;
  if (cp[0] != '0') {
    *base = 10;
    return cp;
  }
  // The prefix counts only with a hexadecimal digit behind it. "0xg" is therefore read as octal:
  // the 0 is skipped and parsing stops at the 'x' with value 0.
  if (cp[1] == 'x' && isxdigit(cp[2])) {
    *base = 16;
    return cp + 2;
  }
  *base = 8;
  return cp + 1;
}

// Moves the caller's pointer to the first character that is not a digit.
int skip_atoi(const char** s) {
  int i = 0;
  while (isdigit(**s)) i = i * 10 + *((*s)++) - '0';
  return i;
}

// Every stored character passes put(): it lands only while inside the buffer, but the count
// goes on so that the caller learns how long the whole output would have been.
struct sink {
  char* buf;
  u32 room;  // bytes that may be stored from buf on
  u32 len;

  void put(char c) {
    // With room 4, "hello" stores "hell" and leaves len at 5; vsnprintf then puts the terminator
    // over the second 'l'.
    if (len < room) buf[len] = c;
    len++;
  }
  // A negative n writes nothing, so callers pass differences such as width - len unchecked.
  void pad(char c, int n) {
    while (n-- > 0) put(c);
  }
};

// Works out the padding first, by taking sign, prefix and digits off the width, then emits in
// order: spaces, sign, prefix, zeros, digits, trailing spaces. "%#06x" of 0x2a: 6 less 2 for the
// prefix less 2 digits leaves 2 zeros, giving 0x002a.
void number(sink* out, u64 num, unsigned base, int width, int precision, int type) {
  const char* digits = (type & LARGE) ? kLargeDigits : kDigits;
  // Zeros behind the digits would change the value, so left alignment wins over zero padding.
  if (type & LEFT) type &= ~ZEROPAD;
  char fill = (type & ZEROPAD) ? '0' : ' ';

  char sign = 0;
  if (type & SIGN) {
    if ((s64)num < 0) {
      sign = '-';
      // Negating the unsigned value also gives the right magnitude for the most negative number,
      // which has no positive s64.
      num = -num;
    } else if (type & PLUS) {
      sign = '+';
    } else if (type & SPACE) {
      sign = ' ';
    }
    if (sign) width--;
  }
  if (type & SPECIAL) {
    if (base == 16)
      width -= 2;
    else if (base == 8)
      width--;
  }

  // Digits are collected lowest first and emitted backwards. Base 8, the smallest base passed
  // here, needs 22 of them for 64 bits.
  char tmp[66];
  int i = 0;
  if (num == 0) tmp[i++] = '0';
  while (num != 0) {
    // The remainder comes from the quotient, so only libgcc's plain 64-bit division is used.
    u64 quotient = num / base;
    tmp[i++] = digits[num - quotient * base];
    num = quotient;
  }
  // From here precision is the number of digits to emit, leading zeros included, and width is only
  // what remains to be padded.
  if (i > precision) precision = i;
  width -= precision;

  // Spaces go before the sign and zeros after it: -42 is "  -42" with "%5d" and "-0042" with
  // "%05d". Clearing width keeps the later pads from adding it again.
  if (!(type & (ZEROPAD | LEFT))) {
    out->pad(' ', width);
    width = 0;
  }
  if (sign) out->put(sign);
  if (type & SPECIAL) {
    if (base == 8) {
      out->put('0');
    } else if (base == 16) {
      out->put('0');
      out->put((type & LARGE) ? 'X' : 'x');
    }
  }
  if (!(type & LEFT)) {
    out->pad(fill, width);
    width = 0;
  }
  out->pad('0', precision - i);
  while (i > 0) out->put(tmp[--i]);
  out->pad(' ', width);
}

}  // namespace

// Stops at the first character that is no digit of the base and reports it through endp, which may
// be null. "0x1fz" with base 0 gives 31 and leaves endp at the 'z'. Leading blanks are not
// skipped; vsscanf does that itself.
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base) {
  cp = choose_base(cp, &base);
  unsigned long result = 0;
  unsigned value;
  while (isxdigit(*cp) && (value = digit_value(*cp)) < base) {
    result = result * base + value;
    cp++;
  }
  if (endp) *endp = const_cast<char*>(cp);
  return result;
}
EXPORT_SYMBOL(simple_strtoul);

long simple_strtol(const char* cp, char** endp, unsigned int base) {
  if (*cp == '-') return (long)-simple_strtoul(cp + 1, endp, base);
  return (long)simple_strtoul(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtol);

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base) {
  cp = choose_base(cp, &base);
  unsigned long long result = 0;
  unsigned value;
  while (isxdigit(*cp) && (value = digit_value(*cp)) < base) {
    result = result * base + value;
    cp++;
  }
  if (endp) *endp = const_cast<char*>(cp);
  return result;
}
EXPORT_SYMBOL(simple_strtoull);

long long simple_strtoll(const char* cp, char** endp, unsigned int base) {
  if (*cp == '-') return (long long)-simple_strtoull(cp + 1, endp, base);
  return (long long)simple_strtoull(cp, endp, base);
}

// Returns the length of the whole output without the terminator, even when the buffer was too
// small. With size 0 nothing is stored and only the length is worked out.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  // Sizes from 0x80000000 up are refused, as a length subtraction that went below zero would
  // produce them. The buffer is left untouched, without a terminator.
  if ((int)size < 0) {
    if (warn_negative_size) {
      warn_negative_size = false;
      QV_WARN("vsnprintf", "ll_vsprintf", 262);
    }
    return 0;
  }

  // A buffer that would reach past the top of the address space ends at its last byte
  // (sprintf passes the largest size there is); nothing is ever stored beyond that.
  sink out = {buf, (u32)size, 0};
  uintptr_t top = ~(uintptr_t)0;
  // Comparing size - 1 avoids the overflow that buf + size could have. For a buffer at 0xC0000000
  // and size 0x7FFFFFFF, room becomes 0x40000000.
  if (size && size - 1 > top - (uintptr_t)buf) out.room = (u32)(top - (uintptr_t)buf) + 1;

  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }

    int flags = 0;
    for (;;) {
      ++fmt;
      if (*fmt == '-')
        flags |= LEFT;
      else if (*fmt == '+')
        flags |= PLUS;
      else if (*fmt == ' ')
        flags |= SPACE;
      else if (*fmt == '#')
        flags |= SPECIAL;
      else if (*fmt == '0')
        flags |= ZEROPAD;
      else
        break;
    }

    // -1 stands for no width given; %p depends on telling that from a real one.
    int width = -1;
    if (isdigit(*fmt)) {
      width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
      ++fmt;
      width = va_arg(args, int);
      if (width < 0) {
        // A negative width argument means left alignment in its absolute value, as in standard
        // printf.
        width = -width;
        flags |= LEFT;
      }
    }

    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (isdigit(*fmt)) {
        precision = skip_atoi(&fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
      } else {
        precision = 0;
      }
      if (precision < 0) precision = 0;
    }

    int qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z') {
      qualifier = *fmt++;
      if (qualifier == 'l' && *fmt == 'l') {
        qualifier = 'L';
        ++fmt;
      }
    }

    unsigned base = 10;
    switch (*fmt) {
      case 'c': {
        if (!(flags & LEFT)) out.pad(' ', width - 1);
        out.put((char)(unsigned char)va_arg(args, int));
        if (flags & LEFT) out.pad(' ', width - 1);
        continue;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if ((uintptr_t)s < kNullPage) s = "<NULL>";
        // A missing precision is -1, which becomes the largest size_t and so sets no limit. With a
        // precision, strnlen reads no further than that, so the string needs no terminator.
        int len = (int)strnlen(s, (size_t)precision);
        if (!(flags & LEFT)) out.pad(' ', width - len);
        for (int i = 0; i < len; i++) out.put(s[i]);
        if (flags & LEFT) out.pad(' ', width - len);
        continue;
      }
      case 'p':
        if (width == -1) {
          width = 2 * (int)sizeof(void*);
          flags |= ZEROPAD;
        }
        number(&out, (uintptr_t)va_arg(args, void*), 16, width, precision, flags);
        continue;
      case 'n':
        *va_arg(args, int*) = (int)out.len;
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o':
        base = 8;
        break;
      case 'X':
        flags |= LARGE;
        base = 16;
        break;
      case 'x':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= SIGN;
        break;
      case 'u':
        break;
      // An unknown conversion is echoed without its flags and width, "%5y" as "%y", and takes no
      // argument.
      default:
        out.put('%');
        if (!*fmt) {
          --fmt;  // the loop's step lands back on the terminator
          continue;
        }
        out.put(*fmt);
        continue;
    }

    u64 num;
    if (qualifier == 'L') {
      num = va_arg(args, u64);
    } else if (qualifier == 'Z' || qualifier == 'z') {
      num = va_arg(args, size_t);
    } else if (qualifier == 'h') {
      // A short arrives promoted to int, so it is cut back to 16 bits first: 0x1FFFF prints as -1
      // with "%hd" and 65535 with "%hu".
      u16 v = (u16)va_arg(args, int);
      num = (flags & SIGN) ? (u64)(s64)(s16)v : v;
    } else {
      u32 v = va_arg(args, u32);
      // number() tests the sign on 64 bits, so signed values must be extended here; otherwise "%d"
      // of -1 would print 4294967295.
      num = (flags & SIGN) ? (u64)(s64)(s32)v : v;
    }
    number(&out, num, base, width, precision, flags);
  }

  // The terminator is not counted in len. When the output filled the buffer, it replaces the last
  // stored character.
  if (out.len < out.room)
    buf[out.len] = 0;
  else if (out.room)
    buf[out.room - 1] = 0;
  return (int)out.len;
}
EXPORT_SYMBOL(vsnprintf);

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}
EXPORT_SYMBOL(snprintf);

// Callers add the answers up to move through a buffer, so an empty buffer answers 0, not -1.
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  if (size == 0) return 0;
  int i = vsnprintf(buf, size, fmt, args);
  // Answers what was really stored: 12 characters of output into a buffer of 8 give 7.
  return (size_t)i < size ? i : (int)size - 1;
}
EXPORT_SYMBOL(vscnprintf);

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}
EXPORT_SYMBOL(scnprintf);

int vsprintf(char* buf, const char* fmt, va_list args) {
  // The largest size that vsnprintf does not take for negative. There is no real limit here: the
  // caller must provide enough room.
  return vsnprintf(buf, 0x7FFFFFFF, fmt, args);
}
EXPORT_SYMBOL(vsprintf);

int sprintf(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, 0x7FFFFFFF, fmt, args);
  va_end(args);
  return i;
}
EXPORT_SYMBOL(sprintf);

// Returns the number of fields stored, ending at the first mismatch or when either string runs
// out; fields stored before that keep their values. Empty input gives 0.
int vsscanf(const char* buf, const char* fmt, va_list args) {
  const char* str = buf;
  int stored = 0;

  while (*fmt && *str) {
    // Blanks in the format match any run of blanks in the input, even an empty one.
    if (isspace(*fmt)) {
      while (isspace(*fmt)) ++fmt;
      while (isspace(*str)) ++str;
      continue;
    }
    if (*fmt != '%') {
      if (*fmt++ != *str++) break;
      continue;
    }
    ++fmt;

    // A suppressed field takes no argument and is not counted. Both strings skip to their next
    // blank: "%*d %d" on "12 34" stores only 34.
    if (*fmt == '*') {
      while (*fmt && !isspace(*fmt)) ++fmt;
      while (*str && !isspace(*str)) ++str;
      continue;
    }

    int width = -1;
    if (isdigit(*fmt)) width = skip_atoi(&fmt);
    int qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z')
      qualifier = *fmt++;
    if (!*fmt || !*str) break;

    unsigned base = 10;
    bool is_sign = false;
    switch (*fmt++) {
      case 'c': {
        char* s = va_arg(args, char*);
        // Unlike %s, this skips no leading blanks and adds no terminator.
        int n = width > 0 ? width : 1;
        while (n-- > 0 && *str) *s++ = *str++;
        stored++;
        continue;
      }
      case 's': {
        char* s = va_arg(args, char*);
        while (isspace(*str)) ++str;
        // Without a width n starts at -1 and counts away from 0, so only a blank or the end stops
        // the copy. With one, the destination needs width + 1 bytes.
        for (int n = width; *str && !isspace(*str) && n != 0; n--) *s++ = *str++;
        *s = 0;
        stored++;
        continue;
      }
      case 'n':
        *va_arg(args, int*) = (int)(str - buf);
        continue;
      case '%':
        if (*str++ != '%') return stored;
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'i':
        // Base 0 lets the parser go by the prefix, so "0x1f" gives 31 and "017" gives 15.
        base = 0;
        is_sign = true;
        break;
      case 'd':
        is_sign = true;
        break;
      case 'u':
        break;
      default:
        return stored;
    }

    while (isspace(*str)) ++str;
    // The parsers answer 0 for text without digits, so the first digit is checked before anything
    // is stored. For "-5" that is the '5'; a lone '-' ends the scan.
    char first = (is_sign && *str == '-') ? str[1] : *str;
    bool digit_of_base = base == 16 ? isxdigit(first)
                         : base == 8 ? first >= '0' && first <= '7'
                                     : isdigit(first);
    if (!digit_of_base) break;

    char* next;
    if (qualifier == 'L') {
      u64 v = is_sign ? (u64)simple_strtoll(str, &next, base) : simple_strtoull(str, &next, base);
      *va_arg(args, u64*) = v;
    } else {
      u32 v = is_sign ? (u32)simple_strtol(str, &next, base) : simple_strtoul(str, &next, base);
      // The qualifier decides how many bytes are written, so it must match the caller's variable:
      // 2 for 'h', 8 for 'L', otherwise 4.
      if (qualifier == 'h')
        *va_arg(args, u16*) = (u16)v;
      else
        *va_arg(args, u32*) = v;
    }
    stored++;
    // Goes on right behind the number, so "%d,%d" on "12,34" finds the comma next and returns 2.
    str = next;
  }
  return stored;
}
EXPORT_SYMBOL(vsscanf);

int sscanf(const char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsscanf(buf, fmt, args);
  va_end(args);
  return i;
}
EXPORT_SYMBOL(sscanf);

}  // namespace tavro
