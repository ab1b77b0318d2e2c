// The system calls of the table other than the stubs of os2/qv_syscall_stubs.h, with their
// Linux signatures, by the module that serves them. The gate calls each with the words of its
// register frame as arguments; fork, execve, clone and vfork take the whole frame.
#pragma once
#include "asm/ptrace.h"
#include "linux/types.h"

namespace tavro {

// Records the calls point at.
struct __old_kernel_stat;
// Pointers to incomplete types are enough for these prototypes. Code that reads fields needs the
// defining header as well: linux/sysctl.h for this record, linux/time.h for timespec, timeval and
// timezone, linux/timex.h for timex. pt_regs differs, as it is passed by value and must be
// complete.
struct __sysctl_args;
struct __user_cap_data_struct;
struct __user_cap_header_struct;
struct fd_set;
struct io_event;
struct iocb;
struct iovec;
struct itimerspec;
struct itimerval;
struct linux_dirent;
struct linux_dirent64;
struct new_utsname;
struct old_linux_dirent;
struct pollfd;
struct rlimit;
struct rusage;
struct sched_param;
struct sigaction;
struct sigevent;
struct siginfo;
// Declared here as a struct tag, which is why the prototypes can name it without the struct
// keyword. Its definition must stay a struct in this namespace; a typedef of the same name for an
// integer would clash.
struct sigset_t;
struct stat;
struct stat64;
struct statfs;
struct statfs64;
struct timespec;
struct timeval;
struct timex;
struct timezone;
struct tms;
struct user_desc;
struct ustat;
struct utimbuf;

// One 32-bit word, so the calls that use it reach signals 1 to 32 only. The rt_ calls take
// sigset_t and its size instead.
typedef unsigned long old_sigset_t;
typedef void (*__sighandler_t)(int);
typedef unsigned long aio_context_t;
typedef struct __user_cap_header_struct* cap_user_header_t;
typedef struct __user_cap_data_struct* cap_user_data_t;

// The rows of sys_ni_syscall: numbers Linux leaves without a service. -ENOSYS, no message.
long sys_ni_syscall(void);

// Fork, execve, clone and vfork, which take the frame, and the thread-area calls
// (os2/arch/kernel/oak_process).
int sys_fork(struct pt_regs regs);
// The frame is a by-value parameter, so its size and field order are part of the calling
// convention. In the Linux i386 convention the path, argv and envp are taken from ebx, ecx and edx
// of that frame.
int sys_execve(struct pt_regs regs);
int sys_clone(struct pt_regs regs);
int sys_vfork(struct pt_regs regs);
long sys_set_thread_area(struct user_desc* u_info);
long sys_get_thread_area(struct user_desc* u_info);

// The local descriptor table call (os2/arch/kernel/oak_ldt).
int sys_modify_ldt(int func, void* ptr, unsigned long bytecount);

// The file-system calls (linux/fs/lf_syscalls).
ssize_t sys_read(unsigned int fd, char* buf, size_t count);
// The result is signed because it carries either a byte count or a negative errno. The count may
// be smaller than asked, so a short write is not an error.
ssize_t sys_write(unsigned int fd, const char* buf, size_t count);
long sys_open(const char* filename, int flags, int mode);
long sys_close(unsigned int fd);
long sys_creat(const char* pathname, int mode);
long sys_link(const char* oldname, const char* newname);
long sys_unlink(const char* pathname);
long sys_chdir(const char* filename);
long sys_mknod(const char* filename, int mode, unsigned int dev);
long sys_chmod(const char* filename, mode_t mode);
long sys_stat(char* filename, struct __old_kernel_stat* statbuf);
// Both offset and result are 32 bits wide here, so a position of 2 GB or more cannot be returned.
// sys_llseek covers those.
off_t sys_lseek(unsigned int fd, off_t offset, unsigned int origin);
long sys_mount(char* dev_name, char* dir_name, char* type, unsigned long flags, void* data);
long sys_oldumount(char* name);
long sys_fstat(unsigned int fd, struct __old_kernel_stat* statbuf);
long sys_utime(char* filename, struct utimbuf* times);
long sys_access(const char* filename, int mode);
// Writes back the dirty data of every file system and waits for it; 0.
long sys_sync(void);
long sys_rename(const char* oldname, const char* newname);
long sys_mkdir(const char* pathname, int mode);
long sys_rmdir(const char* pathname);
long sys_dup(unsigned int fildes);
long sys_umount(char* name, int flags);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_chroot(const char* filename);
long sys_ustat(unsigned int dev, struct ustat* ubuf);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_symlink(const char* oldname, const char* newname);
long sys_lstat(char* filename, struct __old_kernel_stat* statbuf);
long sys_readlink(const char* path, char* buf, int bufsiz);
long sys_uselib(const char* library);
// By the Linux contract this reads one entry per call and ignores count: 1 for an entry, 0 at the
// end of the directory. sys_getdents is the call that fills a buffer with several.
long old_readdir(unsigned int fd, struct old_linux_dirent* dirent, unsigned int count);
long sys_truncate(const char* path, unsigned long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_fchmod(unsigned int fd, mode_t mode);
long sys_statfs(const char* path, struct statfs* buf);
long sys_fstatfs(unsigned int fd, struct statfs* buf);
// The second of three generations of the stat call, which differ in the record they fill:
// __old_kernel_stat, then stat, then stat64. Each must keep its own layout, since a program passes
// a buffer sized for just one of them.
long sys_newstat(char* filename, struct stat* statbuf);
long sys_newlstat(char* filename, struct stat* statbuf);
long sys_newfstat(unsigned int fd, struct stat* statbuf);
long sys_vhangup(void);
long sys_fsync(unsigned int fd);
long sys_fchdir(unsigned int fd);
long sys_bdflush(int func, long data);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
// The 64-bit offset arrives as two words, joined as (offset_high << 32) | offset_low: high 1 and
// low 0 mean 4294967296. The new position goes out through result because a 32-bit long cannot
// hold it; the return value is just 0 or an error.
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                loff_t* result, unsigned int origin);
long sys_getdents(unsigned int fd, struct linux_dirent* dirent, unsigned int count);
long sys_select(int n, fd_set* inp, fd_set* outp, fd_set* exp, struct timeval* tvp);
long sys_flock(unsigned int fd, unsigned int cmd);
ssize_t sys_readv(unsigned long fd, const struct iovec* vec, unsigned long vlen);
ssize_t sys_writev(unsigned long fd, const struct iovec* vec, unsigned long vlen);
long sys_fdatasync(unsigned int fd);
long sys_poll(struct pollfd* ufds, unsigned int nfds, long timeout);
// pos takes two argument words, low half first, so this call uses five words in all: fd, buf,
// count, low, high. Changing its type would shift what the gate's words mean. The file's own
// position is neither used nor moved.
ssize_t sys_pread64(unsigned int fd, char* buf, size_t count, loff_t pos);
ssize_t sys_pwrite64(unsigned int fd, const char* buf, size_t count, loff_t pos);
long sys_getcwd(char* buf, unsigned long size);
// With a null offset, Linux reads from in_fd's own position and advances it. Otherwise it starts
// at *offset, writes the new value back and leaves the file position alone. sys_sendfile64 differs
// in the width of *offset.
ssize_t sys_sendfile(int out_fd, int in_fd, off_t* offset, size_t count);
long sys_truncate64(const char* path, loff_t length);
long sys_ftruncate64(unsigned int fd, loff_t length);
long sys_stat64(char* filename, struct stat64* statbuf);
long sys_lstat64(char* filename, struct stat64* statbuf);
long sys_fstat64(unsigned long fd, struct stat64* statbuf);
long sys_lchown(const char* filename, uid_t user, gid_t group);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long sys_chown(const char* filename, uid_t user, gid_t group);
long sys_pivot_root(const char* new_root, const char* put_old);
long sys_getdents64(unsigned int fd, struct linux_dirent64* dirent, unsigned int count);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_setxattr(char* path, char* name, void* value, size_t size, int flags);
long sys_lsetxattr(char* path, char* name, void* value, size_t size, int flags);
long sys_fsetxattr(int fd, char* name, void* value, size_t size, int flags);
// In Linux a size of 0 asks for the length of the value without copying it, so a caller can size
// its buffer first. The l form does not follow a final symbolic link, and the f form takes an open
// descriptor.
ssize_t sys_getxattr(char* path, char* name, void* value, size_t size);
ssize_t sys_lgetxattr(char* path, char* name, void* value, size_t size);
ssize_t sys_fgetxattr(int fd, char* name, void* value, size_t size);
ssize_t sys_listxattr(char* path, char* list, size_t size);
ssize_t sys_llistxattr(char* path, char* list, size_t size);
ssize_t sys_flistxattr(int fd, char* list, size_t size);
long sys_removexattr(char* path, char* name);
long sys_lremovexattr(char* path, char* name);
long sys_fremovexattr(int fd, char* name);
ssize_t sys_sendfile64(int out_fd, int in_fd, loff_t* offset, size_t count);
// Linux requires *ctxp to be 0 on entry and stores the new context there; the other io_ calls then
// name the context by that value.
long sys_io_setup(unsigned int nr_reqs, aio_context_t* ctxp);
long sys_io_destroy(aio_context_t ctx);
long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event* events,
                      struct timespec* timeout);
