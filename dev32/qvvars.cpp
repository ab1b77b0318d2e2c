// The host layer's global system variables and their values at load.
#include "linux/module.h"
#include "os2/qvvars.h"

namespace tavro {

u32 qv_num_cpus = 1;
u32 qv_is_smp = 1;
u32 qv_use_sec_helpers = 1;
u32 qv_do_last_startup_check = 1;
u32 qv_startup_ok = 1;

wait_queue_head_t qv_shutdown_wq = {SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT(qv_shutdown_wq.task_list)};

// Both "not yet checked" bits stand until the start-up check has run.
u32 qv_sysstate = QV_SYS_PRE_CHECK | QV_SYS_FAILED;

u32 qv_default_malloc_flags = 0x802;
u32 qv_memobj_malloc_flags = 0;
u32 qv_mem_divisor = 50;

os2_gis* qv_InfoSegGDTPtr;
os2_lis* qv_InfoSegLDTPtr;
void* qv_IrqLevelPtr;

u32 qv_kernel_running, qv_current_available, qv_exit_kernel, qv_exit_all_kernel_threads,
    qv_call_depth;
s32 qv_in_ISR;
u32 qv_linux_dead;
u32 qv_kernel_ds_size, qv_kernel_cs_size;
u16* P_INIT_COUNT;
task_struct* qv_idle_task;
task_struct* qv_init_task;
u32 qv_sysvars[25];
u32 qv_totavail_pages, totalram_pages, max_pfn, num_physpages;
EXPORT_SYMBOL(num_physpages);
PDDStack* qv_StackRoot;
PDDStack* qv_IrqStackRoot;
PDDStack* qv_UtlStackRoot;

u32 zav_shutdown_level;

}  // namespace tavro
