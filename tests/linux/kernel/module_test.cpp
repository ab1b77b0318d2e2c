// The module loader with compiled test modules (tests/modules), loaded and unloaded by Linux
// tasks: linking two modules against the kernel and each other, unloading in order, the
// unload rules, references, init results and notifiers, the linking rules, parameters and
// the per-CPU room.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/linux/kernel/module_fixture.h"

#include "linux/elf.h"
#include "linux/extable.h"
#include "linux/notifier.h"
#include "linux/moduleparam.h"
#include "linux/percpu.h"
#include "linux/tty.h"
#include "os2/qv_host_services.h"

namespace tm_layout {
#define TM_LAYOUT_ONLY
#include "tests/modules/tm_module.h"
}  // namespace tm_layout

namespace {

using namespace tavro;
using module_fixture::Held;
using module_fixture::Image;
using module_fixture::Modules;
using module_fixture::Worker;

// These tests start without a loaded test module and load what they need themselves, so the module
// list, held() and the per-CPU table can be checked against their state at the start. Calls into
// the loader go through load(), unload() and run(), or through a worker where one call has to
// block while the test goes on. Results are left in local variables and checked once the task has
// returned.
class ModuleLoader : public Modules {};

// The nm letter module_get_kallsym gives a symbol of mod, or 0.
char letter_of(module* mod, const char* symbol) {
  // After loading, st_info holds the letter in place of the ELF binding and type. The first symbol
  // with this name decides.
  for (u32 i = 0; i < mod->num_symtab; i++)
    if (std::string(mod->strtab + mod->symtab[i].st_name) == symbol) return (char)mod->symtab[i].st_info;
  return 0;
}

TEST_F(ModuleLoader, TwoModulesLinkUseEachOtherAndUnloadInOrder) {
  Held before = held();
  ASSERT_EQ(load("tm_base"), 0) << log();
  module* base = find_module("tm_base");
  ASSERT_NE(base, nullptr);
  // 1000 is what the module's init stores, so this also shows that init ran.
  EXPECT_EQ(value_of("tm_base:tm_counter"), 1000);
  EXPECT_EQ(base->state, MODULE_STATE_LIVE);
  // Once init has returned, its area is no longer needed, and the record must keep neither a
  // pointer to it nor a size.
  EXPECT_EQ(base->module_init, nullptr);
  EXPECT_EQ(base->init_size, 0u);
  EXPECT_EQ(base->init_text_size, 0u);
  // The record the loader keeps lies wholly inside the module's core area. It therefore goes away
  // with that area, and base must not be read after a successful unload.
  u32 record = reinterpret_cast<u32>(base), core = reinterpret_cast<u32>(base->module_core);
  EXPECT_GE(record, core);
  EXPECT_LE(record + sizeof(module), core + base->core_size);
  // Code, data, bss and read-only data, in that order. The letters are small even for the exported
  // tm_add; the capital U stands for a symbol that another side defines.
  EXPECT_EQ(letter_of(base, "tm_add"), 't');
  EXPECT_EQ(letter_of(base, "tm_data"), 'd');
  EXPECT_EQ(letter_of(base, "tm_block"), 'b');
  EXPECT_EQ(letter_of(base, "tm_table"), 'r');
  EXPECT_EQ(letter_of(base, "__kmalloc"), 'U');
  EXPECT_EQ(module_refcount(base), 0u);

  ASSERT_EQ(load("tm_user"), 0) << log();
  // tm_user's init calls tm_add(1) once: 1000 + 1.
  EXPECT_EQ(value_of("tm_base:tm_counter"), 1001);
  // Has to stop the test on failure: with an empty list, next would point back at the list head,
  // and list_entry would turn that into a bogus record.
  ASSERT_EQ(users_of(base), 1u);
  module_use* use = list_entry(base->modules_which_use_me.next, module_use, list);
  EXPECT_EQ(use->module_which_uses, find_module("tm_user"));
  EXPECT_EQ(module_refcount(base), 1u);
  // The most recently loaded module comes first.
  EXPECT_EQ(loaded(), (std::vector<std::string>{"tm_user", "tm_base"}));

  // The user list alone forbids this unload, and the refusal must leave tm_base running.
  EXPECT_EQ(unload("tm_base"), -EWOULDBLOCK);
  EXPECT_EQ(base->state, MODULE_STATE_LIVE);
  EXPECT_EQ(unload("tm_user"), 0);
  // The exit of tm_user adds 100 to the 1001 from before, which shows that tm_base could still be
  // called while its user was going.
  EXPECT_EQ(value_of("tm_base:tm_counter"), 1101);
  EXPECT_EQ(users_of(base), 0u);
  EXPECT_EQ(module_refcount(base), 0u);
  EXPECT_EQ(unload("tm_base"), 0);
  EXPECT_TRUE(loaded().empty());
  EXPECT_EQ(held(), before);
  EXPECT_EQ(log(), "");
}

// The record a module is compiled with (tests/modules/tm_module.h) is the driver's.
TEST(ModuleRecord, TheModulesHeaderHasTheDriversLayout) {
  struct Field {
    const char* name;
    // The size or offset as the driver's headers give it, and the same from the header the test
    // modules are compiled with.
    size_t driver, header;
  };
  // The C header's records, in a namespace of their own.
  namespace h = tm_layout;
  // A member added or resized on one side only shifts the offsets behind it, so checking selected
  // members also covers those in front of them. The sizes catch a change after the last offset
  // listed. A new record shared with the modules needs its own rows here.
  const Field fields[] = {
      {"size", sizeof(module), sizeof(h::module)},
      {"state", offsetof(module, state), offsetof(h::module, state)},
      {"list", offsetof(module, list), offsetof(h::module, list)},
      {"name", offsetof(module, name), offsetof(h::module, name)},
      {"syms", offsetof(module, syms), offsetof(h::module, syms)},
      {"num_exentries", offsetof(module, num_exentries), offsetof(h::module, num_exentries)},
      {"init", offsetof(module, init), offsetof(h::module, init)},
      {"module_core", offsetof(module, module_core), offsetof(h::module, module_core)},
      {"core_text_size", offsetof(module, core_text_size), offsetof(h::module, core_text_size)},
      {"unsafe", offsetof(module, unsafe), offsetof(h::module, unsafe)},
      {"ref", offsetof(module, ref), offsetof(h::module, ref)},
      {"modules_which_use_me", offsetof(module, modules_which_use_me), offsetof(h::module, modules_which_use_me)},
      {"exit", offsetof(module, exit), offsetof(h::module, exit)},
      {"symtab", offsetof(module, symtab), offsetof(h::module, symtab)},
      {"percpu", offsetof(module, percpu), offsetof(h::module, percpu)},
      {"args", offsetof(module, args), offsetof(h::module, args)},
      {"kernel_symbol", sizeof(kernel_symbol), sizeof(h::kernel_symbol)},
      {"exception_table_entry", sizeof(exception_table_entry), sizeof(h::exception_table_entry)},
      {"obsolete_modparm", sizeof(obsolete_modparm), sizeof(h::obsolete_modparm)},
      {"obsolete_modparm.addr", offsetof(obsolete_modparm, addr), offsetof(h::obsolete_modparm, addr)},
      {"kernel_param", sizeof(kernel_param), sizeof(h::kernel_param)},
      {"kernel_param.arg", offsetof(kernel_param, arg), offsetof(h::kernel_param, arg)},
      {"termios", sizeof(termios), sizeof(h::tm_termios)},
      {"termios.c_cc", offsetof(termios, c_cc), offsetof(h::tm_termios, c_cc)},
      {"tty_operations", sizeof(tty_operations), sizeof(h::tty_operations)},
      {"tty_operations.write_room", offsetof(tty_operations, write_room), offsetof(h::tty_operations, write_room)},
      {"tty_operations.unthrottle", offsetof(tty_operations, unthrottle), offsetof(h::tty_operations, unthrottle)},
      {"tty_driver", sizeof(tty_driver), sizeof(h::tty_driver)},
      {"tty_driver.owner", offsetof(tty_driver, owner), offsetof(h::tty_driver, owner)},
      {"tty_driver.name", offsetof(tty_driver, name), offsetof(h::tty_driver, name)},
      {"tty_driver.major", offsetof(tty_driver, major), offsetof(h::tty_driver, major)},
      {"tty_driver.subtype", offsetof(tty_driver, subtype), offsetof(h::tty_driver, subtype)},
      {"tty_driver.init_termios", offsetof(tty_driver, init_termios), offsetof(h::tty_driver, init_termios)},
      {"tty_driver.other", offsetof(tty_driver, other), offsetof(h::tty_driver, other)},
      {"tty_driver.open", offsetof(tty_driver, open), offsetof(h::tty_driver, open)},
      {"tty_driver.tty_drivers", offsetof(tty_driver, tty_drivers), offsetof(h::tty_driver, tty_drivers)},
      {"tty_ldisc", sizeof(tty_ldisc), sizeof(h::tty_ldisc)},
      {"tty_ldisc.receive_buf", offsetof(tty_ldisc, receive_buf), offsetof(h::tty_ldisc, receive_buf)},
      {"tty_ldisc.receive_room", offsetof(tty_ldisc, receive_room), offsetof(h::tty_ldisc, receive_room)},
      {"tty_struct.ldisc", offsetof(tty_struct, ldisc), offsetof(h::tty_struct, ldisc)},
      {"tty_struct.flags", offsetof(tty_struct, flags), offsetof(h::tty_struct, flags)},
      {"tty_struct.bits", offsetof(tty_struct, bits), offsetof(h::tty_struct, bits)},
      {"tty_struct.link", offsetof(tty_struct, link), offsetof(h::tty_struct, link)},
      {"tty_struct.write_wait", offsetof(tty_struct, write_wait), offsetof(h::tty_struct, write_wait)},
      {"tty_struct.read_wait", offsetof(tty_struct, read_wait), offsetof(h::tty_struct, read_wait)},
  };
  // Goes on after a mismatch, so the first name printed for a record shows where the two layouts
  // part.
  for (const Field& f : fields) EXPECT_EQ(f.driver, f.header) << f.name;
}

}  // namespace