// iocbpp is an array of nr pointers, not of records. The result is the number of requests
// accepted, which can be below nr when a later one fails.
long sys_io_submit(aio_context_t ctx_id, long nr, struct iocb** iocbpp);
long sys_io_cancel(aio_context_t ctx_id, struct iocb* iocb, struct io_event* result);
// sz is the caller's idea of the size of statfs64; Linux answers -EINVAL unless it matches
// exactly, which catches a program built with another layout.
long sys_statfs64(const char* path, size_t sz, struct statfs64* buf);
long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64* buf);
long sys_utimes(char* filename, struct timeval* utimes);
// utimes with the two records already in kernel memory (null: now).
long do_utimes(char* filename, struct timeval* times);

// Identity, limits, usage, names and reboot (linux/kernel/lk_sys).
long sys_times(struct tms* tbuf);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_umask(int mask);
long sys_getpgrp(void);
long sys_setsid(void);
long sys_sethostname(char* name, int len);
long sys_setrlimit(unsigned int resource, struct rlimit* rlim);
// Serves programs that treat limits as signed: Linux caps values above 0x7FFFFFFF at 0x7FFFFFFF
// here, while sys_getrlimit reports them in full.
long sys_old_getrlimit(unsigned int resource, struct rlimit* rlim);
long sys_getrusage(int who, struct rusage* ru);
long sys_reboot(int magic1, int magic2, unsigned int cmd, void* arg);
// Linux returns 20 minus the nice value, so that a negative nice is not taken for an errno: nice
// -20 gives 40 and nice 19 gives 1. sys_setpriority takes the plain nice value.
long sys_getpriority(int which, int who);
long sys_setpriority(int which, int who, int niceval);
long sys_setdomainname(char* name, int len);
long sys_newuname(struct new_utsname* name);
long sys_getpgid(pid_t pid);
long sys_getsid(pid_t pid);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
               unsigned long arg5);
