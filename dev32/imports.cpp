// The driver's import table: every OS/2 kernel service it calls, by module and ordinal. The
// loader fills the addresses before the driver runs.
#include "os2/cpu.h"
#include "os2/doscalls.h"
#include "os2/vdh.h"

namespace tavro {

// Builds one os2_import record per kernel service, each a named variable placed by
// QV_IMPORT_SECTION and keyed by module name and ordinal, with its last field zero until load
// time. The initializer is positional, so the argument order must match the structure's fields;
// the records are not const because the loader writes to them.
#define QV_IMPORT(name, module, kind, ordinal) \
  QV_IMPORT_SECTION os2_import name = {module, kind, ordinal, 0}

// Expands to a record holding "CPU", OS2_IMPORT_FUNCTION, CPU_CLI and 0. The ordinal alone picks
// the service within the module, so a wrong constant here would still compile and bind the name to
// another entry.
QV_IMPORT(qvimp_cpu_cli, "CPU", OS2_IMPORT_FUNCTION, CPU_CLI);
QV_IMPORT(qvimp_cpu_sti, "CPU", OS2_IMPORT_FUNCTION, CPU_STI);
QV_IMPORT(qvimp_cpu_saveflags, "CPU", OS2_IMPORT_FUNCTION, CPU_SAVEFLAGS);
QV_IMPORT(qvimp_cpu_restoreflags, "CPU", OS2_IMPORT_FUNCTION, CPU_RESTOREFLAGS);
QV_IMPORT(qvimp_cpu_hlt, "CPU", OS2_IMPORT_FUNCTION, CPU_HLT);
QV_IMPORT(qvimp_cpu_in8, "CPU", OS2_IMPORT_FUNCTION, CPU_IN8);
QV_IMPORT(qvimp_cpu_in16, "CPU", OS2_IMPORT_FUNCTION, CPU_IN16);
QV_IMPORT(qvimp_cpu_in32, "CPU", OS2_IMPORT_FUNCTION, CPU_IN32);
QV_IMPORT(qvimp_cpu_out8, "CPU", OS2_IMPORT_FUNCTION, CPU_OUT8);
QV_IMPORT(qvimp_cpu_out16, "CPU", OS2_IMPORT_FUNCTION, CPU_OUT16);
QV_IMPORT(qvimp_cpu_out32, "CPU", OS2_IMPORT_FUNCTION, CPU_OUT32);
QV_IMPORT(qvimp_cpu_sgdt, "CPU", OS2_IMPORT_FUNCTION, CPU_SGDT);
QV_IMPORT(qvimp_cpu_callf16, "CPU", OS2_IMPORT_FUNCTION, CPU_CALLF16);
QV_IMPORT(qvimp_cpu_clts, "CPU", OS2_IMPORT_FUNCTION, CPU_CLTS);
QV_IMPORT(qvimp_cpu_readcr, "CPU", OS2_IMPORT_FUNCTION, CPU_READCR);
QV_IMPORT(qvimp_cpu_writecr, "CPU", OS2_IMPORT_FUNCTION, CPU_WRITECR);
QV_IMPORT(qvimp_cpu_invlpg, "CPU", OS2_IMPORT_FUNCTION, CPU_INVLPG);
QV_IMPORT(qvimp_cpu_rdmsr, "CPU", OS2_IMPORT_FUNCTION, CPU_RDMSR);
QV_IMPORT(qvimp_cpu_rdtsc, "CPU", OS2_IMPORT_FUNCTION, CPU_RDTSC);
QV_IMPORT(qvimp_cpu_wrmsr, "CPU", OS2_IMPORT_FUNCTION, CPU_WRMSR);
QV_IMPORT(qvimp_cpu_cpuid, "CPU", OS2_IMPORT_FUNCTION, CPU_CPUID);
QV_IMPORT(qvimp_cpu_eflags_toggles, "CPU", OS2_IMPORT_FUNCTION, CPU_EFLAGS_TOGGLES);

QV_IMPORT(qvimp_vdh_create_thread, "MVDM", OS2_IMPORT_FUNCTION, MVDM_VDHCreateThread);
QV_IMPORT(qvimp_vdh_exit_thread, "MVDM", OS2_IMPORT_FUNCTION, MVDM_VDHExitThread);
// This and the next record are of kind VALUE, not FUNCTION: what the loader supplies for them is
// not an entry point to call, so the kind must stay in step with how the name is used.
QV_IMPORT(qvimp_dos_flat_ds, "DOSCALLS", OS2_IMPORT_VALUE, DOSCALLS_FlatDS);
QV_IMPORT(qvimp_dos_io_delay_count, "DOSCALLS", OS2_IMPORT_VALUE, DOSCALLS_IODelayCount);
QV_IMPORT(qvimp_dos_open16, "DOSCALLS", OS2_IMPORT_FUNCTION, DOSCALLS_DosOpen16);
QV_IMPORT(qvimp_dos_close16, "DOSCALLS", OS2_IMPORT_FUNCTION, DOSCALLS_DosClose16);
QV_IMPORT(qvimp_dos_execpgm16, "DOSCALLS", OS2_IMPORT_FUNCTION, DOSCALLS_DosExecPgm16);

}  // namespace tavro
