// The generated tables, as the driver library linked into this test holds them: the rows, their
// order and what they point at, named through this program's own symbol table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/os2/loader.h"

#include "linux/delay.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/module.h"
#include "linux/moduleparam.h"
#include "linux/percpu.h"

namespace {

using namespace tavro;

#include "tests/linux/init/exported_names.inc"

// Global names by address, from this program's symbol table.
class Names {
 public:
  Names() {
    // Reads the symbol table of the running test program itself. Local symbols are dropped, so an
    // object without a global name is unknown to every look-up below.
    for (const sim::ElfSymbol& s : sim::elf_symbols("/proc/self/exe"))
      if (s.global) {
        // Several global names can share one address, so each address keeps a set of them.
        by_address_[s.address].insert(s.name);
        if (s.function) functions_.insert(s.address);
        else objects_.insert(s.address);
      }
  }
  // True when any of the names at exactly this address matches; an address inside an object is not
  // found.
  bool names(const void* p, const std::string& name) const {
    auto it = by_address_.find(reinterpret_cast<uint32_t>(p));
    return it != by_address_.end() && it->second.count(name);
  }
  // Gives the first name in byte order, or "?" when the address has none. The per-CPU test relies
  // on the "?" to recognise a nameless block.
  std::string of(const void* p) const {
    auto it = by_address_.find(reinterpret_cast<uint32_t>(p));
    return it == by_address_.end() ? "?" : *it->second.begin();
  }
  // For an address without a global name both this and object() answer false, so a test that
  // allows placeholders must ask whether the wrong kind is absent, not whether the right one is
  // present.
  bool function(unsigned long a) const { return functions_.count(a) != 0; }
  bool object(unsigned long a) const { return objects_.count(a) != 0; }

