// Process ids: a bitmap of up to 128 pages, each installed when first needed, and four hashes
// (id, thread group, process group, session) in which a task is linked once per type. Several
// tasks share the record of an id they have in common; the record lives in the task that
// used the id first and holds a reference on it. An id goes back to the bitmap only when no
// hash of any type still holds it.
//
// The search for a free id never hands out an id at or above pid_max, nor one the bitmap
// cannot describe: it runs from the id after the last one up to pid_max, wraps once to 300,
// and gives up where it began.
#include "linux/module.h"
#include "linux/pid.h"

#include "asm/bitops.h"
#include "linux/bootmem.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/spinlock.h"
#include "os2/qvvars.h"

namespace tavro {

#define QV_PIDMAP_FREE {ATOMIC_INIT(BITS_PER_PAGE), nullptr}
#define QV_PIDMAP_FREE8 QV_PIDMAP_FREE, QV_PIDMAP_FREE, QV_PIDMAP_FREE, QV_PIDMAP_FREE, \
                        QV_PIDMAP_FREE, QV_PIDMAP_FREE, QV_PIDMAP_FREE, QV_PIDMAP_FREE
#define QV_PIDMAP_FREE64 QV_PIDMAP_FREE8, QV_PIDMAP_FREE8, QV_PIDMAP_FREE8, QV_PIDMAP_FREE8, \
                         QV_PIDMAP_FREE8, QV_PIDMAP_FREE8, QV_PIDMAP_FREE8, QV_PIDMAP_FREE8
pidmap_t pidmap_array[PIDMAP_ENTRIES] = {QV_PIDMAP_FREE64, QV_PIDMAP_FREE64};
#undef QV_PIDMAP_FREE64
#undef QV_PIDMAP_FREE8
#undef QV_PIDMAP_FREE
pidmap_t* map_limit = pidmap_array + PIDMAP_ENTRIES;
spinlock_t pidmap_lock = SPIN_LOCK_UNLOCKED;
int pid_max = PID_MAX_DEFAULT;
int last_pid;
int pidhash_shift;
list_head* pid_hash[PIDTYPE_MAX];

namespace {

constexpr u32 kWordBits = 32;
constexpr u32 kGoldenRatioPrime = 0x9E370001;
constexpr int kMinShift = 4;
constexpr int kMaxShift = 12;
constexpr unsigned long kHashAlign = 128;
constexpr unsigned long kHashGoal = 0xC1000000;

u32 pid_hashfn(int nr) { return ((u32)nr * kGoldenRatioPrime) >> (32 - pidhash_shift); }

// A zeroed page for the entry; the loser of a race frees its own.
bool install_page(pidmap_t* map) {
  unsigned long page = get_zeroed_page(GFP_KERNEL);
  u32 flags;
  spin_lock_irqsave(&pidmap_lock, flags);
  if (!map->page) {
    map->page = reinterpret_cast<void*>(page);
    page = 0;
  }
  spin_unlock_irqrestore(&pidmap_lock, flags);
  if (page) free_page(page);
  return map->page != nullptr;
}

// An id of [from, end), all within one bitmap entry, or -1.
int take_in(pidmap_t* map, int base, int from, int end) {
  if (atomic_read(&map->nr_free) <= 0) return -1;
  auto* bits = static_cast<u32*>(map->page);
  for (int off = from - base; (off = find_next_zero_bit(bits, end - base, off)) < end - base; off++) {
    if (!test_and_set_bit(off, bits)) {
      atomic_dec(&map->nr_free);
      return base + off;
    }
  }
  return -1;
}

}  // namespace

int alloc_pidmap(void) {
  int max = pid_max < PID_MAX_LIMIT ? pid_max : PID_MAX_LIMIT;
  int start = last_pid + 1;
  if (start >= max || start < 1) start = RESERVED_PIDS;
  if (start >= max) return -1;
  int end = max;
  bool wrapped = false;
  for (int pid = start;;) {
    int base = pid - pid % BITS_PER_PAGE;
    pidmap_t* map = &pidmap_array[pid / BITS_PER_PAGE];
    int stop = end - base < BITS_PER_PAGE ? end : base + BITS_PER_PAGE;
    if (!map->page && !install_page(map)) return -1;
    int got = take_in(map, base, pid, stop);
    if (got >= 0) {
      last_pid = got;
      return got;
    }
    pid = stop;
    if (pid >= end) {
      // Once round: the second pass ends where the first began.
      if (wrapped || RESERVED_PIDS >= start) return -1;
      wrapped = true;
      end = start;
      pid = RESERVED_PIDS;
    }
  }
}

void free_pidmap(int nr) {
  if (nr < 0 || nr >= PID_MAX_LIMIT) return;
  pidmap_t* map = &pidmap_array[nr / BITS_PER_PAGE];
  if (!map->page) return;
  if (test_and_clear_bit(nr % BITS_PER_PAGE, map->page)) atomic_inc(&map->nr_free);
}

struct pid* find_pid(pid_type type, int nr) {
  list_head* bucket = &pid_hash[type][pid_hashfn(nr)];
  for (list_head* pos = bucket->next; pos != bucket; pos = pos->next) {
    struct pid* p = list_entry(pos, struct pid, hash_chain);
    if (p->nr == nr) return p;
  }
  return nullptr;
}

void link_pid(task_struct* task, pid_link* link, struct pid* pid) {
  atomic_inc(&pid->count);
  list_add_tail(&link->pid_chain, &pid->task_list);
  link->pidptr = pid;
  (void)task;
}

int attach_pid(task_struct* task, pid_type type, int nr) {
  struct pid* pid = find_pid(type, nr);
  if (pid) {
    atomic_inc(&pid->count);
  } else {
    pid = &task->pids[type].pid;
    pid->nr = nr;
    atomic_set(&pid->count, 1);
    INIT_LIST_HEAD(&pid->task_list);
    pid->task = task;
    get_task_struct(task);
    list_add(&pid->hash_chain, &pid_hash[type][pid_hashfn(nr)]);
  }
  list_add_tail(&task->pids[type].pid_chain, &pid->task_list);
  task->pids[type].pidptr = pid;
  return 0;
}

int _detach_pid(task_struct* task, pid_type type) {
  pid_link* link = &task->pids[type];
  struct pid* pid = link->pidptr;
  list_del(&link->pid_chain);
  if (!atomic_dec_and_test(&pid->count)) return 0;
  // The record may be the one embedded in the task the put frees.
  int nr = pid->nr;
  task_struct* holder = pid->task;
  list_del(&pid->hash_chain);
  put_task_struct(holder);
  return nr;
}

void detach_pid(task_struct* task, pid_type type) {
  int nr = _detach_pid(task, type);
  if (!nr) return;
  for (u32 t = 0; t < PIDTYPE_MAX; t++)
    if (find_pid(static_cast<pid_type>(t), nr)) return;
  free_pidmap(nr);
}

task_struct* find_task_by_pid(int nr) {
  struct pid* pid = find_pid(PIDTYPE_PID, nr);
  if (!pid) return nullptr;
  return pid_task(pid->task_list.next, PIDTYPE_PID);
}
EXPORT_SYMBOL(find_task_by_pid);

// Exec by a thread that is not the leader: the thread takes over the leader's ids.
void switch_exec_pids(task_struct* leader, task_struct* thread) {
  for (u32 t = 0; t < PIDTYPE_MAX; t++) _detach_pid(leader, static_cast<pid_type>(t));
  _detach_pid(thread, PIDTYPE_PID);
  _detach_pid(thread, PIDTYPE_TGID);
  leader->pid = leader->tgid = thread->pid;
  thread->pid = thread->tgid;
  attach_pid(thread, PIDTYPE_PID, thread->pid);
  attach_pid(thread, PIDTYPE_TGID, thread->tgid);
  attach_pid(thread, PIDTYPE_PGID, thread->signal->pgrp);
  attach_pid(thread, PIDTYPE_SID, thread->signal->session);
  list_add_tail(&thread->tasks, &init_task.tasks);
  attach_pid(leader, PIDTYPE_PID, leader->pid);
  attach_pid(leader, PIDTYPE_TGID, leader->tgid);
  attach_pid(leader, PIDTYPE_PGID, leader->signal->pgrp);
  attach_pid(leader, PIDTYPE_SID, leader->signal->session);
}

void pidhash_init(void) {
  u32 megabytes = max_pfn / 256;
  u32 x = megabytes * 4;
  int shift = x ? kWordBits - __builtin_clz(x) : 0;
  if (shift < kMinShift) shift = kMinShift;
  if (shift > kMaxShift) shift = kMaxShift;
  pidhash_shift = shift;
  u32 size = 1u << shift;
  printk("PID hash table entries: %d (order %d: %Zd bytes)\n", (int)size, shift,
         (size_t)(size * sizeof(list_head)));
  for (u32 t = 0; t < PIDTYPE_MAX; t++) {
    pid_hash[t] = static_cast<list_head*>(__alloc_bootmem(size * sizeof(list_head), kHashAlign, kHashGoal));
    if (!pid_hash[t]) panic("Could not alloc pidhash!\n");
    for (u32 i = 0; i < size; i++) INIT_LIST_HEAD(&pid_hash[t][i]);
  }
}

// Id 0 is the boot task's, which becomes the idle task.
void pidmap_init(void) {
  pidmap_array[0].page = reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL));
  set_bit(0, pidmap_array[0].page);
  atomic_dec(&pidmap_array[0].nr_free);
  for (u32 t = 0; t < PIDTYPE_MAX; t++) attach_pid(current, static_cast<pid_type>(t), 0);
}

}  // namespace tavro