long sys_getrlimit(unsigned int resource, struct rlimit* rlim);
// An id of -1 leaves that id as it is; the same holds for sys_setregid and the setres calls.
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_getgroups(int gidsetsize, gid_t* grouplist);
long sys_setgroups(int gidsetsize, gid_t* grouplist);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_getresuid(uid_t* ruid, uid_t* euid, uid_t* suid);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_getresgid(gid_t* rgid, gid_t* egid, gid_t* sgid);
long sys_setuid(uid_t uid);
long sys_setgid(gid_t gid);
// Linux returns the previous file-system uid whether or not the change was allowed, so the result
// cannot be read as success or failure. sys_setfsgid does the same for the group.
long sys_setfsuid(uid_t uid);
long sys_setfsgid(gid_t gid);

// Signal sends; signal masks, actions and waiting (linux/kernel/lk_signal).
long sys_restart_syscall(void);
long sys_pause(void);
long sys_kill(int pid, int sig);
// The result is the previous handler's address carried as an integer, so a large value is not
// necessarily an error.
unsigned long sys_signal(int sig, __sighandler_t handler);
long sys_sgetmask(void);
long sys_ssetmask(int newmask);
long sys_sigpending(old_sigset_t* set);
long sys_sigprocmask(int how, old_sigset_t* set, old_sigset_t* oset);
long sys_rt_sigaction(int sig, const struct sigaction* act, struct sigaction* oact,
                      size_t sigsetsize);
long sys_rt_sigprocmask(int how, sigset_t* set, sigset_t* oset, size_t sigsetsize);
long sys_rt_sigpending(sigset_t* set, size_t sigsetsize);
long sys_rt_sigtimedwait(const sigset_t* uthese, struct siginfo* uinfo, const struct timespec* uts,
                         size_t sigsetsize);
long sys_rt_sigqueueinfo(int pid, int sig, struct siginfo* uinfo);
long sys_tkill(int pid, int sig);
// Naming the thread group as well as the thread keeps the signal from reaching a stranger when the
// thread id has been reused; sys_tkill has no such check.
long sys_tgkill(int tgid, int pid, int sig);

