// The host layer's global system variables (defined in dev32/qvvars.cpp).
#pragma once
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct PDDStack;
struct task_struct;
struct os2_gis;
struct os2_lis;

extern u32 qv_num_cpus, qv_is_smp, qv_use_sec_helpers, qv_do_last_startup_check, qv_startup_ok;
extern wait_queue_head_t qv_shutdown_wq;
extern u32 qv_sysstate;
extern u32 qv_default_malloc_flags, qv_memobj_malloc_flags, qv_mem_divisor;
extern os2_gis* qv_InfoSegGDTPtr;
extern os2_lis* qv_InfoSegLDTPtr;
extern void* qv_IrqLevelPtr;
extern u32 qv_kernel_running, qv_current_available, qv_exit_kernel, qv_exit_all_kernel_threads,
    qv_call_depth;
extern s32 qv_in_ISR;  // atomic count of interrupt entries in progress
// Set by a panic at interrupt level: from then on the host runs no Linux code. Interrupts go
// unclaimed, the service thread runs no softirq, task threads park at their next switch or
// host wait, and requests of OS/2 callers are refused with RPERR_GENFAIL.
extern u32 qv_linux_dead;
extern u32 qv_kernel_ds_size, qv_kernel_cs_size;
extern u16* P_INIT_COUNT;
extern task_struct* qv_idle_task;
extern task_struct* qv_init_task;
extern u32 qv_sysvars[25];  // DosQuerySysInfo items 1 to 25
extern u32 qv_totavail_pages, totalram_pages, max_pfn, num_physpages;
extern PDDStack* qv_StackRoot;
extern PDDStack* qv_IrqStackRoot;
extern PDDStack* qv_UtlStackRoot;

// 0 while running, 1 once OS/2's shutdown has begun, 2 once it has ended; the service thread
// leaves its loop above 2.
extern u32 zav_shutdown_level;

// System-state bits of qv_sysstate.
enum : u32 {
  QV_SYS_KERNEL_START = 0x0001,
  QV_SYS_EXEC_INIT = 0x0002,
  QV_SYS_UTIL_BIT = 0x0004,
  QV_SYS_INIT_DONE = 0x0008,
  QV_SYS_PANIC = 0x0200,
  QV_SYS_PRE_CHECK = 0x0400,
  QV_SYS_FAILED = 0x0800,
  QV_SYS_KTHREAD_READY = 0x1000,
};

}  // namespace tavro
