// ol_string: the kernel's string and memory routines, safe at interrupt time and on any stack.
// The string routines are plain byte loops; the block routines (memset, memcpy, memmove, bcopy)
// move words with the string instructions, since every file read and write and most of the
// page-cache work runs through them.
#include "linux/string.h"

#include "linux/ctype.h"
#include "linux/kernel.h"
#include "linux/module.h"

namespace tavro {

int strnicmp(const char* s1, const char* s2, size_t len) {
  unsigned char c1 = 0, c2 = 0;
  while (len) {
    c1 = (unsigned char)*s1++;
    c2 = (unsigned char)*s2++;
    len--;
    if (!c1 || !c2) break;
    if (c1 == c2) continue;
    c1 = tolower(c1);
    c2 = tolower(c2);
    if (c1 != c2) break;
  }
  return (int)c1 - (int)c2;
}
EXPORT_SYMBOL(strnicmp);

char* strcpy(char* dest, const char* src) {
  char* d = dest;
  while ((*d++ = *src++) != 0) {
  }
  return dest;
}

char* strncpy(char* dest, const char* src, size_t count) {
  char* d = dest;
  while (count) {
    if ((*d = *src) != 0) src++;
    d++;
    count--;
  }
  return dest;
}

size_t strlcpy(char* dest, const char* src, size_t size) {
  size_t ret = strlen(src);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src, len);
    dest[len] = 0;
  }
  return ret;
}
EXPORT_SYMBOL(strlcpy);

char* strcat(char* dest, const char* src) {
  char* d = dest;
  while (*d) d++;
  while ((*d++ = *src++) != 0) {
  }
  return dest;
}

char* strncat(char* dest, const char* src, size_t count) {
  if (!count) return dest;
  char* d = dest;
  while (*d) d++;
  while ((*d++ = *src++) != 0) {
    if (--count == 0) {
      *d = 0;
      break;
    }
  }
  return dest;
}

size_t strlcat(char* dest, const char* src, size_t count) {
  size_t dsize = strlen(dest);
  size_t len = strlen(src);
  size_t res = dsize + len;
  if (dsize >= count) {
    QV_BUG("ol_string", __LINE__);
    return res;
  }
  dest += dsize;
  count -= dsize;
  if (len >= count) len = count - 1;
  memcpy(dest, src, len);
  dest[len] = 0;
  return res;
}
EXPORT_SYMBOL(strlcat);

int strcmp(const char* cs, const char* ct) {
  signed char res;
  for (;;) {
    unsigned char a = (unsigned char)*cs++;
    res = (signed char)(a - (unsigned char)*ct++);
    if (res != 0 || !a) break;
  }
  return res;
}

int strncmp(const char* cs, const char* ct, size_t count) {
  signed char res = 0;
  while (count) {
    unsigned char a = (unsigned char)*cs++;
    res = (signed char)(a - (unsigned char)*ct++);
    if (res != 0 || !a) break;
    count--;
  }
  return res;
}

char* strchr(const char* s, int c) {
  for (; *s != (char)c; ++s)
    if (*s == 0) return nullptr;
  return const_cast<char*>(s);
}

char* strrchr(const char* s, int c) {
  for (const char* p = s + strlen(s);; --p) {
    if (*p == (char)c) return const_cast<char*>(p);
    if (p == s) return nullptr;
  }
}

char* strnchr(const char* s, size_t count, int c) {
  for (; count-- && *s != 0; ++s)
    if (*s == (char)c) return const_cast<char*>(s);
  return nullptr;
}

size_t strlen(const char* s) {
  const char* sc = s;
  while (*sc) ++sc;
  return (size_t)(sc - s);
}

size_t strnlen(const char* s, size_t count) {
  const char* sc = s;
  while (count-- && *sc) ++sc;
  return (size_t)(sc - s);
}

size_t strspn(const char* s, const char* accept) {
  size_t count = 0;
  for (const char* p = s; *p; ++p) {
    const char* a = accept;
    for (; *a; ++a)
      if (*p == *a) break;
    if (*a == 0) return count;
    ++count;
  }
  return count;
}
EXPORT_SYMBOL(strspn);

size_t strcspn(const char* s, const char* reject) {
  size_t count = 0;
  for (const char* p = s; *p; ++p) {
    for (const char* r = reject; *r; ++r)
      if (*p == *r) return count;
    ++count;
  }
  return count;
}

