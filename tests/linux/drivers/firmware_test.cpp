// Firmware loading: requests a task makes for a platform device, served (or not) by a loader
// program that mounts sysfs through the door, finds class/firmware/<bus_id> by itself and
// writes "loading" and "data"; the class's timeout; the asynchronous request on its thread; the
// hot-plug variables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/drivers/sysfs_programs.h"
#include "tests/linux/fs/sysfs_fixture.h"
#include "tests/dev32/storm.h"

#include "asm/errno.h"
#include "linux/device.h"
#include "linux/firmware.h"
#include "linux/jiffies.h"
#include "linux/kmod.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/workqueue.h"
#include "os2/qvvars.h"

extern "C" int QVRX_INITCALL_6firmware_class_init(void);
extern "C" int QVRX_INITCALL_6usermodehelper_init(void);

namespace {

using namespace tavro;
using namespace sysfs_programs;

constexpr const char* kLoading = "/sys/class/firmware/fwdev0/loading";
constexpr const char* kData = "/sys/class/firmware/fwdev0/data";
constexpr u32 kImageMax = 16384;

// In the program: opens the request's file once it is there (bounded), or answers the last
// open's error.
long wait_and_open(Door& d, sim::ProgramContext& ctx, const char* path) {
  long fd = -ENOENT;
  // The path once: each put takes program memory of its own.
  const u32 name = addr(put(ctx, path));
  for (int i = 0; i < 1000000 && fd < 0; i++) {
    fd = d.call(nr::sys_open, {name, tavro::FILE_FL_RDWR, 0});
    if (fd < 0) d.call(nr::sys_sched_yield, {});
  }
  return fd;
}

// The same, sysfs mounted first.
long mount_and_wait(Door& d, sim::ProgramContext& ctx, const char* path) {
  if (long m = mount_sys(d, ctx)) return m;
  return wait_and_open(d, ctx, path);
}

// One request_firmware on a task of its own, and what it got.
struct Request {
  const char* name;
  device* dev;
  int answer;
  u32 size;
  u8 bytes[kImageMax];
  unsigned long began, ended;
  volatile bool done;
};

void ask(Request* r) {
  const fw_image* fw = nullptr;
  r->began = jiffies;
  r->answer = request_firmware(&fw, r->name, r->dev);
  r->ended = jiffies;
  if (fw) {
    r->size = fw->size;
    tavro::memcpy(r->bytes, fw->data, fw->size < kImageMax ? fw->size : kImageMax);
  }
  release_firmware(fw);
  r->done = true;
}

class Firmware : public vfs::SysfsMachine {
 protected:
  // With tick, the clock tick runs as on a booted system: jiffies stays current while no
  // timer is armed, so a request started after a quiet while gets its whole timeout.
  explicit Firmware(bool tick = false) : SysfsMachine(10.0, tick) {}
  void SetUp() override {
    // The memory vmalloc measures an image's buffer against, as a booted system finds it.
    num_physpages = linux_tasks::kMemPages;
    SysfsMachine::SetUp();
    driver_init();
    ASSERT_EQ(initcall(QVRX_INITCALL_6firmware_class_init), 0);
    int registered = 1;
    run([&] { registered = platform_device_register(&fwdev_); });
    ASSERT_EQ(registered, 0);
    qv_printk_clear();
  }
  // Driver code writes text to a sysfs file: the answer.
  int store(const char* path, const char* text) {
    int answer = 1;
    run([&] {
      file f;
      answer = vfs::sysfs_open(path, 1, &f);
      if (answer) return;
      answer = vfs::sysfs_write(&f, text, (u32)tavro::strlen(text));
      vfs::sysfs_close(&f);
    });
    return answer;
  }
  // Starts r asking for name.
  task_struct* request(Request* r, const char* name = "test.bin") {
    static std::function<void()> body;
    r->name = name;
    r->dev = &fwdev_.dev;
    r->done = false;
    body = [r] { ask(r); };
    return start(&body, "requester");
  }
  // A loader program: waits for the request's files (mounting sysfs first unless it is
  // mounted), loads the image in writes of a page at most, and unmounts. The answers: the
  // open (1), "loading" 1, each write, "loading" 0.
  std::vector<long> load(const std::string& image, bool mount = true) {
    std::vector<long> answers;
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      long fd = mount ? mount_and_wait(d, ctx, kData) : wait_and_open(d, ctx, kData);
      answers.push_back(fd >= 0);
      answers.push_back(write_file(d, ctx, kLoading, "1"));
      for (u32 at = 0; at < image.size(); at += 4096)
        answers.push_back(door::pwrite64(d, (u32)fd, put(ctx, image.substr(at, 4096)),
                                         (u32)std::min<size_t>(4096, image.size() - at), at));
      answers.push_back(write_file(d, ctx, kLoading, "0"));
      d.call(nr::sys_close, {(u32)fd});
      unmount_sys(d, ctx);
      return 0;
    });
    return answers;
  }
  static plat_device fwdev_;
};
plat_device Firmware::fwdev_ = {"fwdev", 0, {}};


