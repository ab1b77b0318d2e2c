// Exported symbols: the names the module loader links a module's imports against, and the
// references on modules. Each
// EXPORT_SYMBOL defines the public QVRX_EXPORT_SYM_<name>, the plain Linux name as a string;
// the build's table generator puts it, with the object's address, into the exported-symbol
// table, and refuses to build while linux/init/tables/exports.list and the strings disagree.
// The object keeps its own (namespaced) name: the string is all the loader needs.
#pragma once
#include "linux/types.h"

// The object must be one object of that name: an overloaded function is not exportable.
#define EXPORT_SYMBOL(sym)                              \
  static_assert(sizeof(&(sym)) == sizeof(void*), #sym); \
  extern "C" const char QVRX_EXPORT_SYM_##sym[] = #sym

namespace tavro {

// One row of an exported-symbol table.
struct kernel_symbol {
  unsigned long value;  // the object's address
  const char* name;     // its QVRX_EXPORT_SYM_ string
} __packed;
static_assert(sizeof(kernel_symbol) == 8);

// The generated tables: every export by name in byte order, the GPL-only ones (none), and the
// names for traces (none).
extern "C" const kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern "C" const kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern "C" unsigned long kallsyms_num_syms;
extern "C" const unsigned long kallsyms_addresses[];
extern "C" const u8 kallsyms_names[];
// The offset from a per-CPU variable to each CPU's copy (0: one CPU).
extern "C" unsigned long __per_cpu_offset[];

struct module;

// References on loadable modules: a module being removed refuses new ones. try_module_get
// answers 1 with a reference taken (always for null: the kernel itself), 0 when the module is
// being removed; module_put drops one (null is allowed).
int try_module_get(module* mod);
void module_put(module* mod);

}  // namespace tavro
