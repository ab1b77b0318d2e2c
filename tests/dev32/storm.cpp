#include "storm.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "os2/devhlp.h"
#include "os2/qvioctl.h"
#include "sim/cpu/cpu.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/memory/vm.h"
#include "sim/os2/devices.h"
#include "sim/os2/os2api.h"

namespace storm {

Settings g_settings;
Outcome g_outcome;

bool allowed_status(uint16_t status) { return status == 0x0100 || status == 0x8103 || status == 0x8113; }

void reset(const Settings& settings) {
  g_settings = settings;
  std::lock_guard g(g_outcome.lock);
  g_outcome.reached = g_outcome.granted = 0;
  g_outcome.statuses.clear();
  g_outcome.odd.clear();
  g_outcome.areas.clear();
  g_outcome.got.clear();
  g_outcome.ended = 0;
}

std::vector<uint32_t> seeds(std::vector<uint32_t> fixed) {
  const char* one = std::getenv("TAVRO_STORM_SEED");
  if (!one) return fixed;
  return {static_cast<uint32_t>(std::strtoul(one, nullptr, 0))};
}

std::string seed_name(uint32_t seed) {
  char name[16];
  std::snprintf(name, sizeof name, "seed_%08x", seed);
  return name;
}

bool wait_for_threads() {
  std::unique_lock g(g_outcome.lock);
  return g_outcome.changed.wait_for(g, std::chrono::minutes(5), [] { return g_outcome.threads == 0; });
}

namespace {

// A thread's packets live in one memory object of its own: parameter packets, data packets,
// lock handles and the physical addresses a VMAlloc reads, each in its own quarter.
constexpr uint32_t kArea = 0x10000;
constexpr uint32_t kQuarter = kArea / 4;
constexpr uint32_t kParm = 0, kData = kQuarter, kHandles = 2 * kQuarter, kWords = 3 * kQuarter;
constexpr uint32_t kHandleSlots = 8;
constexpr size_t kMaxHandles = 4;
constexpr uint32_t kObjectSize = 0x10000;
constexpr size_t kMaxGot = 256;
constexpr uint32_t kMovedData = 0x100;  // the data packet behind the moved parameter packet

uint32_t addr(const void* p) { return reinterpret_cast<uint32_t>(p); }

// What a program's threads share: its opens, its memory objects and their packet areas. The
// last thread out gives back the areas and objects (its program may have ended long before).
struct Program {
  std::mutex lock;
  bool ended = false;  // the first thread returned: no thread opens anything from then on
  std::vector<std::pair<uint32_t, std::string>> handles;
  std::vector<uint32_t> objects;
  std::vector<uint32_t> areas;
  int running = 0;
};

// What an address the driver answered stands for.
enum class Kind { phys, linear, kernel, user, any };

class Storm {
 public:
  Storm(sim::Os2Api& api, Program& program, const std::string& name, uint32_t seed)
      : api_(api), prog_(program), name_(name), rng_(seed) {
    volatile char here = 0;
    stack_near_ = reinterpret_cast<uint32_t>(&here);
    void* base = nullptr;
    if (api_.DosAllocMem(&base, kArea) == 0) area_ = static_cast<uint8_t*>(base);
    if (!area_) return;
    {
      std::lock_guard g(g_outcome.lock);
      g_outcome.areas.push_back(addr(area_));
    }
    std::lock_guard g(prog_.lock);
    prog_.areas.push_back(addr(area_));
  }

  // Requests until the count is reached (and while the settings say more), or until the
  // program has ended.
  void run(int requests) {
    if (!area_) return;
    const std::atomic<bool>* more = g_settings.more;
    for (int i = 0; i < requests || (more && *more && i < 20 * requests); i++) {
      if (ended()) return;
      step(i);
    }
  }