long write_at(Door& d, sim::ProgramContext& ctx, long fd, const std::string& bytes, u32 at) {
  return door::pwrite64(d, (u32)fd, put(ctx, bytes), (u32)bytes.size(), at);
}

std::string pattern(u32 n, u32 seed) {
  std::string s(n, '\0');
  for (u32 i = 0; i < n; i++) s[i] = (char)((i * 7 + seed) & 0xFF);
  return s;
}

TEST_F(Firmware, TheTimeoutFileReadsTenAndKeepsWhatIsWritten) {
  EXPECT_EQ(cat("class/firmware/timeout"), "10\n");
  EXPECT_EQ(store("class/firmware/timeout", "-5"), 2);
  EXPECT_EQ(cat("class/firmware/timeout"), "-5\n");
  EXPECT_EQ(store("class/firmware/timeout", "2"), 1);
  EXPECT_EQ(cat("class/firmware/timeout"), "2\n");
}

TEST_F(Firmware, ALoaderWritesAnImageInTwoWritesAndTheRequestReturnsIt) {
  static Request r;
  const std::string image = pattern(5000, 3);
  task_struct* t = request(&r);
  std::vector<long> answers;
  std::string loading_while, past_end;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long loading = mount_and_wait(d, ctx, kLoading);
    long data = d.call(nr::sys_open, {addr(put(ctx, kData)), tavro::FILE_FL_RDWR, 0});
    answers.push_back(loading >= 0 && data >= 0);
    answers.push_back(write_file(d, ctx, kLoading, "1"));
    loading_while = read_file(d, ctx, kLoading);
    answers.push_back(write_at(d, ctx, data, image.substr(0, 4096), 0));
    answers.push_back(write_at(d, ctx, data, image.substr(4096), 4096));
    char* buf = put(ctx, std::string(64, '\0'));
    answers.push_back(door::pread64(d, (u32)data, buf, 64, 6000));  // past the image
    answers.push_back(door::pread64(d, (u32)data, buf, 64, 4990));  // its last ten bytes
    answers.push_back(write_file(d, ctx, kLoading, "0"));
    // The request takes the image and goes: its files stay open, and answer -ENODEV.
    for (int i = 0; i < 1000000 && !r.done; i++) d.call(nr::sys_sched_yield, {});
    answers.push_back(door::pread64(d, (u32)data, buf, 64, 0));
    answers.push_back(write_file(d, ctx, kLoading, "1"));
    d.call(nr::sys_close, {(u32)data});
    d.call(nr::sys_close, {(u32)loading});
    past_end = read_file(d, ctx, kLoading);
    unmount_sys(d, ctx);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_EQ(answers, (std::vector<long>{1, 1, 4096, 904, 0, 10, 1, -ENODEV, -ENOENT}));
  EXPECT_EQ(loading_while, "1\n");
  EXPECT_EQ(r.answer, 0);
  ASSERT_EQ(r.size, 5000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes), 5000), image);
  EXPECT_FALSE(exists("class/firmware/fwdev0")) << "the class device went with the request";
  EXPECT_EQ(past_end, error(-ENOENT));
  EXPECT_EQ(printk_text(), "");
}

struct Ending {
  const char* what;
  std::vector<std::string> loading;  // written in order, with no data
  const char* printed;
};

