// Reaching the memory of the calling program. The program's memory lies in the same linear
// space as the driver, so the routines copy directly; a range is first checked against the
// task's addr_limit and then locked (OS/2 VMLock) for the length of the copy, and a range that
// cannot be had is reported, never touched. There is no fault recovery: nothing here may
// fault the host.
//
// copy_to_user and copy_from_user answer 0 or -EFAULT, not the count of bytes left as Linux's
// do: a caller tests for non-zero. The _ll forms and clear_user answer the count not done.
#pragma once
#include "linux/types.h"
#include "os2/qv_host_services.h"

namespace tavro {

// addr_limit values: the first address the user-memory routines refuse.
constexpr u32 KERNEL_DS = 0xFFFFFFFF;  // kernel callers: everything
constexpr u32 USER_DS = 0xC0000000;    // OS/2 programs: their own half only

constexpr int VERIFY_READ = 0;
constexpr int VERIFY_WRITE = 1;

// Non-zero when [addr, addr + size) lies below the caller's limit, and, for a program's
// call, is mapped with the access asked. Nothing stays locked: a later store into the range
// must not block in between.
inline int access_ok(int type, const void* addr, unsigned long size) {
  return QV_access_ok(type, addr, size);
}

unsigned long copy_to_user(void* to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, const void* from, unsigned long n);
unsigned long __copy_to_user_ll(void* to, const void* from, unsigned long n);
unsigned long __copy_from_user_ll(void* to, const void* from, unsigned long n);
unsigned long clear_user(void* to, unsigned long n);

// The length of the copied string without its NUL, count when no NUL lies in the first count
// bytes, -EFAULT when the string runs into memory that cannot be read or up to the limit.
long strncpy_from_user(char* dst, const char* src, long count);
// The length of the string with its NUL, n + 1 when no NUL lies in the first n bytes, 0 when
// it cannot be read.
long strnlen_user(const char* str, long n);

// 0 and the value read (zero-extended), or -EFAULT and 0: the last byte must lie below the
// limit and every byte be mapped.
int __get_user_1(const void* addr, u32* value);
int __get_user_2(const void* addr, u32* value);
int __get_user_4(const void* addr, u32* value);

// get_user(x, ptr): the value *ptr of 1, 2 or 4 bytes into x; 0 or -EFAULT (x then 0).
template <typename X, typename T>
inline int qv_get_user(X* x, const T* ptr) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
  u32 v = 0;
  int err = sizeof(T) == 1 ? __get_user_1(ptr, &v) : sizeof(T) == 2 ? __get_user_2(ptr, &v)
                                                                     : __get_user_4(ptr, &v);
  *x = (X)(T)v;
  return err;
}
#define get_user(x, ptr) ::tavro::qv_get_user(&(x), (ptr))

// put_user(x, ptr): stores x at ptr (4 bytes): 0, or -EFAULT with nothing stored when the
// range may not be written. The store follows the check with nothing between that could
// block, so the range is still there when it is written.
template <typename X, typename T>
inline int qv_store_checked(int ok, X x, T* ptr) {
  static_assert(sizeof(T) == 4);
  if (!ok) return -14;  // -EFAULT
  *static_cast<volatile T*>(ptr) = (T)x;
  return 0;
}
template <typename X, typename T>
inline int qv_put_user(X x, T* ptr) {
  return qv_store_checked(access_ok(VERIFY_WRITE, ptr, sizeof(T)), x, ptr);
}
#define put_user(x, ptr) ::tavro::qv_put_user((x), (ptr))

// The same for a pointer the task kept from its caller and stores to later, maybe outside
// the call that gave it (QV_kept_pointer_ok).
template <typename X, typename T>
inline int put_kept_user(X x, T* ptr) {
  return qv_store_checked(QV_kept_pointer_ok(VERIFY_WRITE, ptr, sizeof(T)), x, ptr);
}

}  // namespace tavro
