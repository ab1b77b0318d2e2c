/*
 * Places a statically linked i386 driver executable at the addresses it was linked for and binds
 * its imports through a resolver the caller supplies. The loader checks the ELF headers, maps one
 * range for the load segments, copies them in, then finds the import and fixup tables through the
 * header at the start of the image. Selector fixups are only checked during loading; they are
 * written by a separate later call that takes the two selectors. The symbol readers work from the
 * file on disk and need no loaded image.
 */
#include "sim/os2/loader.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/memory/address_space.h"

extern "C" {
// Bounds of the import section of a driver library linked into this process, if any.
extern tavro::os2_import __start_os2imports[] __attribute__((weak));
extern tavro::os2_import __stop_os2imports[] __attribute__((weak));
}

namespace sim {

// With no import section linked in, both weak bounds are null, so the pair is an empty range and
// resolve_imports succeeds with a count of 0.
std::pair<tavro::os2_import*, tavro::os2_import*> linked_import_table() {
  return {__start_os2imports, __stop_os2imports};
}

// Stops at the first import the resolver refuses: records before it keep their new addresses, and
// `count` is left unset.
bool resolve_imports(tavro::os2_import* begin, tavro::os2_import* end,
                     const ImportResolver& resolve, uint32_t* count, std::string* error) {
  uint32_t n = 0;
  for (tavro::os2_import* imp = begin; imp < end; ++imp, ++n) {
    // A name that fills the whole field has no ending zero, so the length is capped at the field
    // size.
    std::string module(imp->module, strnlen(imp->module, sizeof imp->module));
    uint32_t value = 0;
    if (!resolve(module, imp->ordinal, imp->kind, &value)) {
      *error = "unresolved import " + module + "." + std::to_string(imp->ordinal);
      return false;
    }
    imp->address = value;
  }
  if (count) *count = n;
  return true;
}

// `out` is filled only on success. A failure after `map` leaves the mapping and whatever was
// copied into it in place.
bool load_driver_image(const std::string& path, const ImageMapper& map,
                       const ImportResolver& resolve, LoadedImage* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  if (file.size() < sizeof(Elf32_Ehdr)) return fail("not an ELF file");
  Elf32_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail("not a 32-bit little-endian ELF file");
  if (eh.e_type != ET_EXEC || eh.e_machine != EM_386) return fail("not an i386 executable");
  // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with two 32-byte headers
  // gives 0x100000030, where 32 bits would give 0x30 and pass.
  if (eh.e_phentsize != sizeof(Elf32_Phdr) ||
      uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * sizeof(Elf32_Phdr) > file.size())
    return fail("bad program header table");

  uint32_t lo = UINT32_MAX, hi = 0;
  std::vector<Elf32_Phdr> loads;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC) return fail("image is not static");
    // Empty segments are skipped before they can widen the mapped range.
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    // A file size above the memory size would make the zero-fill length below wrap around.
    if (ph.p_filesz > ph.p_memsz || uint64_t(ph.p_offset) + ph.p_filesz > file.size())
      return fail("load segment outside the file");
    if (ph.p_vaddr < kImageBase || uint64_t(ph.p_vaddr) + ph.p_memsz > kImageLimit)
      return fail("load segment outside the driver image range");
    // The range grows outward to whole pages. With 4096-byte pages, 0x1000 bytes at 0x10234 span
    // 0x10000 to 0x12000.
    lo = std::min(lo, ph.p_vaddr & ~(kPageSize - 1));
    hi = std::max<uint32_t>(hi, (ph.p_vaddr + ph.p_memsz + kPageSize - 1) & ~(kPageSize - 1));
    loads.push_back(ph);
  }
  if (loads.empty()) return fail("no load segments");
  // The copies below go straight to the linked addresses, so the mapping must be there and
  // writable first.
  if (!map(lo, hi - lo)) return fail("no memory for the image");
  for (const Elf32_Phdr& ph : loads) {
    char* at = reinterpret_cast<char*>(ph.p_vaddr);
    std::memcpy(at, file.data() + ph.p_offset, ph.p_filesz);
    // The part of a segment the file does not hold, such as .bss, must start as zeros.
    std::memset(at + ph.p_filesz, 0, ph.p_memsz - ph.p_filesz);
  }

  auto* hdr = reinterpret_cast<const tavro::qv_image_header*>(lo);
  if (std::memcmp(hdr->magic, tavro::QV_IMAGE_MAGIC, sizeof hdr->magic) != 0 ||
      hdr->header_size != sizeof(tavro::qv_image_header))
    return fail("no driver image header at the load address");
  // `b` is an exclusive end, so it may equal `hi`, and an empty table passes.
  auto inside = [&](uint32_t a, uint32_t b) { return a <= b && a >= lo && b <= hi; };
  if (!inside(hdr->data16_start, hdr->data16_end) || !inside(hdr->text16_start, hdr->text16_end) ||
      !inside(hdr->imports_start, hdr->imports_end) ||
      (hdr->imports_end - hdr->imports_start) % sizeof(tavro::os2_import) != 0 ||
      !inside(hdr->fixups_start, hdr->fixups_end) ||
      (hdr->fixups_end - hdr->fixups_start) % sizeof(tavro::qv_selector_fixup) != 0)
    return fail("image header describes objects outside the image");

  uint32_t count = 0;
  if (!resolve_imports(reinterpret_cast<tavro::os2_import*>(hdr->imports_start),
                       reinterpret_cast<tavro::os2_import*>(hdr->imports_end), resolve, &count,
                       error)) {
    *error = path + ": " + *error;
    return false;
  }
  // apply_selector_fixups does no checks of its own, so each two-byte target and object kind is
  // checked here. An address of 0xFFFFFFFE wraps to an end of 0 and fails `a <= b`.
  for (auto* f = reinterpret_cast<const tavro::qv_selector_fixup*>(hdr->fixups_start);
       f < reinterpret_cast<const tavro::qv_selector_fixup*>(hdr->fixups_end); ++f)
    if (!inside(f->address, f->address + 2) || f->object > tavro::QV_FIXUP_DATA16)
      return fail("selector fixup outside the image");
  out->start = lo;
  out->end = hi;
  out->header = hdr;
  out->imports = count;
  out->file_size = static_cast<uint32_t>(file.size());
  return true;
}