 private:
  std::map<uint32_t, std::set<std::string>> by_address_;
  std::set<uint32_t> functions_, objects_;
};

const Names& names() {
  static Names n;
  return n;
}

TEST(GeneratedTables, InitcallsRunByLevelInTheFixedOrder) {
  // The leading digit is the level and the rest is the function's name, so "4init_bio" stands for
  // QVRX_INITCALL_4init_bio. The levels rise from row to row, but the order within a level is not
  // plain byte order: qvdskdev_init comes before misc_init. Sorting this list would break the
  // test.
  const char* const rows[] = {
      "2tty_class_init", "4as_slab_setup", "4deadline_slab_setup", "4device_init", "4init_bio",
      "4qvdskdev_init", "4misc_init", "4topology_init", "5chr_dev_init", "6abi_register_sysctl",
      "6aio_setup", "6cpucache_init", "6cpuid_init", "6dnotify_init", "6elevator_global_init",
      "6fasync_init", "6filelock_init", "6firmware_class_init", "6gate_vma_init",
      "6i8259A_init_sysfs", "6init", "6init_zavfs", "6init_qvexe_binfmt",
      "6init_nonfatal_mce_checker", "6init_pipe_fs", "6init_posix_timers", "6init_ramfs_fs",
      "6init_script_binfmt", "6init_timer_sysfs", "6kallsyms_init", "6kswapd_init", "6pdflush_init",
      "6percpu_modinit", "6rand_initialize", "6tty_init", "6uid_cache_init", "6usermodehelper_init",
      "7init_lapic_nmi_sysfs"};
  // An assertion that ends the test, because the loop below would read past the end of a shorter
  // table.
  ASSERT_EQ(__initcall_end - __initcall_start, 38);
  for (int i = 0; i < 38; i++) {
    std::string wrapper = std::string("QVRX_INITCALL_") + rows[i];
    EXPECT_TRUE(names().names(reinterpret_cast<void*>(__initcall_start[i]), wrapper))
        << "row " << i << " is " << names().of(reinterpret_cast<void*>(__initcall_start[i])) << ", not " << wrapper;
  }
}

TEST(GeneratedTables, BootOptionsInScanOrder) {
  // Each row pairs the option's text with the suffix shared by its string and its function. The
  // order mostly follows the suffix, not the option: "rootfstype=" stands between "elevator=" and
  // "idle=" because its suffix is fs_names_setup. The row of qv_set_alloc_aligned_retry, ahead of
  // maxcpus, is an exception.
  const std::pair<const char*, const char*> rows[] = {
      {"cachesize=", "cachesize_setup"}, {"clock=", "clock_setup"}, {"debug", "debug_kernel"},
      {"elevator=", "elevator_setup"}, {"rootfstype=", "fs_names_setup"}, {"idle=", "idle_setup"},
      {"init=", "init_setup"}, {"initcall_debug", "initcall_debug_setup"}, {"load_ramdisk=", "load_ramdisk"},
      {"qv_alloc_aligned_retry=", "qv_set_alloc_aligned_retry"}, {"maxcpus=", "maxcpus"},
      {"mca-pentium", "mca_pentium"}, {"nomce", "mcheck_disable"}, {"mce", "mcheck_enable"},
      {"no387", "no_387"}, {"no-hlt", "no_halt"}, {"noirqdebug", "noirqdebug_setup"}, {"nosmp", "nosmp"},
      {"profile=", "profile_setup"}, {"quiet", "quiet_kernel"}, {"ro", "readonly"}, {"rw", "readwrite"},
      {"rootflags=", "root_data_setup"}, {"root=", "root_dev_setup"}, {"dhash_entries=", "set_dhash_entries"},
      {"ihash_entries=", "set_ihash_entries"}, {"nmi_watchdog=", "setup_nmi_watchdog"},
      {"nofxsr", "x86_fxsr_setup"}, {"serialnumber", "x86_serial_nr_setup"}};
  ASSERT_EQ(__setup_end - __setup_start, 29);
  for (int i = 0; i < 29; i++) {
    const obs_kernel_param& p = __setup_start[i];
    EXPECT_STREQ(p.str, rows[i].first) << "row " << i;
    // Compares the address, not the text again: an equal string stored elsewhere would pass the
    // check above and fail this one.
    EXPECT_TRUE(names().names(p.str, std::string("__setup_str_") + rows[i].second)) << "row " << i;
    EXPECT_TRUE(names().names(reinterpret_cast<void*>(p.setup_func), std::string("QVRX_SETUP_") + rows[i].second))
        << "row " << i << " is " << names().of(reinterpret_cast<void*>(p.setup_func));
  }
}

TEST(GeneratedTables, PerCpuRowsNameTheVariablesAndTheirSizes) {
  // Sizes are in bytes and written out by hand, so a change to the layout of one of these
  // variables has to be followed here.
  const std::pair<const char*, uint32_t> rows[] = {
      {"bh_accounting", 8}, {"bh_lrus", 32}, {"kstat", 952}, {"local_pte_chain", 4}, {"mmu_gathers", 2044}, {"nr_pagecache_local", 4},
      {"page_states", 148}, {"process_counts", 4}, {"radix_tree_preloads", 32}, {"ratelimits", 4},
      {"rcu_data", 28}};
  ASSERT_EQ(__per_cpu_end - __per_cpu_start, 11);
  for (int i = 0; i < 11; i++) {
    const qv_percpu_row& r = __per_cpu_start[i];
    EXPECT_EQ(*r.size, rows[i].second) << rows[i].first;
    // The initial image and the variable it is copied over must be two separate blocks.
    EXPECT_NE(r.live, r.image) << rows[i].first;
    // A variable whose owner is not built yet is a stand-in block without a public name.
    std::string live = std::string("per_cpu__") + rows[i].first;
    // Only the name checks are skipped for such a row; its size and its separate image have
    // already been checked.
    if (names().of(r.live) == "?") continue;
    EXPECT_TRUE(names().names(r.live, live)) << names().of(r.live);
    EXPECT_TRUE(names().names(r.image, std::string("QVRX_PERCPU__") + rows[i].first));
    EXPECT_TRUE(names().names(r.size, std::string("QVRX_SZ_PERCPU_") + rows[i].first));
  }
}

TEST(GeneratedTables, ExportsAreThePartsSymbolsInByteOrder) {
  ASSERT_EQ(__stop___ksymtab - __start___ksymtab, 1012);
  std::set<std::string> data(std::begin(kExportedData), std::end(kExportedData));
  std::set<std::string> functions(std::begin(kExportedFunctions), std::end(kExportedFunctions));
  // The sizes are taken from the sets, so a name repeated within one list shows up here as a count
  // that is too small.
  ASSERT_EQ(data.size(), 68u);
  ASSERT_EQ(functions.size(), 944u);
  std::set<std::string> seen;
  for (const kernel_symbol* s = __start___ksymtab; s < __stop___ksymtab; s++) {
    std::string name = s->name;
    // The strict comparison with the row before rules out duplicates as well as disorder. The
    // first row has no predecessor and is left out.
    if (s > __start___ksymtab) EXPECT_LT(std::strcmp(s[-1].name, s->name), 0) << name;
    seen.insert(name);
    ASSERT_TRUE(data.count(name) || functions.count(name)) << name;
    // A row's object is of its kind; a pending row points at an unnamed placeholder.
    if (data.count(name)) EXPECT_FALSE(names().function(s->value)) << name;
    else EXPECT_FALSE(names().object(s->value)) << name;
  }
  // Together with the checks above this works in both directions. Every exported name is in one of
  // the lists, and the lists hold at most 68 + 944 = 1012 names; with 1012 different names seen,
  // no listed name can lack its row.
  EXPECT_EQ(seen.size(), 1012u);
  EXPECT_EQ(seen.count("printk"), 0u);
}

// A linear search by exact name, giving null when no row has it.
const kernel_symbol* find_export(const char* name) {
  for (const kernel_symbol* s = __start___ksymtab; s < __stop___ksymtab; s++)
    if (std::strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// C linkage keeps the name unmangled, as the rows of the tables spell it.
extern "C" int QVRX_INITCALL_6kallsyms_init(void);

TEST(GeneratedTables, ExportRowsPointAtTheObjectsThemselves) {
  ASSERT_NE(find_export("jiffies"), nullptr);
  // The row has to hold the address of the variable, not its current value or the address of a
  // copy.
  EXPECT_EQ(find_export("jiffies")->value, reinterpret_cast<unsigned long>(&jiffies));
  ASSERT_NE(find_export("loops_per_jiffy"), nullptr);
  EXPECT_EQ(find_export("loops_per_jiffy")->value, reinterpret_cast<unsigned long>(&loops_per_jiffy));
  EXPECT_EQ(find_export("QVRX_INITCALL_6kallsyms_init")->value,
            reinterpret_cast<unsigned long>(&QVRX_INITCALL_6kallsyms_init));
  EXPECT_EQ(find_export("param_set_int")->value, reinterpret_cast<unsigned long>(&param_set_int));
  EXPECT_EQ(find_export("__per_cpu_offset")->value, reinterpret_cast<unsigned long>(&__per_cpu_offset));
  // With offset 0, the first processor's copy of a per-CPU variable is the variable itself.
  EXPECT_EQ(__per_cpu_offset[0], 0u);
}

TEST(GeneratedTables, EmptyTablesAndTheBuildDate) {
  // Equal start and end make a table empty, so a loop from one to the other does nothing.
  EXPECT_EQ(__con_initcall_start, __con_initcall_end);
  EXPECT_EQ(__start___param, __stop___param);
  EXPECT_EQ(__start___ksymtab_gpl, __stop___ksymtab_gpl);
  EXPECT_EQ(kallsyms_num_syms, 0u);
  EXPECT_EQ(qv_BuildDay, 6u);
  EXPECT_EQ(qv_BuildMonth, 12u);
  EXPECT_EQ(qv_BuildYear, 2005u);
}

TEST(PerCpuImages, AreCopiedOverTheirLiveVariables) {
  // The sizes differ on purpose: 5 is not a multiple of four, and 300 does not fit in one byte.
  // The live blocks start as zeros, so bytes that were not copied show up in the comparison.
  uint8_t image_a[5], image_b[300], live_a[5] = {}, live_b[300] = {}, guard[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  for (uint32_t i = 0; i < sizeof image_a; i++) image_a[i] = (uint8_t)(0xA0 + i);
  for (uint32_t i = 0; i < sizeof image_b; i++) image_b[i] = (uint8_t)(i * 7);
  const uint32_t size_a = sizeof image_a, size_b = sizeof image_b, size_none = 0;
  // Each row gives the address of a size, then the live block, then the image. The middle row has
  // size 0 but real pointers, and it must neither write to the guard nor keep the third row from
  // being copied.
  const qv_percpu_row rows[] = {{&size_a, live_a, image_a}, {&size_none, guard, image_a}, {&size_b, live_b, image_b}};
  copy_per_cpu_images(rows, rows + 3);
  EXPECT_EQ(std::memcmp(live_a, image_a, sizeof live_a), 0);
  EXPECT_EQ(std::memcmp(live_b, image_b, sizeof live_b), 0);
  // A single byte copied by the empty row would turn this 0xEE into 0xA0, the first byte of
  // image_a.
  EXPECT_EQ(guard[0], 0xEE);
}

}  // namespace
