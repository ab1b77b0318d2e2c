// The architecture's part of loading a module: memory for its areas and its relocations.
#pragma once
#include "linux/elf.h"
#include "linux/module.h"

namespace tavro {

// An area of size bytes for a module's image (vmalloc), or null, also for 0 bytes.
void* module_alloc(unsigned long size);
// Frees an area module_alloc gave; null is ignored.
void module_free(module* mod, void* region);
int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings,
                              module* mod);
// Applies the REL section relsec to the section its sh_info names, with the symbols of
// section symindex: 0, or -ENOEXEC for a type other than R_386_32 and R_386_PC32, a word
// outside its section or a symbol outside the table (nothing is written for that entry).
int apply_relocate(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex,
                   unsigned int relsec, module* mod);
// RELA sections are not used on i386: -ENOEXEC.
int apply_relocate_add(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex,
                       unsigned int relsec, module* mod);
int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod);
void module_arch_cleanup(module* mod);

}  // namespace tavro
