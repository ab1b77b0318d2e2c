// sys_call_table, made of the row list. The list is checked when this is compiled: one row per
// number in order, no function in two rows but sys_ni_syscall, and the stub rows exactly
// those of QV_SYSCALL_STUBS.
#include "asm/syscall.h"
#include "linux/syscalls.h"
#include "os2/arch/kernel/oak_syscall_list.h"
#include "os2/qv_syscall_stubs.h"

namespace tavro {

namespace {

// Compile-time view of one row: the checks below read it, while sys_call_table is expanded
// separately from the same list.
struct row_info {
  u32 nr;
  const char* function;
  const char* home;
};

#define QV_SYSCALL_ROW_INFO(nr, fn, home) {nr, #fn, home},
constexpr row_info kRows[] = {QV_SYSCALL_TABLE(QV_SYSCALL_ROW_INFO)};
#undef QV_SYSCALL_ROW_INFO
constexpr u32 kRowCount = sizeof kRows / sizeof kRows[0];

constexpr const char kStubHome[] = "os2/os2/oo_syscall";
constexpr const char kNiFunction[] = "sys_ni_syscall";

// Stops at the first difference or at the end of a; comparing the characters reached there rejects
// a mere prefix: "ab" against "abc" ends on 0 against 'c'.
constexpr bool same(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

constexpr bool numbered_in_order() {
  for (u32 i = 0; i < kRowCount; i++)
    if (kRows[i].nr != i) return false;
  return true;
}

constexpr bool one_row_per_function() {
  for (u32 i = 0; i < kRowCount; i++) {
    if (same(kRows[i].function, kNiFunction)) continue;
    for (u32 j = i + 1; j < kRowCount; j++)
      if (same(kRows[i].function, kRows[j].function)) return false;
  }
  return true;
}

constexpr u32 rows_of(const char* home) {
  u32 n = 0;
  for (const row_info& r : kRows) n += same(r.home, home);
  return n;
}

// The bound comes first, so a stub number past the list gives false and the assertion's message,
// not an out-of-range read of kRows.
constexpr bool is_stub_row(u32 nr, const char* function) {
  return nr < kRowCount && same(kRows[nr].function, function) && same(kRows[nr].home, kStubHome);
}

static_assert(kRowCount == NR_syscalls, "the row list has a row too many or too few");
static_assert(numbered_in_order(), "a row of the list is doubled, missing or out of order");
static_assert(one_row_per_function(), "a function serves two rows");
// Each stub adds one && term; the leading true below gives the first term its left operand.
#define QV_SYSCALL_STUB_IN_LIST(nr, name, result, params) &&is_stub_row(nr, #name)
static_assert(true QV_SYSCALL_STUBS(QV_SYSCALL_STUB_IN_LIST), "a stub's row differs from the list");
#undef QV_SYSCALL_STUB_IN_LIST
// The chain above finds a row for each stub; equal counts then leave no room for an extra row with
// that home.
static_assert(rows_of(kStubHome) == qv_syscall_stub_count,
              "a row names the stubs' module but no stub");

}  // namespace

// The entry drops nr: a function's slot is its position in the list, so numbered_in_order is what
// ties index to call number.
#define QV_SYSCALL_ROW_ENTRY(nr, fn, home) reinterpret_cast<qv_syscall_entry>(&fn),
extern "C" {
qv_syscall_entry sys_call_table[NR_syscalls + 1] = {QV_SYSCALL_TABLE(QV_SYSCALL_ROW_ENTRY) nullptr};
}
#undef QV_SYSCALL_ROW_ENTRY

}  // namespace tavro