TEST_F(Firmware, AnEmptyOrAbortedLoadGivesNoImage) {
  const Ending endings[] = {
      {"1 then 0 without data", {"1", "0"}, ""},
      {"an unexpected value", {"1", "7"}, "<3>firmware_loading_store: unexpected value (7)\n"},
      {"0 while not loading", {"0"}, "<3>firmware_loading_store: unexpected value (0)\n"},
      {"-1 aborts", {"1", "-1"}, ""},
  };
  for (const Ending& e : endings) {
    static Request r;
    qv_printk_clear();
    task_struct* t = request(&r);
    std::vector<long> answers;
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      long fd = mount_and_wait(d, ctx, kLoading);
      d.call(nr::sys_close, {(u32)fd});
      for (const std::string& text : e.loading) answers.push_back(write_file(d, ctx, kLoading, text));
      unmount_sys(d, ctx);
      return 0;
    });
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000)) << e.what;
    std::vector<long> counts;
    for (const std::string& text : e.loading) counts.push_back((long)text.size());
    EXPECT_EQ(answers, counts) << e.what << ": the written count for every value";
    EXPECT_EQ(r.answer, -ENOENT) << e.what;
    EXPECT_EQ(r.size, 0u) << e.what;
    EXPECT_EQ(printk_text(), e.printed) << e.what;
    EXPECT_FALSE(exists("class/firmware/fwdev0")) << e.what;
  }
}

TEST_F(Firmware, NobodyServingGivesNoImageAfterTheTimeoutAndZeroWaitsForALoader) {
  static Request r;
  ASSERT_EQ(store("class/firmware/timeout", "2"), 1);
  task_struct* t = request(&r);
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 60000));
  EXPECT_EQ(r.answer, -ENOENT);
  EXPECT_GE(r.ended - r.began, 2 * HZ);
  EXPECT_FALSE(exists("class/firmware/fwdev0"));

  // No timer: a minute of machine time passes, and the request still waits for its loader.
  ASSERT_EQ(store("class/firmware/timeout", "0"), 1);
  t = request(&r);
  ASSERT_TRUE(wait_until([&] { return blocked(t) && exists("class/firmware/fwdev0"); }, 20000));
  tm_.machine().advance_clock(60000);
  EXPECT_FALSE(r.done);
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    if (mount_sys(d, ctx)) return 1;
    write_file(d, ctx, kLoading, "-1");
    unmount_sys(d, ctx);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_EQ(r.answer, -ENOENT);
}

TEST_F(Firmware, AWriteFarPastTheBufferGrowsItToHoldTheWriteAndTheGapReadsAsZeros) {
  static Request r;
  const std::string bytes = pattern(100, 9);
  // No timer: the request waits between the two programs.
  ASSERT_EQ(store("class/firmware/timeout", "0"), 1);
  task_struct* t = request(&r);
  long wrote = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long fd = mount_and_wait(d, ctx, kData);
    write_file(d, ctx, kLoading, "1");
    wrote = write_at(d, ctx, fd, bytes, 8192);
    d.call(nr::sys_close, {(u32)fd});
    return 0;
  });
  // Only the kernel knows the buffer's size: a look at the request.
  u32 buf_size = 0;
  run([&] {
    dentry* dir = vfs::sysfs_find("class/firmware/fwdev0");
    if (!dir) return;
    auto* cd = reinterpret_cast<class_device*>(reinterpret_cast<char*>(dir->d_fsdata) -
                                               __builtin_offsetof(class_device, kobj));
    buf_size = static_cast<fw_request*>(cd->class_data)->buf_size;
    dput(dir);
  });
  std::string gap;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long fd = d.call(nr::sys_open, {addr(put(ctx, kData)), tavro::FILE_FL_RDONLY, 0});
    char* buf = put(ctx, std::string(4096, '\1'));
    long n = door::pread64(d, (u32)fd, buf, 4096, 4096);
    gap.assign(buf, n > 0 ? (size_t)n : 0);
    d.call(nr::sys_close, {(u32)fd});
    write_file(d, ctx, kLoading, "0");
    unmount_sys(d, ctx);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_EQ(wrote, 100);
  EXPECT_EQ(buf_size, 12288u);
  EXPECT_EQ(gap, std::string(4096, '\0'));
  EXPECT_EQ(r.answer, 0);
  ASSERT_EQ(r.size, 8292u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes), 8192), std::string(8192, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes) + 8192, 100), bytes);
}

