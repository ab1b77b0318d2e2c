// Reaching the memory of the calling program under OS/2 memory locks.
//
// Every range is checked against the task's addr_limit before anything else (a program's call
// runs with the user limit, so no pointer it passes reaches the kernel half), then locked with
// VMLock for the copy. The string routines lock their first byte and check each page as the
// scan enters it to be the caller's; a page found mapped stays so while nothing blocks, because OS/2 frees a
// program's memory only while no ring-0 code runs.
#include "asm/uaccess.h"

#include "asm/errno.h"
#include "asm/thread_info.h"
#include "linux/module.h"
#include "linux/string.h"
#include "os2/devhlp.h"

namespace tavro {

namespace {

constexpr u32 kLockRead = VMDHL_LONG;
constexpr u32 kLockWrite = VMDHL_WRITE | VMDHL_LONG;
constexpr u32 kPageMask = 4095;
constexpr unsigned long kFault = (unsigned long)-EFAULT;

struct user_lock {
  u8 handle[12];
};

u32 addr_limit() { return current_thread_info()->addr_limit; }

// [addr, addr + n) does not wrap and ends below the limit; n > 0.
bool below_limit(u32 addr, u32 n, u32 limit) {
  u32 last = addr + n - 1;
  return last >= addr && last < limit;
}

bool lock_range(u32 flags, const void* addr, u32 n, user_lock* l) {
  u32 pages = 0;
  return DevHlp_VMLockRange(flags, reinterpret_cast<u32>(addr), n, nullptr, l->handle, &pages) == 0;
}

void unlock_range(user_lock* l) { DevHlp_VMUnlockRange(l->handle); }

// Reachable in the caller's context: a program's own memory, anything for a kernel caller.
bool mapped(u32 addr, u32 n, bool write = false) {
  return DevHlp_VMVerifyRange(addr, n, write) == 0;
}

// The locked copy behind every block routine: n bytes of user memory at `user`, locked with
// `flags`, handed to `op`. False when the range is refused or cannot be locked.
template <typename Op>
bool with_user_range(void* user, unsigned long n, u32 flags, Op op) {
  u32 at = reinterpret_cast<u32>(user);
  u32 limit = addr_limit();
  if (n && !below_limit(at, n, limit)) return false;
  // A lock is granted over any memory the machine handed out; a program's range must also be
  // its own, which only the caller's context tells.
  if (n && limit != KERNEL_DS && !mapped(at, n, flags & VMDHL_WRITE)) return false;
  user_lock l;
  if (!lock_range(flags, user, n, &l)) return false;
  op();
  unlock_range(&l);
  return true;
}

// Scans the string at src byte by byte, at most max bytes, handing each to `take`, which
// answers true to stop. Answers the bytes scanned before the stop (max when none stopped), or
// -1 when the string cannot be read: the first byte is locked, every page checked as the scan
// enters it, and the limit ends the scan.
template <typename Take>
long scan_user_string(const char* src, long max, Take take) {
  u32 at = reinterpret_cast<u32>(src);
  u32 limit = addr_limit();
  if (!below_limit(at, 1, limit)) return -1;
  user_lock l;
  if (!lock_range(kLockRead, src, 1, &l)) return -1;
  long i = 0, result = max;
  for (; i < max; i++, at++) {
    // The lock is granted over anyone's memory: the first page, like every later one, must
    // be the caller's.
    if (at >= limit || ((!i || !(at & kPageMask)) && !mapped(at, 1))) {
      result = -1;
      break;
    }
    if (take(i, *reinterpret_cast<const char*>(at))) {
      result = i;
      break;
    }
  }
  unlock_range(&l);
  return result;
}

template <u32 N>
int get_user_n(const void* addr, u32* value) {
  u32 at = reinterpret_cast<u32>(addr);
  *value = 0;
  if (!below_limit(at, N, addr_limit()) || !mapped(at, N)) return -EFAULT;
  const u8* p = static_cast<const u8*>(addr);
  u32 v = 0;
  for (u32 i = 0; i < N; i++) v |= (u32)p[i] << (8 * i);
  *value = v;
  return 0;
}

}  // namespace

unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
  if (!to || !from) return kFault;
  if (n == 0) return 0;
  return with_user_range(to, n, kLockWrite, [&] { memcpy(to, from, n); }) ? 0 : kFault;
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
  if (!to || !from) return kFault;
  if (n == 0) return 0;
  void* user = const_cast<void*>(from);
  return with_user_range(user, n, kLockRead, [&] { memcpy(to, from, n); }) ? 0 : kFault;
}
// A tty driver's write is handed a program's bytes when its line does no output processing:
// a loadable one must be able to take them.
EXPORT_SYMBOL(copy_from_user);

unsigned long __copy_to_user_ll(void* to, const void* from, unsigned long n) {
  return with_user_range(to, n, kLockWrite, [&] { memcpy(to, from, n); }) ? 0 : n;
}

unsigned long __copy_from_user_ll(void* to, const void* from, unsigned long n) {
  void* user = const_cast<void*>(from);
  return with_user_range(user, n, kLockRead, [&] { memcpy(to, from, n); }) ? 0 : n;
}

unsigned long clear_user(void* to, unsigned long n) {
  return with_user_range(to, n, kLockWrite, [&] { memset(to, 0, n); }) ? 0 : n;
}

long strncpy_from_user(char* dst, const char* src, long count) {
  if (count <= 0) return 0;
  long n = scan_user_string(src, count, [dst](long i, char c) {
    dst[i] = c;
    return c == 0;
  });
  return n < 0 ? -EFAULT : n;
}

long strnlen_user(const char* str, long n) {
  if (n < 0) n = 0;
  long len = scan_user_string(str, n, [](long, char c) { return c == 0; });
  if (len < 0) return 0;
  return len + 1;
}

int __get_user_1(const void* addr, u32* value) { return get_user_n<1>(addr, value); }
int __get_user_2(const void* addr, u32* value) { return get_user_n<2>(addr, value); }
int __get_user_4(const void* addr, u32* value) { return get_user_n<4>(addr, value); }

}  // namespace tavro
