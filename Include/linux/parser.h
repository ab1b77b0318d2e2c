// Matching of a text, such as one mount option, against a table of patterns with simple
// conversions; the matched parts come back as substrings of the unchanged text.
#pragma once
#include "linux/types.h"

namespace tavro {

// One row of a match table; the last row has a null pattern, and its token is the answer
// when no row matches.
struct match_token {
  int token;
  const char* pattern;
};
typedef struct match_token match_table_t[];

// At most this many substrings per match.
constexpr int MAX_OPT_ARGS = 3;

// [from, to) of the matched text.
struct substring_t {
  char* from;
  char* to;
};

// The token of the first row whose pattern matches the whole text, args filled with its
// conversions' substrings. Patterns: "%s" (the rest, or at most a width of characters, never
// empty), "%d", "%u", "%o", "%x" (as far as simple_strtol/simple_strtoul read), "%%".
int match_token(char* s, match_table_t table, substring_t args[]);
// The substring's number in base 0, 8 or 16: 0, -ENOMEM when no copy can be made, -EINVAL
// when it has no digit. *result is set only on success.
int match_int(substring_t* s, int* result);
int match_octal(substring_t* s, int* result);
int match_hex(substring_t* s, int* result);
// Copies the substring and a terminator into to; its length. There is no bound: to must hold
// s->to - s->from + 1 bytes (callers inside the driver size it so, or use match_strdup).
int match_strcpy(char* to, substring_t* s);
// The substring in a new kmalloc block, or null.
char* match_strdup(substring_t* s);

}  // namespace tavro
