/*
 * Builds the simulated machine from its parts and gives driver code its way in: a system data
 * page, a GDT, far calls and import binding. The constructor maps the fixed pages first, then
 * fills them, then creates the clock, processor, threads and interrupts, each using parts made
 * before it. Driver routines and the DevHlp entry are reached by 16:16 addresses that call_far16()
 * looks up in the GDT. Processor answers CPUID from a table of leaves. Shutdown runs the other
 * way: activity stops before the parts go.
 */
#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/cpu.h"
#include "os2/stub16.h"
#include "sim/cpu/clock.h"
#include "sim/cpu/control_regs.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/interrupts.h"
#include "sim/cpu/stack_switch.h"
#include "sim/cpu/traps.h"
#include "sim/memory/address_space.h"
#include "sim/memory/gdt.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"
#include "sim/os2/events.h"
#include "sim/os2/ports.h"
#include "sim/os2/screen.h"
#include "sim/os2/threads.h"

namespace sim {
namespace {

// Set while a machine exists; code entered without a machine pointer, such as devhlp_entry16(),
// finds it here.
Machine* g_machine = nullptr;

// Layout of the system data page at kSysDataAddress (one 64 KB data selector covers it).
struct SystemData {
  tavro::os2_gis gis;
  // Fills the block to 64 bytes, so lis starts at offset 64 and gis_selector at 128.
  uint8_t pad0[64 - sizeof(tavro::os2_gis)];
  tavro::os2_lis lis;
  uint8_t pad1[64 - sizeof(tavro::os2_lis)];
  uint16_t gis_selector;       // GetDOSVar 1 points here
  uint16_t pad2;
  uint32_t lis_far16;          // GetDOSVar 2 points here
  uint32_t smp_active;         // GetDOSVar 0x12
  uint32_t processor_count;    // GetDOSVar 0x11
  uint8_t dos_tables[64];      // GetDOSVar 9: byte N, then the kernel pointers at 0x2E + 4N
};
constexpr uint32_t kSysDataSize = 0x10000;
// Keeps each field within a 16-bit offset from the page's start, which offset_in_sysdata() depends
// on.
static_assert(sizeof(SystemData) < kSysDataSize);

SystemData* sysdata() { return reinterpret_cast<SystemData*>(kSysDataAddress); }

uint16_t offset_in_sysdata(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uint32_t>(p) - kSysDataAddress);
}

// The DevHlp entry: a routine of 16:16 code, reached through the machine's far call.
void devhlp_entry16(void* regs) { g_machine->devhlp(static_cast<tavro::devhlp_regs*>(regs)); }

}  // namespace

Machine* Machine::current() { return g_machine; }

Machine::Machine(const MachineConfig& config) : config_(config) {
  if (!address_space_reserved()) {
    std::fprintf(stderr, "sim: the machine's address ranges could not be reserved\n");
    std::abort();
  }
  if (g_machine) {
    std::fprintf(stderr, "sim: one machine per process\n");
    std::abort();
  }
  g_machine = this;
  phys_ = std::make_unique<PhysicalMemory>(config.memory_mb << 20);
  vm_ = std::make_unique<Vm>(*phys_);
  vm_->set_misalign_every_other(config.misalign_every_other);
  // The Gdt and sysdata() use these addresses directly, so both must be mapped first. 8192
  // descriptors of 8 bytes make a 64 KB table.
  if (!vm_->map_fixed(kGdtAddress, 8192 * 8) || !vm_->map_fixed(kSysDataAddress, kSysDataSize)) {
    std::fprintf(stderr, "sim: cannot map the system pages\n");
    std::abort();
  }
  gdt_ = std::make_unique<Gdt>(*vm_, kGdtAddress, 8192);
  screen_ = std::make_unique<Screen>(*phys_);
  set_trap_screen(phys_.get());
  // The clock and the processor are handed these pointers below, so they must point into the
  // mapped page before those are built.
  gis_ = &sysdata()->gis;
  lis_ = &sysdata()->lis;
  setup_system_data();

  clock_ = std::make_unique<Clock>(config.clock_factor, gis_, config.uptime_ms);
  clock_->refresh_gis();
  cpu_ = std::make_unique<Cpu>(lis_, clock_.get());
  control_regs_ = std::make_unique<ControlRegisters>();
  events_ = std::make_unique<Events>(*cpu_, *clock_);
  threads_ = std::make_unique<Threads>(*cpu_, *events_);
  ports_ = std::make_unique<Ports>();
  interrupts_ = std::make_unique<Interrupts>(
      *cpu_, *clock_,
      [this](uint32_t stub, int line) {
        // The interrupt stub gets the line in eax and answers in the carry flag: clear makes this
        // callback return true, set makes it return false.
        tavro::stub16_regs r = {};
        r.eax = static_cast<uint32_t>(line);
        return !(call_far16(stub, &r) & tavro::X86_EFLAGS_CF);
      },
      [this](uint32_t stub) {
        // This stub gets a zeroed register block, and its flags are ignored.
        tavro::stub16_regs r = {};
        call_far16(stub, &r);
      });
}

