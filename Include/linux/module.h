// Exported symbols and loadable modules.
//
// Exported symbols are the names the module loader links a module's imports against. Each
// EXPORT_SYMBOL defines the public QVRX_EXPORT_SYM_<name>, the plain Linux name as a string;
// the build's table generator puts it, with the object's address, into the exported-symbol
// table, and refuses to build while linux/init/tables/exports.list and the strings disagree.
// The object keeps its own (namespaced) name: the string is all the loader needs.
//
// A module's record lies in its own core area and is compiled into the module: modules rely on
// its layout, byte for byte.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/smp.h"
#include "linux/types.h"

// The object must be one object of that name: an overloaded function is not exportable.
#define EXPORT_SYMBOL(sym)                              \
  static_assert(sizeof(&(sym)) == sizeof(void*), #sym); \
  extern "C" const char QVRX_EXPORT_SYM_##sym[] = #sym

namespace tavro {

struct task_struct;
struct exception_table_entry;
struct notifier_block;
struct Elf32_Sym;

// One row of an exported-symbol table.
struct kernel_symbol {
  unsigned long value;  // the object's address
  const char* name;     // its QVRX_EXPORT_SYM_ string
} __packed;
static_assert(sizeof(kernel_symbol) == 8);

// The generated tables: every export by name in byte order, the GPL-only ones (none), and the
// names for traces (none).
extern "C" const kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern "C" const kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern "C" unsigned long kallsyms_num_syms;
extern "C" const unsigned long kallsyms_addresses[];
extern "C" const u8 kallsyms_names[];
// The offset from a per-CPU variable to each CPU's copy (0: one CPU).
extern "C" unsigned long __per_cpu_offset[];

constexpr u32 MODULE_NAME_LEN = 60;

enum module_state : s32 {
  MODULE_STATE_LIVE = 0,
  MODULE_STATE_COMING = 1,  // loading: its init has not finished
  MODULE_STATE_GOING = 2,   // unloading, or its init failed
};

struct module {
  s32 state;  // a module_state
  list_head list;  // in `modules`, newest first
  char name[MODULE_NAME_LEN];
  const kernel_symbol* syms;  // exports
  u32 num_syms;
  const unsigned long* crcs;  // never compared
  const kernel_symbol* gpl_syms;  // GPL-only exports
  u32 num_gpl_syms;
  const unsigned long* gpl_crcs;
  u32 num_exentries;
  exception_table_entry* extable;  // sorted by instruction address
  int (*init)(void);  // init_module when the module has none
  void* module_init;  // the init area: freed when init succeeds
  void* module_core;  // the core area: the record lies in it
  u32 init_size, core_size;
  u32 init_text_size, core_text_size;  // the code at the start of each area
  s32 unsafe;  // non-zero: the module may not be unloaded
  s32 license_gplok;
  atomic_t ref[NR_CPUS];  // use count, one slot per CPU
  list_head modules_which_use_me;  // module_use records of modules linked against this one
  task_struct* waiter;  // woken when a reference of a going module is dropped
  void (*exit)(void);  // cleanup_module when the module has none
  Elf32_Sym* symtab;  // the module's symbols, with type letters in st_info
  u32 num_symtab;
  char* strtab;
  void* percpu;  // the module's per-CPU block, or null
  char* args;    // the argument string it was loaded with
} __packed;
static_assert(sizeof(module) == 180);
static_assert(__builtin_offsetof(module, name) == 12);
static_assert(__builtin_offsetof(module, syms) == 72);
static_assert(__builtin_offsetof(module, num_exentries) == 96);
static_assert(__builtin_offsetof(module, init) == 104);
static_assert(__builtin_offsetof(module, core_text_size) == 128);
static_assert(__builtin_offsetof(module, ref) == 140);
static_assert(__builtin_offsetof(module, modules_which_use_me) == 144);
static_assert(__builtin_offsetof(module, waiter) == 152);
static_assert(__builtin_offsetof(module, exit) == 156);
static_assert(__builtin_offsetof(module, symtab) == 160);
static_assert(__builtin_offsetof(module, percpu) == 172);
static_assert(__builtin_offsetof(module, args) == 176);

// One module linked against another: on the owner's modules_which_use_me.
struct module_use {
  list_head list;
  module* module_which_uses;
} __packed;
static_assert(sizeof(module_use) == 12);

int wake_up_process(task_struct* p);

// Takes a reference: 1, or 0 while the module is going. A null module is the kernel's own code
// and always granted.
inline int try_module_get(module* mod) {
  if (!mod) return 1;
  if (mod->state == MODULE_STATE_GOING) return 0;
  atomic_inc(&mod->ref[smp_processor_id()]);
  return 1;
}

// Drops a reference; an unloader waiting for the count is woken. Null is ignored.
inline void module_put(module* mod) {
  if (!mod) return;
  atomic_dec(&mod->ref[smp_processor_id()]);
  if (mod->state == MODULE_STATE_GOING) wake_up_process(mod->waiter);
}

// The references held, over every CPU.
unsigned int module_refcount(module* mod);

// The kernel's init and exit of a module that has none: 0 and nothing.
int init_module(void);
void cleanup_module(void);

// The address of an exported symbol, with a reference on its module; null when the name is
// not exported or its module is loading or going.
void* __symbol_get(const char* symbol);
// Drops the reference __symbol_get took (a consistency failure when the name is not found).
void __symbol_put(const char* symbol);
// The same by an address in the code of the symbol's module or of the kernel.
void symbol_put_addr(void* addr);
// Drops one reference of mod and ends the calling task with code.
[[noreturn]] void __module_put_and_exit(module* mod, long code);

// Called with MODULE_STATE_COMING and the module before its init runs.
int register_module_notifier(notifier_block* nb);
int unregister_module_notifier(notifier_block* nb);

// The loaded modules, newest first; module_mutex serialises loading and unloading,
// modlist_lock (taken with interrupts disabled) guards the list, the counts and the links.
extern list_head modules;

// The loaded module of that name, or null. The caller holds module_mutex or modlist_lock.
module* find_module(const char* name);
// The address of an exported symbol (kernel first, then the modules' in list order; GPL-only
// ones when gplok), its owner (null for the kernel) and CRC (null), or 0. The caller holds
// modlist_lock or module_mutex.
unsigned long __find_symbol(const char* name, module** owner, const unsigned long** crc,
                            int gplok);
// The module whose init or core code holds addr, or null.
module* module_text_address(unsigned long addr);

// The per-CPU room of modules: storage of its own, whose first block stands for the kernel's
// per-CPU area. pcpu_size holds pcpu_num_used block sizes in address order, negative for a
// block in use; pcpu_num_allocated entries are allocated.
constexpr u32 SMP_CACHE_BYTES = 128;
constexpr u32 PERCPU_ENOUGH_ROOM = 32768;
extern u8 qv_percpu_room[PERCPU_ENOUGH_ROOM];
extern s32* pcpu_size;
extern u32 pcpu_num_used, pcpu_num_allocated;

// Taint bits: 1 a module's licence is not GPL-compatible, 2 a module had no version magic.
extern int tainted;
constexpr int TAINT_PROPRIETARY_MODULE = 1;
constexpr int TAINT_FORCED_MODULE = 2;

}  // namespace tavro