  // An orderly end: all but one open closed, the objects given back.
  void tidy() {
    for (;;) {
      std::lock_guard g(prog_.lock);
      if (prog_.handles.size() <= 1) break;
      api_.DosClose(prog_.handles.back().first);
      prog_.handles.pop_back();
    }
    std::lock_guard g(prog_.lock);
    for (uint32_t o : prog_.objects) api_.DosFreeMem(reinterpret_cast<void*>(o));
    prog_.objects.clear();
  }

  bool chance(uint32_t percent) { return below(100) < percent; }

 private:
  uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }

  bool ended() {
    std::lock_guard g(prog_.lock);
    return prog_.ended;
  }

  // Anything but this thread's own stack, which a hostile program would only hurt itself by.
  bool on_own_stack(uint32_t a) const {
    return a + 0x40000u >= stack_near_ && a <= stack_near_ + 0x40000u;
  }

  uint32_t other_area() {
    std::lock_guard g(g_outcome.lock);
    for (uint32_t a : g_outcome.areas)
      if (a != addr(area_) && chance(50)) return a;
    return 0x1FFF0000;
  }

  uint32_t object() {
    std::lock_guard g(prog_.lock);
    return prog_.objects.empty() ? 0 : prog_.objects[below(prog_.objects.size())];
  }

  // What some program's open got from the driver (of the kind asked for, mostly), or this
  // thread saw in an answer. One of this thread's own comes with a hint to ask through the
  // open that got it.
  uint32_t got(Kind kind = Kind::any) {
    auto fits = [&](Kind k) { return kind == Kind::any || k == kind || chance(10); };
    if (chance(60)) {
      for (int tries = 0; tries < 8 && !mine_.empty(); tries++) {
        const Answer& a = mine_[below(mine_.size())];
        if (!fits(a.kind)) continue;
        hint_ = a.handle;
        return a.value;
      }
    }
    if (!seen_.empty() && chance(20)) return seen_[below(seen_.size())];
    std::lock_guard g(g_outcome.lock);
    for (int tries = 0; tries < 8 && !g_outcome.got.empty(); tries++) {
      const auto& [value, k] = g_outcome.got[below(g_outcome.got.size())];
      if (fits(static_cast<Kind>(k))) return value;
    }
    return 0xB8000;
  }

  void remember(uint32_t value, Kind kind, uint32_t handle) {
    if (!value) return;
    Answer a{value, kind, handle};
    if (mine_.size() < 32) mine_.push_back(a);
    else mine_[below(mine_.size())] = a;
    std::pair<uint32_t, int> entry{value, static_cast<int>(kind)};
    std::lock_guard g(g_outcome.lock);
    if (g_outcome.got.size() < kMaxGot) g_outcome.got.push_back(entry);
    else g_outcome.got[below(kMaxGot)] = entry;
  }

  // An address: the program's own memory, another program's, nothing, the kernel's, or a
  // value the driver handed out before.
  uint32_t address() {
    uint32_t a = 0;
    switch (below(10)) {
      case 0: a = addr(area_) + below(kArea); break;
      case 1: a = object(); a = a ? a + below(kObjectSize + 16) : 0; break;
      case 2: a = other_area() + below(0x1000); break;
      case 3: a = 0x1FFF0000 + below(0x10000); break;
      case 4: a = 0xC0000000 + below(0x2000000); break;
      case 5: a = seen_.empty() ? 0xB8000 : seen_[below(seen_.size())] + (chance(50) ? 0 : below(0x3000)); break;
      case 6: a = chance(50) ? 0xB8000 + below(0x8000) : 0x00100000 * below(600); break;
      case 7: a = chance(50) ? 0 : 0xFFFFFFFF; break;
      case 8: a = got() + (chance(50) ? 0 : below(0x2000)); break;
      default: a = static_cast<uint32_t>(rng_()); break;
    }
    return on_own_stack(a) ? 0x1FFF0000 : a;
  }

  uint32_t word() {
    switch (below(6)) {
      case 0: return below(8) * 4096 + below(2) * below(4096);  // sizes
      case 1: return chance(90) ? below(0x10000) : static_cast<uint32_t>(rng_());
      case 2: return 1u << below(16);                            // flags
      case 3: return static_cast<uint32_t>(rng_()) & 0x3FFF;
      default: return address();
    }
  }