// A program's offsets past any image it could give: a read finds nothing, a write aborts the
// request without touching memory.
TEST_F(Firmware, OffsetsPastAnyImageReadNothingAndAWriteThereAbortsTheRequest) {
  struct Far {
    u64 at;
    u32 count;
  };
  const Far writes[] = {{0x7FFFFF00ull, 512}, {1ull << 40, 16}, {0x7FFFFFFFFFFFFF00ull, 16}};
  for (const Far& w : writes) {
    static Request r;
    qv_printk_clear();
    task_struct* t = request(&r);
    long read_far = 1, wrote = 0, after = 0;
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      long fd = mount_and_wait(d, ctx, kData);
      write_file(d, ctx, kLoading, "1");
      char* buf = put(ctx, std::string(w.count, 'x'));
      read_far = door::pread64(d, (u32)fd, buf, w.count, w.at);
      wrote = door::pwrite64(d, (u32)fd, buf, w.count, w.at);
      for (int i = 0; i < 1000000 && !r.done; i++) d.call(nr::sys_sched_yield, {});
      after = door::pwrite64(d, (u32)fd, buf, w.count, 0);
      d.call(nr::sys_close, {(u32)fd});
      unmount_sys(d, ctx);
      return 0;
    });
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000)) << w.at;
    EXPECT_EQ(read_far, 0) << w.at;
    EXPECT_EQ(wrote, -ENOMEM) << w.at;
    EXPECT_EQ(printk_text(), "<3>fw_realloc_buffer: unable to alloc buffer\n") << w.at;
    EXPECT_EQ(r.answer, -ENOENT) << w.at;
    EXPECT_EQ(after, -ENODEV) << w.at;
  }
}

TEST_F(Firmware, ASecondRequestForADeviceWithOnePendingFailsToRegister) {
  static Request first, second;
  task_struct* t1 = request(&first);
  ASSERT_TRUE(wait_until([&] { return exists("class/firmware/fwdev0"); }, 20000));
  static std::function<void()> body = [] { ask(&second); };
  second.name = "other.bin";
  second.dev = &fwdev_.dev;
  task_struct* t2 = start(&body, "second");
  ASSERT_TRUE(wait_until([&] { return finished(t2); }, 20000));
  EXPECT_EQ(second.answer, -EEXIST);
  EXPECT_TRUE(printed("<3>fw_register_class_device: class_device_register failed\n"));
  EXPECT_FALSE(first.done);
  ASSERT_EQ(store("class/firmware/fwdev0/loading", "-1"), 2);
  ASSERT_TRUE(wait_until([&] { return finished(t1); }, 20000));
  EXPECT_EQ(first.answer, -ENOENT);
}

// ---- the asynchronous request ----

struct Continued {
  bool had_image;
  u32 size;
  char comm[16];
  u32 calls;
};
Continued g_cont;
void note_image(const fw_image* fw, void* context) {
  auto* c = static_cast<Continued*>(context);
  c->had_image = fw != nullptr;
  c->size = fw ? fw->size : 0;
  tavro::strlcpy(c->comm, current->comm, sizeof c->comm);
  c->calls++;
}

module g_module;

TEST_F(Firmware, AnAsynchronousRequestContinuesOnItsOwnThreadAndGivesTheModuleBack) {
  g_cont = {};
  g_module.state = MODULE_STATE_LIVE;
  unsigned refs_before = 0, refs_during = 0;
  int answer = 1;
  run([&] {
    refs_before = module_refcount(&g_module);
    answer = request_firmware_nowait(&g_module, "a-rather-long-name.bin", &fwdev_.dev, &g_cont, note_image);
    refs_during = module_refcount(&g_module);
  });
  ASSERT_EQ(answer, 0);
  EXPECT_EQ(refs_during, refs_before + 1);
  load("abc");
  ASSERT_TRUE(wait_until([&] { return g_cont.calls == 1; }, 20000));
  EXPECT_TRUE(g_cont.had_image);
  EXPECT_EQ(g_cont.size, 3u);
  EXPECT_STREQ(g_cont.comm, "firmware/a-rath") << "cut to the command name";
  unsigned refs_after = 99;
  ASSERT_TRUE(wait_until([&] {
    run([&] { refs_after = module_refcount(&g_module); });
    return refs_after == refs_before;
  }, 20000));
}

TEST_F(Firmware, AThreadThatCannotStartContinuesWithNothingAndLeavesNothingHeld) {
  g_cont = {};
  g_module.state = MODULE_STATE_LIVE;
  unsigned refs_before = 0, refs_after = 0;
  u32 jobs_before = 0, jobs_after = 0;
  int answer = 0;
  kmem_cache_s* jobs = cache_named("size-128");
  ASSERT_NE(jobs, nullptr);
  run([&] {
    // Set here: the task running this was made already.
    tm_.machine().refuse_thread_create(1);
    refs_before = module_refcount(&g_module);
    jobs_before = objects_in_use(jobs);
    answer = request_firmware_nowait(&g_module, "x.bin", &fwdev_.dev, &g_cont, note_image);
    refs_after = module_refcount(&g_module);
    jobs_after = objects_in_use(jobs);
  });
  EXPECT_LT(answer, 0);
  EXPECT_EQ(g_cont.calls, 1u);
  EXPECT_FALSE(g_cont.had_image);
  EXPECT_EQ(refs_after, refs_before);
  EXPECT_EQ(jobs_after, jobs_before) << "the job was freed";
}

