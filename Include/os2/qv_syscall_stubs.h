// The rows of the system-call table that this kernel does not serve. Each such call prints
// that it is not implemented, shows the stack trace and fails with -ENOSYS; only
// sys_remap_file_pages answers 0, because do_mmap_pgoff calls it too and must go on.
//
// QV_SYSCALL_STUBS lists them once: i386 number, name, result, and the parameter types of the
// Linux call (the stubs take and ignore their arguments). oo_syscall expands the list into the
// functions and into qv_syscall_stubs[].
#pragma once
#include "asm/errno.h"
#include "asm/syscall.h"
#include "linux/types.h"

namespace tavro {

// Records the calls point at; nothing here looks inside them.
struct epoll_event;
// Only pointers to these records appear in the parameter lists, so incomplete types are enough. A
// row that took one by value would need the full definition before the list is expanded. This
// record, like sel_arg_struct below, belongs to an old i386 call that passes all its arguments
// through one pointer: old_mmap has a single parameter where sys_mmap2 has six.
struct mmap_arg_struct;
struct mq_attr;
struct nfsctl_arg;
struct old_sigaction;
// The names are one step apart from the calls: sys_uname (109) takes old_utsname, while
// sys_olduname (59) takes oldold_utsname.
struct old_utsname;
struct oldold_utsname;
struct sel_arg_struct;
struct sigevent;
struct sysinfo;
struct timespec;
// Used by sys_vm86old (113); sys_vm86 (166) takes the vm86plus_struct form after a function code.
struct vm86_struct;
struct vm86plus_struct;

// Integer types of the old interface, by width: old_uid_t and old_gid_t are u16, old_sigset_t
// is unsigned long, qid_t is u32, mode_t is u16 and mqd_t is int. sigset_t and stack_t are
// records passed by address (void*).
#define QV_SYSCALL_STUBS(X)                                                                     \
  X(16, sys_lchown16, -ENOSYS, (const char*, u16, u16))                                         \
  X(23, sys_setuid16, -ENOSYS, (u16))                                                           \
  X(24, sys_getuid16, -ENOSYS, (void))                                                          \
  X(26, sys_ptrace, -ENOSYS, (long, long, long, long))                                          \
  X(27, sys_alarm, -ENOSYS, (unsigned int))                                                     \
  X(42, sys_pipe, -ENOSYS, (unsigned long*))                                                    \
  X(46, sys_setgid16, -ENOSYS, (u16))                                                           \
  X(47, sys_getgid16, -ENOSYS, (void))                                                          \
  X(49, sys_geteuid16, -ENOSYS, (void))                                                         \
  X(50, sys_getegid16, -ENOSYS, (void))                                                         \
  X(51, sys_acct, -ENOSYS, (const char*))                                                       \
  X(59, sys_olduname, -ENOSYS, (struct oldold_utsname*))                                        \
  X(67, sys_sigaction, -ENOSYS, (int, const struct old_sigaction*, struct old_sigaction*))      \
  X(70, sys_setreuid16, -ENOSYS, (u16, u16))                                                    \
  X(71, sys_setregid16, -ENOSYS, (u16, u16))                                                    \
  X(72, sys_sigsuspend, -ENOSYS, (int, int, unsigned long))                                     \
  X(80, sys_getgroups16, -ENOSYS, (int, u16*))                                                  \
  X(81, sys_setgroups16, -ENOSYS, (int, u16*))                                                  \
  X(82, old_select, -ENOSYS, (struct sel_arg_struct*))                                          \
  X(87, sys_swapon, -ENOSYS, (const char*, int))                                                \
  X(90, old_mmap, -ENOSYS, (struct mmap_arg_struct*))                                           \
  X(95, sys_fchown16, -ENOSYS, (unsigned int, u16, u16))                                        \
  X(101, sys_ioperm, -ENOSYS, (unsigned long, unsigned long, int))                              \
  X(102, sys_socketcall, -ENOSYS, (int, unsigned long*))                                        \
  X(103, sys_syslog, -ENOSYS, (int, char*, int))                                                \
  X(109, sys_uname, -ENOSYS, (struct old_utsname*))                                             \
  X(110, sys_iopl, -ENOSYS, (unsigned long))                                                    \
  X(113, sys_vm86old, -ENOSYS, (struct vm86_struct*))                                           \
  X(115, sys_swapoff, -ENOSYS, (const char*))                                                   \
  X(116, sys_sysinfo, -ENOSYS, (struct sysinfo*))                                               \
  X(117, sys_ipc, -ENOSYS, (unsigned int, int, int, int, void*, long))                          \
  X(119, sys_sigreturn, -ENOSYS, (unsigned long))                                               \
  X(125, sys_mprotect, -ENOSYS, (unsigned long, size_t, unsigned long))                         \
  X(131, sys_quotactl, -ENOSYS, (unsigned int, const char*, u32, void*))                        \
  X(138, sys_setfsuid16, -ENOSYS, (u16))                                                        \
  X(139, sys_setfsgid16, -ENOSYS, (u16))                                                        \
  X(144, sys_msync, -ENOSYS, (unsigned long, size_t, int))                                      \
  X(150, sys_mlock, -ENOSYS, (unsigned long, size_t))                                           \
  X(151, sys_munlock, -ENOSYS, (unsigned long, size_t))                                         \
  X(152, sys_mlockall, -ENOSYS, (int))                                                          \
  X(153, sys_munlockall, -ENOSYS, (void))                                                       \
  X(163, sys_mremap, -ENOSYS,                                                                   \
    (unsigned long, unsigned long, unsigned long, unsigned long, unsigned long))                \
  X(164, sys_setresuid16, -ENOSYS, (u16, u16, u16))                                             \
  X(165, sys_getresuid16, -ENOSYS, (u16*, u16*, u16*))                                          \
  X(166, sys_vm86, -ENOSYS, (unsigned long, struct vm86plus_struct*))                           \
  X(169, sys_nfsservctl, -ENOSYS, (int, struct nfsctl_arg*, void*))                             \
  X(170, sys_setresgid16, -ENOSYS, (u16, u16, u16))                                             \
  X(171, sys_getresgid16, -ENOSYS, (u16*, u16*, u16*))                                          \
  X(173, sys_rt_sigreturn, -ENOSYS, (unsigned long))                                            \
  X(179, sys_rt_sigsuspend, -ENOSYS, (void*, size_t))                                           \
  X(182, sys_chown16, -ENOSYS, (const char*, u16, u16))                                         \
  X(186, sys_sigaltstack, -ENOSYS, (const void*, void*))                                        \
  X(192, sys_mmap2, -ENOSYS,                                                                    \
    (unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)) \
  X(218, sys_mincore, -ENOSYS, (unsigned long, size_t, unsigned char*))                         \
  X(219, sys_madvise, -ENOSYS, (unsigned long, size_t, int))                                    \
  X(250, sys_fadvise64, -ENOSYS, (int, loff_t, size_t, int))                                    \
  X(253, sys_lookup_dcookie, -ENOSYS, (u64, char*, size_t))                                     \
  X(254, sys_epoll_create, -ENOSYS, (int))                                                      \
  X(255, sys_epoll_ctl, -ENOSYS, (int, int, int, struct epoll_event*))                          \
  X(256, sys_epoll_wait, -ENOSYS, (int, struct epoll_event*, int, int))                         \
  X(257, sys_remap_file_pages, 0,                                                               \
    (unsigned long, unsigned long, unsigned long, unsigned long, unsigned long))                \
  X(272, sys_fadvise64_64, -ENOSYS, (int, loff_t, loff_t, int))                                 \
  X(277, sys_mq_open, -ENOSYS, (const char*, int, u16, struct mq_attr*))                        \
  X(278, sys_mq_unlink, -ENOSYS, (const char*))                                                 \
  X(279, sys_mq_timedsend, -ENOSYS,                                                             \
    (int, const char*, size_t, unsigned int, const struct timespec*))                           \
  X(280, sys_mq_timedreceive, -ENOSYS,                                                          \
    (int, char*, size_t, unsigned int*, const struct timespec*))                                \
  X(281, sys_mq_notify, -ENOSYS, (int, const struct sigevent*))                                 \
  X(282, sys_mq_getsetattr, -ENOSYS, (int, const struct mq_attr*, struct mq_attr*))

// params arrives with its own parentheses, which keep its commas from splitting it into several
// macro arguments, so it can follow the name directly: row 42 becomes "long sys_pipe(unsigned
// long*);" and row 24 becomes "long sys_getuid16(void);". nr and result are dropped here. The
// functions have C++ linkage, so the parameter types are part of each one's identity: a definition
// or another declaration with different types would be a separate overload, not this function.
#define QV_SYSCALL_STUB_DECLARE(nr, name, result, params) long name params;
// Declares every row inside namespace tavro, which also lets kernel code call a stub by name, as
// do_mmap_pgoff does with sys_remap_file_pages. When a call gets a real implementation its row has
// to leave the list, because the function generated from the row would otherwise be a second
// definition of the same signature. Only the helper macro is undefined afterwards;
// QV_SYSCALL_STUBS stays defined for oo_syscall.
QV_SYSCALL_STUBS(QV_SYSCALL_STUB_DECLARE)
#undef QV_SYSCALL_STUB_DECLARE

struct qv_syscall_stub {
  // The i386 call number has to be stored because the numbers have gaps (16, 23, 24, 26, ...) and
  // an element's position does not give it. The row's result is not stored: a reader of the table
  // cannot tell that 257 answers 0 while the others answer -ENOSYS; only the function itself
  // knows.
  u32 nr;
  const char* name;
  // One pointer type for functions whose parameter lists differ from row to row, so a row whose
  // signature is not that of qv_syscall_entry needs a cast to be stored here.
  qv_syscall_entry fn;
};

// Each row contributes the tokens "+1" and none of its fields. The term has no parentheses, which
// is harmless only because the sum stands alone as an initializer.
#define QV_SYSCALL_STUB_COUNT(nr, name, result, params) +1
// Expands to 0 +1 +1 ..., one term for each row, which gives 68 for the present list. The leading
// 0 keeps the expression valid even for an empty list. Being a compile-time constant, it can serve
// as the array bound below, and it follows the list without a number to update by hand.
inline constexpr u32 qv_syscall_stub_count = 0 QV_SYSCALL_STUBS(QV_SYSCALL_STUB_COUNT);
#undef QV_SYSCALL_STUB_COUNT

// Position in this array is not the call number: there are 68 elements, yet the numbers run up to
// 282, so a lookup has to compare nr or walk the whole table. The explicit bound lets other
// sources loop over it without seeing the definition. It also makes a definition with too many
// rows fail to compile, whereas one with too few would leave zeroed elements at the end, with a
// null name. The extern is needed because a const object at namespace scope would otherwise be
// local to each source.
extern const qv_syscall_stub qv_syscall_stubs[qv_syscall_stub_count];

}  // namespace tavro
