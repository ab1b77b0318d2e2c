/*
 * Copies the linked driver's data and bss aside the first time and puts the copy back later, with
 * one Area for each. Both public functions work under g_lock, and g_used tells whether a machine
 * has taken the data since.
 */
#include "sim/driver_load.h"

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
// Weak, so that a program linked without the script gets null addresses, which Area::fresh leaves
// alone.
extern char __qv_linked_data_start[] __attribute__((weak));
extern char __qv_linked_data_end[] __attribute__((weak));
extern char __qv_linked_bss_start[] __attribute__((weak));
extern char __qv_linked_bss_end[] __attribute__((weak));
}

namespace sim {
namespace {

struct Area {
  char* start;
  char* end;
  std::vector<char> loaded;
  bool kept = false;

  void fresh() {
    if (!start || end <= start) return;
    if (!kept) {
      loaded.assign(start, end);
      kept = true;
      return;
    }
    std::memcpy(start, loaded.data(), loaded.size());
  }
};

std::mutex g_lock;
Area g_data{__qv_linked_data_start, __qv_linked_data_end, {}};
Area g_bss{__qv_linked_bss_start, __qv_linked_bss_end, {}};
bool g_used = false;  // by a machine since it was last kept or put back

void fresh_locked() {
  g_data.fresh();
  g_bss.fresh();
  g_used = false;
}

}  // namespace

void fresh_driver_data() {
  std::lock_guard g(g_lock);
  fresh_locked();
}

void driver_data_for_machine() {
  std::lock_guard g(g_lock);
  if (g_used || !g_data.kept) fresh_locked();
  g_used = true;
}

}  // namespace sim