// Sleeps and ids (os2/kernel/ok_timer).
long sys_getpid(void);
long sys_getppid(void);
long sys_nanosleep(struct timespec* rqtp, struct timespec* rmtp);
long sys_getuid(void);
long sys_getgid(void);
long sys_geteuid(void);
long sys_getegid(void);
long sys_gettid(void);

// The time of day and its adjustment (linux/kernel/lk_time).
long sys_time(int* tloc);
long sys_stime(time_t* tptr);
long sys_gettimeofday(struct timeval* tv, struct timezone* tz);
// Either record may be null. The first call with only a zone shifts the time of day by that zone
// (qv_tz_warp), while an actual time is refused with -EPERM, since the OS/2 clock cannot be set.
long sys_settimeofday(struct timeval* tv, struct timezone* tz);
// The record goes both ways: modes selects the fields to apply, and the current values are written
// back. Success is a clock state from 0 to 5, so a positive result is not an error.
long sys_adjtimex(struct timex* txc_p);

// The scheduling policy calls (os2/kernel/ok_sched_policy).
long sys_nice(int increment);
long sys_sched_setparam(pid_t pid, struct sched_param* param);
long sys_sched_getparam(pid_t pid, struct sched_param* param);
long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param* param);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_yield(void);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, struct timespec* interval);
long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr);
// len is in bytes. On success Linux returns the number of mask bytes written rather than 0.
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr);

// Interval and POSIX timers (linux/kernel/lk_itimer).
long sys_setitimer(int which, struct itimerval* value, struct itimerval* ovalue);
long sys_getitimer(int which, struct itimerval* value);
long sys_timer_create(clockid_t which_clock, struct sigevent* timer_event_spec,
                      timer_t* created_timer_id);
long sys_timer_settime(timer_t timer_id, int flags, const struct itimerspec* new_setting,
                       struct itimerspec* old_setting);
long sys_timer_gettime(timer_t timer_id, struct itimerspec* setting);
long sys_timer_getoverrun(timer_t timer_id);
long sys_timer_delete(timer_t timer_id);
long sys_clock_settime(clockid_t which_clock, const struct timespec* tp);
long sys_clock_gettime(clockid_t which_clock, struct timespec* tp);
long sys_clock_getres(clockid_t which_clock, struct timespec* tp);
// With TIMER_ABSTIME in flags, rqtp is a point on the clock and rmtp is not written, since the
// same request can be repeated unchanged. Otherwise rqtp is a duration and rmtp gets the rest
// after an interruption.
long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec* rqtp,
                         struct timespec* rmtp);

// Exit and wait (os2/kernel/ok_exit).
long sys_exit(int error_code);
long sys_waitpid(pid_t pid, unsigned int* stat_addr, int options);
// A normal exit code sits in bits 8 to 15 of the status word: exit code 3 is stored as 0x300.
// sys_waitpid is the same wait without the usage record.
long sys_wait4(pid_t pid, unsigned int* stat_addr, int options, struct rusage* ru);
long sys_exit_group(int error_code);

// The execution domain (linux/kernel/lk_exec_domain).
long sys_personality(unsigned long personality);

// Capabilities (linux/kernel/lk_capability).
long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
// The const applies to the pointer, not to the record behind it, because cap_user_data_t is itself
// a pointer typedef. The compiler therefore does not stop writes through data.
long sys_capset(cap_user_header_t header, const cap_user_data_t data);

// Memory areas (linux/mm/lm_mmap).
unsigned long sys_brk(unsigned long brk);
long sys_munmap(unsigned long addr, size_t len);

// Read-ahead (linux/mm/lm_filemap).
ssize_t sys_readahead(int fd, loff_t offset, size_t count);

// Loadable modules (linux/kernel/lk_module).
long sys_init_module(void* umod, unsigned long len, const char* uargs);
long sys_delete_module(const char* name_user, unsigned int flags);

// Binary sysctl (linux/kernel/lk_sysctl).
long sys_sysctl(struct __sysctl_args* args);

// Futexes (linux/kernel/lk_futex).
long sys_futex(u32* uaddr, int op, int val, struct timespec* utime, u32* uaddr2, int val3);

// The thread-id address of a new task (os2/kernel/ok_fork).
long sys_set_tid_address(int* tidptr);

}  // namespace tavro
