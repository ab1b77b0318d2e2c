// Per-user records, supplementary group lists, execution domains and personalities, and the
// CPU notifier chain, as kernel tasks use them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"

#include "asm/errno.h"
#include "linux/cpu.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/personality.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "os2/qvmemobj.h"

// Exercises four kernel services from inside kernel tasks: user records, group lists, execution
// domains and the CPU notifier chain. A test boots the machine, runs a captureless body as a task
// that stores what it saw in static or global variables, and checks them on the host once the task
// has ended. The group list test instead keeps one task alive and steps it through rounds with a
// pair of counters. Bodies undo their registrations and restore the counts they force, because the
// kernel's lists and records are shared.
extern "C" int QVRX_INITCALL_6uid_cache_init(void);

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Users : public LinuxTasks {
 public:
  // The host memory objects the driver holds.
  static size_t records() {
    // Walks the circular list from its head until it comes back to it; the head itself is no
    // object and is not counted. Static and public because group_rounds calls it from outside the
    // fixture.
    size_t n = 0;
    for (list_head* l = memobjs.next; l != &memobjs; l = l->next) n++;
    return n;
  }

 protected:
  // body as a kernel task; waits for its end.
  void in_task(void (*body)(void*), void* arg = nullptr) {
    task_struct* t = start_task(body, arg, "body");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_until([t] { return finished(t); }, 10000));
  }
};

// ---- user records ----

struct UidSeen {
  // After the task has ended these pointers are only compared, never followed, since the records
  // behind a, b and found have been released by then.
  user_struct *a, *b, *found, *gone, *root_found;
  s32 count_two, processes, root_count;
};

TEST_F(Users, RecordsAreSharedCountedAndFreedAtTheLastReference) {
  boot();
  static UidSeen s;
  in_task(+[](void*) {
    // Must come before the first alloc_uid, which takes its records from the cache this sets up.
    QVRX_INITCALL_6uid_cache_init();
    s.a = alloc_uid(500);
    s.b = alloc_uid(500);
    // Two alloc_uid calls for the same uid share one record and hold a reference each, hence 2.
    // Holding a reference is not running a process, so processes stays 0.
    s.count_two = atomic_read(&s.a->__count);
    s.processes = atomic_read(&s.a->processes);
    s.found = find_user(500);  // a third reference
    free_uid(s.found);
    free_uid(s.b);
    free_uid(s.a);
    s.gone = find_user(500);
    // The superuser's record stays through a drop of its last reference.
    s32 held = atomic_read(&root_user.__count);
    // Drops every reference the superuser's record has. find_user(0) must still find it and take
    // the count from 0 to 1, where an ordinary record such as uid 500's would be gone.
    for (s32 i = 0; i < held; i++) free_uid(&root_user);
    s.root_found = find_user(0);
    s.root_count = atomic_read(&root_user.__count);
    // The dropped references still belong to their holders, so the count is put back before any of
    // them releases its own.
    atomic_set(&root_user.__count, held);
  });
  EXPECT_NE(s.a, nullptr);
  EXPECT_EQ(s.a, s.b);
  EXPECT_EQ(s.a, s.found);
  EXPECT_EQ(s.count_two, 2);
  EXPECT_EQ(s.processes, 0);
  EXPECT_EQ(s.gone, nullptr);
  EXPECT_EQ(s.root_found, &root_user);
  EXPECT_EQ(s.root_count, 1);
}

TEST_F(Users, SwitchingUidMovesTheProcessCount) {
  boot();
  static s32 root_before, root_after, user_processes;
  static user_struct* user;
  in_task(+[](void*) {
    QVRX_INITCALL_6uid_cache_init();
    root_before = atomic_read(&root_user.processes);
    user = alloc_uid(42);
    // Moves one process from the old user to the new: root loses one and uid 42 goes from 0 to 1.
    // Both counts are read before the task ends, while it still runs as uid 42.
    switch_uid(user);
    root_after = atomic_read(&root_user.processes);
    user_processes = atomic_read(&user->processes);
  });
  EXPECT_EQ(root_after, root_before - 1);
  EXPECT_EQ(user_processes, 1);
}

// ---- group lists ----

// One task makes a list of three pages per round while the machine refuses memory from the
// nth request on; it counts the driver's memory objects around each attempt.
struct GroupRounds {
  volatile u32 go, done, stop;
  bool made, shaped;
  size_t before, after;
} g_rounds;

