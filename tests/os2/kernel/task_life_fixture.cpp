/*
 * Runs a test's function as a real kernel thread and measures what a task's life takes from the
 * system. run_task starts the thread, polls a flag set at its end, then collects it as its parent.
 * The small wait helpers are for use inside such a thread. For a leak check a test takes one
 * Counters before and one after and passes both to differences, which is meaningful while other
 * tasks are quiet.
 */
#include "tests/os2/kernel/task_life_fixture.h"

#include "linux/jiffies.h"
#include "linux/mm.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"
#include "os2/qvmemobj.h"
#include "os2/qvthread.h"
#include "linux/pid.h"
#include "linux/spinlock.h"
#include "os2/cpu.h"
#include "asm/uaccess.h"
#include "linux/syscalls.h"

namespace task_life {

namespace {

struct Scenario {
  linux_tasks::Body body;
  void* arg;
  volatile u32 done;
};

}  // namespace

// The record is static because the thread may still write to it after a timeout has returned
// false, and because the captureless polling lambda has to name it. Overlapping calls would share
// it.
bool TaskLife::run_task(linux_tasks::Body body, void* arg, int ms) {
  static Scenario run;
  run = {body, arg, 0};
  task_struct* p = start_task(
      [](void* r) {
        auto* run = static_cast<Scenario*>(r);
        run->body(run->arg);
        run->done = 1;
      },
      &run, "scenario");
  if (!p) return false;
  int pid = p->pid;
  if (!wait_until([] { return run.done != 0; }, ms)) return false;
  // The idle task, its parent, collects it, so that nothing of it stays.
  long reaped = 0;
  // done is set before the thread has fully exited, so WNOHANG can answer 0 for a while and the
  // call is repeated. A negative error also ends the loop and then fails the comparison with pid.
  wait_until([&] {
    on_flat(
        [&] {
          current_thread_info()->addr_limit = KERNEL_DS;
          reaped = sys_wait4(pid, nullptr, WNOHANG, nullptr);
        },
        &init_task);
    return reaped != 0;
  });
  return reaped == pid;
}

bool wait_for(bool (*done)(void*), void* arg) {
  // jiffies runs at 310 per machine second.
  u32 until = jiffies + 620;
  while (!done(arg)) {
    // The signed difference keeps the order across the wrap: from 0xFFFFFFF0, until is 0x25C and
    // the difference starts at -620.
    if ((s32)(jiffies - until) > 0) return false;
    yield();
  }
  return true;
}

// Both tests are needed: a task is on the queue while still scanning its children, and it can
// sleep interruptibly elsewhere.
bool sleeps_in_wait(const task_struct* p) {
  return p->state == TASK_INTERRUPTIBLE && !list_empty(&p->wait_chldexit.task_list);
}

// No reference is taken, so the pointer holds only while the caller knows that the task has not
// been reaped.
task_struct* task_of(int pid) {
  read_lock(&tasklist_lock);
  task_struct* p = find_task_by_pid(pid);
  read_unlock(&tasklist_lock);
  return p;
}

long reap(int pid) { return sys_wait4(pid, nullptr, (int)__WALL, nullptr); }

namespace {

u32 slab_in_use(const list_head* head) {
  u32 n = 0;
  for (const list_head* l = head->next; l != head; l = l->next) n += list_entry(l, slab, list)->inuse;
  return n;
}

// Objects handed out: in the slabs' counts, less those kept free in the per-CPU arrays.
u32 in_use(kmem_cache_t* c) {
  // Interrupts go off before the lock is taken: a handler that allocated from this cache would
  // change this CPU's array or spin on the lock held here.
  u32 f = cpu_save_flags();
  cpu_cli();
  spin_lock(&c->spinlock);
  u32 n = slab_in_use(&c->lists.slabs_full) + slab_in_use(&c->lists.slabs_partial);
  // The slabs count an object parked in an array as in use: 30 in the slabs, less 4 shared and 6
  // per CPU, gives 20.
  if (c->lists.shared) n -= c->lists.shared->avail;
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++)
    if (array_cache* ac = c->array[cpu]) n -= ac->avail;
  spin_unlock(&c->spinlock);
  cpu_restore_flags(f);
  return n;
}

kmem_cache_t* general(u32 size) { return kmem_find_general_cachep(size, GFP_KERNEL); }

bool exit_list_empty() {
  u32 f = cpu_save_flags();
  cpu_cli();
  spin_lock(&qv_current_lock);
  bool empty = list_empty(&qv_exit_list);
  spin_unlock(&qv_current_lock);
  cpu_restore_flags(f);
  return empty;
}

}  // namespace

