// ll_bitmap: tests, logic, shifts, counting and the text form of bit arrays.
#include "linux/bitmap.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/ctype.h"
#include "linux/kernel.h"
#include "linux/module.h"

namespace tavro {

namespace {

// The bits of the last word that belong to a map of bits bits.
unsigned long last_word_mask(int bits) {
  // With 32-bit words, 40 bits leave 8 and give 0xFF; 64 leave none, so the whole last word counts
  // and the mask is all ones.
  int left = bits % BITS_PER_LONG;
  return left ? (1UL << left) - 1 : ~0UL;
}

int hweight32(u32 w) {
  // Sums bits in pairs, then nibbles, then bytes. For 0xFF the steps give 0xAA, 0x44 and 0x08.
  w = w - ((w >> 1) & 0x55555555);
  w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
  w = (w + (w >> 4)) & 0x0F0F0F0F;
  // The multiplication adds the four byte counts into the top byte; their sum is at most 32, so it
  // cannot overflow.
  return (int)((w * 0x01010101) >> 24);
}

// The caller has checked isxdigit; other characters give meaningless values.
unsigned hex_value(int c) { return isdigit(c) ? (unsigned)(c - '0') : (unsigned)(tolower(c) - 'a' + 10); }

}  // namespace

int bitmap_empty(const unsigned long* bitmap, int bits) {
  int k, lim = bits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (bitmap[k]) return 0;
  // k has stopped at the partial word. Its bits beyond the map are masked off, as they may hold
  // anything. A map of 0 bits counts as empty, and as full in bitmap_full.
  if (bits % BITS_PER_LONG && (bitmap[k] & last_word_mask(bits))) return 0;
  return 1;
}
EXPORT_SYMBOL(bitmap_empty);

int bitmap_full(const unsigned long* bitmap, int bits) {
  int k, lim = bits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (~bitmap[k]) return 0;
  if (bits % BITS_PER_LONG && (~bitmap[k] & last_word_mask(bits))) return 0;
  return 1;
}
EXPORT_SYMBOL(bitmap_full);

int bitmap_equal(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits) {
  int k, lim = bits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (bitmap1[k] != bitmap2[k]) return 0;
  if (bits % BITS_PER_LONG && ((bitmap1[k] ^ bitmap2[k]) & last_word_mask(bits))) return 0;
  return 1;
}
EXPORT_SYMBOL(bitmap_equal);

void bitmap_complement(unsigned long* bitmap, int bits) {
  // Whole words are flipped, including bits past the end of the map; the tests and bitmap_weight
  // mask those out.
  for (int k = 0; k < BITS_TO_LONGS(bits); k++) bitmap[k] = ~bitmap[k];
}
EXPORT_SYMBOL(bitmap_complement);

void bitmap_and(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2,
                int bits) {
  // Each word is read before it is written, so dst may be one of the sources.
  for (int k = 0; k < BITS_TO_LONGS(bits); k++) dst[k] = bitmap1[k] & bitmap2[k];
}
EXPORT_SYMBOL(bitmap_and);

void bitmap_or(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2,
               int bits) {
  for (int k = 0; k < BITS_TO_LONGS(bits); k++) dst[k] = bitmap1[k] | bitmap2[k];
}
EXPORT_SYMBOL(bitmap_or);

int bitmap_weight(const unsigned long* bitmap, int bits) {
  int k, w = 0, lim = bits / BITS_PER_LONG;
  for (k = 0; k < lim; k++) w += hweight32(bitmap[k]);
  if (bits % BITS_PER_LONG) w += hweight32(bitmap[k] & last_word_mask(bits));
  return w;
}
EXPORT_SYMBOL(bitmap_weight);

// Upwards from word 0: each destination word reads only source words at or above it.
void bitmap_shift_right(unsigned long* dst, const unsigned long* src, int shift, int bits) {
  if (bits <= 0) return;
  unsigned lim = (unsigned)BITS_TO_LONGS(bits);
  unsigned long mask = last_word_mask(bits);
  // A negative shift is taken as a huge one.
  unsigned off = (unsigned)shift / BITS_PER_LONG, rem = (unsigned)shift % BITS_PER_LONG;
  unsigned k = 0;
  // off < lim is tested first, as lim - off would wrap for a shift past the map; then nothing is
  // copied and the map is cleared.
  for (; off < lim && k < lim - off; k++) {
    unsigned from = k + off;
    unsigned long lower = src[from];
    // Stray bits above the map must go before the shift, or they would move down into it. For 40
    // bits shifted by 4, word 0 gets src[0] >> 4 and the low byte of src[1] << 28.
    if (from == lim - 1) lower &= mask;
    lower >>= rem;
    unsigned long upper = 0;
    // No neighbour for a whole-word shift: a 32-bit word must not be shifted by 32.
    if (rem && from + 1 < lim) {
      upper = src[from + 1];
      if (from + 1 == lim - 1) upper &= mask;
      upper <<= BITS_PER_LONG - rem;
    }
    dst[k] = lower | upper;
    if (k == lim - 1) dst[k] &= mask;
  }
  for (; k < lim; k++) dst[k] = 0;
}
EXPORT_SYMBOL(bitmap_shift_right);

// Downwards from the top word: each destination word reads only source words at or below it.
void bitmap_shift_left(unsigned long* dst, const unsigned long* src, int shift, int bits) {
  if (bits <= 0) return;
  unsigned lim = (unsigned)BITS_TO_LONGS(bits);
  unsigned long mask = last_word_mask(bits);
  // A shift of 36 gives off 1 and rem 4: word 1 becomes src[0] << 4, and word 0 is cleared. The
  // source needs no mask, since its stray bits only move up and the top word is masked.
  unsigned off = (unsigned)shift / BITS_PER_LONG, rem = (unsigned)shift % BITS_PER_LONG;
  unsigned k = lim;
  while (k > off) {
    k--;
    unsigned from = k - off;
    unsigned long upper = src[from] << rem;
    unsigned long lower = 0;
    if (rem && from > 0) lower = src[from - 1] >> (BITS_PER_LONG - rem);
    dst[k] = upper | lower;
    if (k == lim - 1) dst[k] &= mask;
  }
  while (k > 0) dst[--k] = 0;
}
EXPORT_SYMBOL(bitmap_shift_left);

int bitmap_scnprintf(char* buf, unsigned int buflen, const unsigned long* maskp, int nmaskbits) {
  if (buflen) buf[0] = 0;
  // The top word is printed first, and only as wide as its share of the map. A 40-bit map holding
  // 0xAB and 0x1 prints as ab,00000001.
  int chunk_bits = nmaskbits % BITS_PER_LONG;
  if (!chunk_bits) chunk_bits = BITS_PER_LONG;
  const char* sep = "";
  unsigned len = 0;
  for (int word = BITS_TO_LONGS(nmaskbits) - 1; word >= 0; word--) {
    // 64-bit arithmetic: a whole chunk's mask is a shift by 32.
    unsigned long value = maskp[word] & (unsigned long)((1ULL << chunk_bits) - 1);
    // scnprintf returns the characters actually stored, so len stays below a nonzero buflen and
    // long output is cut short.
    len += (unsigned)scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunk_bits + 3) / 4,
                               value);
    chunk_bits = BITS_PER_LONG;
    sep = ",";
  }
  return (int)len;
}
EXPORT_SYMBOL(bitmap_scnprintf);