void group_rounds(void*) {
  for (;;) {
    while (g_rounds.go == g_rounds.done && !g_rounds.stop) schedule_timeout(1);
    if (g_rounds.stop) return;
    // Counted just before the allocation and again after the release, so the two numbers match
    // only if the attempt kept nothing, whether it succeeded or not.
    g_rounds.before = Users::records();
    group_info* gi = groups_alloc(3 * NGROUPS_PER_BLOCK);
    g_rounds.made = gi != nullptr;
    if (gi) {
      g_rounds.shaped = gi->nblocks == 3 && gi->ngroups == 3 * NGROUPS_PER_BLOCK;
      put_group_info(gi);
    }
    g_rounds.after = Users::records();
    // Written last: once done equals go, the host may read the results of the round, and the task
    // waits for the next one.
    g_rounds.done = g_rounds.go;
  }
}

TEST_F(Users, AGroupListThatCannotHaveItsPagesGivesBackWhatItTook) {
  boot();
  g_rounds = {};
  task_struct* t = start_task(group_rounds, nullptr, "groups");
  ASSERT_NE(t, nullptr);
  u32 failures = 0;
  // Moves the first refusal one request further each round, so each allocation inside groups_alloc
  // gets its turn to fail. When n exceeds the number of requests made, nothing is refused and the
  // loop ends after checking that round as well.
  for (u32 n = 1;; n++) {
    ASSERT_LT(n, 40u) << "the refusals never ran out";
    // Armed while the task is still waiting, because setting go releases it at once.
    tm_.machine().refuse_vmalloc(n, 2);
    g_rounds.go = n;
    ASSERT_TRUE(wait_until([n] { return g_rounds.done == n; }));
    // Fewer than two refusals left means at least one was used in this round. It has to be read
    // before the next line clears the count.
    bool refused_inside = tm_.machine().vmalloc_refusals_left() < 2;
    tm_.machine().refuse_vmalloc(0, 0);
    if (!g_rounds.made)
      failures++;
    else
      EXPECT_TRUE(g_rounds.shaped);
    EXPECT_EQ(g_rounds.after, g_rounds.before) << "refusal " << n;
    if (!refused_inside) break;
  }
  g_rounds.stop = 1;
  EXPECT_TRUE(wait_until([t] { return finished(t); }));
  EXPECT_GE(failures, 2u);  // a page after the first, the record
}

TEST_F(Users, SmallListsUseTheirOwnBlock) {
  boot();
  static group_info *zero, *small, *large;
  static bool zero_own, small_own, large_pages;
  in_task(+[](void*) {
    // Both sides of the limit are tested: up to NGROUPS_SMALL entries live in the record's own
    // small_block, and one more needs a page. An empty list still has one block, so blocks[0] is
    // valid for it too.
    zero = groups_alloc(0);
    small = groups_alloc(NGROUPS_SMALL);
    large = groups_alloc(NGROUPS_SMALL + 1);
    zero_own = zero->blocks[0] == zero->small_block && zero->nblocks == 1;
    small_own = small->blocks[0] == small->small_block && small->nblocks == 1;
    large_pages = large->blocks[0] != large->small_block && large->nblocks == 1;
    groups_free(zero);
    groups_free(small);
    groups_free(large);
    groups_free(&init_groups);  // never freed
  });
  EXPECT_TRUE(zero_own);
  EXPECT_TRUE(small_own);
  EXPECT_TRUE(large_pages);
}

// ---- execution domains ----

module g_domain_module;
// Serves personalities 5 and 6 and names a module, which makes its references countable. g_other
// has no module and is listed as [kernel].
exec_domain g_five_six = {.name = "FiveSix", .handler = default_handler, .pers_low = 5, .pers_high = 6,
                          .module = &g_domain_module};
exec_domain g_other = {.name = "Other", .handler = default_handler, .pers_low = 9, .pers_high = 9};

struct DomainSeen {
  int reg_null, reg_twice, unreg_missing, reg_ok, reg_other;
  long query, to_five, back_to_zero, to_unknown;
  exec_domain *at_five, *at_six, *at_unknown, *after_zero;
  u32 personality_after_query, refs_at_five, refs_after_twice, refs_after_zero;
  char list[512];
};