// The request is announced only through the empty hot-plug call: with khelper running, a
// served request queues it nothing and it starts no program; the loader alone finds the files.
TEST_F(Firmware, ARequestStartsNoProgramAndKhelperRunsNothing) {
  ASSERT_EQ(initcall(QVRX_INITCALL_6usermodehelper_init), 0);
  ASSERT_NE(khelper_wq, nullptr);
  struct Khelper {
    s32 queued, done;
    u32 children;
  };
  auto look = [this] {
    Khelper k = {};
    run([&] {
      cpu_workqueue_struct* cwq = &khelper_wq->cpu_wq[0];
      k.queued = cwq->insert_sequence;
      k.done = cwq->remove_sequence;
      read_lock(&tasklist_lock);
      for (list_head* l = cwq->thread->children.next; l != &cwq->thread->children; l = l->next) k.children++;
      read_unlock(&tasklist_lock);
    });
    return k;
  };
  const Khelper before = look();
  static Request r;
  task_struct* t = request(&r);
  ASSERT_TRUE(wait_until([&] { return blocked(t) && exists("class/firmware/fwdev0"); }, 20000));
  const Khelper waiting = look();
  load("image");
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  const Khelper after = look();
  EXPECT_EQ(r.answer, 0);
  EXPECT_EQ(r.size, 5u);
  for (const Khelper& k : {waiting, after}) {
    EXPECT_EQ(k.queued, before.queued) << "nothing was queued on khelper";
    EXPECT_EQ(k.done, before.done);
    EXPECT_EQ(k.children, 0u) << "khelper started no helper";
  }
  EXPECT_EQ(atomic_read(&kmod_concurrent), 0);
}

// ---- hot-plug variables ----

TEST_F(Firmware, TheHotplugVariablesNameTheImageOnceTheRequestIsReady) {
  struct Case {
    u32 status;
    int buffer, slots;
    int answer;
    const char* first;
  };
  const Case cases[] = {
      {0, 64, 4, -ENODEV, ""},
      {1u << FW_STATUS_READY, 39, 4, -ENOMEM, ""},
      {1u << FW_STATUS_READY, 40, 1, -ENOMEM, ""},
      {1u << FW_STATUS_READY, 40, 4, 0, "FIRMWARE=test.bin"},
  };
  for (const Case& c : cases) {
    static fw_request req;
    static class_device cd;
    static char buffer[64];
    static char* envp[4];
    int answer = 1;
    run([&] {
      tavro::memset(&req, 0, sizeof req);
      tavro::strlcpy(req.name_buf, "test.bin", sizeof req.name_buf);
      req.status = c.status;
      cd.class_data = &req;
      envp[0] = nullptr;
      answer = firmware_class_hotplug(&cd, envp, c.slots, buffer, c.buffer);
    });
    EXPECT_EQ(answer, c.answer) << c.buffer;
    EXPECT_EQ(std::string(envp[0] ? envp[0] : ""), c.first) << c.buffer;
  }
}


