// Error pointers: a pointer result in the last 999 addresses carries a negative errno.
#pragma once
#include "linux/types.h"

namespace tavro {

inline bool IS_ERR(const void* p) { return reinterpret_cast<u32>(p) > 0xFFFFFC18u; }
inline long PTR_ERR(const void* p) { return (long)reinterpret_cast<u32>(p); }
template <typename T = void>
inline T* ERR_PTR(long error) { return reinterpret_cast<T*>((u32)error); }

}  // namespace tavro