  uint32_t size() {
    switch (below(8)) {
      case 0: return 0;
      case 1: return below(0x10000);
      case 2: return chance(50) ? static_cast<uint32_t>(rng_()) : 0x01000000u << below(8);
      default: return 4096 * (1 + below(4)) - (chance(20) ? below(4096) : 0);
    }
  }

  uint8_t category() {
    static const uint8_t kNear[] = {0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA1, 0xA2, 0xA3,
                                    0xA4, 0xA5, 0xA5, 0xA5, 0xA5, 0xB0, 0xF0, 0x9F, 0xF1};
    return chance(95) ? kNear[below(sizeof kNear)] : static_cast<uint8_t>(rng_());
  }

  uint8_t function(uint8_t cat) {
    if (chance(5)) return static_cast<uint8_t>(rng_());
    static const uint8_t kMemory[] = {1, 1, 2, 2, 5, 5, 6, 6, 3, 4};
    switch (cat) {
      case 0xA0: return chance(10) ? static_cast<uint8_t>(0xA0 + below(2)) : static_cast<uint8_t>(1 + below(8));
      case 0xA5: return kMemory[below(sizeof kMemory)];
      case 0xB0: return static_cast<uint8_t>(below(8));
      default: return static_cast<uint8_t>(below(4));
    }
  }

  void open_one() {
    const std::string& name = g_settings.devices[below(g_settings.devices.size())];
    // Under the program's lock: once the program has ended nothing new is opened, or the
    // open would outlive the closing of everything at its end.
    std::lock_guard g(prog_.lock);
    if (prog_.ended || prog_.handles.size() >= kMaxHandles) return;
    uint32_t h = 0, action = 0;
    if (api_.DosOpen(name.c_str(), &h, &action, 0, 0, 1, 0x42) == 0) prog_.handles.push_back({h, name});
  }

  // Any open, whether or not another thread's request is using it right now.
  void close_one() {
    uint32_t h;
    {
      std::lock_guard g(prog_.lock);
      if (prog_.handles.size() <= 1) return;
      size_t i = below(prog_.handles.size());
      h = prog_.handles[i].first;
      prog_.handles.erase(prog_.handles.begin() + static_cast<long>(i));
    }
    api_.DosClose(h);
  }

  // An open of the program: the one of the hint while it is still open.
  bool pick(std::pair<uint32_t, std::string>* out) {
    std::lock_guard g(prog_.lock);
    if (prog_.handles.empty()) return false;
    for (const auto& e : prog_.handles)
      if (hint_ && e.first == hint_ && chance(90)) {
        *out = e;
        return true;
      }
    *out = prog_.handles[below(prog_.handles.size())];
    return true;
  }

  // Allocates or frees a memory object of the program; another thread's request may be using
  // the one that goes.
  void memory() {
    std::lock_guard g(prog_.lock);
    if (!prog_.objects.empty() && chance(40)) {
      size_t i = below(prog_.objects.size());
      api_.DosFreeMem(reinterpret_cast<void*>(prog_.objects[i]));
      prog_.objects.erase(prog_.objects.begin() + static_cast<long>(i));
      return;
    }
    void* base = nullptr;
    if (prog_.objects.size() < 4 && api_.DosAllocMem(&base, kObjectSize) == 0) {
      prog_.objects.push_back(addr(base));
      if (chance(30)) sim::Machine::current()->vm().set_writable(addr(base), false);
    }
  }

  // Words over another thread's packets, which its request may be reading right now.
  void scribble() {
    uint32_t at;
    {
      std::lock_guard g(prog_.lock);
      if (prog_.areas.size() < 2) return;
      at = prog_.areas[below(prog_.areas.size())];
    }
    if (at == addr(area_)) return;
    auto* p = reinterpret_cast<uint32_t*>(at + (chance(50) ? kParm : kData));
    for (int n = 0; n < 8; n++) __atomic_store_n(&p[below(8)], word(), __ATOMIC_RELAXED);
  }