// A program keeps a finished request's files open while the next request for the device
// starts: the paths reach the new request's files, the old ones answer -ENODEV.
TEST_F(Firmware, ANewRequestIsServedWhileAFinishedOnesFilesAreOpen) {
  static Request first, second;
  ASSERT_EQ(store("class/firmware/timeout", "0"), 1);
  task_struct* t = request(&first);
  std::vector<long> answers;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long old_data = mount_and_wait(d, ctx, kData);
    long old_loading = d.call(nr::sys_open, {addr(put(ctx, kLoading)), tavro::FILE_FL_RDWR, 0});
    d.call(nr::sys_write, {(u32)old_loading, addr(put(ctx, "-1")), 2});
    for (int i = 0; i < 1000000 && !first.done; i++) d.call(nr::sys_sched_yield, {});
    static std::function<void()> body = [] { ask(&second); };
    second.name = "second.bin";
    second.dev = &fwdev_.dev;
    start(&body, "second");
    long data = wait_and_open(d, ctx, kData);
    answers.push_back(data >= 0);
    answers.push_back(write_file(d, ctx, kLoading, "1"));
    answers.push_back(write_at(d, ctx, data, "abc", 0));
    answers.push_back(write_at(d, ctx, old_data, "xyz", 0));
    answers.push_back(d.call(nr::sys_write, {(u32)old_loading, addr(put(ctx, "0")), 1}));
    answers.push_back(write_file(d, ctx, kLoading, "0"));
    for (long fd : {data, old_data, old_loading}) d.call(nr::sys_close, {(u32)fd});
    unmount_sys(d, ctx);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return finished(t) && second.done; }, 20000));
  EXPECT_EQ(answers, (std::vector<long>{1, 1, 3, -ENODEV, -ENODEV, 1}));
  EXPECT_EQ(first.answer, -ENOENT);
  EXPECT_EQ(second.answer, 0);
  ASSERT_EQ(second.size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second.bytes), 3), "abc");
}

// ---- hostile programs ----

// Every bad pointer a program may pass to a read or a write of the four files is refused with
// -EFAULT, nothing is stored through it, and the request still loads what was written well.
class FirmwareBadPointers : public Firmware {
 protected:
  FirmwareBadPointers() : bad_(tm_.machine()) {}
  door::BadPointers bad_;
};

TEST_F(FirmwareBadPointers, AreRefusedByEveryFileAndChangeNothing) {
  static Request r;
  ASSERT_EQ(store("class/firmware/timeout", "0"), 1);
  task_struct* t = request(&r);
  std::vector<std::string> refused;
  std::vector<std::string> after;
  bool untouched = false;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    long data = mount_and_wait(d, ctx, kData);
    write_file(d, ctx, kLoading, "1");
    write_at(d, ctx, data, "12345678", 0);
    struct File {
      const char* path;
      u32 shown;  // bytes a read gives
    };
    const File files[] = {{kLoading, 2}, {kData, 8}, {"/sys/class/firmware/timeout", 2},
                          {"/sys/devices/platform/fwdev0/power/state", 2}};
    for (const File& f : files) {
      long fd = d.call(nr::sys_open, {addr(put(ctx, f.path)), tavro::FILE_FL_RDWR, 0});
      auto add = [&](const char* what, const std::vector<std::string>& wrong) {
        for (const std::string& w : wrong) refused.push_back(std::string(f.path) + " " + what + ": " + w);
      };
      add("read", bad_.refused(f.shown, [&](u32 p) { return door::pread64(d, (u32)fd, (void*)(uintptr_t)p, f.shown, 0); }));
      add("write", bad_.refused(1, [&](u32 p) { return door::pwrite64(d, (u32)fd, (void*)(uintptr_t)p, 1, 0); }, false));
      d.call(nr::sys_close, {(u32)fd});
      after.push_back(read_file(d, ctx, f.path));
    }
    untouched = bad_.untouched();
    write_file(d, ctx, kLoading, "0");
    d.call(nr::sys_close, {(u32)data});
    unmount_sys(d, ctx);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_TRUE(untouched);
  EXPECT_EQ(after, (std::vector<std::string>{"1\n", "12345678", "0\n", "0\n"}));
  EXPECT_EQ(r.answer, 0);
  ASSERT_EQ(r.size, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes), 8), "12345678");
}


// A seeded storm against the request's "loading" and "data", the class's "timeout" and the
// device's "power/state": three programs (the last captured, the others with a second thread
// sharing their descriptors) open, close, read, write and seek those files with bad pointers,
// huge and odd counts and offsets, while a task asks for one image after another, each
// timing out or taken as loaded, so that files opened for one request are written once it has
// finished, and one thread closes what another is writing. Every call answers what a file
// call may answer; afterwards nothing is held and the machine still serves a request.
// TAVRO_STORM_SEED runs that seed alone.
constexpr int kStormPrograms = 3;
constexpr int kStormCalls = 400;  // per thread
constexpr u32 kStormDescriptors = 24;
constexpr u32 kStormBuffer = 12288;

const char* const kStormPaths[] = {kLoading, kData, "/sys/class/firmware/timeout",
                                   "/sys/devices/platform/fwdev0/power/state", "/sys/class/firmware/fwdev0",
                                   "/sys/devices/platform/fwdev0/power"};
const char* const kStormTexts[] = {"1", "0", "-1", "7", "2", "3", "3\n", "0\n", "", "4294967296", "-2147483648",
                                   "1\n", "99999999999999999999"};
