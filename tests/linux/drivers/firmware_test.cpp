// Firmware loading: requests a task makes for a platform device, served (or not) by a loader
// program that mounts sysfs through the door, finds class/firmware/<bus_id> by itself and
// writes "loading" and "data"; the class's timeout; the asynchronous request on its thread; the
// hot-plug variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/drivers/sysfs_programs.h"
#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "linux/device.h"
#include "linux/firmware.h"
#include "linux/jiffies.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/qvvars.h"

extern "C" int QVRX_INITCALL_6firmware_class_init(void);

namespace {

using namespace tavro;
using namespace sysfs_programs;

constexpr const char* kLoading = "/sys/class/firmware/fwdev0/loading";
constexpr const char* kData = "/sys/class/firmware/fwdev0/data";
constexpr u32 kImageMax = 16384;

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
  static plat_device fwdev_;
};
plat_device Firmware::fwdev_ = {"fwdev", 0, {}};

// In the program: mounts sysfs and opens the request's file once it is there (bounded), or
// answers the last open's error.
long mount_and_wait(Door& d, sim::ProgramContext& ctx, const char* path) {
  if (long m = mount_sys(d, ctx)) return m;
  long fd = -ENOENT;
  for (int i = 0; i < 1000000 && fd < 0; i++) {
    fd = d.call(nr::sys_open, {addr(put(ctx, path)), tavro::FILE_FL_RDWR, 0});
    if (fd < 0) d.call(nr::sys_sched_yield, {});
  }
  return fd;
}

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
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long fd = mount_and_wait(d, ctx, kData);
    write_file(d, ctx, kLoading, "1");
    write_at(d, ctx, fd, "abc", 0);
    write_file(d, ctx, kLoading, "0");
    d.call(nr::sys_close, {(u32)fd});
    unmount_sys(d, ctx);
    return 0;
  });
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

}  // namespace
