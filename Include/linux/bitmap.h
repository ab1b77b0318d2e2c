// Bit arrays of any length, as CPU masks use them. A map of n bits is ceil(n / 32) words; bit k
// is bit k % 32 of word k / 32. Bits at or above n in the last word are not part of the map:
// the tests, the weight and the shifts leave them out, while complement, and, or work on whole
// words.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr int BITS_PER_LONG = 32;
constexpr int BITS_TO_LONGS(int bits) { return (bits + BITS_PER_LONG - 1) / BITS_PER_LONG; }

int bitmap_empty(const unsigned long* bitmap, int bits);
int bitmap_full(const unsigned long* bitmap, int bits);
int bitmap_equal(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits);
void bitmap_complement(unsigned long* bitmap, int bits);
void bitmap_and(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2,
                int bits);
void bitmap_or(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2,
               int bits);
int bitmap_weight(const unsigned long* bitmap, int bits);
// dst = src moved by shift bits towards bit 0 (right) or towards bit bits - 1 (left); the
// vacated bits are 0, and a shift of bits or more empties the map. dst may be src. Only the
// map's own words are written, the last one masked to bits.
void bitmap_shift_right(unsigned long* dst, const unsigned long* src, int shift, int bits);
void bitmap_shift_left(unsigned long* dst, const unsigned long* src, int shift, int bits);

// The text form: 32-bit chunks in hexadecimal, most significant first, joined by ",";
// the top chunk has as many digits as its bits need, the others 8 ('01,00000003'). Answers
// the characters written, without the terminator; nothing is written when buflen is 0.
int bitmap_scnprintf(char* buf, unsigned int buflen, const unsigned long* maskp, int nmaskbits);
// Reads the text form from the caller's memory, one character at a time, at most ubuflen of
// them: 0, -EFAULT when a character cannot be read, -EINVAL for a malformed text, -EOVERFLOW
// for a chunk over 32 bits or a value over nmaskbits. White space may stand around a chunk, not
// inside it; leading zero chunks are ignored.
int bitmap_parse(const char* ubuf, unsigned int ubuflen, unsigned long* maskp, int nmaskbits);

}  // namespace tavro
