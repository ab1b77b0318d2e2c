// A compiled test module as bytes (tests/modules, built into TAVRO_TEST_MODULES), with the
// helpers that find its sections, symbols and relocations by name and damage one field of
// them, or cut the file.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux/elf.h"

namespace module_image {

using tavro::Elf32_Ehdr;
using tavro::Elf32_Rel;
using tavro::Elf32_Shdr;
using tavro::Elf32_Sym;

class Image {
 public:
  // The object TAVRO_TEST_MODULES/<name>.o.
  static Image read(const std::string& name) {
    std::ifstream f(std::string(TAVRO_TEST_MODULES) + "/" + name + ".o", std::ios::binary);
    if (!f) throw std::runtime_error("no test module " + name);
    Image image;
    image.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return image;
  }

  Elf32_Ehdr* hdr() { return reinterpret_cast<Elf32_Ehdr*>(bytes.data()); }
  Elf32_Shdr* sections() { return reinterpret_cast<Elf32_Shdr*>(bytes.data() + hdr()->e_shoff); }
  uint32_t section_count() { return hdr()->e_shnum; }
  const char* section_name(uint32_t i) {
    return reinterpret_cast<const char*>(bytes.data() + sections()[hdr()->e_shstrndx].sh_offset +
                                         sections()[i].sh_name);
  }
  uint32_t section_index(const std::string& name) {
    for (uint32_t i = 1; i < section_count(); i++)
      if (name == section_name(i)) return i;
    throw std::runtime_error("no section " + name);
  }
  Elf32_Shdr* section(const std::string& name) { return &sections()[section_index(name)]; }
  uint8_t* contents(const std::string& name) { return bytes.data() + section(name)->sh_offset; }

  uint32_t symtab_index() {
    for (uint32_t i = 1; i < section_count(); i++)
      if (sections()[i].sh_type == tavro::SHT_SYMTAB) return i;
    throw std::runtime_error("no symbol table");
  }
  Elf32_Sym* symbols() { return reinterpret_cast<Elf32_Sym*>(bytes.data() + sections()[symtab_index()].sh_offset); }
  uint32_t symbol_count() { return sections()[symtab_index()].sh_size / sizeof(Elf32_Sym); }
  const char* symbol_name(uint32_t i) {
    const Elf32_Shdr& strtab = sections()[sections()[symtab_index()].sh_link];
    return reinterpret_cast<const char*>(bytes.data() + strtab.sh_offset + symbols()[i].st_name);
  }
  uint32_t symbol_index(const std::string& name) {
    for (uint32_t i = 1; i < symbol_count(); i++)
      if (name == symbol_name(i)) return i;
    throw std::runtime_error("no symbol " + name);
  }
  Elf32_Sym* symbol(const std::string& name) { return &symbols()[symbol_index(name)]; }

  // Entry i of the relocation section of that name (".rel.text", ...).
  Elf32_Rel* relocation(const std::string& section_name, uint32_t i) {
    return reinterpret_cast<Elf32_Rel*>(contents(section_name)) + i;
  }
  // The first relocation type of the object other than R_386_32 and R_386_PC32, in section
  // order, or 0.
  uint32_t first_refused_type() {
    for (uint32_t s = 1; s < section_count(); s++) {
      const Elf32_Shdr& rel = sections()[s];
      if (rel.sh_type != tavro::SHT_REL || !(sections()[rel.sh_info].sh_flags & tavro::SHF_ALLOC)) continue;
      auto* r = reinterpret_cast<const Elf32_Rel*>(bytes.data() + rel.sh_offset);
      for (uint32_t i = 0; i < rel.sh_size / sizeof(Elf32_Rel); i++) {
        uint32_t type = r[i].r_info & 0xFF;
        if (type != tavro::R_386_32 && type != tavro::R_386_PC32) return type;
      }
    }
    return 0;
  }

  // The module's name in its record.
  void rename(const std::string& name) {
    char* field = reinterpret_cast<char*>(contents(".gnu.linkonce.this_module")) + 12;
    std::memset(field, 0, 60);
    std::memcpy(field, name.data(), name.size());
  }
  void cut(size_t length) { bytes.resize(length); }

  std::vector<uint8_t> bytes;
};

}  // namespace module_image
