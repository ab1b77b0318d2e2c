/*
 * Registers a character device whose inter-driver entry records Resource Manager calls. A call
 * arrives in idc_entry with its registers, goes through g_resmgr to call(), which looks up the
 * function's layout in kShapes and copies the arguments and what they point to into an RmCall.
 * Tests read the copies through calls(), so they do not depend on the driver's memory afterwards.
 */
#include "sim/os2/resmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/devhlp.h"
#include "os2/stub16.h"
#include "sim/cpu/cpu.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/os2/devices.h"

namespace sim {

namespace {

ResourceManager* g_resmgr = nullptr;

// Bounds the search for the end of a text that has no terminating zero nearby.
constexpr uint32_t kMaxText = 255;
constexpr uint32_t kRmUnknownFunction = 1;

// Argument words of each function, and where its record and the handle it makes are.
struct Shape {
  uint32_t function;
  uint32_t words;
  int record_arg;      // -1: none
  uint32_t record_size;
  int handle_arg;      // -1: makes none
  int text_fields;     // pointers to texts at the record's start
  int adjunct_offset;  // -1: no adjunct pointer
};
// Argument positions count from 0. Function 4 takes five words: word 2 points to a 24-byte record
// with one text pointer at its start and an adjunct pointer at offset 16, and word 1 says where
// the new handle goes.
constexpr Shape kShapes[] = {
    {2, 2, 0, 28, 1, 3, -1},   {3, 1, -1, 0, -1, 0, -1},  {4, 5, 2, 24, 1, 1, 16},
    {5, 2, -1, 0, -1, 0, -1},  {6, 5, 2, 12, 1, 1, 8},    {7, 2, -1, 0, -1, 0, -1},
    {8, 3, 2, 20, 1, 0, -1},   {9, 2, -1, 0, -1, 0, -1},  {0x1B, 4, -1, 0, -1, 0, -1},
};

const Shape* shape_of(uint32_t function) {
  for (const Shape& s : kShapes)
    if (s.function == function) return &s;
  return nullptr;
}

}  // namespace

ResourceManager::ResourceManager(Machine& machine, Devices& devices) : machine_(machine) {
  // An offset of 0 means no entry: a link that puts the entry on a 64 KB boundary uses its
  // twin, which lies elsewhere.
  uint32_t entry = reinterpret_cast<uint32_t>(&idc_entry);
  if ((entry & 0xFFFF) == 0) entry = reinterpret_cast<uint32_t>(&idc_entry_elsewhere);
  if ((entry & 0xFFFF) == 0) {
    std::fprintf(stderr, "sim: the Resource Manager's entry cannot be reached by offset\n");
    std::abort();
  }
  header_.next = 0xFFFFFFFF;
  header_.attribute = tavro::DEV_CHAR | tavro::DEV_IDC;
  header_.idc = static_cast<uint16_t>(entry);
  std::memcpy(header_.name, "RESMGR$ ", 8);
  Device d;
  d.name = "RESMGR$ ";
  // The devices keep the address of a member, so this object must stay in place while the device
  // is in use.
  d.header = reinterpret_cast<uint32_t>(&header_);
  // The selector covers the 64 KB block that holds the entry, and header_.idc is the offset within
  // it.
  d.code_sel = machine_.code_selector(entry & 0xFFFF0000);
  devices.add(d);
  g_resmgr = this;
}

ResourceManager::~ResourceManager() {
  if (g_resmgr == this) g_resmgr = nullptr;
}

ResourceManager* ResourceManager::current() { return g_resmgr; }

std::vector<RmCall> ResourceManager::calls() const {
  std::lock_guard g(lock_);
  return calls_;
}

__attribute__((noinline)) void ResourceManager::idc_entry_elsewhere(void* regs) { idc_entry(regs); }

void ResourceManager::idc_entry(void* regs) {
  MachineCode machine;
  auto* r = static_cast<tavro::stub16_regs*>(regs);
  uint32_t result = kRmUnknownFunction;
  // The address comes in two halves: ebx 0x0012 and ecx 0x3456 give 0x00123456. The result goes
  // back split the same way, low half in eax and high half in edx.
  if (g_resmgr) result = g_resmgr->call(r->eax, (r->ebx & 0xFFFF) << 16 | (r->ecx & 0xFFFF));
  r->eax = result & 0xFFFF;
  r->edx = result >> 16;
  r->flags = 0;
}

bool ResourceManager::linear_of(uint32_t far16, uint32_t* out) const {
  return far16 != 0 && machine_.gdt().to_linear(far16, out);
}

// Empty for a null or unmapped pointer; call() tells such a record by its size.
std::vector<uint8_t> ResourceManager::bytes(uint32_t far16, uint32_t size) const {
  uint32_t linear = 0;
  if (!size || !linear_of(far16, &linear)) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(linear);
  return std::vector<uint8_t>(p, p + size);
}

std::string ResourceManager::text(uint32_t far16) const {
  uint32_t linear = 0;
  if (!linear_of(far16, &linear)) return {};
  const char* p = reinterpret_cast<const char*>(linear);
  return std::string(p, strnlen(p, kMaxText));
}

uint32_t ResourceManager::call(uint32_t function, uint32_t args_linear) {
  const Shape* s = shape_of(function);
  // An unknown function is answered with an error and leaves no record.
  if (!s || !args_linear) return kRmUnknownFunction;
  const auto* words = reinterpret_cast<const uint32_t*>(args_linear);
  RmCall c;
  c.function = function;
  c.args.assign(words, words + s->words);
  if (s->record_arg >= 0) {
    c.record = bytes(words[s->record_arg], s->record_size);
    for (int i = 0; i < s->text_fields && c.record.size() >= 4u * (i + 1); i++) {
      uint32_t p;
      std::memcpy(&p, c.record.data() + 4 * i, 4);
      c.texts.push_back(text(p));
    }
    if (s->adjunct_offset >= 0 && c.record.size() >= uint32_t(s->adjunct_offset + 4)) {
      uint32_t p;
      std::memcpy(&p, c.record.data() + s->adjunct_offset, 4);
      std::vector<uint8_t> head = bytes(p, 8);
      if (head.size() == 8) {
        uint16_t len;
        std::memcpy(&len, head.data() + 4, 2);
        // The word at offset 4 of the head is the adjunct's whole length, head included. A length
        // of 20 reads 20 bytes anew; one below 8 keeps the 8 bytes already read.
        c.adjunct = len >= 8 ? bytes(p, len) : head;
      }
    }
  }
  // Handle and record are made under one lock, so handles rise in the order of calls_. A handle is
  // used up even when its pointer cannot be resolved.
  std::lock_guard g(lock_);
  if (s->handle_arg >= 0) {
    uint32_t out = 0;
    c.handle = next_handle_++;
    if (linear_of(words[s->handle_arg], &out)) *reinterpret_cast<uint32_t*>(out) = c.handle;
  }
  calls_.push_back(c);
  return 0;
}

}  // namespace sim
