// The system-call numbers tests pass through the door, named after the function of their row
// in the driver's own table (nr::sys_read is 3, nr::old_readdir 89), so that a test and the
// table cannot disagree. sys_ni_syscall fills many rows and gets no name.
#pragma once
#include <cstdint>

#include "os2/arch/kernel/oak_syscall_list.h"

// A row names its number unless its function is sys_ni_syscall: the probe for that one name
// expands to a comma, which moves QV_NR_UNNAMED into the place QV_NR_PICK takes.
#define QV_NR_PICK(probe, which, ...) which
#define QV_NR_CHOOSE(...) QV_NR_PICK(__VA_ARGS__, QV_NR_NAMED, )
#define QV_NR_PROBE_sys_ni_syscall ~, QV_NR_UNNAMED
#define QV_NR_NAMED(n, fn) fn = n,
#define QV_NR_UNNAMED(n, fn)
#define QV_NR_ROW(n, fn, module) QV_NR_CHOOSE(QV_NR_PROBE_##fn)(n, fn)

namespace nr {
enum : uint32_t { QV_SYSCALL_TABLE(QV_NR_ROW) };
}  // namespace nr

#undef QV_NR_PICK
#undef QV_NR_CHOOSE
#undef QV_NR_PROBE_sys_ni_syscall
#undef QV_NR_NAMED
#undef QV_NR_UNNAMED
#undef QV_NR_ROW
