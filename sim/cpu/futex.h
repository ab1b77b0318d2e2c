// Futex words: the machine's hand-over primitive. Usable from a signal handler (plain system
// calls), which is why parking uses them instead of condition variables.
#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace sim {

// Waits while *w == expected. A deadline (host monotonic ns, < 0 for none) bounds the wait;
// answers false only when it passed.
inline bool futex_wait(std::atomic<uint32_t>& w, uint32_t expected, int64_t deadline_ns = -1) {
  auto* word = reinterpret_cast<uint32_t*>(&w);
  if (deadline_ns < 0) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    return true;
  }
#ifdef SYS_futex_time64
  struct {
    int64_t sec, nsec;
  } ts64{deadline_ns / 1000000000, deadline_ns % 1000000000};
  long rc = syscall(SYS_futex_time64, word, FUTEX_WAIT_BITSET_PRIVATE, expected, &ts64, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
  if (rc != 0 && errno == ENOSYS)
#endif
  {
    struct {
      int32_t sec, nsec;
    } ts32{static_cast<int32_t>(deadline_ns / 1000000000),
           static_cast<int32_t>(deadline_ns % 1000000000)};
    long rc32 = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, &ts32, nullptr,
                        FUTEX_BITSET_MATCH_ANY);
    return !(rc32 != 0 && errno == ETIMEDOUT);
  }
#ifdef SYS_futex_time64
  return !(rc != 0 && errno == ETIMEDOUT);
#endif
}

inline void futex_wake(std::atomic<uint32_t>& w, int count = INT_MAX) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace sim
