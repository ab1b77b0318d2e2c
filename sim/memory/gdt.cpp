/*
 * Hands out selectors of a descriptor table that lives in machine memory, packs and unpacks the
 * descriptors there, and turns 16:16 far pointers into linear addresses. used_ records which slots
 * are taken, and mappings_ which selectors own a physical mapping made through the Vm. A selector
 * is first allocated or reserved, then filled by set or phys_to_sel, and free undoes both. The Vm
 * is asked to map or unmap only while lock_ is not held.
 */
#include "sim/memory/gdt.h"

#include <cstring>

#include "os2/devhlp.h"
#include "sim/memory/vm.h"

namespace sim {

using namespace tavro;

Descriptor Descriptor::make(uint32_t base, uint64_t bytes, uint8_t type, uint8_t dpl, bool big) {
  Descriptor d;
  d.base = base;
  d.type = type;
  d.dpl = dpl & 3;
  d.present = true;
  d.big = big;
  // The limit field has 20 bits, so up to 0x100000 bytes it counts bytes and beyond that 4 KB
  // pages, rounded up: 0x100001 bytes give limit 0x100, which limit_bytes reads back as 0x100FFF.
  d.granular = bytes > 0x100000;
  d.limit = static_cast<uint32_t>(d.granular ? (bytes - 1) >> 12 : bytes - 1);
  return d;
}

// Base and limit are split over the descriptor as the i386 wants them. A flat 4 GB ring-0 data
// segment with base 0 and big set has access byte 0x92, flags 0xC and limit 0xFFFFF, so it becomes
// 0x00CF92000000FFFF.
uint64_t Descriptor::encode() const {
  uint64_t raw = limit & 0xFFFF;
  raw |= uint64_t(base & 0xFFFFFF) << 16;
  raw |= uint64_t((type & 0xF) | (segment ? 0x10 : 0) | ((dpl & 3) << 5) | (present ? 0x80 : 0))
         << 40;
  raw |= uint64_t((limit >> 16) & 0xF) << 48;
  raw |= uint64_t((avl ? 0x1 : 0) | (big ? 0x4 : 0) | (granular ? 0x8 : 0)) << 52;
  raw |= uint64_t(base >> 24) << 56;
  return raw;
}

Descriptor Descriptor::decode(uint64_t raw) {
  Descriptor d;
  d.limit = static_cast<uint32_t>((raw & 0xFFFF) | ((raw >> 32) & 0xF0000));
  d.base = static_cast<uint32_t>(((raw >> 16) & 0xFFFFFF) | ((raw >> 32) & 0xFF000000));
  uint8_t access = static_cast<uint8_t>(raw >> 40);
  d.type = access & 0xF;
  d.segment = access & 0x10;
  d.dpl = (access >> 5) & 3;
  d.present = access & 0x80;
  uint8_t flags = static_cast<uint8_t>(raw >> 52);
  d.avl = flags & 0x1;
  d.big = flags & 0x4;
  d.granular = flags & 0x8;
  return d;
}

Gdt::Gdt(Vm& vm, uint32_t table, uint32_t entries)
    : vm_(vm), table_(table), entries_(entries), used_(entries, false) {
  std::vector<uint8_t> zero(size_t(entries) * 8, 0);
  vm_.write(table_, zero.data(), static_cast<uint32_t>(zero.size()));
  if (entries_ > 0) used_[0] = true;  // the null selector
}

Gdt::~Gdt() {
  // Unmapping goes through vm_, so the Vm must outlive this table.
  for (auto& [sel, linear] : mappings_) vm_.unmap_physical(linear);
}

uint8_t* Gdt::slot(uint32_t index) const {
  return reinterpret_cast<uint8_t*>(table_ + index * 8);
}

bool Gdt::index_of(uint16_t sel, uint32_t* index) const {
  // Bit 2 marks an LDT selector, which has no slot here. The two privilege bits are dropped, so
  // 0x08 and 0x0B both name slot 1.
  if (sel & 4) return false;
  uint32_t i = sel >> 3;
  if (i == 0 || i >= entries_) return false;
  *index = i;
  return true;
}

void Gdt::sgdt(uint8_t image[6]) const {
  uint16_t limit = static_cast<uint16_t>(entries_ * 8 - 1);
  std::memcpy(image, &limit, 2);
  std::memcpy(image + 2, &table_, 4);
}

uint16_t Gdt::allocate() {
  std::lock_guard g(lock_);
  for (uint32_t i = 1; i < entries_; i++) {
    if (used_[i]) continue;
    used_[i] = true;
    // A zeroed descriptor is not present, so the selector resolves to nothing until set or
    // phys_to_sel fills it.
    std::memset(slot(i), 0, 8);
    return static_cast<uint16_t>(i << 3);
  }
  return 0;
}

uint16_t Gdt::allocate(uint16_t* sels, uint32_t count) {
  if (count == 0) return ERROR_INVALID_PARAMETER;
  for (uint32_t n = 0; n < count; n++) {
    sels[n] = allocate();
    // Entry n itself got nothing, so the rollback frees only the entries before it.
    if (sels[n] == 0) {
      while (n > 0) free(sels[--n]);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return 0;
}

bool Gdt::reserve(uint16_t sel) {
  uint32_t i;
  if (!index_of(sel, &i)) return false;
  std::lock_guard g(lock_);
  if (used_[i]) return false;
  used_[i] = true;
  std::memset(slot(i), 0, 8);
  return true;
}

bool Gdt::free(uint16_t sel) {
  uint32_t i;
  if (!index_of(sel, &i)) return false;
  uint32_t mapping = 0;
  {
    std::lock_guard g(lock_);
    if (!used_[i]) return false;
    used_[i] = false;
    std::memset(slot(i), 0, 8);
    // The key has no privilege bits, just as phys_to_sel stores it, so a selector finds its
    // mapping whatever its privilege bits are.
    auto it = mappings_.find(static_cast<uint16_t>(i << 3));
    if (it != mappings_.end()) {
      mapping = it->second;
      mappings_.erase(it);
    }
  }
  if (mapping) vm_.unmap_physical(mapping);
  return true;
}

bool Gdt::set(uint16_t sel, const Descriptor& d) {
  uint32_t i;
  if (!index_of(sel, &i)) return false;
  std::lock_guard g(lock_);
  if (!used_[i]) return false;
  uint64_t raw = d.encode();
  std::memcpy(slot(i), &raw, 8);
  return true;
}

bool Gdt::get(uint16_t sel, Descriptor* d) const {
  uint32_t i;
  if (!index_of(sel, &i)) return false;
  uint64_t raw;
  std::memcpy(&raw, slot(i), 8);
  *d = Descriptor::decode(raw);
  return true;
}

uint16_t Gdt::phys_to_sel(uint32_t phys, uint32_t length, uint16_t sel, uint32_t type) {
  static constexpr struct { uint8_t type, dpl; } kAccess[] = {
      {Descriptor::kCode, 3}, {Descriptor::kData, 3}, {0, 0},  // 2 is no access type
      {Descriptor::kCode, 2}, {Descriptor::kData, 2},
      {Descriptor::kCode, 0}, {Descriptor::kData, 0},
  };
  uint32_t kind = type & 0x7F;
  // Bit 7 asks for a 32-bit segment and the rest picks the row of kAccess: 0x81 is 32-bit ring-3
  // data. Lengths stop at 0xFFFF, so the descriptor's limit counts bytes here, not pages.
  if (length == 0 || length > 0xFFFF || kind >= 7 || kind == 2 || (type & ~0xFFu))
    return ERROR_INVALID_PARAMETER;
  uint32_t i;
  if (!index_of(sel, &i)) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard g(lock_);
    if (!used_[i]) return ERROR_INVALID_PARAMETER;
  }
  uint32_t linear;
  // Until this succeeds the selector keeps its old descriptor and mapping. The address returned
  // includes the offset of phys within its page, so it serves as the base as it stands.
  if (uint16_t rc = vm_.map_physical(phys, length, &linear)) return rc;
  Descriptor d = Descriptor::make(linear, length, kAccess[kind].type, kAccess[kind].dpl,
                                  type & 0x80);
  uint32_t old = 0;
  {
    std::lock_guard g(lock_);
    uint64_t raw = d.encode();
    std::memcpy(slot(i), &raw, 8);
    auto [it, inserted] = mappings_.emplace(sel & ~7, linear);
    if (!inserted) {
      old = it->second;
      it->second = linear;
    }
  }
  // Pointing a selector elsewhere gives its former mapping back.
  if (old) vm_.unmap_physical(old);
  return 0;
}

bool Gdt::to_linear(uint32_t far16, uint32_t* linear) const {
  uint16_t sel = static_cast<uint16_t>(far16 >> 16), off = static_cast<uint16_t>(far16);
  if (sel & 4) {
    // Tiled selectors cover 64 KB each: 0x001F:0x1234 has index 3 and gives 0x31234.
    uint32_t at = ((uint32_t(sel) >> 3) << 16) + off;
    if (!vm_.low_handed_out(at, 1)) return false;
    *linear = at;
    return true;
  }
  Descriptor d;
  if (!get(sel, &d) || !d.present || !d.segment || off > d.limit_bytes()) return false;
  *linear = d.base + off;
  return true;
}

bool Gdt::verify_access(uint16_t sel, uint32_t offset, uint32_t length, bool write,
                        uint16_t pid) const {
  // Computed in 64 bits so that offset plus length cannot wrap past the limit check. An empty
  // range is checked as one byte.
  uint64_t last = uint64_t(offset) + (length ? length - 1 : 0);
  uint32_t span = length ? length : 1;
  if (sel & 4) {
    uint32_t at = ((uint32_t(sel) >> 3) << 16) + offset;
    // A tiled selector ends at 0xFFFF, so a range may not run on into the next one even if that
    // memory is handed out.
    return last <= 0xFFFF && vm_.low_handed_out(at, span) && vm_.accessible(at, span, write, pid);
  }
  Descriptor d;
  if (!get(sel, &d) || !d.present || !d.segment || last > d.limit_bytes()) return false;
  if (write ? !d.writable() : !d.readable()) return false;
  // A ring-3 caller's selector must be one of its privilege, and reach only user pages.
  uint32_t at = d.base + offset;
  if (pid && (d.dpl != 3 || uint64_t(at) + span > kUserLimit)) return false;
  return vm_.accessible(at, span, write, pid);
}

bool Gdt::to_tiled(uint32_t linear, uint32_t* far16) const {
  // Inverse of the tiled branch in to_linear: 0x31234 becomes 0x001F1234.
  if (!vm_.low_handed_out(linear, 1)) return false;
  *far16 = uint32_t(tiled_selector(linear)) << 16 | (linear & 0xFFFF);
  return true;
}

}  // namespace sim
