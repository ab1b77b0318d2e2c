// Host services the Linux code calls that, on OS/2, have a small body of their own or nothing
// to do, and the stubs of the kernel paths that have no meaning here.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct bio;
struct ctl_table;
struct file;
struct inode;
struct kernel_symbol;
struct kernel_vm86_regs;
struct mm_struct;
struct page;
struct pci_dev;
struct pt_regs;
struct request_queue;
struct task_struct;
struct user_i387_struct;
struct vm_area_struct;

// --- Reports of unsupported paths (oo_trace) ---

// Prints "In Function <function>{<module>}: Not Implemented!" and the stack trace; the caller
// then fails or returns as its contract says.
void QV_not_implemented(const char* function, const char* module);

// The stack trace of the current task, printed only when kernel symbol names exist.
void QV_show_trace(void);
// The call trace from stack (NULL: the caller's own stack) of task (NULL: the current one).
void show_trace(struct task_struct* task, unsigned long* stack);
// The number of kernel symbol names a trace could use (the generated tables hold none).
extern "C" unsigned long kallsyms_num_syms;

// --- Small host services (oo_misc) ---

// Behind access_ok (type VERIFY_READ or VERIFY_WRITE): 0 for a range that wraps or ends at or
// beyond the running task's addr_limit, and under the user limit for one the caller has not
// mapped with that access; otherwise 1 for an address at or above 0xF0000000, else 2.
int QV_access_ok(int type, const void* addr, unsigned long size);
// 1 when [addr, addr + size) lies below the user limit (0xC0000000) and the calling OS/2
// process has it mapped with that access, whatever the running task's addr_limit; else 0.
int QV_program_range_ok(int type, const void* addr, unsigned long size);
// For a pointer the running task kept from its caller and uses later, maybe after the call
// (the tid words of set_tid_address and clone): a program's task (QV_TIF_PROGRAM) answers
// QV_program_range_ok, and 0 in interrupt code, which borrows the task on another thread; a
// kernel task answers QV_access_ok under its limit.
int QV_kept_pointer_ok(int type, const void* addr, unsigned long size);

// OS/2's millisecond count behind jiffies_64, brought up to date first, carried across its
// 32-bit wrap; nothing that sets a clock moves it.
u64 QV_ms_count(void);

// Scheduler time in nanoseconds: jiffies_64 ticks of 3,225,806 ns each.
unsigned long long sched_clock(void);

// Variable-size local buffers without a compiler alloca. Its one user formats a symbol text
// of at most a 127-character name, a 60-character module name and 36 bytes of decoration.
// A variable-length frame on an 8 KB stack is a hazard nothing bounds, so the room is a fixed
// local of the caller (released when it returns, as alloca's would be) and a request larger
// than the room is refused with NULL instead of overrunning the stack.
inline constexpr size_t QV_ALLOCA_MAX = 256;
struct qv_alloca_room {
  char bytes[QV_ALLOCA_MAX];
};
// size bytes inside room, or NULL when they do not fit.
void* _alloca(qv_alloca_room* room, size_t size);
// Declares char* var: size bytes valid until the enclosing function returns, or NULL.
#define QV_ALLOCA(var, size)                \
  ::tavro::qv_alloca_room var##_alloca_room; \
  char* var = (char*)::tavro::_alloca(&var##_alloca_room, (size))

// Start-up steps and reclaim hooks with nothing to do on OS/2.
void out_of_memory(void);
void mem_init(void);
void build_all_zonelists(void);
void smp_prepare_boot_cpu(void);
void page_alloc_init(void);
void smp_prepare_cpus(unsigned int max_cpus);
void __buggy_fxsr_alignment(void);

void __you_cannot_kmalloc_that_much(void);
// The reboot call's suspend command: there is no suspend, -1.
int software_suspend(void);

// --- No networking (oo_nonet) ---

void sock_init(void);
// A socket node cannot be opened: -ENXIO.
int sock_no_open(struct inode* inode, struct file* file);

// --- OS/2 block and run by event (oo_os2fn) ---

// Blocks interruptibly on event for at most timeout ms; answers the ProcBlock status.
u8 QV_sleep(u32 event, u32 timeout);
// Readies every thread blocked on event and answers how many; count is not used.
int QV_wakeup(u32 event, int count);

// --- Obsolete module parameters (oo_symparm) ---

struct obsolete_modparm {
  char name[64];
  char type[60];
  void* addr;
} __packed;
static_assert(sizeof(obsolete_modparm) == 128);

struct qv_SYMPARM_segment {
  list_head list;
  u32 start;
  u32 len;
  s32 modparm_count;
  obsolete_modparm* modparms;
  s32 kernel_symbol_count;
  const struct kernel_symbol* kernel_symbols;
} __packed;
static_assert(sizeof(qv_SYMPARM_segment) == 32);
static_assert(__builtin_offsetof(qv_SYMPARM_segment, modparms) == 20);
static_assert(__builtin_offsetof(qv_SYMPARM_segment, kernel_symbols) == 28);

extern list_head SYMPARM_segments;
// Guards SYMPARM_segments for writers; readers walk without it.
extern spinlock_t SYMPARM_lock;

// The first parameter after the one named after (NULL: from the start) whose name equals name,
// or, with exact 0, begins with it; NULL when there is none.
obsolete_modparm* _QV_find_modparm(const char* name, const char* after, int exact);

// --- The exit work of system calls (os2/arch/kernel/oak_signal) ---

// The gate's exit with work other than rescheduling: the pending signals of an OS/2
// program's call (addr_limit at USER_DS) are acted on, the exec mark is cleared, and any
// other work is reported once per task. oldset is a sigset_t.
void do_notify_resume(struct pt_regs* regs, void* oldset, u32 thread_info_flags);
// The delivery step: takes each unblocked pending signal off and acts on it; the last fatal
// signal taken, or 0. For a captured program's task a fatal one sets QV_TIF_KILLED.
int QV_do_signal(void);

// --- Kernel paths with no meaning on OS/2 (oo_todo, oo_miscw, oo_os2fn) ---
// Each reports QV_not_implemented and returns without an effect.

// prot is a pgprot_t, one word passed by value.
int install_file_pte(struct mm_struct* mm, struct vm_area_struct* vma, unsigned long addr,
                     unsigned long pgoff, unsigned long prot);
int install_page(struct mm_struct* mm, struct vm_area_struct* vma, unsigned long addr,
                 struct page* page, unsigned long prot);
int shmem_zero_setup(struct vm_area_struct* vma);
void refrigerator(unsigned long flag);
int lower_zone_protection_sysctl_handler(struct ctl_table* table, int write, struct file* file,
                                         void* buffer, size_t* length);
int min_free_kbytes_sysctl_handler(struct ctl_table* table, int write, struct file* file,
                                   void* buffer, size_t* length);
void blk_queue_bounce(struct request_queue* q, struct bio** bio);
struct pci_dev* pci_find_device(unsigned int vendor, unsigned int device,
                                const struct pci_dev* from);
void mxcsr_feature_mask_init(void);
void dmi_scan_machine(void);
void get_smp_config(void);
void find_smp_config(void);
void smp_cpus_done(unsigned int max_cpus);
void disable_early_printk(void);
int dump_fpu(struct pt_regs* regs, struct user_i387_struct* fpu);
void do_syscall_trace(struct pt_regs* regs, int entryexit);
struct pt_regs* save_v86_state(struct kernel_vm86_regs* regs);
void ptrace_disable(struct task_struct* child);

int setup_profiling_timer(unsigned int multiplier);

void machine_restart(char* cmd);
void machine_halt(void);
void machine_power_off(void);

}  // namespace tavro