void Machine::advance_clock(uint64_t ms) {
  clock_->advance(ms);
  // The interrupt thread counts its ticks by machine time.
  cpu_->notify_work();
}

Machine::~Machine() {
  stop();
  // The threads go before the parts they call into; the members not reset here follow when the
  // body ends.
  threads_.reset();
  interrupts_.reset();
  // The trap screen was given a pointer to phys_, which is about to be destroyed.
  set_trap_screen(nullptr);
  g_machine = nullptr;
}

// A thread that still runs driver code calls into any part of the machine until it next
// waits for the processor and leaves: the interrupt thread ends first, the parts go only after
// the threads.
void Machine::stop() {
  interrupts_->stop();
  threads_->stop_all();
}

void Machine::setup_system_data() {
  SystemData* sd = sysdata();
  // The flat data selector starts with DPL 3, as OS/2 hands it to drivers.
  flat_ds_ = gdt_->allocate();
  // The size is made in 64 bits because 4 GB does not fit in 32.
  gdt_->set(flat_ds_, Descriptor::make(0, uint64_t(1) << 32, Descriptor::kData, 3, true));
  // The far pointers that getdosvar() returns all use this selector.
  sysdata_sel_ = gdt_->allocate();
  gdt_->set(sysdata_sel_, Descriptor::make(kSysDataAddress, kSysDataSize, Descriptor::kData, 0, false));
  uint16_t gis_sel = gdt_->allocate();
  gdt_->set(gis_sel, Descriptor::make(reinterpret_cast<uint32_t>(&sd->gis), sizeof sd->gis,
                                      Descriptor::kData, 3, false));
  uint16_t lis_sel = gdt_->allocate();
  gdt_->set(lis_sel, Descriptor::make(reinterpret_cast<uint32_t>(&sd->lis), sizeof sd->lis,
                                      Descriptor::kData, 3, false));
  sd->gis_selector = gis_sel;
  // The offset is 0 because this selector's base is the structure itself, not the start of the
  // page.
  sd->lis_far16 = tavro::make_far16(lis_sel, 0);
  sd->smp_active = config_.smp ? 1 : 0;
  sd->processor_count = config_.processors;
  std::memset(sd->dos_tables, 0, sizeof sd->dos_tables);
  // N = 0: TKSSBase at 0x2E, the stack-switch routine at 0x32, privateStack at 0x36.
  uint32_t routine = reinterpret_cast<uint32_t>(&sim_kernel_stack_switch);
  // Copied bytewise because 0x32 is not a multiple of four within the table.
  std::memcpy(sd->dos_tables + 0x32, &routine, 4);
  devhlp_far16_ = far16_of_code(reinterpret_cast<uint32_t>(&devhlp_entry16));
}

// Keeps one 64 KB code selector for each base and reuses it, so repeated requests do not use up
// the GDT. The lock covers the search and the insertion, so two threads cannot allocate for the
// same base.
uint16_t Machine::code_selector(uint32_t base) {
  std::lock_guard g(code_sel_lock_);
  auto it = code_selectors_.find(base);
  if (it != code_selectors_.end()) return it->second;
  uint16_t sel = gdt_->allocate();
  gdt_->set(sel, Descriptor::make(base, 0x10000, Descriptor::kCode, 0, false));
  code_selectors_[base] = sel;
  return sel;
}