  // A packet of random words: where it is, how long the request says it is, and its words.
  void* packet(uint8_t* at, uint32_t* length, bool util_call) {
    uint32_t len = chance(70) ? 4 * below(9) + below(2) * below(4) : below(0x200);
    switch (below(10)) {
      case 0: *length = 0; return nullptr;
      case 1: *length = len; return reinterpret_cast<void*>(other_area());
      case 2: *length = len; return reinterpret_cast<void*>(address());
      default: break;
    }
    uint32_t room = kQuarter;
    if (len > room) len = room;
    for (uint32_t o = 0; o + 4 <= room && o < len + 8; o += 4) {
      uint32_t w = word();
      std::memcpy(at + o, &w, 4);
    }
    // A system call through the utility device would really be made: it gets more than five
    // arguments, which the door refuses without calling anything.
    if (util_call) {
      uint32_t argc = 6 + below(100);
      std::memcpy(at + 16, &argc, 4);
    }
    *length = len;
    return at;
  }

  uint32_t lock_slot() { return addr(area_) + kHandles + 12 * below(kHandleSlots); }

  // Where a VMAlloc reads its physical address from: mostly this thread's memory holding
  // one that some open got.
  uint32_t phys_pointer() {
    if (chance(30)) return 0xFFFFFFFF;
    if (chance(15)) return address();
    uint32_t at = addr(area_) + kWords + 4 * below(64);
    uint32_t phys = chance(20) ? 0xA0000 + 0x1000 * below(0x60) : got(Kind::phys);
    std::memcpy(reinterpret_cast<void*>(at), &phys, 4);
    return at;
  }

  uint32_t vm_flags() {
    static const uint32_t kFlags[] = {
        tavro::VMDHA_FIXED, tavro::VMDHA_FIXED | tavro::VMDHA_PHYS, tavro::VMDHA_PHYS,
        tavro::VMDHA_FIXED | tavro::VMDHA_16M, tavro::VMDHA_FIXED | tavro::VMDHA_CONTIG,
        tavro::VMDHA_PROCESS, tavro::VMDHA_FIXED | tavro::VMDHA_USEHIGHMEM, 0,
        tavro::VMDHA_PHYS | tavro::VMDHA_PROCESS};
    uint32_t f = kFlags[below(sizeof kFlags / sizeof kFlags[0])];
    return chance(15) ? f | (1u << below(16)) : f;
  }

  // Memory a program might name as its own: its objects and area, another's, or an answer.
  uint32_t linear() {
    switch (below(4)) {
      case 0: return addr(area_) + 0x1000 * below(kArea / 0x1000);
      case 1: { uint32_t o = object(); return o ? o + 0x1000 * below(kObjectSize / 0x1000) : got(); }
      case 2: return got(chance(50) ? Kind::user : Kind::linear) + (chance(70) ? 0 : 0x1000 * below(4));
      default: return address();
    }
  }

