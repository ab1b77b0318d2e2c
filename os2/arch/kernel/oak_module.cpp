// oak_module: the i386 part of loading a module: its areas and its relocations.
#include "linux/moduleloader.h"

#include "asm/errno.h"
#include "asm/processor.h"
#include "linux/kernel.h"
#include "linux/string.h"
#include "linux/vmalloc.h"

namespace tavro {

void* module_alloc(unsigned long size) {
  // A zero-size request gives null just as a failed allocation does, so the pointer alone does not
  // tell the two apart.
  if (size == 0) return nullptr;
  return vmalloc(size);
}

void module_free(module*, void* region) { vfree(region); }

int module_frob_arch_sections(Elf32_Ehdr*, Elf32_Shdr*, char*, module*) { return 0; }

// Every entry is checked before its word is touched: a damaged object must not write outside
// the section it relocates, nor read a symbol outside its table, before any of its code runs.
int apply_relocate(Elf32_Shdr* sechdrs, const char*, unsigned int symindex, unsigned int relsec,
                   module* me) {
  const Elf32_Shdr* rel_section = &sechdrs[relsec];
  // In a relocation section sh_info is the index of the section to patch. The sh_addr fields are
  // used as pointers here, so they must already hold load addresses.
  const Elf32_Shdr* target = &sechdrs[rel_section->sh_info];
  const Elf32_Rel* rel = reinterpret_cast<const Elf32_Rel*>(rel_section->sh_addr);
  const Elf32_Sym* symtab = reinterpret_cast<const Elf32_Sym*>(sechdrs[symindex].sh_addr);
  u32 nsyms = sechdrs[symindex].sh_size / sizeof(Elf32_Sym);
  u32 entries = rel_section->sh_size / sizeof(Elf32_Rel);

  for (u32 i = 0; i < entries; i++) {
    u32 offset = rel[i].r_offset;
    // Subtracting from the size avoids wraparound: offset 0xFFFFFFFE plus 4 would wrap to 2 and
    // pass. The first test keeps the subtraction from wrapping for sections under 4 bytes.
    if (target->sh_size < sizeof(u32) || offset > target->sh_size - sizeof(u32)) {
      printk(KERN_ERR "module %s: relocation at 0x%x outside its section of 0x%x bytes\n",
             me->name, offset, target->sh_size);
      return -ENOEXEC;
    }
    u32 symbol = ELF32_R_SYM(rel[i].r_info);
    if (symbol >= nsyms) {
      printk(KERN_ERR "module %s: relocation names symbol %u of %u\n", me->name, symbol, nsyms);
      return -ENOEXEC;
    }
    u32* location = reinterpret_cast<u32*>(target->sh_addr + offset);
    // Used as it stands, so symbols must be resolved to final addresses before this runs.
    u32 value = symtab[symbol].st_value;
    switch (ELF32_R_TYPE(rel[i].r_info)) {
      // The word already holds the addend, hence +=; applying the same entry twice would add the
      // symbol twice.
      case R_386_32:
        *location += value;
        break;
      // Relative to the word itself: addend -4, symbol 0x2000 and location 0x1000 give 0xFFC,
      // which a call ending at 0x1004 turns back into 0x2000.
      case R_386_PC32:
        *location += value - reinterpret_cast<u32>(location);
        break;
      default:
        printk(KERN_ERR "module %s: Unknown relocation: %u\n", me->name, ELF32_R_TYPE(rel[i].r_info));
        // Entries handled before the failing one stay patched.
        return -ENOEXEC;
    }
  }
  return 0;
}

int apply_relocate_add(Elf32_Shdr*, const char*, unsigned int, unsigned int, module* me) {
  printk(KERN_ERR "module %s: ADD RELOCATION unsupported\n", me->name);
  return -ENOEXEC;
}

int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module*) {
  // Names are read from the file image at hdr, so that must still be in memory, while the section
  // contents are taken from sh_addr.
  const char* secstrings = reinterpret_cast<const char*>(hdr) + sechdrs[hdr->e_shstrndx].sh_offset;
  // Section 0 is the reserved null entry in ELF.
  for (u32 i = 1; i < hdr->e_shnum; i++) {
    const Elf32_Shdr* s = &sechdrs[i];
    if (strcmp(secstrings + s->sh_name, ".altinstructions") == 0) {
      void* start = reinterpret_cast<void*>(s->sh_addr);
      apply_alternatives(start, static_cast<u8*>(start) + s->sh_size);
    }
  }
  return 0;
}

void module_arch_cleanup(module*) {}

}  // namespace tavro
