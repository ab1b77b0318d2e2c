// The simulated OS/2 machine: one processor, its memory and selectors, its threads, clock,
// interrupts and ports, and the entries the driver calls (the DevHlp entry handed to it in
// every INIT packet, and the imports its loader resolves). One machine per process.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "sim/memory/vm.h"
#include "sim/os2/loader.h"

namespace sim {

class PhysicalMemory;
class Vm;
class Gdt;
class Screen;
class Cpu;
class Threads;
class Clock;
class Interrupts;
class Ports;
class Events;
class ControlRegisters;

// The processor the machine answers CPUID and the EFLAGS toggle test with, so that nothing the
// driver finds depends on the host's processor. The default is the reference processor:
// vendor "TavroMachine", family 6 model 8 stepping 3, the brand "Tavro simulated processor";
// it claims instructions every host runs (x87, TSC, CMOV, CX8) and features nothing executes.
struct Processor {
  using Regs = std::array<uint32_t, 4>;  // EAX, EBX, ECX, EDX

  bool alignment_check = true;  // EFLAGS.AC can change: not a 386
  bool cpuid = true;            // EFLAGS.ID can change: CPUID exists (else it is trap 6)
  // CPUID's answers by leaf; a leaf not listed answers zeros.
  std::map<uint32_t, Regs> leaves;

  Processor();
  // Leaf 0's vendor text (12 characters: EBX, EDX, ECX) and highest standard leaf.
  void set_vendor(const char* vendor, uint32_t max_leaf);
  // Leaf 1's EAX: family and model with their extended fields as given, and the stepping.
  void set_signature(uint32_t family, uint32_t model, uint32_t stepping, uint32_t ext_family = 0,
                     uint32_t ext_model = 0);
  // Leaves 0x80000002-4: the text, NUL-padded to 48 bytes; leaf 0x80000000 names 0x80000004.
  void set_brand(const char* text);
};

struct MachineConfig {
  uint32_t memory_mb = 512;          // simulated physical memory (DosQuerySysInfo item 17)
  double clock_factor = 1.0;         // machine time runs this many times faster than real time
  uint64_t uptime_ms = 0;            // the millisecond counter at start: OS/2 has run that long
  uint32_t processors = 1;           // GetDOSVar 0x11
  bool smp = false;                  // GetDOSVar 0x12 answers non-zero
  bool misalign_every_other = false; // VMAlloc: every other block 8 KB-misaligned
  // Fault switches for tests of the driver's failure paths.
  uint32_t fail_getdosvar_item = 0;  // GetDOSVar of this item fails
  bool fail_thread_create = false;   // MVDM 150 creates no thread
  bool fail_vmalloc = false;         // DevHlp VMAlloc hands the driver no memory
  // Files of the drives, and their metadata side files, cannot grow beyond this many bytes
  // (0: no limit): a write stops short there, as on a full disk.
  uint32_t file_size_limit = 0;
  Processor processor;
};

// The machine's system pages in the kernel half.
constexpr uint32_t kGdtAddress = 0xC0000000;      // 8192 descriptors
constexpr uint32_t kSysDataAddress = 0xC0010000;  // GIS, LIS, DOS tables, GetDOSVar words

class Machine {
 public:
  explicit Machine(const MachineConfig& config = {});
  ~Machine();  // stop, then the parts go
  // Ends the interrupt thread and the machine's threads, each leaving at its next wait for the
  // processor; the parts stay, for what the threads still call on their way out. Whatever
  // serves those threads from outside the machine (the OS/2 of sim/os2/os2api.h, the CONFIG.SYS
  // loader) goes only after this.
  void stop();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine of this process, or null.
  static Machine* current();

  const MachineConfig& config() const { return config_; }
  PhysicalMemory& phys() { return *phys_; }
  Vm& vm() { return *vm_; }
  Gdt& gdt() { return *gdt_; }
  Screen& screen() { return *screen_; }
  Cpu& cpu() { return *cpu_; }
  Threads& threads() { return *threads_; }
  Clock& clock() { return *clock_; }
  Interrupts& interrupts() { return *interrupts_; }
  Ports& ports() { return *ports_; }
  Events& events() { return *events_; }
  ControlRegisters& control_regs() { return *control_regs_; }
  // A hand on the clock: machine time moves on by `ms` at once, and the tick it passes comes
  // at once.
  void advance_clock(uint64_t ms);

  tavro::os2_gis* gis() { return gis_; }
  tavro::os2_lis* lis() { return lis_; }

  // 16:16 address of the DevHlp entry, as handed to the driver in every INIT packet.
  uint32_t devhlp_entry() const { return devhlp_far16_; }
  // The DevHlp services; answers the carry flag.
  int devhlp(tavro::devhlp_regs* r);

