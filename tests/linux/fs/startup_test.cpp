// The start of the file system's caches: the hash tables sized from the boot options and from
// the memory left after the kernel's own, never from a count wrapped past zero, and never in
// an order search that does not end; and the panics when no table can be had.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "linux/string.h"
#include "os2/qvinit.h"
#include "os2/qvvars.h"

extern "C" int QVRX_SETUP_set_dhash_entries(char* str);
extern "C" int QVRX_SETUP_set_ihash_entries(char* str);

namespace {

using namespace tavro;

struct Table {
  long entries = -1, order = -1, bytes = -1;
};

// The announcement of a table in printk's text.
Table announced(const std::string& text, const char* prefix) {
  Table t;
  size_t at = text.find(prefix);
  if (at != std::string::npos)
    std::sscanf(text.c_str() + at + std::strlen(prefix), "%ld (order: %ld, %ld bytes)", &t.entries, &t.order,
                &t.bytes);
  return t;
}

struct Sizing {
  const char* label;
  const char* dhash;        // the option's value, or null
  const char* ihash;
  bool driver_too_large;    // nothing left after the kernel's own: qv_totavail_pages 0
  long dentries, dorder;    // -1: any, checked by the formula
  long inodes, iorder;
};

class Sizings : public vfs::VfsMachine, public ::testing::WithParamInterface<Sizing> {
 protected:
  // A small machine: the largest table an unbounded request can get stays small.
  Sizings() : VfsMachine(small(), false) {}
  static sim::MachineConfig small() {
    sim::MachineConfig c = config(10.0);
    c.memory_mb = 32;
    return c;
  }
};

TEST_P(Sizings, GiveTheTablesTheirBuckets) {
  const Sizing& c = GetParam();
  on_flat([&] {
    static char d[32], i[32];
    if (c.dhash) QVRX_SETUP_set_dhash_entries(tavro::strcpy(d, c.dhash));
    if (c.ihash) QVRX_SETUP_set_ihash_entries(tavro::strcpy(i, c.ihash));
  });
  // vfs_caches_init counts the pages still free against the fixture's 16384.
  qv_totavail_pages = c.driver_too_large ? 0 : linux_tasks::kMemPages;
  boot();
  std::string text = printk_text();
  Table d = announced(text, "<6>Dentry cache hash table entries: ");
  Table i = announced(text, "Inode-cache hash table entries: ");
  ASSERT_GT(d.entries, 0) << text;
  ASSERT_GT(i.entries, 0) << text;
  EXPECT_EQ(d.bytes, 4096L << d.order);
  EXPECT_EQ(d.entries, d.bytes / 4);
  EXPECT_EQ(i.bytes, 4096L << i.order);
  EXPECT_EQ(i.entries, i.bytes / 4);
  if (c.dentries >= 0) {
    EXPECT_EQ(d.entries, c.dentries);
    EXPECT_EQ(d.order, c.dorder);
  }
  EXPECT_EQ(i.entries, c.inodes);
  EXPECT_EQ(i.order, c.iorder);
  if (c.driver_too_large) EXPECT_EQ(files_stat.max_files, 8192);
}

INSTANTIATE_TEST_SUITE_P(
    Options, Sizings,
    ::testing::Values(
        Sizing{"ADentryOptionOf1000", "1000", nullptr, false, 1024, 0, 4096, 2},
        Sizing{"BothOptions", "5000", "3000", false, 8192, 3, 4096, 2},
        Sizing{"DefaultsFromTheMemoryLeft", nullptr, nullptr, false, 8192, 3, 4096, 2},
        Sizing{"ADriverLargerThanTheMemoryLeavesOnePage", nullptr, nullptr, true, 1024, 0, 1024, 0},
        // 2^30 - 1 buckets would take 4 GB: the search ends at the largest table the memory gives.
        Sizing{"AnUnboundedDentryOption", "1073741823", nullptr, false, -1, -1, 4096, 2}),
    [](const auto& info) { return std::string(info.param.label); });

// A machine without the caches: the test builds them itself with every allocation refused.
class NoTable : public linux_tasks::LinuxTasks {
 protected:
  NoTable() : LinuxTasks(200.0, false) {
    init_count_ = 0;
    P_INIT_COUNT = &init_count_;
  }
  ~NoTable() override { P_INIT_COUNT = nullptr; }
  // The task is made first; then nothing more can be had, and it goes on.
  bool panicked_with(void (*build)(), const std::string& message) {
    boot();
    init_count_ = 0xFF;  // OS/2 still waits for the INIT request
    static completion go;
    static void (*step)();
    init_completion(&go);
    step = build;
    task_struct* t = start_task(+[](void*) {
      wait_for_completion(&go);
      step();
    }, nullptr, "caches");
    if (!t || !wait_until([&] { return blocked(t); })) return false;
    tm_.machine().refuse_vmalloc(1, 1000000);
    on_flat([] { complete(&go); }, &init_task);
    if (!wait_until([this] { return init_count_ == 0; }, 10000)) return false;
    std::string text = printk_text();
    return text.find("**** PANIC! ****\n") != std::string::npos && text.find(message) != std::string::npos;
  }
  u16 init_count_ = 0;
};

TEST_F(NoTable, WithoutPagesTheInodeTableIsAPanic) {
  EXPECT_TRUE(panicked_with(+[] { inode_init(16384); }, "Failed to allocate inode hash table\n"))
      << printk_text();
}

TEST_F(NoTable, WithoutPagesTheDentryTableIsAPanic) {
  EXPECT_TRUE(panicked_with(+[] { dcache_init(16384); }, "Failed to allocate dcache hash table\n"))
      << printk_text();
}

}  // namespace
