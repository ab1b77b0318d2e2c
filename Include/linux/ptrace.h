// The kernel side of process tracing: linking a traced task to its tracer, attaching and
// detaching, another task's memory, the generic requests and the stop that reports a tracing
// event. The system call is a stub, so only kernel code reaches these.
#pragma once
#include "linux/types.h"

namespace tavro {

struct task_struct;
struct siginfo;

// Requests of ptrace_request (21 is the old number of SETOPTIONS).
constexpr long PTRACE_OLDSETOPTIONS = 21;
constexpr long PTRACE_SETOPTIONS = 0x4200;
constexpr long PTRACE_GETEVENTMSG = 0x4201;
constexpr long PTRACE_GETSIGINFO = 0x4202;
constexpr long PTRACE_SETSIGINFO = 0x4203;

// Option bits of SETOPTIONS' data.
constexpr u32 PTRACE_O_TRACESYSGOOD = 0x01;
constexpr u32 PTRACE_O_TRACEFORK = 0x02;
constexpr u32 PTRACE_O_TRACEVFORK = 0x04;
constexpr u32 PTRACE_O_TRACECLONE = 0x08;
constexpr u32 PTRACE_O_TRACEEXEC = 0x10;
constexpr u32 PTRACE_O_TRACEVFORKDONE = 0x20;
constexpr u32 PTRACE_O_TRACEEXIT = 0x40;
constexpr u32 PTRACE_O_MASK = 0x7F;

// task_struct.ptrace bits beyond those of linux/sched.h; the option bits together.
constexpr u32 PT_TRACESYSGOOD = 0x00000004;
constexpr u32 PT_PTRACE_CAP = 0x00000008;  // the tracer had CAP_SYS_PTRACE when it attached
constexpr u32 PT_TRACE_EXEC = 0x00000080;
constexpr u32 PT_TRACE_MASK = 0x000003F4;

// The caller holds tasklist_lock for writing.
void __ptrace_link(task_struct* child, task_struct* new_parent);
void __ptrace_unlink(task_struct* child);
// 0 when the child is traced by the caller and (unless kill) stopped, else -ESRCH.
int ptrace_check_attach(task_struct* child, int kill);
// Makes the caller the task's tracer and sends it SIGSTOP: 0 or -EPERM.
int ptrace_attach(task_struct* task);
// Ends tracing with data as the child's exit code: 0, or -EIO for a signal above 64.
int ptrace_detach(task_struct* child, unsigned int data);
// Bytes moved between buf and the task's memory at addr, page by page.
int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write);
// The same through a kernel buffer to or from the caller's memory: bytes, -EFAULT or -EIO.
int ptrace_readdata(task_struct* tsk, unsigned long src, char* dst, int len);
int ptrace_writedata(task_struct* tsk, char* src, unsigned long dst, int len);
// The generic requests: 0 or -errno.
int ptrace_request(task_struct* child, long request, long addr, long data);
// Reports an event (event << 8 | SIGTRAP) to the tracer of the current task and stops.
void ptrace_notify(int exit_code);

}  // namespace tavro