const std::set<long> kStormErrors = {-EBADF, -EINVAL, -EFAULT, -ENOENT, -ENODEV, -ENOMEM, -EACCES, -EISDIR,
                                     -ESPIPE, -EPERM, -EOVERFLOW, -EFBIG, -ENXIO, -EMFILE, -EBUSY, -EIO};

// The requests of the storm: one after another until told to stop.
struct Asker {
  device* dev;
  volatile u32 stop;
  u32 asked, loaded, odd;
  volatile bool done;
};
Asker g_asker;

void keep_asking(Asker* a) {
  while (!a->stop) {
    const fw_image* fw = nullptr;
    int answer = request_firmware(&fw, "storm.bin", a->dev);
    a->asked++;
    if (answer == 0 && fw) a->loaded++;
    else if (answer != -ENOENT && answer != -EEXIST && answer != -ENOMEM) a->odd++;
    release_firmware(fw);
    if (answer) {
      set_current_state(TASK_INTERRUPTIBLE);
      schedule_timeout(1);
    }
  }
  a->done = true;
}

// Opens may go past the descriptors the calls name: every one is closed.
void close_all(sim::ProgramContext& ctx) {
  Door d(ctx);
  for (u32 fd = 0; fd < 1024; fd++) d.call(nr::sys_close, {fd});
}

class FirmwareStorm : public Firmware, public ::testing::WithParamInterface<uint32_t> {
 protected:
  FirmwareStorm() : Firmware(true), bad_(tm_.machine()) {}

  void storm(sim::ProgramContext& ctx, uint32_t seed, char* buf, std::vector<std::string>* odd) {
    Door d(ctx);
    storm::Picks pick(seed, bad_.list(8, true), {.huge_fd = true, .descriptors = kStormDescriptors});
    std::vector<u32> paths;
    for (const char* path : kStormPaths) paths.push_back(addr(put(ctx, path)));
    const u32 kinds = sizeof kStormTexts / sizeof kStormTexts[0];
    for (int i = 0; i < kStormCalls; i++) {
      u32 nr = 0;
      long r = 0;
      const u32 counts[] = {pick.below(16), pick.below(kStormBuffer), 4096, 4097, kStormBuffer, 0x7FFFFFFF, 0xFFFFFFFF,
                            pick.word()};
      u32 count = counts[pick.below(8)];
      const u64 positions[] = {0, pick.below(3 * 4096), 4095, 4096, 0x7FFFFFFF, 0x80000000ull, 0xFFFFFFFFull,
                               (u64)pick.word() << 20, 0x7FFFFFFFFFFFFFFFull, ~0ull};
      u64 pos = positions[pick.below(10)];
      switch (pick.below(10)) {
        case 0:
        case 1: {
          nr = nr::sys_open;
          const u32 flags[] = {tavro::FILE_FL_RDONLY, tavro::FILE_FL_WRONLY, tavro::FILE_FL_RDWR, 3};
          r = d.call(nr, {pick.below(16) ? paths[pick.below((u32)paths.size())] : pick.bad(), flags[pick.below(4)], 0});
          break;
        }
        case 2:
          nr = nr::sys_close;
          r = d.call(nr, {pick.fd()});
          break;
        case 3: {
          // A value the files know, written where the file's position is.
          std::string text = kStormTexts[pick.below(kinds)];
          std::memcpy(buf, text.data(), text.size());
          nr = nr::sys_write;
          r = d.call(nr, {pick.fd(), pick.pointer(buf), pick.below(4) ? (u32)text.size() : count});
          break;
        }
        default: {
          u32 kind = pick.below(5);
          r = door::read_write_seek(d, kind, pick.fd(), pick.pointer(buf), pick.pointer(buf), count, pos, pick.draws(), &nr);
          break;
        }
      }
      if (r < 0 && r >= -4095 && !kStormErrors.count(r) && odd->size() < 8)
        odd->push_back("call " + std::to_string(nr) + ": " + std::to_string(r));
      if (r >= 0) done_++;
    }
  }

  door::BadPointers bad_;
  std::atomic<int> done_{0};
};

