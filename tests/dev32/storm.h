// A hostile OS/2 program for storm tests: it opens and closes the driver's devices and sends
// random generic IOCTLs with categories near the real ones, random functions and lengths,
// packets in its own memory, in another program's, nowhere, or behind raw selectors, and
// packet words that name its own memory, other programs', the kernel's, physical addresses
// and whatever the driver answered before. It allocates and frees memory of its own while
// the driver may hold it, and ends with some devices still open.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/programs/programs.h"

namespace storm {

struct Settings {
  uint32_t seed = 0;
  int requests = 1000;               // per program, at least
  const std::atomic<bool>* more = nullptr;  // while set, programs go on (to 20 times that)
  std::vector<std::string> devices;  // names the programs open
  // System calls through it are never really made, nor is initialisation reported finished
  // (the init program's call, which stays until shutdown): both are the door's own business.
  std::string util_device;
};

// What all programs saw, for the test to check afterwards.
struct Outcome {
  std::mutex lock;
  uint64_t reached = 0;                 // requests that got a status from the driver
  std::map<uint16_t, uint64_t> statuses;
  std::vector<std::string> odd;         // the first requests answered otherwise
  std::vector<uint32_t> areas;          // data areas of the programs, for the others to name
  int ended = 0;
};

extern Settings g_settings;
extern Outcome g_outcome;

// The program; its command tail is its number, which with the seed chooses its requests.
int storm_main(sim::ProgramContext& ctx);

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
