// Sysfs and the character-device registry on the machine, per second: a kobject registered
// with its directory and two attribute files and unregistered again; an attribute file opened,
// read (its show run into a fresh page) and closed by a kernel task; and chrdev_open of an
// inode that has its cdev cached, with the reference __fput would drop.
#include <cstdio>

#include "bench/bench.h"
#include "bench/task_timing.h"
#include "tests/dev32/host_threads_prep.h"
#include "tests/dev32/linux_tasks.h"

#include "linux/cdev.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"
#include "linux/kobject.h"
#include "linux/mount.h"
#include "linux/rcupdate.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/sysfs.h"

namespace {

using namespace tavro;

const int kRegisters = bench::pick(20000, 1000);
// Freed dentries and inodes wait for a grace period: one passes, untimed, after each batch.
constexpr int kBatch = 1000;
const int kReads = bench::pick(50000, 2000);
const int kOpens = bench::pick(1000000, 5000);

int g_failed;

ssize_t show(kobject*, attribute*, char* page) { return tavro::sprintf(page, "42\n"); }
ssize_t store(kobject*, attribute*, const char*, size_t count) { return (ssize_t)count; }
sysfs_ops g_ops = {show, store};
attribute g_value = {"value", nullptr, 0644};
attribute g_other = {"other", nullptr, 0444};
attribute* g_attrs[] = {&g_value, &g_other, nullptr};
void no_release(kobject*) {}
kobj_type g_type = {no_release, &g_ops, g_attrs};

kobject g_cycled, g_reader;
dentry* g_value_dentry;
char* g_buffer;

file_operations g_driver_fops = {};
inode g_node;
file g_node_file;

void set_up(void*) {
  if (!sysfs_mount) g_failed++;
  g_reader.ktype = &g_type;
  kobject_set_name(&g_reader, "reader");
  if (kobject_register(&g_reader)) {
    g_failed++;
    return;
  }
  qstr q;
  q.name = reinterpret_cast<const unsigned char*>("value");
  q.len = 5;
  q.hash = full_name_hash(q.name, q.len);
  g_value_dentry = d_lookup(g_reader.dentry, &q);
  g_buffer = static_cast<char*>(kmalloc(64, GFP_KERNEL));
  if (!g_value_dentry || !g_buffer) g_failed++;

  if (register_chrdev(240, "bench", &g_driver_fops)) g_failed++;
  g_node.i_rdev = MKDEV(240, 0);
  INIT_LIST_HEAD(&g_node.i_devices);
}

void registers(void*) {
  for (int i = 0; i < kBatch; i++) {
    g_cycled = {};
    g_cycled.ktype = &g_type;
    kobject_set_name(&g_cycled, "cycled");
    if (kobject_register(&g_cycled)) g_failed++;
    kobject_unregister(&g_cycled);
  }
}

void grace_period(void*) { synchronize_kernel(); }

void reads(void*) {
  for (int i = 0; i < kReads; i++) {
    file f;
    if (open_private_file(&f, g_value_dentry, 0)) {
      g_failed++;
      continue;
    }
    if (f.f_op->read(&f, g_buffer, 64, &f.f_pos) != 3) g_failed++;
    close_private_file(&f);
  }
}

// As an open of the node and the close that follows: the cdev's reference goes as __fput
// drops it.
void opens(void*) {
  for (int i = 0; i < kOpens; i++) {
    g_node_file.f_op = &def_chr_fops;
    if (def_chr_fops.open(&g_node, &g_node_file) || g_node_file.f_op != &g_driver_fops) g_failed++;
    cdev_put(g_node.i_cdev);
  }
}

double run_ns(sim::TestMachine& tm, void (*body)(void*), int count, const char* what) {
  return bench::task_ns(tm, body, count, what, &g_failed);
}

}  // namespace

int main() {
  sim::TestMachine tm;
  host_threads::prepare_host_threads(tm);
  linux_tasks::allocate(tm);
  linux_tasks::with_vfs_caches();
  bench::check(linux_tasks::boot(tm, true), "the scheduler did not boot");
  run_ns(tm, set_up, 1, "set-up of the objects and the device");

  double cycle = 0;
  for (int done = 0; done < kRegisters; done += kBatch) {
    cycle += run_ns(tm, registers, kBatch, "kobject registrations") / (kRegisters / kBatch);
    run_ns(tm, grace_period, 1, "grace period");
  }
  double read = run_ns(tm, reads, kReads, "attribute reads");
  double open = run_ns(tm, opens, kOpens, "character-device opens");

  std::printf("kobject-register-unregister: %.0f pairs/s\n", 1e9 / cycle);
  std::printf("attribute-open-read-close: %.0f reads/s\n", 1e9 / read);
  std::printf("chrdev-open-cached: %.0f opens/s\n", 1e9 / open);
  return 0;
}
