// A machine with the slab caches and the radix tree started, and the test file of
// test_mapping.h: bodies run as kernel code on a flat stack with a current of their own (run),
// or, after boot(), as Linux tasks that may sleep on pages (and, with the tick, on timers).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "sim/os2/events.h"
#include "tests/dev32/linux_tasks_fixture.h"
#include "tests/mm/test_mapping.h"

#include "linux/init.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"

namespace page_cache {

using namespace tavro;
using test_mapping::TestFile;

class PageCache : public linux_tasks::LinuxTasks {
 protected:
  // with_tick: the boot starts the clock tick and the timer wheel.
  explicit PageCache(bool with_tick = false) : LinuxTasks(10.0, with_tick) {
    run([] {
      kmem_cache_init();
      radix_tree_init();
      // The buffer heads and the file system's caches, as start_kernel builds them, so that a test file can join
      // an instance of its own (test_mapping::attach).
      buffer_init();
      unnamed_dev_init();
      vfs_caches_init(linux_tasks::kMemPages);
    });
    qv_printk_clear();
  }

  // The file joins an instance of the test type (test_mapping::attach).
  void attach(TestFile* file) {
    bool ok = false;
    run([&] { ok = test_mapping::attach(file); });
    EXPECT_TRUE(ok);
  }

  // body as kernel code on a flat stack; it must not sleep.
  void run(const std::function<void()>& body) { on_flat(body, &task_); }

  // Page blocks the allocator holds, and OS/2 memory objects handed out.
  static size_t page_blocks() {
    size_t n = 0;
    for (list_head* l = qv_pages.next; l != &qv_pages; l = l->next) n++;
    return n;
  }
  size_t os2_blocks() { return tm_.machine().vm().counts().blocks; }

  static std::string printed() { return qv_printk_text(); }
  static bool reported_bug(const char* module) {
    return printed().find(std::string("kernel BUG at ") + module + ":") != std::string::npos;
  }

  // A task asleep in an uninterruptible wait (a page lock or bit).
  bool asleep(const task_struct* p) {
    return p && p->state == TASK_UNINTERRUPTIBLE &&
           tm_.machine().events().blocked_on(reinterpret_cast<u32>(p)) != 0;
  }

  // The caches' start gives the task that builds them the first root.
  fs_struct fs_ = {ATOMIC_INIT(1), RW_LOCK_UNLOCKED, 022, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  task_struct task_ = make_task(&fs_);

 private:
  static task_struct make_task(fs_struct* fs) {
    task_struct t = {};
    t.fs = fs;
    return t;
  }
};

}  // namespace page_cache