  // A well-formed packet of a memory function of the main device; false for any other.
  bool shaped(uint8_t cat, uint8_t fn, uint8_t* parm, uint32_t* plen, uint8_t* data, uint32_t* dlen) {
    using namespace tavro;
    auto put = [&](const auto& v, uint8_t* at, uint32_t* len) {
      std::memcpy(at, &v, sizeof v);
      *len = sizeof v;
    };
    *dlen = 0;
    if (cat == 0xA0) {
      switch (fn) {
        case 1: put(_QVIOCPA_DEH_ALLOCPHYS{-1, size(), chance(90) ? below(2) : word(), 0}, parm, plen); return true;
        case 2: put(_QVIOCPA_DEH_FREEPHYS{-1, got(Kind::phys)}, parm, plen); return true;
        case 3: put(_QVIOCPA_DEH_VMALLOC{-1, vm_flags(), size(), phys_pointer(), 0, 0}, parm, plen); return true;
        case 4: put(_QVIOCPA_DEH_VMFREE{-1, got(chance(70) ? Kind::linear : Kind::user)}, parm, plen); return true;
        case 5: put(_QVIOCPA_DEH_VMGLOBALTOPROCESS{-1, below(2), got(Kind::linear) + (chance(70) ? 0 : below(0x2000)), size(), 0}, parm, plen); return true;
        case 6: put(_QVIOCPA_DEH_VMPROCESSTOGLOBAL{-1, below(2), linear(), size(), 0}, parm, plen); return true;
        case 7: {
          uint32_t flags = (chance(50) ? u32{VMDHL_WRITE} : 0u) | (chance(50) ? u32{VMDHL_LONG} : 0u) |
                           (chance(10) ? u32{VMDHL_VERIFY} : 0u);
          put(_QVIOCPA_DEH_VMLOCK{-1, flags, linear(), size(), chance(90) ? lock_slot() : address(), 0, address()}, parm, plen);
          return true;
        }
        case 8: put(_QVIOCPA_DEH_VMUNLOCK{-1, chance(90) ? lock_slot() : address()}, parm, plen); return true;
        default: return false;
      }
    }
    if (cat != 0xA5) return false;
    switch (fn) {
      case 1:
        put(_QVIOCPA_MEM_VMALLOC{-1, size(), word()}, parm, plen);
        put(_QVIOCDP_MEM_VMALLOC{0, 0, 0}, data, dlen);
        return true;
      case 2: put(_QVIOCPA_MEM_VFREE{-1, got(Kind::kernel)}, parm, plen); return true;
      case 5:
        put(_QVIOCPA_MEM_ALLOCPHYS{-1, size()}, parm, plen);
        put(_QVIOCDP_MEM_ALLOCPHYS{0}, data, dlen);
        return true;
      case 6: put(_QVIOCPA_MEM_FREEPHYS{-1, got(Kind::phys)}, parm, plen); return true;
      default: return false;
    }
  }

  // Moves the packets into memory the driver mapped into the program or allocated for it,
  // which the request itself may be asked to free. Copies go through the machine's records:
  // another thread may free that memory at any time. Answers the address, or 0.
  uint32_t move_packets(uint32_t plen, uint32_t dlen, void** parm, void** data) {
    uint32_t to = 0;
    for (int tries = 0; tries < 8 && !mine_.empty() && !to; tries++) {
      const Answer& a = mine_[below(mine_.size())];
      if (a.value >= sim::kLowBase && a.value < sim::kLowLimit) to = a.value & ~0xFFFu;
    }
    if (!to || (to & 0xFFFF) > 0xF000) return 0;
    sim::Vm& vm = sim::Machine::current()->vm();
    if (!vm.write(to, *parm, plen) || (dlen && !vm.write(to + kMovedData, *data, dlen))) return 0;
    *parm = reinterpret_cast<void*>(to);
    if (dlen) *data = reinterpret_cast<void*>(to + kMovedData);
    return to;
  }

  // The addresses a well-formed request was answered with, for every program to name.
  void keep_answers(uint32_t h, uint8_t cat, uint8_t fn, const uint8_t* parm, const uint8_t* data) {
    using namespace tavro;
    int32_t rc;
    std::memcpy(&rc, parm, 4);
    if (rc != 0) return;
    {
      std::lock_guard g(g_outcome.lock);
      g_outcome.granted++;
    }
    auto word_at = [](const uint8_t* p, uint32_t offset) {
      uint32_t w;
      std::memcpy(&w, p + offset, 4);
      return w;
    };
    if (cat == 0xA0 && fn == 1) remember(word_at(parm, offsetof(_QVIOCPA_DEH_ALLOCPHYS, pMem)), Kind::phys, h);
    if (cat == 0xA0 && fn == 3) remember(word_at(parm, offsetof(_QVIOCPA_DEH_VMALLOC, pMem)), Kind::linear, h);
    if (cat == 0xA0 && fn == 5) remember(word_at(parm, offsetof(_QVIOCPA_DEH_VMGLOBALTOPROCESS, pMem)), Kind::user, h);
    if (cat == 0xA0 && fn == 6) remember(word_at(parm, offsetof(_QVIOCPA_DEH_VMPROCESSTOGLOBAL, pMem)), Kind::linear, h);
    if (cat == 0xA5 && fn == 1) {
      remember(word_at(data, offsetof(_QVIOCDP_MEM_VMALLOC, kernelMem)), Kind::kernel, h);
      remember(word_at(data, offsetof(_QVIOCDP_MEM_VMALLOC, physMem)), Kind::phys, h);
      remember(word_at(data, offsetof(_QVIOCDP_MEM_VMALLOC, virtMem)), Kind::user, h);
    }
    if (cat == 0xA5 && fn == 5) remember(word_at(data, 0), Kind::phys, h);
  }