  // Far call into 16:16 code: the DevHlp entry, or a 16-bit routine of the driver.
  uint32_t call_far16(uint32_t far16, void* regs);
  // Code selector covering [base, base + 64 KB) for far pointers to 16-bit routines.
  uint16_t code_selector(uint32_t base);
  // 16:16 address of a routine at a linear address.
  uint32_t far16_of_code(uint32_t linear);

  // Answers an import of the driver by module and ordinal.
  bool resolve_import(const std::string& module, uint16_t ordinal, uint8_t kind, uint32_t* out);
  // Fills the import table of a driver library linked into this process.
  bool bind_linked_driver(std::string* error);
  // Loads the driver image into the kernel half and fills its imports.
  bool load_image(const std::string& path, LoadedImage* out, std::string* error);

  uint16_t flat_data_selector() const { return flat_ds_; }
  // DevHlp Lock requests so far, granted or not (tests check that a path asks for none).
  uint64_t segment_lock_requests() const { return seg_lock_requests_; }

  // Run-time fault switches. count DevHlp VMAllocs are refused from the nth one from now on
  // (1: the next; count 0 clears the switch); the driver retries some VMAllocs once, so a run
  // of two is what makes such an allocation fail. The next VMGlobalToProcess is refused.
  void refuse_vmalloc(uint32_t nth = 1, uint32_t count = 1);
  // Refusals of the switch still to be made.
  uint32_t vmalloc_refusals_left();
  void refuse_global_to_process() { refuse_gtp_ = true; }
  // The next count ring-0 thread creations (MVDM 150) make no thread (0 clears the switch).
  void refuse_thread_create(uint32_t count = 1) { thread_refusals_ = count; }
  // Takes one refusal of thread creation, when one is left.
  bool thread_create_refused();
  // Called with the function number at the start of every DevHlp call, on the caller's
  // thread (empty: nothing is called): a test's stand-in for another thread of a program that
  // writes its memory while a driver call runs. Set while no driver code runs.
  void set_devhlp_probe(std::function<void(uint32_t)> probe) { devhlp_probe_ = std::move(probe); }

  // The processor's own instructions as the driver executes them through its imports: CPUID
  // of a leaf (EAX, EBX, ECX, EDX), and which bits of mask an EFLAGS toggle would change.
  void cpuid(uint32_t leaf, uint32_t out[4]) const;
  uint32_t eflags_toggles(uint32_t mask) const;
  // Calls of the pseudo module "CPU" so far, by ordinal (cli, sti and the flag save and
  // restore, leaf routines of the driver's own, are not counted).
  uint64_t cpu_calls(uint16_t ordinal) const;
  void count_cpu_call(uint16_t ordinal);
  // The time-stamp counter: the values a test queued, first in first out, then machine
  // nanoseconds (host time at the clock's factor, with the host's own jitter).
  uint64_t rdtsc();
  void queue_tsc(uint64_t value);

 private:
  void setup_system_data();
  int getdosvar(tavro::devhlp_regs* r);
  int execution_devhlp(tavro::devhlp_regs* r);
  static uint32_t run_driver_code(void (*routine)(void*), void* regs);

  // Declared in the order they are made; destroyed in reverse (the interrupt thread first).
  MachineConfig config_;
  std::unique_ptr<PhysicalMemory> phys_;
  std::unique_ptr<Vm> vm_;
  std::unique_ptr<Gdt> gdt_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<ControlRegisters> control_regs_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<Threads> threads_;
  std::unique_ptr<Ports> ports_;
  std::unique_ptr<Interrupts> interrupts_;

  std::mutex seg_locks_lock_;
  std::map<uint32_t, LockHandle> seg_locks_;  // DevHlp Lock handles
  std::atomic<uint64_t> seg_lock_requests_{0};
  std::mutex code_sel_lock_;
  std::map<uint32_t, uint16_t> code_selectors_;

  tavro::os2_gis* gis_ = nullptr;
  tavro::os2_lis* lis_ = nullptr;
  uint16_t flat_ds_ = 0;
  uint16_t sysdata_sel_ = 0;
  uint32_t devhlp_far16_ = 0;
  uint32_t io_delay_count_ = 16;
  bool vmalloc_refused();
  std::mutex refusal_lock_;
  uint32_t vmalloc_skip_ = 0, vmalloc_refuse_ = 0;
  std::atomic<bool> refuse_gtp_{false};
  std::atomic<uint32_t> thread_refusals_{0};
  std::function<void(uint32_t)> devhlp_probe_;
  std::array<std::atomic<uint64_t>, 32> cpu_calls_{};
  std::mutex tsc_lock_;
  std::deque<uint64_t> tsc_queue_;
};

}  // namespace sim
