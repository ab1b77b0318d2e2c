// The i386 side of a task: the child's register frame and start at fork, kernel threads, the
// process system calls, thread-local storage, the idle loop, which gives the processor back
// to OS/2 instead of halting it, and the switch hook, which has nothing to do because OS/2
// switches the threads.
//
// A new task's thread starts at the `esp` and `eip` of its thread record: ret_from_fork over
// the frame at the top of its stack, which leaves through the gate's exit as if the system
// call that made it returned 0. No descriptor table, task-state segment or segment register
// of the processor is loaded here; they belong to OS/2.
#include "asm/desc.h"
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/syscall.h"
#include "asm/uaccess.h"
#include "asm/user.h"
#include "linux/fs.h"
#include "linux/hardirq.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/module.h"
#include "linux/binfmts.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/cpu.h"
#include "os2/kernel/ok_sched.h"
#include "os2/qvcurrent.h"
#include "os2/qvvars.h"

namespace tavro {

void (*pm_idle)(void);
int hlt_counter;
desc_struct cpu_gdt_table[NR_CPUS][GDT_ENTRIES];

namespace {

constexpr u32 kIdleBlockMs = 10;
constexpr u32 kPollBlockMs = 1;

void block_on_self(u32 ms) { QV_block_as_current(reinterpret_cast<u32>(current), ms, 0); }

}  // namespace

void disable_hlt(void) { hlt_counter++; }
EXPORT_SYMBOL(disable_hlt);
void enable_hlt(void) { hlt_counter--; }
EXPORT_SYMBOL(enable_hlt);

// Up to 10 ms in OS/2: anything that runs the task's address, or the time-out, ends it.
void default_idle(void) { block_on_self(kIdleBlockMs); }

// Polls the rescheduling bit. A spin at ring 0 would keep every other OS/2 thread (the
// service thread, OS/2 callers, woken tasks) off the processor until a device interrupt came,
// so each pass gives it back to OS/2 for 1 ms.
void poll_idle(void) {
  cpu_sti();
  if (test_and_clear_thread_flag(TIF_NEED_RESCHED)) {
    set_thread_flag(TIF_NEED_RESCHED);
    return;
  }
  set_thread_flag(TIF_POLLING_NRFLAG);
  while (!test_thread_flag(TIF_NEED_RESCHED)) block_on_self(kPollBlockMs);
  clear_thread_flag(TIF_POLLING_NRFLAG);
}

// The boot task's last loop: idle until something is runnable, until the host ends the
// kernel. A switch to another task may leave a borrowed address space for the task that
// resumes to drop; the idle task resumes in its idle routine as often as in schedule.
void cpu_idle(void) {
  qv_idle_task = current;
  while (!qv_exit_kernel) {
    while (!need_resched() && !qv_exit_kernel) {
      void (*idle)(void) = pm_idle ? pm_idle : default_idle;
      irq_stat[smp_processor_id()].idle_timestamp = jiffies;
      idle();
      finish_prev_mm(this_rq());
    }
    if (qv_exit_kernel) break;
    schedule();
  }
}

// Boot option "idle=".
int idle_setup(char* str) {
  if (!strncmp(str, "poll", 4)) {
    printk("using polling idle threads.\n");
    pm_idle = poll_idle;
  } else if (!strncmp(str, "halt", 4)) {
    printk("using halt in idle threads.\n");
    pm_idle = default_idle;
  }
  return 1;
}
__setup("idle=", idle_setup);

task_struct* __switch_to(task_struct* prev, task_struct*) { return prev; }

unsigned long thread_saved_pc(task_struct* tsk) {
  return reinterpret_cast<const u32*>(tsk->thread.esp)[3];
}


// ---- the child's frame and start ----

namespace {

constexpr u32 kUserDs = 0x7B;
constexpr u32 kKernelCs = 0x60;
constexpr u32 kKernelThreadFlags = 0x286;  // interrupts on
constexpr u32 kTlsMin = GDT_ENTRY_TLS_MIN;
constexpr u32 kTlsMax = GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1;
constexpr u32 kDescriptorUser = 0x7000;  // privilege 3, code or data
constexpr u32 PT_DTRACE = 0x2;
constexpr u32 kStackTop = THREAD_SIZE;

u32 read_fs() {
  u32 v;
  asm volatile("movl %%fs, %0" : "=r"(v));
  return v & 0xFFFF;
}
u32 read_gs() {
  u32 v;
  asm volatile("movl %%gs, %0" : "=r"(v));
  return v & 0xFFFF;
}

pt_regs* frame_of(task_struct* p) {
  return reinterpret_cast<pt_regs*>(reinterpret_cast<u8*>(p->thread_info) + kStackTop) - 1;
}

bool flag(const user_desc* info, u8 bit) { return (info->flags & bit) != 0; }
u32 contents_of(const user_desc* info) { return (info->flags & USER_DESC_CONTENTS) >> 1; }

}  // namespace

// Base and limit 0, read-exec-only and not present, nothing else: the slot is to be cleared.
bool user_desc_empty(const user_desc* info) {
  return info->base_addr == 0 && info->limit == 0 && contents_of(info) == 0 &&
         flag(info, USER_DESC_READ_EXEC_ONLY) && !flag(info, USER_DESC_SEG_32BIT) &&
         !flag(info, USER_DESC_LIMIT_IN_PAGES) && flag(info, USER_DESC_SEG_NOT_PRESENT) &&
         !flag(info, USER_DESC_USEABLE);
}

void encode_user_desc(desc_struct* d, const user_desc* info) {
  u32 base = info->base_addr, limit = info->limit;
  d->a = (base & 0xFFFF) << 16 | (limit & 0xFFFF);
  d->b = (base & 0xFF000000) | (base >> 16 & 0xFF) | (limit & 0xF0000) |
         (u32)!flag(info, USER_DESC_READ_EXEC_ONLY) << 9 | contents_of(info) << 10 |
         (u32)!flag(info, USER_DESC_SEG_NOT_PRESENT) << 15 | (u32)flag(info, USER_DESC_USEABLE) << 20 |
         (u32)flag(info, USER_DESC_SEG_32BIT) << 22 | (u32)flag(info, USER_DESC_LIMIT_IN_PAGES) << 23 |
         kDescriptorUser;
}

namespace {

void decode(const desc_struct* d, user_desc* info) {
  info->base_addr = (d->a >> 16) | (d->b & 0xFF) << 16 | (d->b & 0xFF000000);
  info->limit = (d->a & 0xFFFF) | (d->b & 0xF0000);
  u8 f = 0;
  if (d->b >> 22 & 1) f |= USER_DESC_SEG_32BIT;
  f |= (d->b >> 10 & 3) << 1;
  if (!(d->b >> 9 & 1)) f |= USER_DESC_READ_EXEC_ONLY;
  if (d->b >> 23 & 1) f |= USER_DESC_LIMIT_IN_PAGES;
  if (!(d->b >> 15 & 1)) f |= USER_DESC_SEG_NOT_PRESENT;
  if (d->b >> 20 & 1) f |= USER_DESC_USEABLE;
  info->flags = f;
}

// A slot is empty when the sum of its two words is 0.
bool desc_empty(const desc_struct* d) { return d->a + d->b == 0; }

int get_free_idx(void) {
  task_struct* t = current;
  for (u32 i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
    if (desc_empty(&t->thread.tls_array[i])) return (int)(kTlsMin + i);
  return -ESRCH;
}

}  // namespace

// The first code of a kernel thread, where its frame's eip leads: fn in %ebx, its argument
// in %edx. The stack pointer stands at the frame's xcs word, 16 below the stack's top.
asm(".text\n"
    ".globl qv_kernel_thread_helper\n"
    ".type qv_kernel_thread_helper, @function\n"
    "qv_kernel_thread_helper:\n"
    "  andl $-16, %esp\n"
    "  subl $12, %esp\n"
    "  pushl %edx\n"
    "  call *%ebx\n"
    "  movl %eax, (%esp)\n"
    "  call qv_kernel_thread_exit\n"
    ".size qv_kernel_thread_helper, .-qv_kernel_thread_helper\n");

extern "C" {
void qv_kernel_thread_helper(void);
[[noreturn]] void qv_kernel_thread_exit(long code) { do_exit(code); }
}

void prepare_to_copy(task_struct* tsk) { tsk->thread_info->status &= ~1u; }

int copy_thread(task_struct* from, int, u32 clone_flags, u32 esp, u32, task_struct* p, pt_regs* regs) {
  pt_regs* child = frame_of(p);
  *child = *regs;
  child->eax = 0;
  child->esp = esp;
  p->set_child_tid = p->clear_child_tid = nullptr;
  p->thread.esp = reinterpret_cast<u32>(child);
  p->thread.esp0 = reinterpret_cast<u32>(child + 1);
  p->thread.eip = reinterpret_cast<u32>(&ret_from_fork);
  p->thread.fs = read_fs();
  p->thread.gs = read_gs();

  task_struct* src = from ? from : current;
  p->thread.io_bitmap_ptr = nullptr;
  if (src->thread.io_bitmap_ptr) {
    p->thread.io_bitmap_ptr = static_cast<u32*>(kmalloc(IO_BITMAP_BYTES, GFP_KERNEL));
    if (!p->thread.io_bitmap_ptr) return -ENOMEM;
    memcpy(p->thread.io_bitmap_ptr, src->thread.io_bitmap_ptr, IO_BITMAP_BYTES);
  }

  int err = 0;
  if (clone_flags & CLONE_SETTLS) {
    user_desc info;
    if (copy_from_user(&info, reinterpret_cast<void*>(child->esi), sizeof info))
      err = -EFAULT;
    else if (user_desc_empty(&info) || info.entry_number < kTlsMin || info.entry_number > kTlsMax)
      err = -EINVAL;
    else
      encode_user_desc(&p->thread.tls_array[info.entry_number - kTlsMin], &info);
  }
  if (err) {
    kfree(p->thread.io_bitmap_ptr);
    p->thread.io_bitmap_ptr = nullptr;
  }
  return err;
}

int kernel_thread(int (*fn)(void*), void* arg, u32 flags) {
  pt_regs regs = {};
  regs.ebx = reinterpret_cast<u32>(fn);
  regs.edx = reinterpret_cast<u32>(arg);
  regs.xds = regs.xes = kUserDs;
  regs.orig_eax = -1;
  regs.eip = reinterpret_cast<u32>(&qv_kernel_thread_helper);
  regs.xcs = kKernelCs;
  regs.eflags = kKernelThreadFlags;
  return (int)do_fork(flags | CLONE_VM | CLONE_UNTRACED, 0, &regs, 0, nullptr, nullptr);
}

void exit_thread(void) {
  task_struct* tsk = current;
  if (tsk->thread.io_bitmap_ptr) {
    kfree(tsk->thread.io_bitmap_ptr);
    tsk->thread.io_bitmap_ptr = nullptr;
    init_tss[smp_processor_id()].io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
  }
}

void flush_thread(void) {
  task_struct* tsk = current;
  memset(tsk->thread.debugreg, 0, sizeof tsk->thread.debugreg);
  memset(tsk->thread.tls_array, 0, sizeof tsk->thread.tls_array);
  // No FPU state of a task is ever loaded: there is nothing to wait for.
  tsk->thread_info->status &= ~1u;
  tsk->used_math = 0;
}

void release_x86_irqs(task_struct*) {}

void release_thread(task_struct* dead_task) {
  mm_struct* mm = dead_task->mm;
  if (mm && mm->context.size) {
    printk("WARNING: dead process %8s still has LDT? <%p/%d>\n", dead_task->comm, mm->context.ldt,
           mm->context.size);
    QV_BUG("oak_process", __LINE__);
    return;
  }
  release_x86_irqs(dead_task);
}

// Where a sleeping task waits: the return address of the frame its saved stack pointer
// leads to. The scheduler's own range is empty here, so the first frame is the answer.
unsigned long get_wchan(task_struct* p) {
  if (!p || p == current || p->state == TASK_RUNNING) return 0;
  u32 stack = reinterpret_cast<u32>(p->thread_info);
  u32 esp = p->thread.esp;
  if (esp < stack || esp > stack + kStackTop - 4) return 0;
  u32 ebp = *reinterpret_cast<u32*>(esp);
  if (ebp < stack || ebp > stack + kStackTop - 8) return 0;
  return reinterpret_cast<u32*>(ebp)[1];
}

void show_regs(pt_regs*) {}

void dump_thread(pt_regs* regs, user* dump) {
  task_struct* tsk = current;
  memset(dump, 0, sizeof *dump);
  dump->magic = CORE_MAGIC;
  dump->start_code = 0;
  dump->start_stack = regs->esp & ~(PAGE_SIZE - 1);
  mm_struct* mm = tsk->mm;
  u32 end_code = mm ? mm->end_code : 0, brk = mm ? mm->brk : 0;
  dump->u_tsize = end_code >> PAGE_SHIFT;
  dump->u_dsize = ((brk + PAGE_SIZE - 1) >> PAGE_SHIFT) - dump->u_tsize;
  dump->u_ssize = dump->start_stack < USER_DS ? (USER_DS - dump->start_stack) >> PAGE_SHIFT : 0;
  memcpy(dump->u_debugreg, tsk->thread.debugreg, sizeof dump->u_debugreg);
  user_regs_struct* r = &dump->regs;
  r->ebx = regs->ebx;
  r->ecx = regs->ecx;
  r->edx = regs->edx;
  r->esi = regs->esi;
  r->edi = regs->edi;
  r->ebp = regs->ebp;
  r->eax = regs->eax;
  r->ds = regs->xds & 0xFFFF;
  r->es = regs->xes & 0xFFFF;
  r->fs = read_fs();
  r->gs = read_gs();
  r->orig_eax = (u32)regs->orig_eax;
  r->eip = regs->eip;
  r->cs = regs->xcs & 0xFFFF;
  r->eflags = regs->eflags;
  r->esp = regs->esp;
  r->ss = regs->xss & 0xFFFF;
  dump->u_fpvalid = dump_fpu(regs, &dump->i387);
}

int dump_task_regs(task_struct* tsk, elf_gregset_t* regs) {
  const pt_regs* f = frame_of(tsk);
  u32* g = *regs;
  const u32 words[17] = {f->ebx, f->ecx, f->edx, f->esi, f->edi, f->ebp, f->eax,
                         f->xds & 0xFFFF, f->xes & 0xFFFF, read_fs(), read_gs(), (u32)f->orig_eax,
                         f->eip, f->xcs & 0xFFFF, f->eflags, f->esp, f->xss & 0xFFFF};
  memcpy(g, words, sizeof words);
  return 1;
}

// ---- the process system calls ----

int sys_fork(pt_regs regs) { return (int)do_fork(SIGCHLD, regs.esp, &regs, 0, nullptr, nullptr); }

int sys_vfork(pt_regs regs) {
  return (int)do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, regs.esp, &regs, 0, nullptr, nullptr);
}

int sys_clone(pt_regs regs) {
  u32 clone_flags = regs.ebx & ~CLONE_IDLETASK;
  u32 newsp = regs.ecx ? regs.ecx : regs.esp;
  return (int)do_fork(clone_flags, newsp, &regs, 0, reinterpret_cast<s32*>(regs.edx),
                      reinterpret_cast<s32*>(regs.edi));
}

int sys_execve(pt_regs regs) {
  char* filename = getname(reinterpret_cast<const char*>(regs.ebx));
  if (IS_ERR(filename)) return (int)PTR_ERR(filename);
  int error = do_execve(filename, reinterpret_cast<char**>(regs.ecx), reinterpret_cast<char**>(regs.edx), &regs);
  if (error >= 0) {
    current->ptrace &= ~PT_DTRACE;
    set_thread_flag(TIF_IRET);
  }
  if (error == QV_EXEC_NAME_TAKEN)
    error = 0;
  else
    putname(filename);
  return error;
}

// ---- thread-local storage ----

long sys_set_thread_area(user_desc* u_info) {
  user_desc info;
  if (copy_from_user(&info, u_info, sizeof info)) return -EFAULT;
  int idx = (int)info.entry_number;
  if (idx == -1) {
    idx = get_free_idx();
    if (idx < 0) return idx;
    // entry_number is the record's first word: a program's user_desc is where it put it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
    if (put_user((u32)idx, &u_info->entry_number)) return -EFAULT;
#pragma GCC diagnostic pop
  }
  if (idx < (int)kTlsMin || idx > (int)kTlsMax) return -EINVAL;
  task_struct* t = current;
  desc_struct* desc = &t->thread.tls_array[idx - (int)kTlsMin];
  if (user_desc_empty(&info))
    desc->a = desc->b = 0;
  else
    encode_user_desc(desc, &info);
  u32 cpu = smp_processor_id();
  for (u32 i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) cpu_gdt_table[cpu][kTlsMin + i] = t->thread.tls_array[i];
  return 0;
}

long sys_get_thread_area(user_desc* u_info) {
  u32 idx;
  if (__get_user_4(u_info, &idx)) return -EFAULT;
  if (idx < kTlsMin || idx > kTlsMax) return -EINVAL;
  user_desc info;
  info.entry_number = idx;
  decode(&current->thread.tls_array[idx - kTlsMin], &info);
  if (copy_to_user(u_info, &info, sizeof info)) return -EFAULT;
  return 0;
}

}  // namespace tavro
