#include "storm.h"

#include <cstdio>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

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

namespace {

constexpr uint32_t kTile = 0x10000;
constexpr size_t kMaxHandles = 4;
constexpr uint32_t kObjectSize = 0x10000;

class Storm {
 public:
  Storm(sim::ProgramContext& ctx, uint32_t seed)
      : ctx_(ctx), api_(*ctx.api), rng_(seed), area_(static_cast<uint8_t*>(ctx.alloc(kTile / 2))) {
    volatile char here = 0;
    stack_near_ = reinterpret_cast<uint32_t>(&here);
  }

  void run(int requests) {
    if (!area_) return;
    {
      std::lock_guard g(g_outcome.lock);
      g_outcome.areas.push_back(reinterpret_cast<uint32_t>(area_));
    }
    const std::atomic<bool>* more = g_settings.more;
    for (int i = 0; i < requests || (more && *more && i < 20 * requests); i++) step(i);
    // Some opens are left to the end of the process, which closes them.
    while (handles_.size() > 1) close_one();
    for (uint32_t o : objects_) api_.DosFreeMem(reinterpret_cast<void*>(o));
  }

 private:
  uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }

  // Anything but this program's own stack, which a hostile program would only hurt itself by.
  bool on_own_stack(uint32_t a) const {
    return a + 0x40000u >= stack_near_ && a <= stack_near_ + 0x40000u;
  }

  uint32_t other_area() {
    std::lock_guard g(g_outcome.lock);
    for (uint32_t a : g_outcome.areas)
      if (a != reinterpret_cast<uint32_t>(area_) && chance(50)) return a;
    return 0x1FFF0000;
  }