Counters read_counters() {
  Counters c = {};
  c.task = in_use(task_struct_cachep);
  c.signal = in_use(signal_cachep);
  c.sighand = in_use(sighand_cachep);
  c.files = in_use(files_cachep);
  c.fs = in_use(fs_cachep);
  c.mm = in_use(mm_cachep);
  c.stack = in_use(general(THREAD_SIZE));
  c.os2_task = in_use(general(sizeof(task_struct)));
  qv_memstat m;
  QV_get_memstat(&m);
  c.host_objects = m.total_obj;
  c.host_bytes = m.total_sz;
  c.free_pages = nr_free_pages();
  c.threads = nr_threads;
  c.processes = (int)per_cpu(process_counts, 0);
  for (const pidmap_t& map : pidmap_array) c.free_ids += (u32)atomic_read(&map.nr_free);
  c.root_count = atomic_read(&root_user.__count);
  c.root_processes = atomic_read(&root_user.processes);
  c.init_mm_users = atomic_read(&init_mm.mm_users);
  c.init_mm_count = atomic_read(&init_mm.mm_count);
  c.forks = total_forks;
  c.exit_list_empty = exit_list_empty();
  return c;
}

Counters settle_and_read_counters() {
  // Each switch takes one record off the exit list: pid 1, woken, and this task switch twice.
  for (int round = 0; round < 64 && !exit_list_empty(); round++) {
    wake_up_process(linux_tasks::init_process());
    yield();
  }
  // Every cache: the task caches, the stacks' and the OS/2 callers' structures' size classes,
  // and the classes of the host's records of threads and thread starts among them.
  down(&cache_chain_sem);
  list_head* pos;
  // Shrinking follows the draining, which can put more objects back into these caches.
  list_for_each(pos, &cache_chain) kmem_cache_shrink(list_entry(pos, kmem_cache_t, next));
  up(&cache_chain_sem);
  return read_counters();
}

std::string differences(const Counters& a, const Counters& b, bool with_memory) {
  std::string out;
  auto check = [&](const char* what, long x, long y) {
    if (x != y) out += std::string(what) + " " + std::to_string(x) + " -> " + std::to_string(y) + "; ";
  };
  check("task", a.task, b.task);
  check("signal", a.signal, b.signal);
  check("sighand", a.sighand, b.sighand);
  check("files", a.files, b.files);
  check("fs", a.fs, b.fs);
  check("mm", a.mm, b.mm);
  check("stack", a.stack, b.stack);
  check("os2 task", a.os2_task, b.os2_task);
  check("threads", a.threads, b.threads);
  check("processes", a.processes, b.processes);
  check("free ids", a.free_ids, b.free_ids);
  check("root count", a.root_count, b.root_count);
  check("root processes", a.root_processes, b.root_processes);
  check("init_mm users", a.init_mm_users, b.init_mm_users);
  check("init_mm count", a.init_mm_count, b.init_mm_count);
  check("exit list empty", a.exit_list_empty, b.exit_list_empty);
  // Free slabs kept by the caches distort these three, so they compare well only between settled
  // readings.
  if (with_memory) {
    check("host objects", a.host_objects, b.host_objects);
    check("host bytes", a.host_bytes, b.host_bytes);
    check("free pages", a.free_pages, b.free_pages);
  }
  return out;
}

}  // namespace task_life
