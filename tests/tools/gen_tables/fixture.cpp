// A module for the tables generator's check: one of each kind of public it looks for.
#include "linux/init.h"
#include "linux/percpu.h"

namespace tavro {

namespace {
int f_init(void) { return 0; }
void f_exit(void) {}
int f_opt(char*) { return 1; }
}  // namespace

core_initcall(f_init);
module_exit(f_exit);
__setup("opt=", f_opt);

struct counters_rec {
  u32 a, b;
};
DEFINE_PER_CPU(counters_rec, counters);

int exported_fn(int x) { return x + 1; }
EXPORT_SYMBOL(exported_fn);
int exported_data;
EXPORT_SYMBOL(exported_data);

}  // namespace tavro