  void note(uint16_t status, uint8_t cat, uint8_t fn, int i) {
    std::lock_guard g(g_outcome.lock);
    g_outcome.reached++;
    g_outcome.statuses[status]++;
    if (!allowed_status(status) && g_outcome.odd.size() < 10) {
      char text[120];
      std::snprintf(text, sizeof text, "program %s request %d: category %#x function %#x -> %#x",
                    name_.c_str(), i, cat, fn, status);
      g_outcome.odd.push_back(text);
    }
  }

  // The driver's answers in the thread's own packets become words of later packets.
  void harvest(const uint8_t* p, uint32_t length) {
    uint32_t at = addr(p), base = addr(area_);
    if (at < base || at - base > kArea || length > kArea - (at - base) || length < 4) return;
    uint32_t w;
    std::memcpy(&w, p + 4 * below(length / 4), 4);
    if (w && seen_.size() < 64) seen_.push_back(w);
    else if (w) seen_[below(seen_.size())] = w;
  }

  void step(int i) {
    bool open = chance(8);
    {
      std::lock_guard g(prog_.lock);
      open = open || prog_.handles.empty();
    }
    if (open) open_one();
    if (chance(2)) close_one();
    if (chance(4)) memory();
    if (chance(10)) scribble();
    uint8_t cat = category(), fn = function(cat);
    hint_ = 0;
    bool well_formed = chance(60) && shaped(cat, fn, area_ + kParm, &plen_, area_ + kData, &dlen_);
    std::pair<uint32_t, std::string> handle;
    if (!pick(&handle)) return;
    const auto& [h, name] = handle;
    bool util = name == g_settings.util_device;
    well_formed = well_formed && !util;
    // The init program reports the end of its initialisation there and stays until shutdown.
    if (util && cat == 0xA0 && fn == 3) fn = 1;
    bool util_call = util && cat == 0xA1 && fn == 1;
    uint8_t* parm_at = area_ + kParm;
    uint8_t* data_at = area_ + kData;
    uint32_t plen = plen_, dlen = dlen_;
    void* parm = nullptr;
    void* data = nullptr;
    uint32_t moved = 0;  // the program memory the well-formed packets were moved to
    if (well_formed) {
      parm = parm_at;
      data = dlen ? data_at : nullptr;
      if (chance(20)) moved = move_packets(plen, dlen, &parm, &data);
    } else {
      parm = packet(parm_at, &plen, util_call);
      data = packet(data_at, &dlen, false);
      if (util_call && parm != parm_at) parm = nullptr, plen = 0;
    }
    uint16_t status = 0;
    if (!well_formed && chance(5)) {
      raw(h, cat, fn, &status);
    } else {
      uint32_t pmax = plen, dmax = dlen;
      api_.DosDevIOCtl(h, cat, fn, parm, pmax, &plen, data, dmax, &dlen, &status);
      // Moved packets are read back where they went, unless the request freed that memory.
      sim::Vm& vm = sim::Machine::current()->vm();
      bool answered = !moved || (vm.read(moved, parm_at, plen_) &&
                                 (!dlen_ || vm.read(moved + kMovedData, data_at, dlen_)));
      if (well_formed && answered && status == 0x0100) keep_answers(h, cat, fn, parm_at, data_at);
      harvest(static_cast<uint8_t*>(parm), plen);
      harvest(static_cast<uint8_t*>(data), dlen);
    }
    if (status) note(status, cat, fn, i);
  }