// Returns the first match. 0 also stands for an unreadable file, a stripped one or an unknown
// name.
uint32_t image_symbol_address(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < sizeof(Elf32_Ehdr)) return 0;
  auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
  if (uint64_t(eh->e_shoff) + uint64_t(eh->e_shnum) * sizeof(Elf32_Shdr) > f.size()) return 0;
  auto* sh = reinterpret_cast<const Elf32_Shdr*>(f.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    auto* syms = reinterpret_cast<const Elf32_Sym*>(f.data() + sh[i].sh_offset);
    // A symbol table's sh_link is the index of the section holding its names.
    const char* strtab = f.data() + sh[sh[i].sh_link].sh_offset;
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); k++)
      if (name == strtab + syms[k].st_name) return syms[k].st_value;
  }
  return 0;
}

std::vector<ElfSymbol> elf_symbols(const std::string& path) {
  std::vector<ElfSymbol> out;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < sizeof(Elf32_Ehdr)) return out;
  auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
  if (uint64_t(eh->e_shoff) + uint64_t(eh->e_shnum) * sizeof(Elf32_Shdr) > f.size()) return out;
  auto* sh = reinterpret_cast<const Elf32_Shdr*>(f.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    auto* syms = reinterpret_cast<const Elf32_Sym*>(f.data() + sh[i].sh_offset);
    const char* strtab = f.data() + sh[sh[i].sh_link].sh_offset;
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); k++) {
      const Elf32_Sym& s = syms[k];
      // Undefined symbols have no address in this image.
      if (!s.st_name || s.st_shndx == SHN_UNDEF) continue;
      // Weak symbols count as non-local along with global ones.
      out.push_back({strtab + s.st_name, s.st_value, s.st_size, ELF32_ST_BIND(s.st_info) != STB_LOCAL,
                     ELF32_ST_TYPE(s.st_info) == STT_FUNC});
    }
  }
  return out;
}

// Run this after load_driver_image has accepted the header. Selectors are stored, not added, so a
// second call simply replaces them.
void apply_selector_fixups(const tavro::qv_image_header* header, uint16_t code16, uint16_t data16) {
  for (auto* f = reinterpret_cast<const tavro::qv_selector_fixup*>(header->fixups_start);
       f < reinterpret_cast<const tavro::qv_selector_fixup*>(header->fixups_end); ++f)
    *reinterpret_cast<uint16_t*>(f->address) = f->object == tavro::QV_FIXUP_CODE16 ? code16 : data16;
}

}  // namespace sim