int bitmap_parse(const char* ubuf, unsigned int ubuflen, unsigned long* maskp, int nmaskbits) {
  // Cleared before any input is read, so a failed parse does not leave the old map in place.
  for (int k = 0; k < BITS_TO_LONGS(nmaskbits); k++) maskp[k] = 0;
  // totaldigits runs over the whole text and is not reset per chunk: " 1 ,2" is accepted, but "1,
  // 2" is refused.
  int nchunks = 0, nbits = 0, totaldigits = 0;
  unsigned char c = 0;
  do {
    u32 chunk = 0;
    int ndigits = 0;
    while (ubuflen) {
      unsigned char previous = c;
      if (get_user(c, ubuf++)) return -EFAULT;
      ubuflen--;
      if (isspace(c)) continue;
      bool ends_chunk = c == '\0' || c == ',';
      // White space may only stand before the first digit or before the chunk's end.
      if (totaldigits && !ends_chunk && isspace(previous)) return -EINVAL;
      if (ends_chunk) break;
      if (!isxdigit(c)) return -EINVAL;
      // One more digit would push a nonzero top digit out of the chunk. Leading zeros pass,
      // however many.
      if (chunk >> (BITS_PER_LONG - 4)) return -EOVERFLOW;
      chunk = (chunk << 4) | hex_value(c);
      ndigits++;
      totaldigits++;
    }
    // Refuses empty text and empty chunks, as in "1,,2".
    if (!ndigits) return -EINVAL;
    // Leading zero chunks take no room in the map; continue still tests the loop condition. This
    // also keeps zero away from __builtin_clz below, where it is undefined.
    if (nchunks == 0 && chunk == 0) continue;
    bitmap_shift_left(maskp, maskp, BITS_PER_LONG, nmaskbits);
    maskp[0] |= chunk;
    nchunks++;
    // The first chunk counts only up to its highest set bit. For a 40-bit map "ff,0" needs 8 + 32
    // = 40 and fits; "100,0" needs 41 and overflows.
    nbits += nchunks == 1 ? BITS_PER_LONG - __builtin_clz(chunk) : BITS_PER_LONG;
    if (nbits > nmaskbits) return -EOVERFLOW;
  } while (ubuflen && c == ',');
  return 0;
}
EXPORT_SYMBOL(bitmap_parse);

}  // namespace tavro
