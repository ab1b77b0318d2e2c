// The start-up tables' entries, as each module defines them. The build's table generator
// finds them by their prefixes and lists them in the generated tables, in the order of the
// manifests under linux/init/tables (initcalls.list, setup.list, percpu.list in
// linux/percpu.h); a public without its row, or a row without its public, fails the build.
#pragma once
#include "linux/module.h"

// Initcalls: the wrapper QVRX_INITCALL_<level><fn> calls fn and returns its result; levels
// run from 1 (core) to 7 (late). Every wrapper is also exported.
#define __qvrx_initcall(level, fn)                \
  extern "C" int QVRX_INITCALL_##level##fn(void); \
  int QVRX_INITCALL_##level##fn(void) { return fn(); } \
  EXPORT_SYMBOL(QVRX_INITCALL_##level##fn)

#define core_initcall(fn) __qvrx_initcall(1, fn)
#define postcore_initcall(fn) __qvrx_initcall(2, fn)
#define arch_initcall(fn) __qvrx_initcall(3, fn)
#define subsys_initcall(fn) __qvrx_initcall(4, fn)
#define fs_initcall(fn) __qvrx_initcall(5, fn)
#define device_initcall(fn) __qvrx_initcall(6, fn)
#define late_initcall(fn) __qvrx_initcall(7, fn)
#define module_init(fn) device_initcall(fn)
#define __initcall(fn) device_initcall(fn)

// Exit wrappers QVRX_EXITCALL_<fn>: exported, never called by the kernel.
#define module_exit(fn)                      \
  extern "C" void QVRX_EXITCALL_##fn(void); \
  void QVRX_EXITCALL_##fn(void) { fn(); }   \
  EXPORT_SYMBOL(QVRX_EXITCALL_##fn)

// A boot option: the text it matches by prefix in __setup_str_<fn> and the entry
// QVRX_SETUP_<fn>, which hands fn the text after the prefix; fn answers non-zero when it
// consumed the word.
#define __setup(text, fn)                                 \
  extern "C" const char __setup_str_##fn[] = text;        \
  extern "C" int QVRX_SETUP_##fn(char* str);              \
  int QVRX_SETUP_##fn(char* str) { return fn(str); }      \
  extern "C" int QVRX_SETUP_##fn(char* str)

namespace tavro {

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

struct obs_kernel_param {
  const char* str;
  int (*setup_func)(char*);
} __packed;
static_assert(sizeof(obs_kernel_param) == 8);

// The generated tables (their rows lie between each start and end).
extern "C" initcall_t __initcall_start[], __initcall_end[];
extern "C" initcall_t __con_initcall_start[], __con_initcall_end[];
extern "C" const obs_kernel_param __setup_start[], __setup_end[];
extern "C" const u32 qv_BuildDay, qv_BuildMonth, qv_BuildYear;

}  // namespace tavro

namespace tavro {

// The kernel's start-up, entered once by startup_32 with interrupts disabled; it ends as the
// idle task.
[[noreturn]] void start_kernel(void);

// The first kernel thread's list of initcalls: each row once, in order, with its preemption
// count and interrupt flag checked after it; then the queued work is flushed.
void run_initcall_table(const initcall_t* start, const initcall_t* end);
// Sets loops_per_jiffy from the ticks the delay loop fills.
void calibrate_delay(void);
// Fills rootfs from the built-in archive; a failure to unpack panics with its message.
void populate_rootfs(void);
// Unpacks an archive into rootfs: null, or the first error's message.
const char* unpack_to_rootfs(const char* buf, unsigned len, int check_only);
extern "C" const char __initramfs_start[], __initramfs_end[];

extern const char* linux_banner;
extern void (*late_time_init)(void);  // called once by start_kernel when set
constexpr int SYSTEM_BOOTING = 0;
constexpr int SYSTEM_RUNNING = 1;
extern int system_state;
extern int errno;  // of the last execve the kernel made through the gate that failed

// ---- what start_kernel and the first kernel thread call of other layers ----

void sort_main_extable(void);
void trap_init(void);
void rcu_init(void);
void init_IRQ(void);
void pidhash_init(void);
void softirq_init(void);
void time_init(void);
void console_init(void);
void profile_init(void);
void pidmap_init(void);
void fork_init(u32 mempages);
void proc_caches_init(void);
void buffer_init(void);
void unnamed_dev_init(void);
void vfs_caches_init(unsigned long mempages);
void signals_init(void);
void page_writeback_init(void);
void driver_init(void);
void sysctl_init(void);
void init_workqueues(void);
void flush_scheduled_work(void);
int spawn_ksoftirqd(void);
int kernel_thread(int (*fn)(void*), void* arg, u32 flags);
struct task_struct;
extern task_struct* child_reaper;  // adopts orphans: the first kernel thread once it runs

// ---- the boot command line ----

constexpr int MAX_INIT_ARGS = 8;
constexpr int MAX_INIT_ENVS = 8;

// The init program's arguments ("init" first) and environment ("HOME=/", "TERM=linux" first),
// with the boot words no option claimed after them.
extern const char* argv_init[MAX_INIT_ARGS + 2];
extern const char* envp_init[MAX_INIT_ENVS + 2];
extern const char* init_command;        // "init=", or "/init" when the archive has one
extern const char* deferred_panic;      // a format with one %s, for start_kernel to panic with
extern const char* deferred_panic_arg;
extern int initcall_debug;
extern int boot_max_cpus;

// parse_args' handler of every boot word: an option of the boot-option table, else an
// argument or environment string of the init program. Always 0.
int handle_unknown_boot_option(char* param, char* val);
// 1 when a row of the boot-option table consumed the word.
int run_obsolete_setup(char* line);

}  // namespace tavro
