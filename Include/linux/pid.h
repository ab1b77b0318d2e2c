// Process ids: the bitmap they come from and the four hashes that find tasks by them. A task
// links to one record per id type; the record of an id lives in the task that used it first.
#pragma once
#include "linux/sched.h"

namespace tavro {

enum pid_type : u32 {
  PIDTYPE_PID = 0,   // the task's own id
  PIDTYPE_TGID = 1,  // its thread group's (the leader's pid)
  PIDTYPE_PGID = 2,  // its process group's
  PIDTYPE_SID = 3,   // its session's
  PIDTYPE_MAX = 4,
};

// One page of the bitmap: 32768 ids, the page allocated when first needed.
struct pidmap_t {
  atomic_t nr_free;
  void* page;
} __packed;
static_assert(sizeof(pidmap_t) == 8);

constexpr int PID_MAX_DEFAULT = 32768;
constexpr int BITS_PER_PAGE = 32768;
constexpr int PIDMAP_ENTRIES = 128;
// What the bitmap can describe.
constexpr int PID_MAX_LIMIT = PIDMAP_ENTRIES * BITS_PER_PAGE;
// A wrap of the id space restarts here: the ids below belong to the first tasks of the boot.
constexpr int RESERVED_PIDS = 300;

extern pidmap_t pidmap_array[PIDMAP_ENTRIES];
extern pidmap_t* map_limit;
extern spinlock_t pidmap_lock;
// No id at or above it is handed out (sysctl).
extern int pid_max;
extern int last_pid;
extern int pidhash_shift;
extern list_head* pid_hash[PIDTYPE_MAX];

// A free id, or -1 when every id below pid_max (and the bitmap's end) is in use or no bitmap
// page can be had.
int alloc_pidmap(void);
void free_pidmap(int nr);

// The callers hold tasklist_lock: for writing to change the hashes, for reading to look.
struct pid* find_pid(pid_type type, int nr);
int attach_pid(task_struct* task, pid_type type, int nr);
// Links a task to a record in use (a thread joining its leader's thread-group id).
void link_pid(task_struct* task, pid_link* link, struct pid* pid);
// The id when this task was its last user, else 0. The record's holder loses its reference.
int _detach_pid(task_struct* task, pid_type type);
// As _detach_pid; the id goes back to the bitmap when no hash of any type holds it any more.
void detach_pid(task_struct* task, pid_type type);
void switch_exec_pids(task_struct* leader, task_struct* thread);

// The task that uses the record through its link of that type.
inline task_struct* pid_task(list_head* chain, pid_type type) {
  return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(chain) -
                                        __builtin_offsetof(task_struct, pids) -
                                        type * sizeof(pid_link) -
                                        __builtin_offsetof(pid_link, pid_chain));
}

// Walks every task that uses id nr of the type.
#define do_each_task_pid(nr, type, task)                                              \
  if (::tavro::pid* qv_pid_##task = ::tavro::find_pid(type, nr))                       \
    for (::tavro::list_head* qv_pos_##task = qv_pid_##task->task_list.next;           \
         qv_pos_##task != &qv_pid_##task->task_list &&                                \
         ((task = ::tavro::pid_task(qv_pos_##task, type)), true);                     \
         qv_pos_##task = qv_pos_##task->next)

void pidhash_init(void);
void pidmap_init(void);

}  // namespace tavro