Processor::Processor() {
  set_vendor("TavroMachine", 1);
  // Family 6, model 8, stepping 3 give 0x683 in eax of leaf 1.
  set_signature(6, 8, 3);
  // FPU VME DE PSE TSC MSR PAE MCE CX8 APIC SEP MTRR PGE MCA CMOV PAT PSE36 MMX FXSR XMM
  leaves[1][3] = 0x0383FBFF;
  leaves[0x80000001] = {0, 0, 0, 0};
  set_brand("Tavro simulated processor");
}

// CPUID returns the twelve characters in the order ebx, edx, ecx, hence r[1], r[3], r[2]: "Tavr",
// "oMac", "hine". A shorter name is filled with zeros, a longer one cut.
void Processor::set_vendor(const char* vendor, uint32_t max_leaf) {
  char text[12] = {};
  std::memcpy(text, vendor, std::min<size_t>(std::strlen(vendor), sizeof text));
  Regs& r = leaves[0];
  r[0] = max_leaf;
  std::memcpy(&r[1], text, 4);
  std::memcpy(&r[3], text + 4, 4);
  std::memcpy(&r[2], text + 8, 4);
}

void Processor::set_signature(uint32_t family, uint32_t model, uint32_t stepping, uint32_t ext_family,
                              uint32_t ext_model) {
  leaves[1][0] = (ext_family & 0xFF) << 20 | (ext_model & 0xF) << 16 | (family & 0xF) << 8 | (model & 0xF) << 4 |
                 (stepping & 0xF);
}

// The text is cut or zero-filled to 48 bytes and spread over leaves 0x80000002 to 0x80000004, 16
// bytes each. Leaf 0x80000000 names the last of them, so that a caller knows they exist.
void Processor::set_brand(const char* text) {
  char brand[48] = {};
  std::memcpy(brand, text, std::min<size_t>(std::strlen(text), sizeof brand));
  leaves[0x80000000] = {0x80000004, 0, 0, 0};
  for (uint32_t i = 0; i < 3; i++) std::memcpy(leaves[0x80000002 + i].data(), brand + 16 * i, 16);
}

// A leaf that is not in the table reads as zero in all four registers.
void Machine::cpuid(uint32_t leaf, uint32_t out[4]) const {
  auto it = config_.processor.leaves.find(leaf);
  for (int i = 0; i < 4; i++) out[i] = it == config_.processor.leaves.end() ? 0 : it->second[i];
}

// An ordinal outside the table reads as 0, matching count_cpu_call(), which does not count it.
uint64_t Machine::cpu_calls(uint16_t ordinal) const {
  return ordinal < cpu_calls_.size() ? cpu_calls_[ordinal].load() : 0;
}

void Machine::count_cpu_call(uint16_t ordinal) {
  if (ordinal < cpu_calls_.size()) cpu_calls_[ordinal].fetch_add(1);
}

// Queued values come out first, in the order they were queued, one per call. With 5 and 9 queued,
// the third call returns the clock's nanoseconds.
uint64_t Machine::rdtsc() {
  {
    std::lock_guard g(tsc_lock_);
    if (!tsc_queue_.empty()) {
      uint64_t v = tsc_queue_.front();
      tsc_queue_.pop_front();
      return v;
    }
  }
  return clock_->now_ns();
}

void Machine::queue_tsc(uint64_t value) {
  std::lock_guard g(tsc_lock_);
  tsc_queue_.push_back(value);
}

// Returns the bits of mask that this processor lets software change: AC (0x40000) with
// alignment_check, and ID (0x200000) only with cpuid as well. A mask of 0x240000 without cpuid but
// with alignment_check gives 0x40000, as on a 486 without CPUID.
uint32_t Machine::eflags_toggles(uint32_t mask) const {
  uint32_t changeable = (config_.processor.alignment_check ? 0x40000u : 0) |
                        (config_.processor.alignment_check && config_.processor.cpuid ? 0x200000u : 0);
  return mask & changeable;
}

