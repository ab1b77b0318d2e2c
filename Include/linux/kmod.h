// Module requests and user programs started by the kernel: a program runs as a child of the
// khelper work queue's thread, through execve of the system-call gate.
#pragma once
#include "asm/atomic.h"
#include "linux/completion.h"
#include "linux/types.h"

namespace tavro {

struct workqueue_struct;

constexpr u32 KMOD_PATH_LEN = 256;

// The program module requests run ("/sbin/modprobe"), called with "-q", "--" and the name.
extern char modprobe_path[KMOD_PATH_LEN];
// Requests running now, and the runaway messages printed (at most 5).
extern atomic_t kmod_concurrent;
extern int kmod_loop_msg;
// The single-threaded queue "khelper", from the initcall usermodehelper_init on.
extern workqueue_struct* khelper_wq;

// One program started for a caller that waits on `complete`.
struct subprocess_info {
  completion* complete;
  char* path;
  char** argv;
  char** envp;
  s32 wait;    // 1: until the program has ended; 0: until it has started
  s32 retval;  // its wait status, or a negative errno
} __packed;
static_assert(sizeof(subprocess_info) == 24);

// Asks modprobe for the module named by fmt (at most 59 characters): its wait status, or
// -ENAMETOOLONG, -ENOMEM (too many requests at once), -EBUSY (no khelper yet), the thread's
// creation error or the program's execve error.
int request_module(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// For tests: when set, request_module hands it the formatted name and answers its result,
// running no program.
extern int (*qv_request_module_hook)(const char* name);
// Runs path with argv and envp: with wait, its wait status; without, 0 once it started; a
// negative errno when it could not be started. An empty path runs nothing and answers 0.
int call_usermodehelper(char* path, char** argv, char** envp, int wait);

}  // namespace tavro
