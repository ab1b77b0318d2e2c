// Names of kernel and module addresses, for traces and look-ups by name. The kernel's own
// table is empty: only loaded modules give names.
#pragma once
#include "linux/types.h"

namespace tavro {

struct module;

constexpr u32 KSYM_NAME_LEN = 127;

// The name of the symbol at or below addr, with its size, addr's offset in it and the name of
// its module (null for the kernel's own code), or null. namebuf holds KSYM_NAME_LEN + 1 bytes:
// the kernel's names are written there, a module's name is its own string table's.
const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                            char** modname, char* namebuf);
// The address of a symbol by name, or 0; "mod:sym" looks in that module only.
unsigned long kallsyms_lookup_name(const char* name);
// Prints fmt with the text for address as its one "%s": "name+offset/size [module]",
// "name+offset/size" for kernel code, or the address as "0x%lx" when no name is known.
void __print_symbol(const char* fmt, unsigned long address);

// The module side of the above.
const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset,
                                  char** modname);
unsigned long module_kallsyms_lookup_name(const char* name);
// Symbol symnum counted over the modules in list order: its value, type letter and name
// (cut to KSYM_NAME_LEN characters), and its module; null past the last. Takes module_mutex.
module* module_get_kallsym(unsigned int symnum, unsigned long* value, char* type,
                           char namebuf[KSYM_NAME_LEN + 1]);

}  // namespace tavro
