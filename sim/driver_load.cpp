#include "sim/driver_load.h"

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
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

}  // namespace

void fresh_driver_data() {
  std::lock_guard g(g_lock);
  g_data.fresh();
  g_bss.fresh();
}

}  // namespace sim