// Splits the address at 64 KB: 0x12345678 becomes offset 0x5678 in the selector whose base is
// 0x12340000.
uint32_t Machine::far16_of_code(uint32_t linear) {
  return tavro::make_far16(code_selector(linear & 0xFFFF0000), static_cast<uint16_t>(linear));
}

// The block at regs must be the type the routine expects, since the flags are read back from it. A
// selector that is not present code, or an offset beyond its limit, ends the process.
uint32_t Machine::call_far16(uint32_t far16, void* regs) {
  // Code is reached only through the GDT; the descriptor read once gives the address too.
  Descriptor d;
  uint16_t off = tavro::far16_off(far16);
  if (!gdt_->get(tavro::far16_sel(far16), &d) || !d.code() || !d.present ||
      off > d.limit_bytes()) {
    std::fprintf(stderr, "sim: far call to %04x:%04x, which is not code\n",
                 tavro::far16_sel(far16), tavro::far16_off(far16));
    std::abort();
  }
  auto routine = reinterpret_cast<void (*)(void*)>(d.base + off);
  // The DevHlp entry is the machine's own code, so it is called without the DriverCode scope, and
  // its flags are read from a devhlp_regs block.
  if (routine == &devhlp_entry16) {
    routine(regs);
    return static_cast<tavro::devhlp_regs*>(regs)->flags;
  }
  return run_driver_code(routine, regs);
}

// The driver's 16-bit routines answer in their register block; a far call returns its flags.
uint32_t Machine::run_driver_code(void (*routine)(void*), void* regs) {
  DriverCode driver;
  routine(regs);
  return static_cast<tavro::stub16_regs*>(regs)->flags;
}

// On success eax holds a 16:16 pointer and the result is 0. On failure eax holds the error, the
// carry flag is set and the result is 1.
int Machine::getdosvar(tavro::devhlp_regs* r) {
  SystemData* sd = sysdata();
  const void* p = nullptr;
  // The configuration can make one item fail on purpose; a setting of zero turns this off.
  if (config_.fail_getdosvar_item && r->eax == config_.fail_getdosvar_item) {
    r->eax = tavro::ERROR_INVALID_PARAMETER;
    r->flags |= 1;
    return 1;
  }
  switch (r->eax) {
    case tavro::DHGETDOSV_SYSINFOSEG: p = &sd->gis_selector; break;
    case tavro::DHGETDOSV_LOCINFOSEG: p = &sd->lis_far16; break;
    case tavro::DHGETDOSV_DOSTABLES: p = sd->dos_tables; break;
    case tavro::DHGETDOSV_PROCESSORCOUNT: p = &sd->processor_count; break;
    case tavro::DHGETDOSV_SMPACTIVE: p = &sd->smp_active; break;
    default:
      r->eax = tavro::ERROR_INVALID_PARAMETER;
      r->flags |= 1;
      return 1;
  }
  r->eax = tavro::make_far16(sysdata_sel_, offset_in_sysdata(p));
  return 0;
}

bool Machine::bind_linked_driver(std::string* error) {
  auto [begin, end] = linked_import_table();
  // With no import table linked in there is nothing to bind, which counts as success.
  if (!begin) return true;
  uint32_t count = 0;
  return resolve_imports(
      begin, end,
      [this](const std::string& m, uint16_t o, uint8_t k, uint32_t* out) {
        return resolve_import(m, o, k, out);
      },
      &count, error);
}

bool Machine::load_image(const std::string& path, LoadedImage* out, std::string* error) {
  // The loader asks for the image's memory at fixed linear addresses, and its imports resolve just
  // as those of a linked driver do.
  return load_driver_image(
      path, [this](uint32_t linear, uint32_t size) { return vm_->map_fixed(linear, size); },
      [this](const std::string& m, uint16_t o, uint8_t k, uint32_t* value) {
        return resolve_import(m, o, k, value);
      },
      out, error);
}

}  // namespace sim
