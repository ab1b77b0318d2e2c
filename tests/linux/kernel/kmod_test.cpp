// Module requests: names, the khelper queue, an empty path, a request whose program cannot
// start (no root directory), the execve it makes through the gate when there is a root, and
// the limit on requests running at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/linux/kernel/module_fixture.h"
#include "tests/os2/arch/probe_row.h"

#include "asm/semaphore.h"
#include "linux/fs_struct.h"
#include "linux/kmod.h"
#include "linux/signal.h"
#include "linux/string.h"
#include "linux/workqueue.h"

extern "C" int QVRX_INITCALL_6usermodehelper_init(void);

// The kernel's errno, beside the C library's macro of that name.
#pragma push_macro("errno")
#undef errno
namespace tavro {
extern int errno;
}
namespace {
int& kernel_errno = tavro::errno;
}
#pragma pop_macro("errno")

namespace {

using namespace tavro;
using module_fixture::Modules;
using module_fixture::Worker;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

// What the gate's execve row was asked for.
struct Execve {
  char path[64];
  char argv[6][64];
  char envp[6][64];
  int calls;
};
Execve g_execve;

void copy_vector(char (*to)[64], char** from) {
  for (int i = 0; i < 6 && from && from[i]; i++) strlcpy(to[i], from[i], 64);
}

int probe_execve(pt_regs regs) {
  strlcpy(g_execve.path, reinterpret_cast<const char*>(regs.ebx), sizeof g_execve.path);
  copy_vector(g_execve.argv, reinterpret_cast<char**>(regs.ecx));
  copy_vector(g_execve.envp, reinterpret_cast<char**>(regs.edx));
  g_execve.calls++;
  return -ENOSYS;
}

class ModuleRequests : public Modules {
 protected:
  // The tasks there are; the helpers' tasks, once they have all gone, leave it as it was.
  static int tasks() {
    int n = 0;
    read_lock(&tasklist_lock);
    for (task_struct* p = next_task(&init_task); p != &init_task; p = next_task(p)) n++;
    read_unlock(&tasklist_lock);
    return n;
  }
  static task_struct* khelper() { return khelper_wq->cpu_wq[0].thread; }
  // The children of khelper, zombies among them: khelper ignores SIGCHLD, so its helpers
  // reap themselves.
  static int helpers() {
    int n = 0;
    read_lock(&tasklist_lock);
    list_head* head = &khelper()->children;
    for (list_head* l = head->next; l != head; l = l->next) n++;
    read_unlock(&tasklist_lock);
    return n;
  }
  long request(const std::string& name) {
    char* text = place(name);
    long result = 1;
    run([&] { result = request_module("%s", text); });
    return result;
  }
  void start_khelper() {
    run([] { QVRX_INITCALL_6usermodehelper_init(); });
    ASSERT_NE(khelper_wq, nullptr);
  }
};

TEST_F(ModuleRequests, NamesTheQueueAndAnEmptyPath) {
  EXPECT_EQ(request("foo"), -EBUSY);  // before usermodehelper_init
  start_khelper();
  EXPECT_STREQ(khelper()->comm, "khelper");
  int before = tasks();
  EXPECT_EQ(request(std::string(60, 'm')), -ENAMETOOLONG);
  EXPECT_EQ(tasks(), before);
  EXPECT_EQ(atomic_read(&kmod_concurrent), 0);
  modprobe_path[0] = 0;
  EXPECT_EQ(request("foo"), 0);
  EXPECT_EQ(tasks(), before);
  tavro::strcpy(modprobe_path, "/sbin/modprobe");
  EXPECT_EQ(log(), "");
}

TEST_F(ModuleRequests, WithoutARootDirectoryTheRequestFailsAtOnce) {
  start_khelper();
  int before = tasks();
  EXPECT_EQ(request("foo"), -ENOENT);
  EXPECT_EQ(atomic_read(&kmod_concurrent), 0);
  EXPECT_TRUE(wait_until([&] { return helpers() == 0 && tasks() == before; }));
  EXPECT_EQ(g_execve.calls, 0);
  // A thread that lends init_mm is a kernel thread: allowing a signal keeps it.
  constexpr u32 kIgnore = 1;
  u32 handler = kIgnore;
  run([&] {
    k_sigaction sa = {};
    sa.sa_handler_ = kIgnore;
    do_sigaction(SIGCHLD, &sa, nullptr);
    allow_signal(SIGCHLD);
    handler = current->sighand->action[SIGCHLD - 1].sa_handler_;
  });
  EXPECT_NE(handler, kIgnore);
}

// Without waiting: the vfork holds khelper until the exec step is over, and its error is the
// answer.
TEST_F(ModuleRequests, AHelperNotWaitedForAnswersOnceItsExecIsOver) {
  start_khelper();
  long result = 1;
  run([&] {
    char arg[] = "x";
    char* argv[] = {modprobe_path, arg, nullptr};
    char* envp[] = {nullptr};
    result = call_usermodehelper(modprobe_path, argv, envp, 0);
  });
  EXPECT_EQ(result, -ENOENT);
  EXPECT_TRUE(wait_until([] { return helpers() == 0; }));
}

TEST_F(ModuleRequests, WithARootTheHelperExecutesModprobeThroughTheGate) {
  ProbeRow execve(11, entry_of(probe_execve));
  start_khelper();
  static u8 stand_in_root;
  dentry* saved = khelper()->fs->root;
  khelper()->fs->root = reinterpret_cast<dentry*>(&stand_in_root);
  kernel_errno = 0;
  EXPECT_EQ(request("foo"), -ENOSYS);
  khelper()->fs->root = saved;
  EXPECT_EQ(g_execve.calls, 1);
  EXPECT_STREQ(g_execve.path, "/sbin/modprobe");
  const char* argv[] = {"/sbin/modprobe", "-q", "--", "foo"};
  for (int i = 0; i < 4; i++) EXPECT_STREQ(g_execve.argv[i], argv[i]) << i;
  EXPECT_STREQ(g_execve.argv[4], "");
  const char* envp[] = {"HOME=/", "TERM=linux", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"};
  for (int i = 0; i < 3; i++) EXPECT_STREQ(g_execve.envp[i], envp[i]) << i;
  EXPECT_STREQ(g_execve.envp[3], "");
  EXPECT_EQ(kernel_errno, ENOSYS);
  EXPECT_EQ(atomic_read(&kmod_concurrent), 0);
}

struct Hold {
  work_struct work;
  semaphore released;
  volatile u32 running;
};

TEST_F(ModuleRequests, TooManyAtOnceAreRefusedAndTheRestReturnWhenKhelperIsFree) {
  start_khelper();
  constexpr int kWaiting = 20;
  std::vector<Worker*> requesters;
  for (int i = 0; i < kWaiting; i++) requesters.push_back(start_worker("requester"));
  static Hold hold;
  sema_init(&hold.released, 0);
  hold.running = 0;
  INIT_WORK(
      &hold.work,
      [](void* a) {
        auto* h = static_cast<Hold*>(a);
        h->running = 1;
        down(&h->released);
      },
      &hold);
  run([] { queue_work(khelper_wq, &hold.work); });
  ASSERT_TRUE(wait_until([] { return hold.running != 0; }));

  int saved_max = max_threads;
  max_threads = 40;  // at most 20 at once
  char* name = place(std::string("foo"));
  std::vector<long> results(kWaiting, 1);
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < kWaiting; i++) jobs.push_back([&results, i, name] { results[i] = request_module("%s", name); });
  for (int i = 0; i < kWaiting; i++) post(requesters[i], jobs[i]);
  ASSERT_TRUE(wait_until([] { return atomic_read(&kmod_concurrent) == kWaiting; }));

  long refused[7];
  run([&] {
    for (long& r : refused) r = request_module("%s", name);
  });
  for (long r : refused) EXPECT_EQ(r, -ENOMEM);
  EXPECT_EQ(probe_rows::count(log(), "<3>request_module: runaway loop modprobe foo\n"), 5u);
  for (Worker* w : requesters) EXPECT_FALSE(done(w));

  max_threads = saved_max;  // the helpers' threads may be made again
  run([] { up(&hold.released); });
  for (Worker* w : requesters) EXPECT_TRUE(wait_until([w, this] { return done(w); }, 20000));
  for (long r : results) EXPECT_EQ(r, -ENOENT);
  EXPECT_EQ(atomic_read(&kmod_concurrent), 0);
}

}  // namespace
