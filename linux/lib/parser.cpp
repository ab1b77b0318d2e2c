// ll_parser: a text against a table of patterns. Substrings point into the text, which is
// never written.
#include "linux/parser.h"

#include "asm/errno.h"
#include "linux/ctype.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/string.h"

namespace tavro {

namespace {

// Where the number a conversion takes at s ends; s itself when it holds no digit.
char* number_end(char* s, char conversion) {
  char* end = s;
  switch (conversion) {
    case 'd':
      simple_strtol(s, &end, 0);
      // A lone minus is no number: simple_strtol steps past it without finding a digit, so the end
      // goes back to s.
      if (*s == '-' && end == s + 1) end = s;
      break;
    case 'u':
      simple_strtoul(s, &end, 0);
      break;
    case 'o':
      simple_strtoul(s, &end, 8);
      break;
    case 'x':
      simple_strtoul(s, &end, 16);
      break;
  }
  return end;
}

// Returns 1 on a match. "uid=%d" on "uid=500" skips the 4 plain characters, records "500" in
// args[0], then compares the empty remainders. A mismatch may leave earlier args filled in.
int match_one(char* s, const char* p, substring_t args[]) {
  if (!p) return 1;
  int argc = 0;
  for (;;) {
    const char* meta = strchr(p, '%');
    // No conversion left: the rest must be equal to its end, so trailing text is a mismatch.
    if (!meta) return strcmp(p, s) == 0;
    size_t plain = (size_t)(meta - p);
    if (strncmp(p, s, plain)) return 0;
    s += plain;
    p = meta + 1;

    int width = -1;
    // The width limits %s alone; the number conversions read past it without using it.
    if (isdigit(*p)) width = (int)simple_strtoul(p, const_cast<char**>(&p), 10);
    if (*p == '%') {
      if (*s++ != '%') return 0;
      p++;
      continue;
    }
    if (argc == MAX_OPT_ARGS) return 0;

    substring_t* arg = &args[argc];
    arg->from = s;
    char conversion = *p++;
    if (conversion == 's') {
      size_t rest = strlen(s);
      if (rest == 0) return 0;
      // "%3s" on "abcdef" takes "abc" and goes on at "def"; without a width %s takes all that is
      // left.
      if (width >= 0 && (size_t)width < rest) rest = (size_t)width;
      arg->to = s + rest;
    } else if (conversion == 'd' || conversion == 'u' || conversion == 'o' || conversion == 'x') {
      arg->to = number_end(s, conversion);
      if (arg->to == arg->from) return 0;
    } else {
      return 0;
    }
    s = arg->to;
    argc++;
  }
}

// The number goes through a terminated copy, so that it cannot run on past the substring.
int match_number(substring_t* s, int* result, int base) {
  size_t len = (size_t)(s->to - s->from);
  char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  memcpy(buf, s->from, len);
  buf[len] = 0;
  char* end;
  long value = simple_strtol(buf, &end, base);
  int ret = 0;
  // An empty substring or a lone minus gives -EINVAL and leaves *result as it was.
  if (end == buf || (*buf == '-' && end == buf + 1))
    ret = -EINVAL;
  else
    *result = (int)value;
  kfree(buf);
  return ret;
}

}  // namespace

// The first matching entry wins, so order matters. The table must end with a null pattern, which
// matches any text and stops the loop; its token is the default.
int match_token(char* s, match_table_t table, substring_t args[]) {
  struct match_token* p = table;
  while (!match_one(s, p->pattern, args)) p++;
  return p->token;
}
EXPORT_SYMBOL(match_token);

// Base 0 follows the prefix: "0x10" gives 16, "010" gives 8.
int match_int(substring_t* s, int* result) { return match_number(s, result, 0); }
EXPORT_SYMBOL(match_int);
int match_octal(substring_t* s, int* result) { return match_number(s, result, 8); }
EXPORT_SYMBOL(match_octal);
int match_hex(substring_t* s, int* result) { return match_number(s, result, 16); }
EXPORT_SYMBOL(match_hex);

// The buffer at to needs room for the length plus the terminator, which the returned count leaves
// out.
int match_strcpy(char* to, substring_t* s) {
  size_t len = (size_t)(s->to - s->from);
  memcpy(to, s->from, len);
  to[len] = 0;
  return (int)len;
}
EXPORT_SYMBOL(match_strcpy);

// The caller owns the copy and releases it with kfree; null when memory runs out.
char* match_strdup(substring_t* s) {
  size_t len = (size_t)(s->to - s->from);
  char* p = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (p) match_strcpy(p, s);
  return p;
}
EXPORT_SYMBOL(match_strdup);

}  // namespace tavro
