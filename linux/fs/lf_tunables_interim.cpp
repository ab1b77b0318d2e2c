// The file layer's statistics and switches that the sysctl tables name, with their initial
// values, until the modules that keep them exist; each module takes its definitions over.
#include "linux/aio.h"
#include "linux/binfmts.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/module.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

files_stat_struct files_stat = {.nr_files = 0, .nr_free_files = 0, .max_files = 8192};
EXPORT_SYMBOL(files_stat);
int leases_enable = 1;
int dir_notify_enable = 1;
int lease_break_time = 45;
int block_dump;
atomic_t aio_nr;
u32 aio_max_nr = 65536;
char core_pattern[65] = "core";
int core_uses_pid;

}  // namespace tavro
