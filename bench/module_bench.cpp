// The module loader's costs, as a Linux task sees them: loading and unloading a small module,
// and one importing forty kernel exports (each a linear search of the export table), per
// second; and names of module addresses (kallsyms_lookup) per second.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "tests/dev32/host_threads_prep.h"
#include "tests/dev32/linux_tasks.h"

#include "linux/capability.h"
#include "linux/kallsyms.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/syscalls.h"
#include "sim/cpu/cpu.h"
#include "sim/memory/vm.h"

extern "C" int QVRX_INITCALL_6percpu_modinit(void);

namespace {

using namespace tavro;

int g_rounds = bench::pick(2000, 200);

struct Run {
  char* image;
  unsigned long len;
  char* args;
  char* name;
  int rounds;
  long failed;
  unsigned long address;  // for the look-ups
  volatile u32 done;
};

// In machine memory, which the copy routines can lock.
char* place(sim::TestMachine& tm, const void* data, size_t n) {
  uint32_t at = 0;
  bench::check(tm.machine().vm().alloc(VMDHA_FIXED, (uint32_t)((n + 4095) & ~size_t{4095}), 0xFFFFFFFF, &at) == 0,
               "no machine memory for %zu bytes", n);
  std::memcpy(reinterpret_cast<void*>(at), data, n);
  return reinterpret_cast<char*>(at);
}

std::vector<char> read_module(const std::string& name) {
  std::ifstream f(std::string(TAVRO_TEST_MODULES) + "/" + name + ".o", std::ios::binary);
  bench::check(bool(f), "no test module %s", name.c_str());
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void load_unload(void* arg) {
  Run* r = static_cast<Run*>(arg);
  current->cap_effective |= 1u << CAP_SYS_MODULE;
  for (int i = 0; i < r->rounds; i++) {
    if (sys_init_module(r->image, r->len, r->args) != 0 || sys_delete_module(r->name, 0) != 0) r->failed++;
  }
  r->done = 1;
}

void lookups(void* arg) {
  Run* r = static_cast<Run*>(arg);
  char namebuf[KSYM_NAME_LEN + 1];
  unsigned long size, offset;
  char* modname;
  for (int i = 0; i < r->rounds; i++)
    if (!kallsyms_lookup(r->address + (unsigned long)(i & 7), &size, &offset, &modname, namebuf)) r->failed++;
  r->done = 1;
}

// Rounds per second of body(r) as a task, timed by the host (the task's code may not call the
// C library): a thread start and a poll of 0.2 ms are in the time, against seconds of rounds.
double run(sim::TestMachine& tm, linux_tasks::Body body, Run* r, const char* what) {
  r->done = 0;
  r->failed = 0;
  int64_t start = sim::monotonic_ns();
  bench::check(linux_tasks::start_task(tm, body, r, "bench"), "no task for %s", what);
  bench::wait_for([r] { return r->done != 0; }, what);
  int64_t ns = sim::monotonic_ns() - start;
  bench::check(r->failed == 0, "%ld of %d rounds of %s failed", r->failed, r->rounds, what);
  return r->rounds / (static_cast<double>(ns) / 1e9);
}

Run module_run(sim::TestMachine& tm, const std::string& name, int rounds) {
  std::vector<char> bytes = read_module(name);
  Run r = {};
  r.image = place(tm, bytes.data(), bytes.size());
  r.len = bytes.size();
  r.args = place(tm, "", 1);
  r.name = place(tm, name.c_str(), name.size() + 1);
  r.rounds = rounds;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) g_rounds = std::atoi(argv[1]);
  sim::TestMachine tm;
  host_threads::prepare_host_threads(tm);
  linux_tasks::allocate(tm);
  bench::check(linux_tasks::boot(tm), "the scheduler did not boot");
  num_physpages = linux_tasks::kMemPages;
  Run init = {};
  init.rounds = 1;
  run(tm, [](void* a) {
    Run* r = static_cast<Run*>(a);
    r->failed = QVRX_INITCALL_6percpu_modinit() != 0;
    r->done = 1;
  }, &init, "the modules' per-CPU set-up");

  Run small = module_run(tm, "tm_noinit_noexit", g_rounds);
  double small_rate = run(tm, load_unload, &small, "the small module's load and unload");
  Run many = module_run(tm, "tm_imports", g_rounds);
  double many_rate = run(tm, load_unload, &many, "the importing module's load and unload");

  Run keep = module_run(tm, "tm_base", 1);
  run(tm, [](void* a) {
    Run* r = static_cast<Run*>(a);
    current->cap_effective |= 1u << CAP_SYS_MODULE;
    r->failed = sys_init_module(r->image, r->len, r->args) != 0;
    r->done = 1;
  }, &keep, "the load of tm_base");
  Run look = {};
  look.rounds = g_rounds * 100;
  look.address = kallsyms_lookup_name("tm_base:tm_add");
  bench::check(look.address != 0, "the loaded module's tm_add has no address");
  double lookup_rate = run(tm, lookups, &look, "the names of module addresses");

  std::printf("module-load-unload-small: %.0f pairs/s\n", small_rate);
  std::printf("module-load-unload-40-imports: %.0f pairs/s\n", many_rate);
  std::printf("module-kallsyms-lookup: %.0f lookups/s\n", lookup_rate);
  std::printf("ratio small/40-imports: %.2f\n", small_rate / many_rate);
  return 0;
}
