// Modules loaded and unloaded by Linux tasks of a booted scheduler. A worker task takes jobs
// from the test one at a time (yielding while it waits, so other tasks run meanwhile); the
// images, argument strings and names the calls read are placed in machine memory, which the
// user-memory routines can lock.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "tests/dev32/linux_tasks_fixture.h"
#include "tests/linux/kernel/module_image.h"

#include "asm/errno.h"
#include "asm/fcntl.h"
#include "linux/capability.h"
#include "linux/kallsyms.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/syscalls.h"
#include "linux/vmalloc.h"
#include "os2/mm/om_slab.h"
#include "os2/qvmemobj.h"

extern "C" int QVRX_INITCALL_6percpu_modinit(void);

namespace module_fixture {

using namespace tavro;
using module_image::Image;

// A task that runs the jobs the test hands it, as a task that may load modules.
struct Worker {
  const std::function<void()>* job = nullptr;
  std::atomic<int> state{0};  // 0 waiting, 1 a job is posted, 2 it is done
  std::atomic<bool> stop{false};
  task_struct* task = nullptr;

  static void body(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    current->cap_effective |= 1u << CAP_SYS_MODULE;
    for (;;) {
      while (w->state.load() != 1) {
        if (w->stop.load()) return;
        yield();
      }
      (*w->job)();
      w->state.store(2);
    }
  }
};

// What the allocators hold, their caches shrunk: objects of the slab caches, host memory
// objects (the early kmalloc's and the page allocator's), vmalloc areas.
struct Held {
  size_t objects = 0, memobjs = 0, areas = 0;
  bool operator==(const Held& o) const { return objects == o.objects && memobjs == o.memobjs && areas == o.areas; }
  friend void PrintTo(const Held& h, std::ostream* os) {
    *os << h.objects << " objects, " << h.memobjs << " memory objects, " << h.areas << " areas";
  }
};

class Modules : public linux_tasks::LinuxTasks {
 protected:
  static constexpr uint32_t kArenaBytes = 16u << 20;

  // The clock runs: a failed init waits for a read-copy-update grace period, whose batches
  // end at ticks.
  Modules() : LinuxTasks(10.0, true) {
    num_physpages = 65536;
    if (tm_.machine().vm().alloc(VMDHA_FIXED, kArenaBytes, 0xFFFFFFFF, &arena_) != 0) std::abort();
    boot();
    loader_ = start_worker("loader");
    run([] { QVRX_INITCALL_6percpu_modinit(); });
    tainted = 0;
    qv_printk_clear();
  }
  ~Modules() override {
    for (Worker& w : workers_) w.stop = true;
    for (Worker& w : workers_) wait_until([&w] { return finished(w.task); });
    num_physpages = 0;
  }

  // A worker of the fixture's, started and waiting for jobs.
  Worker* start_worker(const char* name) {
    Worker* w = &workers_.emplace_back();
    w->task = start_task(Worker::body, w, name);
    if (!w->task) std::abort();
    run_on(w, [] {});
    return w;
  }
  // Hands job to w; done(w) tells when it has run.
  void post(Worker* w, const std::function<void()>& job) {
    w->job = &job;
    w->state = 1;
  }
  bool done(Worker* w) { return w->state.load() == 2; }
  void run_on(Worker* w, const std::function<void()>& job) {
    post(w, job);
    ASSERT_TRUE(wait_until([&] { return done(w); }, 20000));
    w->state = 0;
  }
  void run(const std::function<void()>& job) { run_on(loader_, job); }

  // Copies of bytes in machine memory, kept until the test ends.
  char* place(const void* data, size_t n) {
    size_t room = (n + 16) & ~size_t{15};
    if (used_ + room > kArenaBytes) std::abort();
    char* at = reinterpret_cast<char*>(arena_ + used_);
    std::memcpy(at, data, n);
    used_ += room;
    return at;
  }
  char* place(const std::string& text) { return place(text.c_str(), text.size() + 1); }
  char* place(const Image& image) { return place(image.bytes.data(), image.bytes.size()); }

  // sys_init_module of the image with args, from the loader task.
  long load(const Image& image, const std::string& args = "") {
    char* at = place(image);
    char* text = place(args);
    unsigned long len = image.bytes.size();
    long result = 0;
    run([&] { result = sys_init_module(at, len, text); });
    return result;
  }
  long load(const std::string& name, const std::string& args = "") { return load(Image::read(name), args); }
  long unload(const std::string& name, unsigned int flags = 0) {
    char* text = place(name);
    long result = 0;
    run([&] { result = sys_delete_module(text, flags); });
    return result;
  }

 public:
  // A module's variable by "module:name", read without a reference.
  template <typename T = int>
  static T value_of(const char* name) {
    unsigned long at = kallsyms_lookup_name(name);
    return at ? *reinterpret_cast<T*>(at) : T{};
  }

 protected:
  // From a task: every cache shrunk (a cache keeps free slabs, and their descriptors, as it
  // grew), then the counts.
  static Held settle_and_count() {
    down(&cache_chain_sem);
    for (list_head* l = cache_chain.next; l != &cache_chain; l = l->next)
      kmem_cache_shrink(list_entry(l, kmem_cache_t, next));
    up(&cache_chain_sem);
    return counts();
  }
  Held held() {
    Held h;
    run([&] { h = settle_and_count(); });
    return h;
  }
  static Held counts() {
    Held h;
    for (list_head* l = cache_chain.next; l != &cache_chain; l = l->next) {
      kmem_cache_t* c = list_entry(l, kmem_cache_t, next);
      for (list_head* head : {&c->lists.slabs_full, &c->lists.slabs_partial})
        for (list_head* s = head->next; s != head; s = s->next) h.objects += list_entry(s, slab, list)->inuse;
      for (u32 cpu = 0; cpu < NR_CPUS; cpu++) h.objects -= c->array[cpu]->avail;
      if (c->lists.shared) h.objects -= c->lists.shared->avail;
    }
    for (list_head* l = memobjs.next; l != &memobjs; l = l->next) h.memobjs++;
    for (vm_struct* a = vmlist; a; a = a->next) h.areas++;
    return h;
  }
  static std::vector<s32> percpu_table() { return std::vector<s32>(pcpu_size, pcpu_size + pcpu_num_used); }
  // The loaded modules' names, newest first.
  static std::vector<std::string> loaded() {
    std::vector<std::string> names;
    for (list_head* l = modules.next; l != &modules; l = l->next) names.push_back(list_entry(l, module, list)->name);
    return names;
  }
  // How many there are; from a task too.
  static size_t loaded_count() {
    size_t n = 0;
    for (list_head* l = modules.next; l != &modules; l = l->next) n++;
    return n;
  }
  static size_t users_of(module* mod) {
    size_t n = 0;
    for (list_head* l = mod->modules_which_use_me.next; l != &mod->modules_which_use_me; l = l->next) n++;
    return n;
  }
  static std::string log() { return qv_printk_text(); }

  Worker* loader_ = nullptr;

 private:
  uint32_t arena_ = 0;
  size_t used_ = 0;
  std::list<Worker> workers_;
};

}  // namespace module_fixture