  // Raw 16:16 packet pointers: any selector a program cares to name.
  void raw(uint32_t h, uint8_t cat, uint8_t fn, uint16_t* status) {
    sim::Os2& os2 = *sim::Os2::current();
    sim::Device dev;
    uint16_t file_id = 0;
    if (!os2.files().device_of(api_.pid(), h, &dev, &file_id)) return;
    auto far = [&]() -> uint32_t {
      switch (below(4)) {
        case 0: return static_cast<uint32_t>(rng_());
        case 1: return tavro::make_far16(static_cast<uint16_t>(8 * below(64)), static_cast<uint16_t>(below(0x1000)));
        case 2: {
          uint32_t a = other_area() + below(0x100);
          return tavro::make_far16(sim::tiled_selector(a), static_cast<uint16_t>(a));
        }
        default: {
          uint32_t a = addr(area_) + below(0x100);
          return tavro::make_far16(sim::tiled_selector(a), static_cast<uint16_t>(a));
        }
      }
    };
    uint16_t plen = static_cast<uint16_t>(below(64)), dlen = static_cast<uint16_t>(below(64));
    if (name_of(h) == g_settings.util_device && (cat == 0xA1 || (cat == 0xA0 && fn == 3)))
      cat = 0xA2;  // no system call, no initialisation finished
    os2.devices().ioctl(dev, file_id, cat, fn, far(), &plen, far(), &dlen, status);
  }

  std::string name_of(uint32_t h) {
    std::lock_guard g(prog_.lock);
    for (const auto& [handle, name] : prog_.handles)
      if (handle == h) return name;
    return "";
  }

  sim::Os2Api& api_;
  Program& prog_;
  std::string name_;
  std::mt19937 rng_;
  uint8_t* area_ = nullptr;
  uint32_t stack_near_ = 0;
  uint32_t hint_ = 0;                // the open that got the address a packet names
  uint32_t plen_ = 0, dlen_ = 0;
  std::vector<uint32_t> seen_;
  struct Answer {
    uint32_t value;
    Kind kind;
    uint32_t handle;  // the open that got it
  };
  std::vector<Answer> mine_;
};

// The last thread of a program out gives back what the program's threads shared.
void leave(sim::Os2Api& api, Program* prog) {
  bool last;
  {
    std::lock_guard g(prog->lock);
    last = --prog->running == 0;
  }
  if (last) {
    for (uint32_t o : prog->objects) api.DosFreeMem(reinterpret_cast<void*>(o));
    for (uint32_t a : prog->areas) api.DosFreeMem(reinterpret_cast<void*>(a));
    delete prog;
  }
  std::lock_guard g(g_outcome.lock);
  g_outcome.threads--;
  g_outcome.changed.notify_all();
}

}  // namespace

After g_after;

