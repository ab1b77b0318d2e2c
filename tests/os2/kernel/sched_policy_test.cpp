// The scheduling policy calls through the system-call gate, made by a Linux task: nice values,
// policies and priorities, the round-robin interval and the CPU mask.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"

#include "asm/errno.h"
#include "asm/syscall.h"
#include "linux/capability.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "os2/qvioctl.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Policy : public LinuxTasks {};

// What a call's pointer argument points at.
enum class Data { none, param, null_param, bad, mask, timespec };

constexpr u32 kBad = 0x1000;  // nothing is mapped there
constexpr s32 kMissingPid = 9999;

struct Call {
  const char* name;
  u32 nr;
  s32 first;    // pid, or the policy of the priority calls, or the nice increment
  s32 second;   // policy, or a length
  Data data;
  u32 value;    // the parameter's priority, or the mask
  bool capable;
  long expect;
  // Where the call leaves the caller.
  u32 policy, rt_priority;
  s32 prio, nice;
  u32 mask;
};

// The caller starts every call as a SCHED_NORMAL task at nice 0, on CPU 0 only, unless the
// previous call changed that.
const Call calls[] = {
    {"normal at priority 5", 156, 0, SCHED_NORMAL, Data::param, 5, true, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"FIFO at 0", 156, 0, SCHED_FIFO, Data::param, 0, true, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"FIFO at 100", 156, 0, SCHED_FIFO, Data::param, 100, true, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"policy 3", 156, 0, 3, Data::param, 0, true, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"no parameter", 156, 0, SCHED_FIFO, Data::null_param, 0, true, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"negative pid", 156, -1, SCHED_FIFO, Data::param, 1, true, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"bad pointer", 156, 0, SCHED_FIFO, Data::bad, 0, true, -EFAULT, SCHED_NORMAL, 0, 120, 0, 1},
    {"missing pid", 156, kMissingPid, SCHED_FIFO, Data::param, 1, true, -ESRCH, SCHED_NORMAL, 0, 120, 0, 1},
    {"FIFO without the capability", 156, 0, SCHED_FIFO, Data::param, 1, false, -EPERM, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority max FIFO", 159, SCHED_FIFO, 0, Data::none, 0, false, 99, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority max RR", 159, SCHED_RR, 0, Data::none, 0, false, 99, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority max NORMAL", 159, SCHED_NORMAL, 0, Data::none, 0, false, 0, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority max 3", 159, 3, 0, Data::none, 0, false, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority min FIFO", 160, SCHED_FIFO, 0, Data::none, 0, false, 1, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority min RR", 160, SCHED_RR, 0, Data::none, 0, false, 1, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority min NORMAL", 160, SCHED_NORMAL, 0, Data::none, 0, false, 0, SCHED_NORMAL, 0, 120, 0, 1},
    {"priority min 3", 160, 3, 0, Data::none, 0, false, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"interval at nice 0", 161, 0, 0, Data::timespec, 100001257, false, 0, SCHED_NORMAL, 0, 120, 0, 1},
    {"interval of a missing pid", 161, kMissingPid, 0, Data::timespec, 0, false, -ESRCH, SCHED_NORMAL, 0, 120, 0, 1},
    {"affinity length 3", 242, 0, 3, Data::mask, 0, false, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"affinity length 8", 242, 0, 8, Data::mask, 1, false, 4, SCHED_NORMAL, 0, 120, 0, 1},
    {"mask without CPU 0", 241, 0, 4, Data::mask, 2, false, -EINVAL, SCHED_NORMAL, 0, 120, 0, 1},
    {"mask of a missing pid", 241, kMissingPid, 4, Data::mask, 1, false, -ESRCH, SCHED_NORMAL, 0, 120, 0, 1},
    {"mask with CPU 0", 241, 0, 4, Data::mask, 3, false, 0, SCHED_NORMAL, 0, 120, 0, 3},
    {"nice -1 without the capability", 34, -1, 0, Data::none, 0, false, -EPERM, SCHED_NORMAL, 0, 120, 0, 3},
    {"nice 100", 34, 100, 0, Data::none, 0, false, 0, SCHED_NORMAL, 0, 139, 19, 3},
    {"nice -19 with it", 34, -19, 0, Data::none, 0, true, 0, SCHED_NORMAL, 0, 120, 0, 3},
    {"RR at 10", 156, 0, SCHED_RR, Data::param, 10, true, 0, SCHED_RR, 10, 89, 0, 3},
    {"interval of RR at nice 0", 161, 0, 0, Data::timespec, 100001257, false, 0, SCHED_RR, 10, 89, 0, 3},
    {"get scheduler", 157, 0, 0, Data::none, 0, false, SCHED_RR, SCHED_RR, 10, 89, 0, 3},
    {"get scheduler of a missing pid", 157, kMissingPid, 0, Data::none, 0, false, -ESRCH, SCHED_RR, 10, 89, 0, 3},
    {"get parameter", 155, 0, 0, Data::param, 10, false, 0, SCHED_RR, 10, 89, 0, 3},
    {"get parameter into nothing", 155, 0, 0, Data::null_param, 0, false, -EINVAL, SCHED_RR, 10, 89, 0, 3},
    {"set parameter keeps the policy", 154, 0, 0, Data::param, 50, true, 0, SCHED_RR, 50, 49, 0, 3},
    {"FIFO at 99", 156, 0, SCHED_FIFO, Data::param, 99, true, 0, SCHED_FIFO, 99, 0, 0, 3},
    {"interval of FIFO", 161, 0, 0, Data::timespec, 0, false, 0, SCHED_FIFO, 99, 0, 0, 3},
    {"yield", 158, 0, 0, Data::none, 0, false, 0, SCHED_FIFO, 99, 0, 0, 3},
    {"back to normal", 156, 0, SCHED_NORMAL, Data::param, 0, true, 0, SCHED_NORMAL, 0, 120, 0, 3},
};
constexpr int kCalls = sizeof calls / sizeof calls[0];

struct Seen {
  long result;
  u32 policy, rt_priority;
  s32 prio, nice;
  u32 mask;
  tavro::sched_param param;
  tavro::timespec interval;
  u8 mask_bytes[8];
};
Seen seen[kCalls];
volatile u32 calls_done;

// Each call with the arguments its row takes.
long make_call(const Call& c, u32 data) {
  u32 first = (u32)c.first;
  switch (c.nr) {
    case 34:   // nice(increment)
    case 157:  // sched_getscheduler(pid)
    case 159:  // sched_get_priority_max(policy)
    case 160:  // sched_get_priority_min(policy)
      return QV_SYSCALL1(c.nr, first);
    case 158:  // sched_yield()
      return QV_SYSCALL0(c.nr);
    case 154:  // sched_setparam(pid, param)
    case 155:  // sched_getparam(pid, param)
    case 161:  // sched_rr_get_interval(pid, interval)
      return QV_SYSCALL2(c.nr, first, data);
    default:   // sched_setscheduler(pid, policy, param), sched_{set,get}affinity(pid, len, mask)
      return QV_SYSCALL3(c.nr, first, (u32)c.second, data);
  }
}

void make_calls(void*) {
  task_struct* me = current;
  // The priority of nice 0 itself, whatever the sleep average gave at the fork.
  set_user_nice(me, 1);
  set_user_nice(me, 0);
  for (int i = 0; i < kCalls; i++) {
    const Call& c = calls[i];
    // The call's memory is on this task's stack: machine memory the copies can lock.
    Seen s;
    if (c.capable)
      me->cap_effective |= 1u << CAP_SYS_NICE;
    else
      me->cap_effective &= ~(1u << CAP_SYS_NICE);
    s.param.sched_priority = c.nr == 155 ? -1 : (s32)c.value;
    for (u8& b : s.mask_bytes) b = 0xAA;
    if (c.nr == 241) *reinterpret_cast<u32*>(s.mask_bytes) = c.value;
    u32 data = 0;
    switch (c.data) {
      case Data::none:
      case Data::null_param: break;
      case Data::param: data = reinterpret_cast<u32>(&s.param); break;
      case Data::bad: data = kBad; break;
      case Data::mask: data = reinterpret_cast<u32>(s.mask_bytes); break;
      case Data::timespec: data = reinterpret_cast<u32>(&s.interval); break;
    }
    s.result = make_call(c, data);
    s.policy = me->policy;
    s.rt_priority = me->rt_priority;
    s.prio = me->prio;
    s.nice = task_nice(me);
    s.mask = me->cpus_allowed;
    seen[i] = s;
  }
  calls_done = 1;
}

TEST_F(Policy, CallsThroughTheTable) {
  cpu_callout_map = 1;
  boot();
  init_task.cpus_allowed = 1;  // the forked caller starts on CPU 0 only
  start_task(make_calls, nullptr, "caller");
  ASSERT_TRUE(wait_until([] { return calls_done != 0; }, 10000));
  for (int i = 0; i < kCalls; i++) {
    const Call& c = calls[i];
    const Seen& s = seen[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.result, c.expect);
    EXPECT_EQ(s.policy, c.policy);
    EXPECT_EQ(s.rt_priority, c.rt_priority);
    EXPECT_EQ(s.prio, c.prio);
    EXPECT_EQ(s.nice, c.nice);
    EXPECT_EQ(s.mask, c.mask);
    if (c.nr == 155 && c.expect == 0) EXPECT_EQ(s.param.sched_priority, (s32)c.value);
    if (c.nr == 161 && c.expect == 0) {
      EXPECT_EQ(s.interval.tv_sec, 0);
      EXPECT_EQ(s.interval.tv_nsec, (s32)c.value);
    }
    if (c.nr == 242 && c.expect == 4) {
      EXPECT_EQ(*reinterpret_cast<const u32*>(s.mask_bytes), c.value);
      for (int b = 4; b < 8; b++) EXPECT_EQ(s.mask_bytes[b], 0xAA) << b;  // 4 bytes only
    }
  }
}

// set_user_nice directly: outside -20..19 it is ignored; on a real-time task it changes only
// the static priority.
TEST_F(Policy, UserNiceIgnoresTwentyAndLeavesARealTimePriority) {
  boot();
  struct Nice {
    s32 static_after_20, prio_after_20;
    s32 static_rt, prio_rt;
    volatile u32 done;
  };
  static Nice n = {};
  start_task(+[](void* a) {
    auto* n = static_cast<Nice*>(a);
    task_struct* me = current;
    s32 static_before = me->static_prio, prio_before = me->prio;
    set_user_nice(me, 20);
    n->static_after_20 = me->static_prio - static_before;
    n->prio_after_20 = me->prio - prio_before;
    me->cap_effective |= 1u << CAP_SYS_NICE;
    tavro::sched_param p = {10};  // on the task's stack: machine memory
    sys_sched_setscheduler(0, SCHED_FIFO, &p);
    set_user_nice(me, 5);
    n->static_rt = me->static_prio;
    n->prio_rt = me->prio;
    p.sched_priority = 0;
    sys_sched_setscheduler(0, SCHED_NORMAL, &p);
    n->done = 1;
  }, &n, "nice");
  ASSERT_TRUE(wait_until([] { return n.done != 0; }));
  EXPECT_EQ(n.static_after_20, 0);
  EXPECT_EQ(n.prio_after_20, 0);
  EXPECT_EQ(n.static_rt, 125);
  EXPECT_EQ(n.prio_rt, 89);
}

}  // namespace
