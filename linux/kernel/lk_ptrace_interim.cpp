// Stand-ins for process tracing, until its code exists. Nothing attaches a tracer, so no task
// is ever traced; the links move as their Part moves them, and a stop with no tracer to
// report to is refused.
#include "linux/module.h"
#include "linux/kernel.h"
#include "linux/ptrace.h"
#include "linux/sched.h"

namespace tavro {

namespace {

constexpr const char* kModule = "lk_ptrace";

bool leads_its_group(const task_struct* p) { return p->pid == p->tgid; }

// Out of the parent's children (and a leader out of the task list), under `parent`, back in.
void move_under(task_struct* child, task_struct* parent) {
  list_del(&child->sibling);
  if (leads_its_group(child)) list_del(&child->tasks);
  child->parent = parent;
  if (leads_its_group(child)) list_add_tail(&child->tasks, &init_task.tasks);
  list_add(&child->sibling, &parent->children);
}

}  // namespace

void __ptrace_link(task_struct* child, task_struct* new_parent) {
  if (!list_empty(&child->ptrace_list)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (child->parent == new_parent) return;
  list_add(&child->ptrace_list, &child->parent->ptrace_children);
  move_under(child, new_parent);
}

void __ptrace_unlink(task_struct* child) {
  if (!child->ptrace) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  child->ptrace = 0;
  if (list_empty(&child->ptrace_list)) return;
  list_del(&child->ptrace_list);
  INIT_LIST_HEAD(&child->ptrace_list);
  move_under(child, child->real_parent);
}

void ptrace_notify(int) {
  if (!(current->ptrace & PT_PTRACED)) QV_BUG(kModule, __LINE__);
}
EXPORT_SYMBOL(ptrace_notify);

}  // namespace tavro
