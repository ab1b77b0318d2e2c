// The gzip decoder of the initial archive: a member's header, its DEFLATE blocks (stored, fixed
// and dynamic Huffman codes) through a 32 KB window, and its CRC and length.
#include "linux/init/inflate.h"

#include "linux/gfp.h"
#include "linux/slab.h"

namespace tavro {
namespace {

// What inflating answers; gunzip_archive turns each into its message.
enum : int { INFLATE_OK = 0, INFLATE_BAD = 1, INFLATE_BAD_TYPE = 2, INFLATE_NO_MEMORY = 3, INFLATE_SHORT = 4 };

constexpr u32 kMaxBits = 15;            // the longest code DEFLATE has
constexpr u32 kLiteralLookup = 9;       // bits a literal/length table resolves at once
constexpr u32 kDistanceLookup = 6;
constexpr u32 kLengthCodeLookup = 7;    // the code-length codes are at most 7 bits
constexpr u32 kMaxLiterals = 286;
constexpr u32 kMaxDistances = 30;
constexpr u32 kEndOfBlock = 256;

// A table slot: a symbol and the bits of its code, or a link to the table for the bits after
// the first lookup (bits: that table's index width; value: where it starts), or nothing (no
// code begins with these bits).
enum : u8 { HUFT_SYMBOL, HUFT_LINK, HUFT_NONE };
struct huft {
  u8 bits;
  u8 op;
  u16 value;
} __packed;
static_assert(sizeof(huft) == 4);

// Lengths 3..258 from codes 257..285, and distances 1..32768 from codes 0..29, with the
// extra bits each reads.
const u16 kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const u8 kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const u16 kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const u8 kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the lengths of the code-length codes.
const u8 kLengthCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct decoder {
  const u8* in;
  u32 insize;
  u32 inptr;
  u32 bitbuf;  // bits read from the input and not yet used, the next one lowest
  u32 bitcount;
  u8* window;
  u32 wp;         // bytes in the window not yet flushed
  u32 flushed;    // bytes of this member flushed so far
  u32 crc;
  const gunzip_sink* sink;
  u32 crc_table[256];
  // Working room of one table build and of a dynamic block's code lengths.
  u8 lengths[kMaxLiterals + kMaxDistances + 2];
  u16 codes[kMaxLiterals + 2];
  u8 sub_width[1u << kLiteralLookup];
};
decoder d;

void make_crc_table() {
  for (u32 n = 0; n < 256; n++) {
    u32 c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    d.crc_table[n] = c;
  }
}

void flush_output_window() {
  if (!d.wp) return;
  u32 crc = d.crc;
  for (u32 i = 0; i < d.wp; i++) crc = d.crc_table[(crc ^ d.window[i]) & 0xFF] ^ (crc >> 8);
  d.crc = crc;
  d.sink->flush(d.window, d.wp);
  d.flushed += d.wp;
  d.wp = 0;
}

void put_byte(u8 b) {
  d.window[d.wp++] = b;
  if (d.wp == INFLATE_WINDOW) flush_output_window();
}

// Loads whole bytes until n bits are there or the input ends: whether they are.
bool fill(u32 n) {
  while (d.bitcount < n && d.inptr < d.insize) {
    d.bitbuf |= (u32)d.in[d.inptr++] << d.bitcount;
    d.bitcount += 8;
  }
  return d.bitcount >= n;
}

void drop(u32 n) {
  d.bitbuf >>= n;
  d.bitcount -= n;
}

// n bits (at most 16), the first one read lowest.
int get_bits(u32 n, u32* value) {
  if (!fill(n)) return INFLATE_SHORT;
  *value = d.bitbuf & ((1u << n) - 1);
  drop(n);
  return INFLATE_OK;
}

// The table of the code whose lengths are given, resolving `lookup` bits at once and the bits
// after them in tables of their own. *missing: the room left unused by the codes, in units of
// a 15-bit code (0: the set is complete); *used: the symbols with a code.
int huft_build(const u8* length, u32 n, u32 lookup, huft** table, u32* missing, u32* used) {
  u16 count[kMaxBits + 1] = {};
  for (u32 i = 0; i < n; i++) count[length[i]]++;
  count[0] = 0;
  *used = n;
  for (u32 i = 0; i < n; i++) *used -= length[i] == 0;
  s32 left = 1;
  for (u32 bits = 1; bits <= kMaxBits; bits++) {
    left = (left << 1) - count[bits];
    if (left < 0) return INFLATE_BAD;  // more codes than the bits can tell apart
  }
  *missing = (u32)left;

  // Canonical codes, stored reversed: the stream sends a code's first bit first.
  u16 next[kMaxBits + 1];
  u32 code = 0;
  for (u32 bits = 1; bits <= kMaxBits; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = (u16)code;
  }
  const u32 root = 1u << lookup, mask = root - 1;
  for (u32 i = 0; i < root; i++) d.sub_width[i] = 0;
  for (u32 i = 0; i < n; i++) {
    u32 bits = length[i];
    if (!bits) continue;
    u32 c = next[bits]++, reversed = 0;
    for (u32 b = 0; b < bits; b++, c >>= 1) reversed = (reversed << 1) | (c & 1);
    d.codes[i] = (u16)reversed;
    u8& width = d.sub_width[reversed & mask];
    if (bits > lookup && bits - lookup > width) width = (u8)(bits - lookup);
  }
  u32 slots = root;
  for (u32 i = 0; i < root; i++)
    if (d.sub_width[i]) slots += 1u << d.sub_width[i];
  huft* t = static_cast<huft*>(kmalloc(slots * sizeof(huft), GFP_KERNEL));
  if (!t) return INFLATE_NO_MEMORY;
  for (u32 i = 0; i < slots; i++) t[i] = huft{0, HUFT_NONE, 0};
  u32 at = root;
  for (u32 i = 0; i < root; i++)
    if (d.sub_width[i]) {
      t[i] = huft{d.sub_width[i], HUFT_LINK, (u16)at};
      at += 1u << d.sub_width[i];
    }
  for (u32 sym = 0; sym < n; sym++) {
    u32 bits = length[sym];
    if (!bits) continue;
    u32 reversed = d.codes[sym];
    if (bits <= lookup) {
      for (u32 i = reversed; i < root; i += 1u << bits) t[i] = huft{(u8)bits, HUFT_SYMBOL, (u16)sym};
      continue;
    }
    const huft& link = t[reversed & mask];
    u32 rest = bits - lookup;
    for (u32 i = reversed >> lookup; i < 1u << link.bits; i += 1u << rest)
      t[link.value + i] = huft{(u8)rest, HUFT_SYMBOL, (u16)sym};
  }
  *table = t;
  return INFLATE_OK;
}

// The next symbol of the code. Bits past the end of the input read as 0 while looking, and
// are short only if the code found needs them.
int decode(const huft* t, u32 lookup, u32* symbol) {
  fill(lookup);
  const huft* e = &t[d.bitbuf & ((1u << lookup) - 1)];
  u32 width = lookup;
  if (e->op == HUFT_LINK) {
    if (d.bitcount < lookup) return INFLATE_SHORT;
    drop(lookup);
    width = e->bits;
    fill(width);
    e = &t[e->value + (d.bitbuf & ((1u << width) - 1))];
  }
  if (e->op == HUFT_NONE) return d.bitcount < width ? INFLATE_SHORT : INFLATE_BAD;
  if (e->bits > d.bitcount) return INFLATE_SHORT;
  drop(e->bits);
  *symbol = e->value;
  return INFLATE_OK;
}

// Literals and copies until the end-of-block code.
int inflate_codes(const huft* literals, const huft* distances) {
  for (;;) {
    u32 sym, extra;
    int r = decode(literals, kLiteralLookup, &sym);
    if (r) return r;
    if (sym < 256) {
      put_byte((u8)sym);
      continue;
    }
    if (sym == kEndOfBlock) return INFLATE_OK;
    sym -= 257;
    if (sym >= 29) return INFLATE_BAD;
    if ((r = get_bits(kLengthExtra[sym], &extra))) return r;
    u32 length = kLengthBase[sym] + extra;
    if ((r = decode(distances, kDistanceLookup, &sym))) return r;
    if (sym >= kMaxDistances) return INFLATE_BAD;
    if ((r = get_bits(kDistanceExtra[sym], &extra))) return r;
    u32 distance = kDistanceBase[sym] + extra;
    // Nothing of this member lies that far back: the window holds no data of it there.
    if (distance > d.flushed + d.wp) return INFLATE_BAD;
    while (length--) put_byte(d.window[(d.wp - distance) & (INFLATE_WINDOW - 1)]);
  }
}

int inflate_stored() {
  drop(d.bitcount & 7);
  u32 length, complement, byte;
  int r = get_bits(16, &length);
  if (!r) r = get_bits(16, &complement);
  if (r) return r;
  if (length != (~complement & 0xFFFF)) return INFLATE_BAD;
  while (length--) {
    if ((r = get_bits(8, &byte))) return r;
    put_byte((u8)byte);
  }
  return INFLATE_OK;
}

int inflate_fixed() {
  u8* l = d.lengths;
  for (u32 i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  huft *literals, *distances;
  u32 missing, used;
  int r = huft_build(l, 288, kLiteralLookup, &literals, &missing, &used);
  if (r) return r;
  // 30 codes of 5 bits: 30 and 31 are never sent.
  for (u32 i = 0; i < kMaxDistances; i++) l[i] = 5;
  r = huft_build(l, kMaxDistances, kDistanceLookup, &distances, &missing, &used);
  if (!r) {
    r = inflate_codes(literals, distances);
    kfree(distances);
  }
  kfree(literals);
  return r;
}

// The literal/length and distance code lengths of a dynamic block, sent in the code of the
// code-length codes.
int read_code_lengths(u32 total) {
  u32 hclen;
  int r = get_bits(4, &hclen);
  if (r) return r;
  u8 cl_lengths[19] = {};
  for (u32 i = 0; i < hclen + 4; i++) {
    u32 bits;
    if ((r = get_bits(3, &bits))) return r;
    cl_lengths[kLengthCodeOrder[i]] = (u8)bits;
  }
  huft* t;
  u32 missing, used;
  if ((r = huft_build(cl_lengths, 19, kLengthCodeLookup, &t, &missing, &used))) return r;
  if (missing) r = INFLATE_BAD;
  // 16 repeats the previous length 3 to 6 times, 17 and 18 give 3 to 10 and 11 to 138 zeros.
  u32 previous = 0;
  for (u32 i = 0; !r && i < total;) {
    u32 sym, repeat;
    if ((r = decode(t, kLengthCodeLookup, &sym))) break;
    if (sym < 16) {
      d.lengths[i++] = (u8)(previous = sym);
      continue;
    }
    if (sym == 16 && !i) {
      r = INFLATE_BAD;  // nothing to repeat
      break;
    }
    const u32 extra = sym == 16 ? 2 : sym == 17 ? 3 : 7, least = sym == 18 ? 11 : 3;
    if ((r = get_bits(extra, &repeat))) break;
    repeat += least;
    if (repeat > total - i) {
      r = INFLATE_BAD;
      break;
    }
    if (sym != 16) previous = 0;
    while (repeat--) d.lengths[i++] = (u8)previous;
  }
  kfree(t);
  return r;
}

int inflate_dynamic() {
  u32 nl, nd;
  int r = get_bits(5, &nl);
  if (!r) r = get_bits(5, &nd);
  if (r) return r;
  nl += 257;
  nd += 1;
  if (nl > kMaxLiterals || nd > kMaxDistances) return INFLATE_BAD;
  if ((r = read_code_lengths(nl + nd))) return r;
  huft *literals, *distances;
  u32 missing, used;
  if ((r = huft_build(d.lengths, nl, kLiteralLookup, &literals, &missing, &used))) return r;
  if (missing) {
    d.sink->error("incomplete literal tree");
    kfree(literals);
    return INFLATE_BAD;
  }
  r = huft_build(d.lengths + nl, nd, kDistanceLookup, &distances, &missing, &used);
  // The one incomplete set the format allows: a single distance code of one bit (or none, for
  // a block of literals only).
  bool allowed = used == 0 || (used == 1 && missing == 1u << (kMaxBits - 1));
  if (!r && missing && !allowed) {
    d.sink->error("incomplete distance tree");
    kfree(distances);
    r = INFLATE_BAD;
  }
  if (!r) {
    r = inflate_codes(literals, distances);
    kfree(distances);
  }
  kfree(literals);
  return r;
}

int inflate() {
  d.bitbuf = d.bitcount = 0;
  d.wp = 0;
  u32 last, type;
  do {
    int r = get_bits(1, &last);
    if (!r) r = get_bits(2, &type);
    if (r) return r;
    r = type == 0 ? inflate_stored() : type == 1 ? inflate_fixed() : type == 2 ? inflate_dynamic() : INFLATE_BAD_TYPE;
    if (r) return r;
  } while (!last);
  // The trailer follows the last block's last whole byte: give back what was read ahead.
  while (d.bitcount >= 8) {
    d.bitcount -= 8;
    d.inptr--;
  }
  d.bitbuf = d.bitcount = 0;
  flush_output_window();
  return INFLATE_OK;
}

// The next input byte, or -1 with its message at the end of the input.
int get_byte() {
  if (d.inptr < d.insize) return d.in[d.inptr++];
  d.sink->error("out of input data");
  return -1;
}

// A little-endian word of the trailer; false at the end of the input.
bool get_u32(u32* value) {
  *value = 0;
  for (int i = 0; i < 4; i++) {
    int b = get_byte();
    if (b < 0) return false;
    *value |= (u32)b << (8 * i);
  }
  return true;
}

// Past a NUL-terminated field of the header.
bool skip_string() {
  for (;;) {
    int b = get_byte();
    if (b < 0) return false;
    if (!b) return true;
  }
}

constexpr u8 GZ_CONTINUATION = 0x02, GZ_EXTRA = 0x04, GZ_NAME = 0x08, GZ_COMMENT = 0x10, GZ_ENCRYPTED = 0x20,
             GZ_RESERVED = 0xC0;
// The flags a member is refused for, in the order they are tested.
struct gz_refusal {
  u8 flags;
  const char* message;
};
const gz_refusal kRefusals[] = {
    {GZ_ENCRYPTED, "Input is encrypted"},
    {GZ_CONTINUATION, "Multi part input"},
    {GZ_RESERVED, "Input has invalid flags"},
};
// What each answer of inflate but INFLATE_OK says.
const char* const kInflateMessages[] = {nullptr, "invalid compressed format (err=1)",
                                        "invalid compressed format (err=2)", "out of memory", "out of input data"};

int gunzip_member() {
  int magic0 = get_byte(), magic1 = magic0 < 0 ? -1 : get_byte();
  if (magic1 < 0) return -1;
  if (magic0 != 0x1F || (magic1 != 0x8B && magic1 != 0x9E)) {
    d.sink->error("bad gzip magic numbers");
    return -1;
  }
  int method = get_byte();
  if (method < 0) return -1;
  if (method != 8) {
    d.sink->error("internal error, invalid method");
    return -1;
  }
  int flags = get_byte();
  if (flags < 0) return -1;
  for (const gz_refusal& f : kRefusals)
    if (flags & f.flags) {
      d.sink->error(f.message);
      return -1;
    }
  for (int i = 0; i < 6; i++)  // time, extra flags, system
    if (get_byte() < 0) return -1;
  if (flags & GZ_EXTRA) {
    int lo = get_byte(), hi = lo < 0 ? -1 : get_byte();
    if (hi < 0) return -1;
    for (int n = lo | hi << 8; n > 0; n--)
      if (get_byte() < 0) return -1;
  }
  if ((flags & GZ_NAME) && !skip_string()) return -1;
  if ((flags & GZ_COMMENT) && !skip_string()) return -1;

  int r = inflate();
  if (r) {
    d.sink->error(r < (int)(sizeof kInflateMessages / sizeof *kInflateMessages) ? kInflateMessages[r]
                                                                               : "invalid compressed format (other)");
    return -1;
  }
  u32 crc, length;
  if (!get_u32(&crc) || !get_u32(&length)) return -1;
  if (crc != ~d.crc) {
    d.sink->error("crc error");
    return -1;
  }
  if (length != d.flushed) {
    d.sink->error("length error");
    return -1;
  }
  return 0;
}

}  // namespace

int gunzip_archive(const u8* in, u32 len, u32* used, u8* window, const gunzip_sink* sink) {
  d.in = in;
  d.insize = len;
  d.inptr = 0;
  d.window = window;
  d.sink = sink;
  d.crc = 0xFFFFFFFFu;
  d.flushed = 0;
  make_crc_table();
  int r = gunzip_member();
  *used = d.inptr;
  return r;
}

}  // namespace tavro
