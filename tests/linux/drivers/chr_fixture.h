// The machine the character-device tests start from: the name-space machine (ramfs and rootfs)
// with the device model built, the events queue, the N_TTY discipline and the initcalls of the
// memory, misc, random and tty devices run in level order, a ramfs mounted at /t for nodes,
// and module requests noted instead of run.
#pragma once
#include <string>
#include <algorithm>
#include <vector>

#include "tests/linux/fs/names_fixture.h"
#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/uaccess.h"
#include "linux/device.h"
#include "linux/file.h"
#include "linux/kmod.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/tty.h"
#include "linux/workqueue.h"
#include "os2/mm/om_slab.h"

extern "C" int QVRX_INITCALL_2tty_class_init(void);
extern "C" int QVRX_INITCALL_4misc_init(void);
extern "C" int QVRX_INITCALL_5chr_dev_init(void);
extern "C" int QVRX_INITCALL_6rand_initialize(void);
extern "C" int QVRX_INITCALL_6tty_init(void);

namespace chr {

using namespace tavro;

// Module requests so far (the first eight names) and what each answers.
struct Requests {
  u32 n;
  char names[8][64];
  int answer;
};
inline Requests g_requests;
inline int note_request(const char* name) {
  if (g_requests.n < 8) tavro::strlcpy(g_requests.names[g_requests.n], name, sizeof g_requests.names[0]);
  g_requests.n++;
  return g_requests.answer;
}

// A number as programs pass it to mknod (minors below 256).
constexpr u32 as_passed(u32 major, u32 minor) { return major << 8 | minor; }

class ChrMachine : public names::Names {
 protected:
  void SetUp() override {
    Names::SetUp();
    g_requests = {};
    qv_request_module_hook = note_request;
    run([] {
      driver_init();
      init_workqueues();
      console_init();
    });
    ASSERT_EQ(initcall(QVRX_INITCALL_2tty_class_init), 0);
    ASSERT_EQ(initcall(QVRX_INITCALL_4misc_init), 0);
    ASSERT_EQ(initcall(QVRX_INITCALL_5chr_dev_init), 0);
    if (fail_pools_) {
      // The pool record's allocation fails: the entropy pools stay absent.
      run([] {
        qv_slab_fail_cache = kmem_find_general_cachep(44, GFP_KERNEL);
        qv_slab_fail_after = 0;
      });
      ASSERT_EQ(initcall(QVRX_INITCALL_6rand_initialize), -1);
      qv_slab_fail_cache = nullptr;
    } else {
      ASSERT_EQ(initcall(QVRX_INITCALL_6rand_initialize), 0);
    }
    ASSERT_EQ(initcall(QVRX_INITCALL_6tty_init), 0);
    run([] {
      names::KernelNames k;
      sys_mkdir(k("/t"), 0755);
      sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
    });
  }
  void TearDown() override {
    remove_t();
    Names::TearDown();
  }
  // What a fresh open of the sysfs file reads, or "(error N)"; the names in a sysfs directory.
  std::string cat(const char* path) {
    static vfs::Text t;
    run([&] {
      file f;
      t.n = vfs::sysfs_open(path, 0, &f);
      if (t.n) return;
      vfs::sysfs_read(&f, &t);
      vfs::sysfs_close(&f);
    });
    return t.n < 0 ? "(error " + std::to_string(t.n) + ")" : vfs::text_of(t);
  }
  std::vector<std::string> list(const char* path) {
    static vfs::Listing l;
    run([&] { vfs::sysfs_list(path, &l); });
    return vfs::names_of(l);
  }
  bool fail_pools_ = false;  // set before SetUp: rand_initialize finds no memory
  std::vector<std::string> requested() const {
    std::vector<std::string> v;
    for (u32 i = 0; i < g_requests.n && i < 8; i++) v.push_back(g_requests.names[i]);
    return v;
  }
};

// Driver code: a node /t/<name> of that number, opened with the flags: the descriptor or the
// error. The names live in kernel memory.
class Nodes {
 public:
  Nodes() { current_thread_info()->addr_limit = KERNEL_DS; }
  long make(const char* name, u32 major, u32 minor) {
    char path[64];
    tavro::snprintf(path, sizeof path, "/t/%s", name);
    return sys_mknod(k_(path), S_IFCHR | 0666, as_passed(major, minor));
  }
  long open(const char* name, int flags = O_RDWR_FLAGS) {
    char path[64];
    tavro::snprintf(path, sizeof path, "/t/%s", name);
    return sys_open(k_(path), flags, 0);
  }
  // make, then open.
  long node(const char* name, u32 major, u32 minor, int flags = O_RDWR_FLAGS) {
    long made = make(name, major, minor);
    return made ? made : open(name, flags);
  }
  static constexpr int O_RDWR_FLAGS = 2;

 private:
  names::KernelNames k_;
};

// A kernel buffer of a page or more, freed with the record.
class KBuf {
 public:
  explicit KBuf(u32 size = 4096) : p_(static_cast<char*>(kmalloc(size, GFP_KERNEL))), size_(size) {
    tavro::memset(p_, 0x5A, size);
  }
  ~KBuf() { kfree(p_); }
  KBuf(const KBuf&) = delete;
  KBuf& operator=(const KBuf&) = delete;
  char* get() const { return p_; }
  u32 size() const { return size_; }

 private:
  char* p_;
  u32 size_;
};

inline void drop_capability(int cap) {
  current->cap_effective &= ~(1u << cap);
  current->flags &= ~0x100u;
}

}  // namespace chr