  // An address: the program's own memory, another program's, nothing, the kernel's, or a
  // value the driver handed out before.
  uint32_t address() {
    uint32_t a = 0;
    switch (below(9)) {
      case 0: a = reinterpret_cast<uint32_t>(area_) + below(kTile / 2); break;
      case 1: a = objects_.empty() ? 0 : objects_[below(objects_.size())] + below(kObjectSize + 16); break;
      case 2: a = other_area() + below(0x1000); break;
      case 3: a = 0x1FFF0000 + below(0x10000); break;
      case 4: a = 0xC0000000 + below(0x2000000); break;
      case 5: a = seen_.empty() ? 0xB8000 : seen_[below(seen_.size())] + (chance(50) ? 0 : below(0x3000)); break;
      case 6: a = chance(50) ? 0xB8000 + below(0x8000) : 0x00100000 * below(600); break;
      case 7: a = chance(50) ? 0 : 0xFFFFFFFF; break;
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

  uint8_t category() {
    static const uint8_t kNear[] = {0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA1, 0xA2, 0xA3,
                                    0xA4, 0xA5, 0xA5, 0xA5, 0xA5, 0xB0, 0xF0, 0x9F, 0xF1};
    return chance(95) ? kNear[below(sizeof kNear)] : static_cast<uint8_t>(rng_());
  }

  uint8_t function(uint8_t cat) {
    if (chance(5)) return static_cast<uint8_t>(rng_());
    static const uint8_t kMemory[] = {1, 1, 2, 5, 5, 6, 3};
    switch (cat) {
      case 0xA0: return chance(10) ? static_cast<uint8_t>(0xA0 + below(2)) : static_cast<uint8_t>(1 + below(8));
      case 0xA5: return kMemory[below(sizeof kMemory)];
      case 0xB0: return static_cast<uint8_t>(below(8));
      default: return static_cast<uint8_t>(below(4));
    }
  }

  void open_one() {
    const std::string& name = g_settings.devices[below(g_settings.devices.size())];
    uint32_t h = 0, action = 0;
    if (api_.DosOpen(name.c_str(), &h, &action, 0, 0, 1, 0x42) == 0) handles_.push_back({h, name});
  }

  void close_one() {
    size_t i = below(handles_.size());
    api_.DosClose(handles_[i].first);
    handles_.erase(handles_.begin() + static_cast<long>(i));
  }

  void memory() {
    if (!objects_.empty() && chance(40)) {
      size_t i = below(objects_.size());
      api_.DosFreeMem(reinterpret_cast<void*>(objects_[i]));
      objects_.erase(objects_.begin() + static_cast<long>(i));
      return;
    }
    void* base = nullptr;
    if (objects_.size() < 3 && api_.DosAllocMem(&base, kObjectSize) == 0) {
      objects_.push_back(reinterpret_cast<uint32_t>(base));
      if (chance(30)) sim::Machine::current()->vm().set_writable(reinterpret_cast<uint32_t>(base), false);
    }
  }

  // A packet: where it is, how long the request says it is, and words that look like one.
  void* packet(uint8_t* at, uint32_t* length, bool util_call) {
    uint32_t len = chance(70) ? 4 * below(9) + below(2) * below(4) : below(0x200);
    switch (below(10)) {
      case 0: *length = 0; return nullptr;
      case 1: *length = len; return reinterpret_cast<void*>(other_area());
      case 2: *length = len; return reinterpret_cast<void*>(address());
      default: break;
    }
    uint32_t room = kTile / 4;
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

  void note(uint16_t status, uint8_t cat, uint8_t fn, int i) {
    std::lock_guard g(g_outcome.lock);
    g_outcome.reached++;
    g_outcome.statuses[status]++;
    if (!allowed_status(status) && g_outcome.odd.size() < 10) {
      char text[120];
      std::snprintf(text, sizeof text, "program %s request %d: category %#x function %#x -> %#x",
                    ctx_.arg_text.c_str(), i, cat, fn, status);
      g_outcome.odd.push_back(text);
    }
  }

  // The driver's answers in the program's own packets become words of later packets.
  void harvest(const uint8_t* p, uint32_t length) {
    uint32_t at = reinterpret_cast<uint32_t>(p), base = reinterpret_cast<uint32_t>(area_);
    if (at < base || at - base > kTile / 2 || length > kTile / 2 - (at - base) || length < 4) return;
    uint32_t w;
    std::memcpy(&w, p + 4 * below(length / 4), 4);
    if (w && seen_.size() < 64) seen_.push_back(w);
    else if (w) seen_[below(seen_.size())] = w;
  }

  void step(int i) {
    if (handles_.empty() || (handles_.size() < kMaxHandles && chance(8))) open_one();
    if (handles_.size() > 1 && chance(6)) close_one();
    if (chance(4)) memory();
    if (handles_.empty()) return;
    const auto& [h, name] = handles_[below(handles_.size())];
    uint8_t cat = category(), fn = function(cat);
    bool util = name == g_settings.util_device;
    // The init program reports the end of its initialisation there and stays until shutdown.
    if (util && cat == 0xA0 && fn == 3) fn = 1;
    bool util_call = util && cat == 0xA1 && fn == 1;
    uint32_t plen = 0, dlen = 0;
    void* parm = packet(area_, &plen, util_call);
    void* data = packet(area_ + kTile / 4, &dlen, false);
    if (util_call && parm != area_) parm = nullptr, plen = 0;
    uint16_t status = 0;
    if (chance(5)) {
      raw(h, cat, fn, &status);
    } else {
      uint32_t pmax = plen, dmax = dlen;
      api_.DosDevIOCtl(h, cat, fn, parm, pmax, &plen, data, dmax, &dlen, &status);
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
    if (!os2.files().device_of(ctx_.pid, h, &dev, &file_id)) return;
    auto far = [&]() -> uint32_t {
      switch (below(4)) {
        case 0: return static_cast<uint32_t>(rng_());
        case 1: return tavro::make_far16(static_cast<uint16_t>(8 * below(64)), static_cast<uint16_t>(below(0x1000)));
        case 2: {
          uint32_t a = other_area() + below(0x100);
          return tavro::make_far16(sim::tiled_selector(a), static_cast<uint16_t>(a));
        }
        default: {
          uint32_t a = reinterpret_cast<uint32_t>(area_) + below(0x100);
          return tavro::make_far16(sim::tiled_selector(a), static_cast<uint16_t>(a));
        }
      }
    };
    uint16_t plen = static_cast<uint16_t>(below(64)), dlen = static_cast<uint16_t>(below(64));
    if (name_of(h) == g_settings.util_device && (cat == 0xA1 || (cat == 0xA0 && fn == 3)))
      cat = 0xA2;  // no system call, no initialisation finished
    os2.devices().ioctl(dev, file_id, cat, fn, far(), &plen, far(), &dlen, status);
  }

  std::string name_of(uint32_t h) const {
    for (const auto& [handle, name] : handles_)
      if (handle == h) return name;
    return "";
  }

  sim::ProgramContext& ctx_;
  sim::Os2Api& api_;
  std::mt19937 rng_;
  uint8_t* area_;
  uint32_t stack_near_ = 0;
  std::vector<std::pair<uint32_t, std::string>> handles_;
  std::vector<uint32_t> objects_;
  std::vector<uint32_t> seen_;
};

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
  Storm s(ctx, g_settings.seed * 2654435761u + index);
  s.run(g_settings.requests);
  std::lock_guard g(g_outcome.lock);
  g_outcome.ended++;
  return 0;
}

}  // namespace storm