TEST_F(Users, PersonalitiesChooseTheirDomain) {
  boot();
  static DomainSeen s;
  // A reference can be taken only on a module that is not going away, and the domain needs one
  // when a thread enters it.
  g_domain_module.state = MODULE_STATE_LIVE;
  std::strcpy(g_domain_module.name, "fivesix");
  in_task(+[](void*) {
    s.reg_null = register_exec_domain(nullptr);
    s.reg_ok = register_exec_domain(&g_five_six);
    s.reg_twice = register_exec_domain(&g_five_six);
    s.unreg_missing = unregister_exec_domain(&g_other);
    s.reg_other = register_exec_domain(&g_other);
    // 0xFFFFFFFF only asks for the current personality and changes nothing. Other values return
    // the previous one, so to_five is 0 and back_to_zero is 0x00010005.
    s.query = sys_personality(0xFFFFFFFF);
    s.personality_after_query = current->personality;
    s.to_five = sys_personality(5);
    s.at_five = current_thread_info()->exec_domain;
    s.refs_at_five = module_refcount(&g_domain_module);
    s.at_six = lookup_exec_domain(6);
    // The lookup took a reference of its own. Without this drop the later counts would read 2
    // instead of 1, and 1 instead of 0.
    module_put(s.at_six->module);
    // Again into the same domain: the new pin is not kept on top of the thread's.
    sys_personality(0x00010005);
    s.refs_after_twice = module_refcount(&g_domain_module);
    s.back_to_zero = sys_personality(0);
    s.after_zero = current_thread_info()->exec_domain;
    s.refs_after_zero = module_refcount(&g_domain_module);
    s.at_unknown = lookup_exec_domain(0x42);  // asks for a module, then the default
    s.to_unknown = sys_personality(0x42);
    get_exec_domain_list(s.list);
    // The list refers to these objects directly, so they are taken out before the test ends.
    unregister_exec_domain(&g_other);
    unregister_exec_domain(&g_five_six);
  });
  EXPECT_EQ(s.reg_null, -EINVAL);
  EXPECT_EQ(s.reg_ok, 0);
  EXPECT_EQ(s.reg_twice, -EBUSY);
  EXPECT_EQ(s.unreg_missing, -EINVAL);
  EXPECT_EQ(s.reg_other, 0);
  EXPECT_EQ(s.query, 0);
  EXPECT_EQ(s.personality_after_query, 0u);
  EXPECT_EQ(s.to_five, 0);
  EXPECT_EQ(s.at_five, &g_five_six);
  EXPECT_EQ(s.at_six, &g_five_six);
  EXPECT_EQ(s.refs_at_five, 1u);
  EXPECT_EQ(s.refs_after_twice, 1u);
  EXPECT_EQ(s.back_to_zero, 0x00010005);
  EXPECT_EQ(s.after_zero, &default_exec_domain);
  EXPECT_EQ(s.refs_after_zero, 0u);
  EXPECT_EQ(s.at_unknown, &default_exec_domain);
  // No domain serves 0x42: after the module request the default domain takes it.
  EXPECT_EQ(s.to_unknown, 0);
  // The domain registered last is listed first and the built-in one comes at the end.
  EXPECT_EQ(std::string(s.list), "9-9\tOther           \t[kernel]\n5-6\tFiveSix         \t[fivesix]\n0-0\tLinux           \t[kernel]\n");
}

// Needs no boot, since it only reads the domain's static tables.
TEST_F(Users, DefaultDomainMapsSignalsToThemselves) {
  for (u32 i = 0; i < 32; i++) {
    EXPECT_EQ(default_exec_domain.signal_map[i], i);
    EXPECT_EQ(default_exec_domain.signal_invmap[i], i);
  }
  EXPECT_STREQ(default_exec_domain.name, "Linux");
  EXPECT_EQ(default_exec_domain.pers_low, 0);
  EXPECT_EQ(default_exec_domain.pers_high, 0);
}

// ---- the CPU notifier chain ----

struct CpuEvents {
  unsigned long events[8];
  int n;
  int answer;
} g_cpu;

int cpu_event(notifier_block*, unsigned long action, void*) {
  // Records the action before answering, so an event that gets refused is logged as well.
  g_cpu.events[g_cpu.n++] = action;
  return g_cpu.answer;
}

TEST_F(Users, CpuUpOfTheOnlineCpuAndARefusedOne) {
  boot();
  static notifier_block nb = {cpu_event, nullptr, 100};  // ahead of the slab and scheduler blocks
  static int online, refused;
  qv_printk_clear();
  in_task(+[](void*) {
    register_cpu_notifier(&nb);
    // CPU 0 is already online, so the call fails before the chain is told. That is why only two
    // events are expected, both from CPU 1.
    online = cpu_up(0);
    // From here the notifier vetoes: CPU_UP_PREPARE gets NOTIFY_BAD, so cpu_up gives up, sends
    // CPU_UP_CANCELED to let the chain undo its preparations, and returns -EINVAL.
    g_cpu.answer = NOTIFY_BAD;
    refused = cpu_up(1);
    unregister_cpu_notifier(&nb);
  });
  EXPECT_EQ(online, -EINVAL);
  EXPECT_EQ(refused, -EINVAL);
  ASSERT_EQ(g_cpu.n, 2);
  EXPECT_EQ(g_cpu.events[0], CPU_UP_PREPARE);
  EXPECT_EQ(g_cpu.events[1], CPU_UP_CANCELED);
  EXPECT_NE(std::string(qv_printk_text()).find("cpu_up: attempt to bring up CPU 1 failed\n"), std::string::npos);
}

}  // namespace