TEST_P(FirmwareStorm, AnswersPlainlyLeavesNothingHeldAndStillServes) {
  uint32_t seed = GetParam();
  SCOPED_TRACE("firmware storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  ASSERT_EQ(store("class/firmware/timeout", "1"), 1);
  ASSERT_EQ(run_program([](sim::ProgramContext& ctx) {
              Door d(ctx);
              return (int)-mount_sys(d, ctx);
            }),
            0);
  vfs::Counts sysfs_before = {};
  run([&] { sysfs_before = vfs::sysfs_counts(); });
  const door::Held held_before = door::held(tm_.machine());
  u32 files_before = 0;
  run([&] { files_before = objects_in_use(filp_cachep); });

  g_asker = {};
  g_asker.dev = &fwdev_.dev;
  static std::function<void()> asking = [] { keep_asking(&g_asker); };
  task_struct* asker = start(&asking, "asker");

  std::vector<std::string> odd[kStormPrograms][2];
  char* bufs[kStormPrograms][2];
  std::vector<uint32_t> codes = run_storm_programs(
      {kStormPrograms,
       [&](sim::ProgramContext& ctx, int p) {
         if (p == 0) bad_.map_into(ctx);
         for (int t = 0; t < 2; t++) bufs[p][t] = static_cast<char*>(ctx.alloc(kStormBuffer));
       },
       [&](sim::ProgramContext& ctx, int p, int t) { storm(ctx, seed * 31 + p * 2 + t, bufs[p][t], &odd[p][t]); },
       [&](sim::ProgramContext& ctx, int, bool captured) {
         if (captured) close_all(ctx);
       }});
  expect_storm_programs_clean(codes, odd);

  // The asker stops; a request still waiting is aborted, the one after it never starts.
  g_asker.stop = 1;
  ASSERT_TRUE(wait_until(
      [&] {
        if (finished(asker)) return true;
        run_program([](sim::ProgramContext& ctx) {
          Door d(ctx);
          write_file(d, ctx, kLoading, "-1");
          return 0;
        });
        return finished(asker);
      },
      60000));
  std::printf("firmware storm seed %u: %d calls answered no error; %u requests, %u loaded\n", seed, done_.load(),
              g_asker.asked, g_asker.loaded);
  EXPECT_EQ(g_asker.odd, 0u);
  EXPECT_GT(g_asker.asked, 0u);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  EXPECT_FALSE(printed("Badness")) << printk_text();

  // The uncaptured programs' descriptors are process 1's: a program closes them all.
  run_program([](sim::ProgramContext& ctx) {
    close_all(ctx);
    return 0;
  });
  u32 files_after = 0;
  run([&] { files_after = objects_in_use(filp_cachep); });
  EXPECT_EQ(files_after, files_before) << "open files left";
  EXPECT_EQ(door::held(tm_.machine()).locks, held_before.locks) << "program memory left locked";
  EXPECT_EQ(door::held(tm_.machine()).counts.locks, held_before.counts.locks);
  EXPECT_FALSE(exists("class/firmware/fwdev0")) << "a request's files were left";
  vfs::Counts sysfs_after = {};
  run([&] { sysfs_after = vfs::sysfs_counts(); });
  EXPECT_EQ(sysfs_after.dentries, sysfs_before.dentries) << "sysfs entries left";
  EXPECT_EQ(sysfs_after.inodes, sysfs_before.inodes);

  // Still serving: the timeout and the device's state as set, and a request loaded.
  ASSERT_EQ(store("class/firmware/timeout", "10"), 2);
  EXPECT_EQ(cat("class/firmware/timeout"), "10\n");
  EXPECT_EQ(store("devices/platform/fwdev0/power/state", "0"), 1);
  EXPECT_EQ(cat("devices/platform/fwdev0/power/state"), "0\n");
  long stale = 1;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    stale = d.call(nr::sys_open, {addr(put(ctx, kData)), tavro::FILE_FL_RDWR, 0});
    if (stale >= 0) d.call(nr::sys_close, {(u32)stale});
    return 0;
  });
  EXPECT_EQ(stale, -ENOENT) << "no request, no files";
  static Request r;
  const std::string image = pattern(5000, 5);
  task_struct* t = request(&r);
  std::vector<long> served = load(image, false);
  ASSERT_TRUE(wait_until([&] { return finished(t); }, 20000));
  EXPECT_EQ(served, (std::vector<long>{1, 1, 4096, 904, 1}));
  EXPECT_EQ(r.answer, 0);
  ASSERT_EQ(r.size, 5000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes), 5000), image);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FirmwareStorm, ::testing::ValuesIn(storm::seeds({0xF1A30001, 0xF1A30002, 0xF1A30003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
