// Stand-ins for CPU identification and its options until their code exists: the boot CPU
// record keeps what the boot code found, the CPU is not put into the device model, the cpuid
// device is not registered (-ENOSYS), the CPU options leave their words unclaimed, and the
// per-CPU records stay zero (no delay reads a count from them).
#include "asm/errno.h"
#include "asm/processor.h"
#include "linux/init.h"

namespace tavro {

cpuinfo_x86 cpu_data[NR_CPUS];

namespace {

int topology_init(void) { return -ENOSYS; }
int cpuid_init(void) { return -ENOSYS; }
void cpuid_exit(void) {}
int cachesize_setup(char*) { return 0; }
int x86_fxsr_setup(char*) { return 0; }
int x86_serial_nr_setup(char*) { return 0; }

}  // namespace

subsys_initcall(topology_init);
__initcall(cpuid_init);
module_exit(cpuid_exit);
__setup("cachesize=", cachesize_setup);
__setup("nofxsr", x86_fxsr_setup);
__setup("serialnumber", x86_serial_nr_setup);

void identify_cpu(cpuinfo_x86*) {}

}  // namespace tavro
