// The records of a 32-bit little-endian ELF relocatable object that the module loader reads:
// the file header, the section headers, the symbols and the REL relocations.
#pragma once
#include "linux/types.h"

namespace tavro {

typedef u32 Elf32_Addr;
typedef u16 Elf32_Half;
typedef u32 Elf32_Off;
typedef s32 Elf32_Sword;
typedef u32 Elf32_Word;

constexpr u32 EI_NIDENT = 16;
constexpr u8 ELFMAG0 = 0x7F, ELFMAG1 = 'E', ELFMAG2 = 'L', ELFMAG3 = 'F';

constexpr Elf32_Half ET_REL = 1;
constexpr Elf32_Half EM_386 = 3;
constexpr Elf32_Half EM_486 = 6;

struct Elf32_Ehdr {
  u8 e_ident[EI_NIDENT];
  Elf32_Half e_type;
  Elf32_Half e_machine;
  Elf32_Word e_version;
  Elf32_Addr e_entry;
  Elf32_Off e_phoff;
  Elf32_Off e_shoff;
  Elf32_Word e_flags;
  Elf32_Half e_ehsize;
  Elf32_Half e_phentsize;
  Elf32_Half e_phnum;
  Elf32_Half e_shentsize;
  Elf32_Half e_shnum;
  Elf32_Half e_shstrndx;
} __packed;
static_assert(sizeof(Elf32_Ehdr) == 52);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_type) == 16);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_machine) == 18);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_shoff) == 32);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_shentsize) == 46);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_shnum) == 48);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_shstrndx) == 50);

// Section types and flags.
constexpr Elf32_Word SHT_NULL = 0;
constexpr Elf32_Word SHT_PROGBITS = 1;
constexpr Elf32_Word SHT_SYMTAB = 2;
constexpr Elf32_Word SHT_STRTAB = 3;
constexpr Elf32_Word SHT_RELA = 4;
constexpr Elf32_Word SHT_NOBITS = 8;
constexpr Elf32_Word SHT_REL = 9;
constexpr Elf32_Word SHF_WRITE = 0x1;
constexpr Elf32_Word SHF_ALLOC = 0x2;
constexpr Elf32_Word SHF_EXECINSTR = 0x4;

struct Elf32_Shdr {
  Elf32_Word sh_name;  // offset in the section-name table
  Elf32_Word sh_type;
  Elf32_Word sh_flags;
  Elf32_Addr sh_addr;
  Elf32_Off sh_offset;
  Elf32_Word sh_size;
  Elf32_Word sh_link;
  Elf32_Word sh_info;
  Elf32_Word sh_addralign;
  Elf32_Word sh_entsize;
} __packed;
static_assert(sizeof(Elf32_Shdr) == 40);
static_assert(__builtin_offsetof(Elf32_Shdr, sh_addralign) == 32);

// Special section indices of a symbol.
constexpr Elf32_Half SHN_UNDEF = 0;
constexpr Elf32_Half SHN_LORESERVE = 0xFF00;
constexpr Elf32_Half SHN_ABS = 0xFFF1;
constexpr Elf32_Half SHN_COMMON = 0xFFF2;

// Symbol bindings and types, packed into st_info as binding << 4 | type.
constexpr u8 STB_LOCAL = 0;
constexpr u8 STB_GLOBAL = 1;
constexpr u8 STB_WEAK = 2;
constexpr u8 STT_NOTYPE = 0;
constexpr u8 STT_OBJECT = 1;
constexpr u8 STT_FUNC = 2;
constexpr u8 STT_SECTION = 3;
inline u8 ELF32_ST_BIND(u8 info) { return info >> 4; }
inline u8 ELF32_ST_TYPE(u8 info) { return info & 0xF; }

struct Elf32_Sym {
  Elf32_Word st_name;  // offset in the symbol table's string table
  Elf32_Addr st_value;
  Elf32_Word st_size;
  u8 st_info;
  u8 st_other;
  Elf32_Half st_shndx;
} __packed;
static_assert(sizeof(Elf32_Sym) == 16);
static_assert(__builtin_offsetof(Elf32_Sym, st_shndx) == 14);

// i386 relocation types.
constexpr u32 R_386_32 = 1;    // the word += S
constexpr u32 R_386_PC32 = 2;  // the word += S - P

struct Elf32_Rel {
  Elf32_Addr r_offset;  // in the target section
  Elf32_Word r_info;    // symbol index << 8 | type
} __packed;
static_assert(sizeof(Elf32_Rel) == 8);
inline u32 ELF32_R_SYM(Elf32_Word info) { return info >> 8; }
inline u32 ELF32_R_TYPE(Elf32_Word info) { return info & 0xFF; }

}  // namespace tavro