int checker_main(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  uint32_t h = 0, d = 0, action = 0;
  if (api.DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42) ||
      api.DosOpen("TAVROD$", &d, &action, 0, 0, 1, 0x42))
    return 1;
  g_after.opened = true;
  auto* buf = static_cast<uint8_t*>(ctx.alloc(64));
  uint32_t plen = 0, dlen = 52;
  uint16_t st = 0;
  api.DosDevIOCtl(h, 0xA1, 1, nullptr, 0, &plen, buf, 52, &dlen, &st);
  std::memcpy(g_after.info, buf, 52);
  dlen = 4;
  api.DosDevIOCtl(h, 0xA1, 2, nullptr, 0, &plen, buf, 4, &dlen, &st);
  std::memcpy(&g_after.sfn, buf, 4);
  auto* ap = reinterpret_cast<tavro::_QVIOCPA_DEH_ALLOCPHYS*>(buf);
  *ap = {1, 4096, 0, 0};
  plen = sizeof *ap;
  api.DosDevIOCtl(h, 0xA0, 1, ap, plen, &plen, nullptr, 0, nullptr, &st);
  g_after.alloc_rc = ap->rc;
  uint32_t phys = ap->pMem;
  auto* fp = reinterpret_cast<tavro::_QVIOCPA_DEH_FREEPHYS*>(buf);
  *fp = {1, phys};
  plen = sizeof *fp;
  api.DosDevIOCtl(h, 0xA0, 2, fp, plen, &plen, nullptr, 0, nullptr, &st);
  g_after.free_rc = fp->rc;
  // Only the daemon fetches commands.
  plen = 24;
  dlen = 32;
  std::memset(buf, 0, 64);
  api.DosDevIOCtl(d, 0xF0, 1, buf, 24, &plen, buf + 32, 32, &dlen, &g_after.fetch_status);
  api.DosClose(h);
  api.DosClose(d);
  if (!g_settings.util_device.empty() &&
      api.DosOpen(g_settings.util_device.c_str(), &h, &action, 0, 0, 1, 0x42) == 0) {
    auto* q = reinterpret_cast<tavro::_QVIOCPA_UTL_QUERY_SYSTEM_STATE*>(buf);
    *q = {-1, 0};
    plen = sizeof *q;
    api.DosDevIOCtl(h, 0xA0, 1, q, plen, &plen, nullptr, 0, nullptr, &g_after.state_status);
    g_after.state_rc = q->rc;
    api.DosClose(h);
  }
  return 0;
}

void expect_right_answers() {
  ASSERT_TRUE(g_after.opened);
  EXPECT_EQ(g_after.info[1], 9u);
  EXPECT_EQ(g_after.info[2], 3200u);
  EXPECT_NE(g_after.sfn, 0u);
  EXPECT_EQ(g_after.alloc_rc, 0);
  EXPECT_EQ(g_after.free_rc, 0);
  EXPECT_EQ(g_after.fetch_status, 0x8103);
  if (!g_settings.util_device.empty()) {
    EXPECT_EQ(g_after.state_status, 0x0100);
    EXPECT_EQ(g_after.state_rc, 0);
  }
}

int storm_main(sim::ProgramContext& ctx) {
  uint32_t index = static_cast<uint32_t>(std::strtoul(ctx.arg_text.c_str(), nullptr, 10));
  const Settings settings = g_settings;
  const int threads = settings.threads < 1 ? 1 : settings.threads;
  uint32_t seed = settings.seed * 2654435761u + index * 977u;
  sim::Os2Api& api = *ctx.api;
  auto* prog = new Program;
  prog->running = threads;
  {
    std::lock_guard g(g_outcome.lock);
    g_outcome.threads += threads;
  }
  std::vector<uint32_t> tids;
  for (int t = 1; t < threads; t++) {
    std::string name = ctx.arg_text + "." + std::to_string(t);
    auto body = [&api, prog, name, seed, t, requests = settings.requests] {
      Storm s(api, *prog, name, seed + static_cast<uint32_t>(t));
      s.run(requests);
      leave(api, prog);
    };
    uint32_t tid = 0;
    if (api.DosCreateThread(&tid, body) == 0) tids.push_back(tid);
    else leave(api, prog);
  }
  Storm s(api, *prog, ctx.arg_text, seed);
  s.run(settings.requests);
  // Half the programs end abruptly: their other threads may be inside a request while the
  // program's end closes the opens they use.
  bool abrupt = s.chance(50);
  if (!abrupt) {
    for (uint32_t tid : tids) api.DosWaitThread(tid);
    s.tidy();
  }
  {
    std::lock_guard g(prog->lock);
    prog->ended = true;
  }
  leave(api, prog);
  std::lock_guard g(g_outcome.lock);
  g_outcome.ended++;
  return 0;
}

}  // namespace storm
