// The file layer's statistics and switches that the sysctl tables name, with their initial
// values, until the modules that keep them exist; each module takes its definitions over.
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/module.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

int leases_enable = 1;
int lease_break_time = 45;

}  // namespace tavro
