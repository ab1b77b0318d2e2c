// A hostile OS/2 program for storm tests: it opens and closes the driver's devices and sends
// random generic IOCTLs with categories near the real ones, random functions and lengths,
// packets in its own memory, in another program's, nowhere, or behind raw selectors, and
// packet words that name its own memory, other programs', the kernel's, physical addresses
// and whatever the driver answered before. Many requests are well formed for a memory
// function of the main device, with the addresses any program's open got from the driver.
// Its threads share the opens: one closes what another's request is using, and each writes
// over the others' packets while the driver reads them. It allocates and frees memory of its
// own while the driver may hold it, and ends with some devices still open, sometimes while
// its other threads are still in a request.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sim/programs/programs.h"

namespace storm {

struct Settings {
  uint32_t seed = 0;
  int requests = 1000;               // per thread, at least
  const std::atomic<bool>* more = nullptr;  // while set, threads go on (to 20 times that)
  std::vector<std::string> devices;  // names the programs open
  // System calls through it are never really made, nor is initialisation reported finished
  // (the init program's call, which stays until shutdown): both are the door's own business.
  std::string util_device;
  int threads = 2;                   // per program, its first thread included
};

// What all programs saw, for the test to check afterwards.
struct Outcome {
  std::mutex lock;
  uint64_t reached = 0;                 // requests that got a status from the driver
  std::map<uint16_t, uint64_t> statuses;
  std::vector<std::string> odd;         // the first requests answered otherwise
  std::vector<uint32_t> areas;          // packet areas of the threads, for the others to name
  std::vector<std::pair<uint32_t, int>> got;  // addresses the driver answered anyone, and kinds
  uint64_t granted = 0;                 // well-formed requests the driver carried out
  int ended = 0;                        // programs whose first thread returned
  int threads = 0;                      // threads of any program still running
  std::condition_variable changed;
};

extern Settings g_settings;
extern Outcome g_outcome;

// Sets the settings and clears the outcome, for a new storm.
void reset(const Settings& settings);

// The seeds a storm test runs: its fixed ones, or the one the environment variable
// TAVRO_STORM_SEED names (one storm's state is its process's: bench/storm_bench runs many,
// one process each).
std::vector<uint32_t> seeds(std::vector<uint32_t> fixed);
// A test name for a seed.
std::string seed_name(uint32_t seed);

// The draws of one thread of a door storm, all from one generator seeded once, so that a seed
// names the whole run: numbers below a bound, raw words, pointers that are now and then one no
// program may pass, and descriptors that are now and then none at all. Each draw takes the
// generator's next words, so a storm that changes the order of its draws changes every seed's run.
class Picks {
 public:
  struct Odds {
    uint32_t bad_pointer = 12;  // one pointer in this many is a bad one
    uint32_t bad_fd = 12;       // one descriptor in this many is 999,
    bool huge_fd = false;       // and as many again 0xFFFFFFFF when set;
    uint32_t descriptors = 16;  // the others lie below this
  };
  // bad: the addresses no program may pass (door::BadPointers::list(), or any entries with .addr).
  template <class Entries>
  Picks(uint32_t seed, const Entries& bad, Odds odds = {}) : rng_(seed), odds_(odds) {
    for (const auto& e : bad) bad_.push_back(e.addr);
  }

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  uint32_t word() { return static_cast<uint32_t>(rng_()); }
  // One of the bad addresses, from the from-th on.
  uint32_t bad(uint32_t from = 0) { return bad_[from + below(static_cast<uint32_t>(bad_.size()) - from)]; }
  uint32_t pointer(const void* own) {
    return below(odds_.bad_pointer) == 0 ? bad() : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(own));
  }
  uint32_t fd() {
    uint32_t c = below(odds_.bad_fd);
    if (c == 0) return 999;
    if (c == 1 && odds_.huge_fd) return 0xFFFFFFFF;
    return below(odds_.descriptors);
  }
  // below() for code that takes the draws as a function.
  std::function<uint32_t(uint32_t)> draws() {
    return [this](uint32_t n) { return below(n); };
  }

 private:
  std::mt19937 rng_;
  Odds odds_;
  std::vector<uint32_t> bad_;
};

// The program; its command tail is its number, which with the seed chooses its requests.
int storm_main(sim::ProgramContext& ctx);

// Waits until every thread of the storm's programs has ended (those that went on after their
// program's end included); false when some are still running after far longer than any
// storm takes.
bool wait_for_threads();

// The statuses a request may end with.
bool allowed_status(uint16_t status);

// Well-formed requests after a storm, and what they got.
struct After {
  bool opened = false;
  uint32_t info[13] = {};
  uint32_t sfn = 0;
  int32_t alloc_rc = -1, free_rc = -1;
  uint16_t fetch_status = 0;
  uint16_t state_status = 0;  // of the utility device's system state, when there is one
  int32_t state_rc = -1;
};
extern After g_after;
// The program making them (on the main and daemon devices, and the utility device when the
// settings name one).
int checker_main(sim::ProgramContext& ctx);
// Test expectations on g_after.
void expect_right_answers();

}  // namespace storm