namespace {

// ---- unloading ----

struct UnloadRule {
  // Loaded once and, if the unload is refused, left in place for the rest of the test, so each row
  // needs a fixture of its own.
  const char* fixture;
  long load_result;
  long unload_result;
};

// Rules checked before anything is stopped; a module the rules refuse stays as it was.
TEST_F(ModuleLoader, UnloadRules) {
  const UnloadRule rules[] = {
      {"tm_noexit", 0, -EBUSY},        // its own init without its own exit
      {"tm_noinit_noexit", 0, 0},      // neither: the kernel's stubs
      {"tm_unsafe", 0, -EBUSY},        // declared unsafe
      {"tm_stuck", -19, -EBUSY},       // init failed while unsafe: stuck going
  };
  for (const UnloadRule& r : rules) {
    SCOPED_TRACE(r.fixture);
    // A failed load is not the end of a row: tm_stuck returns -19 from its init and still remains
    // on the list to be unloaded.
    EXPECT_EQ(load(r.fixture), r.load_result) << log();
    EXPECT_EQ(unload(r.fixture), r.unload_result);
    module* mod = find_module(r.fixture);
    if (r.unload_result == 0) {
      EXPECT_EQ(mod, nullptr);
    } else {
      ASSERT_NE(mod, nullptr);
      // A refused unload does not change the state: live after a good init, going after one that
      // failed.
      EXPECT_EQ(mod->state, r.load_result ? MODULE_STATE_GOING : MODULE_STATE_LIVE);
    }
  }
  // A name that was never loaded gives a different error from a module the rules protect.
  EXPECT_EQ(unload("tm_nowhere"), -ENOENT);
}

// ---- references ----

TEST_F(ModuleLoader, SymbolGetHoldsTheOwnerAndABlockingUnloadWaitsForThePut) {
  // A bystander, whose count must stay 0 while tm_base's goes up: the reference belongs to the
  // module that owns the symbol.
  ASSERT_EQ(load("tm_param_new"), 0);
  Worker* unloader = start_worker("unloader");
  // Taken after the bystander and the worker have started, so that neither counts as something
  // tm_base left behind.
  Held before = held();
  ASSERT_EQ(load("tm_base"), 0);
  module* base = find_module("tm_base");
  module* other = find_module("tm_param_new");
  void* got = nullptr;
  run([&] { got = __symbol_get("tm_add"); });
  EXPECT_EQ(got, reinterpret_cast<void*>(kallsyms_lookup_name("tm_base:tm_add")));
  EXPECT_EQ(module_refcount(base), 1u);
  EXPECT_EQ(module_refcount(other), 0u);

  char* name = place(std::string("tm_base"));
  long unloaded = 1;
  // The job refers to local variables of this test, so the test must wait for the worker to finish
  // before they go out of scope.
  std::function<void()> job = [&] { unloaded = sys_delete_module(name, 0); };
  post(unloader, job);
  // The unload marks the module as going first and then sleeps, because one reference is still
  // held. Without this wait, the next symbol get could run before the mark and succeed.
  ASSERT_TRUE(wait_until([&] { return base->state == MODULE_STATE_GOING; }));
  // Not null at the start, so the null checked below can only come from the call.
  void* again = reinterpret_cast<void*>(1);
  run([&] { again = __symbol_get("tm_add"); });
  // A module on its way out gives no new references; otherwise the unloader could be kept waiting
  // forever.
  EXPECT_EQ(again, nullptr);
  EXPECT_FALSE(done(unloader));
  EXPECT_EQ(find_module("tm_base"), base);

  // Takes the count from 1 to 0, which is what the sleeping unloader waits for.
  run([&] { __symbol_put("tm_add"); });
  ASSERT_TRUE(wait_until([&] { return done(unloader); }));
  EXPECT_EQ(unloaded, 0);
  EXPECT_EQ(find_module("tm_base"), nullptr);
  EXPECT_EQ(held(), before);  // the exit freed its block
}

TEST_F(ModuleLoader, NonBlockingUnloadOfAReferencedModuleLeavesItLive) {
  ASSERT_EQ(load("tm_base"), 0);
  module* base = find_module("tm_base");
  // Saved to show that the refused attempt does not leave its own task behind as the one to wake.
  task_struct* waiter = base->waiter;
  int (*add)(int) = nullptr;
  run([&] { add = reinterpret_cast<int (*)(int)>(__symbol_get("tm_add")); });
  ASSERT_NE(add, nullptr);
  // With one reference held, a blocking call would sleep here; O_NONBLOCK turns that into an
  // error.
  EXPECT_EQ(unload("tm_base", O_NONBLOCK), -EWOULDBLOCK);
  EXPECT_EQ(base->state, MODULE_STATE_LIVE);
  EXPECT_EQ(base->waiter, waiter);
  EXPECT_EQ(module_refcount(base), 1u);
  int counter = 0;
  // The function may be called through this pointer only as long as the reference from the symbol
  // get is held.
  run([&] { counter = add(1); });
  EXPECT_EQ(counter, 1001);  // its exit did not run
  run([&] { __symbol_put("tm_add"); });
  EXPECT_EQ(unload("tm_base", O_NONBLOCK), 0);
  EXPECT_EQ(find_module("tm_base"), nullptr);
}

TEST_F(ModuleLoader, ModulePutAndExitDropsOneReferenceAndEndsTheTask) {
  ASSERT_EQ(load("tm_base"), 0);
  // Static because the thread function has to be a plain function pointer: a lambda that captures
  // cannot become one, while a static needs no capture.
  static module* base;
  base = find_module("tm_base");
  long reaped = 0;
  u32 status = 0, held_by_child = 0;
  run([&] {
    u32 seen = 0;
    int pid = kernel_thread(
        [](void*) -> int {
          // Two references are taken, and the call after them drops one and ends the task with
          // code 7. It does not return, so the lambda has no return statement.
          __symbol_get("tm_add");
          __symbol_get("tm_add");
          __module_put_and_exit(base, 7);
        },
        nullptr, SIGCHLD);
    unsigned int st = 0;
    reaped = sys_wait4(pid, &st, 0, nullptr);
    // Read after the child has been reaped, when it can no longer change the count.
    seen = module_refcount(base);
    status = st;
    held_by_child = seen;
  });
  EXPECT_GT(reaped, 0);
  // The code arrives as the raw wait status. An ordinary exit(7) would show up shifted into the
  // next byte, as 7 << 8 = 1792.
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(held_by_child, 1u);  // two taken, one dropped on the way out
  // Gives back the reference the child left, which would otherwise keep tm_base from being
  // unloaded.
  run([&] { __symbol_put("tm_add"); });
  EXPECT_EQ(module_refcount(base), 0u);
}

// ---- init ----

TEST_F(ModuleLoader, AFailingInitIsUndoneAndTheNameLoadsAgain) {
  Held before = held();
  // The error returned by the module's init is passed on unchanged.
  EXPECT_EQ(load("tm_initfail"), -19);
  EXPECT_EQ(find_module("tm_initfail"), nullptr);
  EXPECT_EQ(held(), before);
  // The second attempt would give -EEXIST if the first had left the name on the list.
  EXPECT_EQ(load("tm_initfail"), -19);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(log(), "");
}

TEST_F(ModuleLoader, AnUnsafeFailingInitStaysStuckAndItsNameTaken) {
  EXPECT_EQ(load("tm_stuck"), -19);
  EXPECT_EQ(log(), "<3>tm_stuck: module is now stuck!\n");
  module* stuck = find_module("tm_stuck");
  ASSERT_NE(stuck, nullptr);
  // The module can neither run nor be removed. Its record stays on the list in this state, which
  // is why the next load under the same name is refused.
  EXPECT_EQ(stuck->state, MODULE_STATE_GOING);
  EXPECT_EQ(load("tm_stuck"), -EEXIST);
  // The stuck module blocks only its own name: another module loads normally, and then holds its
  // name in the same way.
  EXPECT_EQ(load("tm_base"), 0);
  EXPECT_EQ(load("tm_base"), -EEXIST);
}

// The starting values differ from what the test expects, so a notifier that never ran cannot pass.
struct Seen {
  unsigned long event = 0;
  s32 state = -1;
  int counter = -1;
  int calls = 0;
};
// Global because the notifier is a plain function without a pointer to test data. It is not reset,
// so its call count runs on from one load to the next.
Seen g_seen;

// Runs in the middle of a load, so it only records what it sees and leaves the checks to the test.
// NOTIFY_OK lets the notifiers after it run.
int record_coming(notifier_block*, unsigned long event, void* data) {
  module* mod = static_cast<module*>(data);
  g_seen.event = event;
  g_seen.state = mod->state;
  g_seen.counter = Modules::value_of("tm_base:tm_counter");
  g_seen.calls++;
  return NOTIFY_OK;
}

TEST_F(ModuleLoader, TheNotifierSeesAComingModuleBeforeItsInit) {
  // Static, so that the block outlives this function should it still be in the chain when the test
  // stops early.
  static notifier_block nb = {record_coming, nullptr, 0};
  int registered = -1;
  run([&] { registered = register_module_notifier(&nb); });
  EXPECT_EQ(registered, 0);
  ASSERT_EQ(load("tm_base"), 0);
  // Exactly one call for a complete load: becoming live is not announced separately.
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.event, (unsigned long)MODULE_STATE_COMING);
  EXPECT_EQ(g_seen.state, MODULE_STATE_COMING);
  EXPECT_EQ(g_seen.counter, 0);  // init sets 1000
  run([&] { registered = unregister_module_notifier(&nb); });
  EXPECT_EQ(registered, 0);
  ASSERT_EQ(unload("tm_base"), 0);
  ASSERT_EQ(load("tm_base"), 0);
  // The unload and the second load came after the block was taken out, so neither may raise the
  // count.
  EXPECT_EQ(g_seen.calls, 1);
}

