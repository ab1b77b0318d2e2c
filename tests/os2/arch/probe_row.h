// Rows of the system-call table pointed at a test's probes, and counting report lines.
#pragma once
#include <cstddef>
#include <string>

#include "asm/syscall.h"

namespace probe_rows {

template <typename Fn>
tavro::qv_syscall_entry entry_of(Fn* fn) {
  return reinterpret_cast<tavro::qv_syscall_entry>(fn);
}

// Points a row at a probe for the life of the test; the table is ordinary data.
class ProbeRow {
 public:
  ProbeRow(tavro::u32 nr, tavro::qv_syscall_entry probe)
      : nr_(nr), saved_(tavro::sys_call_table[nr]) {
    tavro::sys_call_table[nr] = probe;
  }
  ~ProbeRow() { tavro::sys_call_table[nr_] = saved_; }
  ProbeRow(const ProbeRow&) = delete;
  ProbeRow& operator=(const ProbeRow&) = delete;

 private:
  tavro::u32 nr_;
  tavro::qv_syscall_entry saved_;
};

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace probe_rows
