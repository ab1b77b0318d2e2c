// The machine's global descriptor table: real 8-byte i386 descriptors in machine memory, read
// and written in place (the driver rewrites the DPL bits of the flat data descriptor itself),
// the selectors handed out of it, and the conversion of 16:16 far pointers to linear
// addresses. Programs' far pointers use OS/2's tiled LDT selectors over the low arena.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace sim {

class Vm;

struct Descriptor {
  uint32_t base = 0;
  uint32_t limit = 0;       // the 20-bit field: bytes - 1, or pages - 1 with granular
  uint8_t type = 0;         // 4 bits: code 8, conforming/expand-down 4, readable/writable 2
  bool segment = true;      // code or data (S bit); false for system descriptors
  uint8_t dpl = 0;
  bool present = false;
  bool avl = false;
  bool big = false;         // 32-bit code or data (D/B)
  bool granular = false;    // limit counts 4 KB pages

  static constexpr uint8_t kData = 0x2;  // read/write data
  static constexpr uint8_t kCode = 0xA;  // execute/read code

  // A present code or data descriptor for [base, base + bytes); bytes from 1 to 4 GB.
  static Descriptor make(uint32_t base, uint64_t bytes, uint8_t type, uint8_t dpl, bool big);

  uint32_t limit_bytes() const { return granular ? (limit << 12) | 0xFFF : limit; }
  bool code() const { return segment && (type & 0x8); }
  bool writable() const { return segment && !(type & 0x8) && (type & 0x2); }
  bool readable() const { return segment && (!(type & 0x8) || (type & 0x2)); }

  uint64_t encode() const;
  static Descriptor decode(uint64_t raw);
};

// Selector of OS/2's tiled LDT mapping of a low-arena address (TI set, RPL 3).
constexpr uint16_t tiled_selector(uint32_t linear) {
  return static_cast<uint16_t>(((linear >> 16) << 3) | 7);
}

class Gdt {
 public:
  // table: machine memory of entries * 8 bytes at a linear address the machine mapped.
  Gdt(Vm& vm, uint32_t table, uint32_t entries);
  ~Gdt();
  Gdt(const Gdt&) = delete;
  Gdt& operator=(const Gdt&) = delete;

  uint32_t base() const { return table_; }
  uint32_t entries() const { return entries_; }
  // SGDT: limit word, then the linear base.
  void sgdt(uint8_t image[6]) const;

  // A free selector (RPL 0), or 0 when the table is full; the descriptor is not present.
  uint16_t allocate();
  // AllocGDTSelector: count selectors into sels, all or none; 0 or an OS/2 error.
  uint16_t allocate(uint16_t* sels, uint32_t count);
  // Takes this very selector; false when it is taken or outside the table.
  bool reserve(uint16_t sel);
  // Frees a selector handed out, clearing its descriptor and any mapping made for it.
  bool free(uint16_t sel);

  bool set(uint16_t sel, const Descriptor& d);
  bool get(uint16_t sel, Descriptor* d) const;

  // DevHlp 0x54: maps [phys, phys + length) at a new linear address and points sel at it.
  // type: OS/2's access types 0 ring-3 code, 1 ring-3 data, 3 ring-2 code, 4 ring-2 data,
  // 5 ring-0 code, 6 ring-0 data, with 0x80 added for a 32-bit segment.
  uint16_t phys_to_sel(uint32_t phys, uint32_t length, uint16_t sel, uint32_t type);

  // VirtToLin: false for a bad or not-present selector or an offset beyond the limit.
  bool to_linear(uint32_t far16, uint32_t* linear) const;
  // VerifyAccess: the selector allows the access over the whole range and the memory is
  // handed out. For a ring-3 caller (`pid` not 0) a GDT selector must have privilege 3, and
  // the memory must be that process's own (never the kernel half), as OS/2 checks a
  // program's pointers.
  bool verify_access(uint16_t sel, uint32_t offset, uint32_t length, bool write,
                     uint16_t pid = 0) const;
  // Tiled 16:16 address of a byte of program memory; false outside what is handed out.
  bool to_tiled(uint32_t linear, uint32_t* far16) const;

 private:
  bool index_of(uint16_t sel, uint32_t* index) const;
  uint8_t* slot(uint32_t index) const;

  Vm& vm_;
  uint32_t table_;
  uint32_t entries_;
  mutable std::mutex lock_;
  std::vector<bool> used_;
  std::map<uint16_t, uint32_t> mappings_;  // selector -> linear address of its mapping
};

}  // namespace sim