// ---- the per-CPU room ----

TEST_F(ModuleLoader, PerCpuBlocksComeFromTheRoomWithTheSectionsContents) {
  // The kernel's block of 256 bytes in use and one free block of 32512, together the 32768 bytes
  // of the room.
  EXPECT_EQ(percpu_table(), (std::vector<s32>{-256, 32512}));
  ASSERT_EQ(load("tm_base"), 0);
  ASSERT_EQ(load("tm_percpu_a64"), 0);
  // Each init read 5 from its own variable, so the contents of the section were copied into the
  // block before init ran.
  EXPECT_EQ(value_of("tm_base:tm_percpu_seen"), 5);
  EXPECT_EQ(value_of("tm_percpu_a64:tm_percpu_seen"), 5);
  struct Block {
    u32 start, size, align;
  };
  const Block blocks[] = {
      {reinterpret_cast<u32>(find_module("tm_base")->percpu), 4, 4},
      {reinterpret_cast<u32>(find_module("tm_percpu_a64")->percpu), 64, 64},
  };
  u32 room = reinterpret_cast<u32>(qv_percpu_room);
  u32 table = reinterpret_cast<u32>(__per_cpu_start);
  for (const Block& b : blocks) {
    EXPECT_EQ(b.start % b.align, 0u);
    EXPECT_GE(b.start, room + 256);  // behind the kernel's block (11 table rows)
    EXPECT_LE(b.start + b.size, room + PERCPU_ENOUGH_ROOM);
    // The block must lie completely below or completely above the stretch of the same length that
    // begins at __per_cpu_start.
    EXPECT_TRUE(b.start + b.size <= table || b.start >= table + PERCPU_ENOUGH_ROOM);
  }
  // The two modules' blocks do not overlap, whichever of them comes first.
  EXPECT_TRUE(blocks[0].start + blocks[0].size <= blocks[1].start ||
              blocks[1].start + blocks[1].size <= blocks[0].start);
  // The variables themselves live in the blocks.
  EXPECT_EQ(kallsyms_lookup_name("tm_base:per_cpu__tm_percpu"), blocks[0].start);
  EXPECT_EQ(unload("tm_base"), 0);
  EXPECT_EQ(unload("tm_percpu_a64"), 0);
  // Back to two entries: the freed blocks have to merge with the free space beside them instead of
  // staying as fragments.
  EXPECT_EQ(percpu_table(), (std::vector<s32>{-256, 32512}));
  EXPECT_EQ(log(), "");
}