char* strpbrk(const char* cs, const char* ct) {
  for (const char* sc1 = cs; *sc1; ++sc1)
    for (const char* sc2 = ct; *sc2; ++sc2)
      if (*sc1 == *sc2) return const_cast<char*>(sc1);
  return nullptr;
}

char* strsep(char** s, const char* ct) {
  char* sbegin = *s;
  if (!sbegin) return nullptr;
  char* end = strpbrk(sbegin, ct);
  if (end) *end++ = 0;
  *s = end;
  return sbegin;
}
EXPORT_SYMBOL(strsep);

namespace {

// Below this a run is moved byte by byte: aligning the destination and starting a word run
// would cost more than they save.
constexpr size_t kWordRun = 16;

// The string instructions run upwards and leave the pointers past what they moved. Each run
// clears the direction flag itself: OS/2 calls the driver (strategy, interrupts) without
// promising it clear, and a run downwards would write below its destination.
inline void movsb(char*& d, const char*& s, size_t n) {
  asm volatile("cld\n\trep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory", "cc");
}
inline void movsl(char*& d, const char*& s, size_t words) {
  asm volatile("cld\n\trep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory", "cc");
}
inline void stosb(char*& d, u32 c, size_t n) {
  asm volatile("cld\n\trep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory", "cc");
}
inline void stosl(char*& d, u32 word, size_t words) {
  asm volatile("cld\n\trep stosl" : "+D"(d), "+c"(words) : "a"(word) : "memory", "cc");
}

// A word at any byte address, which may alias any object.
typedef u32 __attribute__((may_alias, aligned(1))) any_word;

// Forwards, words at an aligned destination. Safe for overlapping areas with dest below src:
// each word is read before the store that could reach it.
void copy_up(char* d, const char* s, size_t count) {
  if (count >= kWordRun) {
    size_t head = -(uintptr_t)d & 3;
    movsb(d, s, head);
    count -= head;
    movsl(d, s, count >> 2);
    count &= 3;
  }
  movsb(d, s, count);
}

// Backwards from the end, the odd bytes first, then whole words; for dest above src.
void copy_down(char* d, const char* s, size_t count) {
  d += count;
  s += count;
  for (; count & 3; count--) *--d = *--s;
  for (count >>= 2; count; count--) {
    d -= 4;
    s -= 4;
    *reinterpret_cast<any_word*>(d) = *reinterpret_cast<const any_word*>(s);
  }
}

}  // namespace

void* memset(void* s, int c, size_t count) {
  char* d = (char*)s;
  u32 byte = (u8)c;
  if (count >= kWordRun) {
    size_t head = -(uintptr_t)d & 3;
    stosb(d, byte, head);
    count -= head;
    stosl(d, byte * 0x01010101u, count >> 2);
    count &= 3;
  }
  stosb(d, byte, count);
  return s;
}

void bcopy(const void* src, void* dest, size_t count) {
  copy_up((char*)dest, (const char*)src, count);
}

void* memcpy(void* dest, const void* src, size_t count) {
  copy_up((char*)dest, (const char*)src, count);
  return dest;
}

void* memmove(void* dest, const void* src, size_t count) {
  if ((uintptr_t)dest <= (uintptr_t)src)
    copy_up((char*)dest, (const char*)src, count);
  else
    copy_down((char*)dest, (const char*)src, count);
  return dest;
}

int memcmp(const void* cs, const void* ct, size_t count) {
  const unsigned char* a = (const unsigned char*)cs;
  const unsigned char* b = (const unsigned char*)ct;
  for (; count > 0; ++a, ++b, count--) {
    int res = (int)*a - (int)*b;
    if (res != 0) return res;
  }
  return 0;
}

void* memscan(void* addr, int c, size_t size) {
  unsigned char* p = (unsigned char*)addr;
  while (size) {
    if (*p == (unsigned)c) return p;
    p++;
    size--;
  }
  return p;
}

char* strstr(const char* s1, const char* s2) {
  size_t l2 = strlen(s2);
  if (!l2) return const_cast<char*>(s1);
  size_t l1 = strlen(s1);
  while (l1 >= l2) {
    l1--;
    if (!memcmp(s1, s2, l2)) return const_cast<char*>(s1);
    s1++;
  }
  return nullptr;
}

void* memchr(const void* s, int c, size_t n) {
  const unsigned char* p = (const unsigned char*)s;
  while (n-- != 0) {
    if ((unsigned char)c == *p++) return (void*)(p - 1);
  }
  return nullptr;
}

}  // namespace tavro
