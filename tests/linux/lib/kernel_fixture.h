// A machine with the slab allocator started, for library code that allocates: bodies run as
// kernel code with a current on a flat stack (no C library there: they record, the test checks
// afterwards), and the slab caches can be looked at from the test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

// The machine's headers come before the driver's, whose `current` is a macro.
#include "sim/harness.h"

#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"

namespace kernel_fixture {

using namespace tavro;

class KernelLib : public ::testing::Test {
 protected:
  KernelLib() {
    run([] { kmem_cache_init(); });
    qv_printk_clear();
  }

  // body as kernel code on a flat stack whose thread_info names a task.
  void run(const std::function<void()>& body) {
    tm_.on_flat(body, &task_);
  }

  static kmem_cache_t* cache_named(const char* name) {
    for (list_head* l = cache_chain.next; l != &cache_chain; l = l->next) {
      kmem_cache_t* c = list_entry(l, kmem_cache_t, next);
      if (std::strcmp(c->name, name) == 0) return c;
    }
    return nullptr;
  }

  // Objects of the cache its users hold: in slabs, less those waiting in the free arrays.
  static u32 objects_in_use(kmem_cache_t* c) {
    u32 n = 0;
    for (list_head* head : {&c->lists.slabs_full, &c->lists.slabs_partial})
      for (list_head* l = head->next; l != head; l = l->next) n += list_entry(l, slab, list)->inuse;
    for (u32 cpu = 0; cpu < NR_CPUS; cpu++) n -= c->array[cpu]->avail;
    if (c->lists.shared) n -= c->lists.shared->avail;
    return n;
  }

  sim::TestMachine tm_;
  task_struct task_ = {};
};

}  // namespace kernel_fixture
