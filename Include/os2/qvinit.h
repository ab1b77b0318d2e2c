// The multi-phase initialisation (32-bit side) and the init thread that follows it: the
// DEVICE= options, the global variables, the boot-screen writers, the start-up check, the
// boot script and the kernel starter.
#pragma once
#include "linux/list.h"
#include "linux/types.h"
#include "os2/qvmemobj.h"
#include "os2/reqpkt.h"

namespace tavro {

// ---- the phases ----

constexpr u32 QV_HOMEPATH_SIZE = 272;
constexpr u32 QV_PARAMS_SIZE = 512;  // the options text kept for the log
constexpr u32 QV_NUM_LOCKS = 50;

extern u32 qv_verbose, qv_verbose_modulelist;
extern char qv_drv_homepath[QV_HOMEPATH_SIZE];  // the driver's directory, ending in '\'
extern const char* drvparams;                   // the DEVICE= text after the driver's path
extern u32 doqvdevtree;                         // 1 once a phase call has ended
extern qv_lock_handle csLock[QV_NUM_LOCKS], dsLock[QV_NUM_LOCKS];
extern u32 numCSLock, numDSLock;
extern const char* const parmList[];
extern const u32 numParms;

// The replayed INIT packet of the main device: runs the phase INIT_COUNT names; 0x0100.
// A phase that fails lets OS/2 go on (INIT_COUNT 0).
u32 QV_StratInit(QV_RP* rp);
// The information segments, the processor count, the interrupt stacks and the init task:
// 0 or a DevHlp error (reported on the screen).
int QV_InitVars(void);
void QV_parseArgs(QV_RP* rp);
int QV_parseArg(const char* word);  // 0 recognised, 1 reported as unknown
// Boot screen, "\n" as "\r\n"; nothing when no buffer can be had.
void QV_WriteString(const char* text);
// QV_WriteString in a verbose boot; once all phases are done, wakes the 16-bit wait.
void QV_Verbose(const char* text);
void QV_writeLockErr(const char* segment, int error);  // always on the screen
int QV_load_module(void);                              // 0
// The Linux init task on the stack of init_thread_union, and its task-state record: 0.
int QV_init_init_task(void);

// ---- the init thread ----

constexpr u32 QV_ROOT_PATH_SIZE = 272;
constexpr u32 QV_SCRIPT_NAME_SIZE = 260;
constexpr u32 QV_SCRIPT_LINE_SIZE = 1000;
constexpr u32 QV_COMMAND_LINE_SIZE = 256;

extern char qv_root_path[QV_ROOT_PATH_SIZE];  // the installation root, ending in '\'
extern char saved_command_line[QV_COMMAND_LINE_SIZE];
extern unsigned long cpu_callout_map;

struct qv_module_option {
  list_head list;
  char module_name[60];
  char option_name[64];
  char option_val[100];
} __packed;
static_assert(sizeof(qv_module_option) == 232);
static_assert(__builtin_offsetof(qv_module_option, option_name) == 68);
static_assert(__builtin_offsetof(qv_module_option, option_val) == 132);

extern list_head qv_options_list;  // newest first

struct qv_scr_command {
  const char* cmdName;  // the command's word and one blank
  void (*fn)(const char* text);  // null text: the word stood alone
};
extern const qv_scr_command qv_scr_commands[3];

// Phase 6: the init thread on a task copied from init_task; its result is not used.
int QV_start_init_thread(void);
int QV_init_thread(void);
void QV_init_core(void);
void QV_process_script(const char* name);
// root + name in a 260-byte kmalloc block, or null; the caller frees it.
char* QV_build_full_script_name(const char* name);
void QV_set_option_from_string(const char* text);
void QV_add_or_replace_option(qv_module_option* option);
void QV_vmlinuz(const char* text);
void QV_init(const char* text);
// 1 when the previous boot did not reach INIT COMPLETE and the kernel must not start.
int QV_check_last_startup(void);
// 1 when the file opens but holds no line beginning with the success text.
int QV_check_log_file(const char* path);
void QV_set_sysstate(u32 set, u32 clear);

// ---- later layers, entered from here ----
void QV_init_doublefault(void);

}  // namespace tavro
