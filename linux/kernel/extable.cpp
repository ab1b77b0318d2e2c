// lk_extable: the kernel's exception table and the search over it and the modules' tables;
// what counts as kernel code.
#include "linux/extable.h"

#include "asm/sections.h"
#include "linux/module.h"

// The kernel's table: one row of zeros, as user memory is reached under OS/2 memory locks and
// needs no fixups. The range of initialisation code is an 8-byte dummy in data: the kernel
// keeps all its code.
__asm__(
    "\t.data\n\t.balign 4\n"
    "\t.globl __start___ex_table\n__start___ex_table:\n\t.long 0, 0\n"
    "\t.globl __stop___ex_table\n__stop___ex_table:\n"
    "\t.globl _sinittext\n_sinittext:\n\t.zero 8\n"
    "\t.globl _einittext\n_einittext:\n"
    "\t.previous\n");

namespace tavro {

void sort_main_extable(void) { sort_extable(__start___ex_table, __stop___ex_table); }

const exception_table_entry* search_exception_tables(unsigned long addr) {
  u32 rows = (u32)(__stop___ex_table - __start___ex_table);
  const exception_table_entry* e = search_extable(__start___ex_table, __start___ex_table + rows - 1, addr);
  if (!e) e = search_module_extables(addr);
  return e;
}

int kernel_text_address(unsigned long addr) {
  if (addr >= reinterpret_cast<unsigned long>(_text) && addr <= reinterpret_cast<unsigned long>(_etext))
    return 1;
  if (addr >= reinterpret_cast<unsigned long>(_sinittext) &&
      addr <= reinterpret_cast<unsigned long>(_einittext))
    return 1;
  return module_text_address(addr) != nullptr;
}

}  // namespace tavro