// ---- exception tables ----

TEST_F(ModuleLoader, ExceptionRowsAreSortedAndFoundUntilTheModuleGoes) {
  ASSERT_EQ(load("tm_base"), 0);
  module* base = find_module("tm_base");
  ASSERT_EQ(base->num_exentries, 3u);
  // By address the order is b at +1, c at +3 and a at +5. The lookup relies on rising addresses,
  // and no two rows may share one.
  for (u32 i = 1; i < 3; i++) EXPECT_LT(base->extable[i - 1].insn, base->extable[i].insn);
  unsigned long add = kallsyms_lookup_name("tm_base:tm_add");
  struct Row {
    unsigned long insn;
    const char* fixup;
  };
  const Row rows[] = {{add + 5, "tm_base:tm_fixup_a"}, {add + 1, "tm_base:tm_fixup_b"}, {add + 3, "tm_base:tm_fixup_c"}};
  for (const Row& r : rows) {
    const exception_table_entry* e = search_exception_tables(r.insn);
    ASSERT_NE(e, nullptr) << r.fixup;
    EXPECT_EQ(e->fixup, kallsyms_lookup_name(r.fixup));
  }
  // Lies between two rows: only an exact instruction address counts, not the nearest row.
  EXPECT_EQ(search_exception_tables(add + 2), nullptr);
  ASSERT_EQ(unload("tm_base"), 0);
  // The address was worked out before the unload and serves only as a number here; the rows must
  // have gone with the module.
  EXPECT_EQ(search_exception_tables(add + 3), nullptr);
}

}  // namespace
