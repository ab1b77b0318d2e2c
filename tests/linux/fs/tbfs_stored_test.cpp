// Files stored on tbfs by programs and read back by a second machine over the same drive: the
// first machine registers RAM disks backed by host-formatted images on the programs' drive,
// programs mount tbfs through the door and write, sync and unmount, and the machine shuts
// down; the host-side reader then finds every file, size and byte in the images, and a second
// machine, in a child process, registers disks over the same files and its programs read all
// back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/tbfs_door.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/fs.h"

extern "C" int QVRX_INITCALL_4deadline_slab_setup(void);
extern "C" int QVRX_INITCALL_4as_slab_setup(void);

namespace {

using namespace tbfs_door;
namespace fs = std::filesystem;

constexpr uint32_t kBlockSize = 1024;
constexpr uint32_t kSectors = 2048;  // 1 MB: the 64 KB file takes the indirect block
constexpr uint32_t kBlocks = kSectors * 512 / kBlockSize;

// A file a test stores: what it should hold afterwards.
struct Stored {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> patterned(uint32_t len, uint8_t seed) {
  std::vector<uint8_t> v(len);
  for (uint32_t i = 0; i < len; i++) v[i] = pattern(i, seed);
  return v;
}

// What the program of the second machine found of each file, read buffered and with O_DIRECT:
// one line a file.
std::string reads_of(Door& d, sim::ProgramContext& ctx, const std::string& dir, const std::vector<Stored>& files) {
  std::string out;
  for (const Stored& f : files) {
    std::string path = dir + "/" + f.name;
    Read plain = read_file(d, ctx, path.c_str(), 4096);
    Read direct = read_file(d, ctx, path.c_str(), 4096, FILE_FL_DIRECT);
    out += path + ": buffered " + (plain.error ? "error " + std::to_string(plain.error) : compare(plain.bytes, f.bytes)) +
           ", direct " + (direct.error ? "error " + std::to_string(direct.error) : compare(direct.bytes, f.bytes)) +
           "\n";
  }
  return out;
}
std::string all_same(const std::string& dir, const std::vector<Stored>& files) {
  std::string out;
  for (const Stored& f : files) out += dir + "/" + f.name + ": buffered same, direct same\n";
  return out;
}

// Every stored file on the image, with its size and bytes, the bitmap as the inodes use it.
void expect_on_image(const fs::path& image, const std::vector<Stored>& files) {
  tbfs::Reading seen = read_image(image);
  ASSERT_EQ(seen.error, "") << image;
  EXPECT_TRUE(seen.bitmap_matches) << image;
  EXPECT_EQ(seen.free_blocks, kBlocks - seen.used.size()) << image << ": the super block counts the free blocks";
  EXPECT_EQ(seen.files.size(), files.size()) << image;
  for (const Stored& f : files) {
    const tbfs::File* on = find(seen, f.name);
    ASSERT_TRUE(on) << image << ": " << f.name;
    EXPECT_EQ(compare(on->bytes, f.bytes), "same") << image << ": " << f.name;
  }
}

// ---- one disk: the page cache's ways to the device ----

const char* const kImage = "C:\\TMRD.IMG";

std::vector<Stored> one_disk_files() {
  std::vector<Stored> files = {{"three", patterned(3 * 4096, 1)},
                               {"hole", patterned(6 * 4096, 2)},
                               {"direct", patterned(64 * 1024, 3)},
                               {"cut", patterned(5000, 4)}};
  // The hole: a page written at 0 and one at 5 pages, nothing between.
  std::fill(files[1].bytes.begin() + 4096, files[1].bytes.begin() + 5 * 4096, 0);
  return files;
}

// A machine of the disks' kind over a drive that stays.
class Machine : public disks::Disks {
 public:
  explicit Machine(const door::DriveDir& drive) : Disks(true, drive) {}
  void TestBody() override {}

 protected:
  // The images stay on the drive for the second machine; the first test removes the drive.
  void TearDown() override {}
};

// The second machine registers the disk over the same image and a program reads every file
// back, buffered and with O_DIRECT.
class OneDiskAgain : public Machine {
 public:
  explicit OneDiskAgain(const fs::path& dir) : Machine({dir, true}) {}
  std::string answer() {
    SetUp();
    long made = 1;
    run([&] {
      register_tbfs();
      made = register_backed(tmrd::rd, "tmrd", kSectors, nullptr, kImage, "/tmrd");
    });
    if (made) return "registering: " + std::to_string(made);
    std::string out;
    run_captured([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      if (long m = mount_tbfs(d, ctx, "/tmrd", "/t")) {
        out = "mount: " + std::to_string(m);
        return 0;
      }
      out = reads_of(d, ctx, "/t", one_disk_files());
      if (long u = unmount(d, ctx, "/t")) out += "unmount: " + std::to_string(u) + "\n";
      return 0;
    });
    return out;
  }
};

class OneDiskAcrossMachines : public Machine {
 public:
  static void SetUpTestSuite() {
    door::second_machine::fork_child([](const fs::path& dir) { return OneDiskAgain(dir).answer(); });
  }

 protected:
  OneDiskAcrossMachines() : Machine({{}, true}) {}
};

TEST_F(OneDiskAcrossMachines, FilesWrittenThroughTheCacheAndDirectlyAreOnTheImageAndASecondMachineReadsThemBack) {
  write_image(drive_root() / "TMRD.IMG", kBlocks, kBlockSize);
  long made = 1;
  run([&] {
    register_tbfs();
    made = register_backed(tmrd::rd, "tmrd", kSectors, nullptr, kImage, "/tmrd");
  });
  ASSERT_EQ(made, 0);
  struct {
    long mounted = 1, three = 0, hole_a = 0, hole_b = 0, direct = 0, cut_written = 0, cut = 1, unmounted = 1;
  } r;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    r.mounted = mount_tbfs(d, ctx, "/tmrd", "/t");
    if (r.mounted) return 0;
    // Three pages in writes that end inside blocks, then fsync.
    r.three = write_pattern(d, ctx, "/t/three", 0, 3 * 4096, 1, 1000, 0, true);
    r.hole_a = write_pattern(d, ctx, "/t/hole", 0, 4096, 2, 4096);
    r.hole_b = write_pattern(d, ctx, "/t/hole", 5 * 4096, 4096, 2, 4096);
    r.direct = write_pattern(d, ctx, "/t/direct", 0, 64 * 1024, 3, 16 * 1024, FILE_FL_DIRECT);
    r.cut_written = write_pattern(d, ctx, "/t/cut", 0, 3 * 4096, 4, 4096);
    long fd = d.call(nr::sys_open, {names::addr(names::put(ctx, "/t/cut")), FILE_FL_RDWR, 0});
    if (fd >= 0) {
      r.cut = d.call(nr::sys_ftruncate, {(u32)fd, 5000});
      d.call(nr::sys_close, {(u32)fd});
    }
    r.unmounted = unmount(d, ctx, "/t");
    return 0;
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.three, 3 * 4096);
  EXPECT_EQ(r.hole_a, 4096);
  EXPECT_EQ(r.hole_b, 4096);
  EXPECT_EQ(r.direct, 64 * 1024);
  EXPECT_EQ(r.cut_written, 3 * 4096);
  EXPECT_EQ(r.cut, 0);
  EXPECT_EQ(r.unmounted, 0);
  shutdown(0);
  shutdown(1);

  expect_on_image(drive_root() / "TMRD.IMG", one_disk_files());
  bool ended_well = false;
  std::string answer = door::second_machine::ask(drive_root(), &ended_well);
  sim::remove_drive_root(drive_root().string());
  EXPECT_TRUE(ended_well);
  EXPECT_EQ(answer, all_same("/t", one_disk_files()));
}

// ---- three disks, one per scheduler ----

constexpr int kDisks = 3;
tmrd::RamDisk g_disks[kDisks];
const char* const kDiskNames[kDisks] = {"tmrd0", "tmrd1", "tmrd2"};
const char* const kImages[kDisks] = {"C:\\TMRD0.IMG", "C:\\TMRD1.IMG", "C:\\TMRD2.IMG"};
const char* const kImageFiles[kDisks] = {"TMRD0.IMG", "TMRD1.IMG", "TMRD2.IMG"};
const char* const kNodes[kDisks] = {"/tmrd0", "/tmrd1", "/tmrd2"};
const char* const kDirs[kDisks] = {"/t0", "/t1", "/t2"};

std::vector<Stored> disk_files(int n) {
  return {{"base", patterned(32 * 1024, (uint8_t)(10 + n))}, {"new", patterned(48 * 1024, (uint8_t)(20 + n))}};
}

// Registers the three disks over their images with the schedulers e: 0 or the first error.
long register_three(elevator_s* const* e) {
  register_tbfs();
  for (int n = 0; n < kDisks; n++)
    if (long made = register_backed(g_disks[n], kDiskNames[n], kSectors, e[n], kImages[n], kNodes[n])) return made;
  return 0;
}

// The second machine registers the disks over the same images with noop queues; a program
// reads every file back.
class ThreeDisksAgain : public Machine {
 public:
  explicit ThreeDisksAgain(const fs::path& dir) : Machine({dir, true}) {}
  std::string answer() {
    SetUp();
    long made = 1;
    elevator_s* const noop[kDisks] = {nullptr, nullptr, nullptr};
    run([&] { made = register_three(noop); });
    if (made) return "registering: " + std::to_string(made);
    std::string out;
    run_captured([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      for (int n = 0; n < kDisks; n++) {
        if (long m = mount_tbfs(d, ctx, kNodes[n], kDirs[n])) {
          out += std::string("mount ") + kDirs[n] + ": " + std::to_string(m) + "\n";
          continue;
        }
        out += reads_of(d, ctx, kDirs[n], disk_files(n));
        if (long u = unmount(d, ctx, kDirs[n])) out += "unmount: " + std::to_string(u) + "\n";
      }
      return 0;
    });
    return out;
  }
};

class SchedulersAcrossMachines : public Machine {
 public:
  static void SetUpTestSuite() {
    door::second_machine::fork_child([](const fs::path& dir) { return ThreeDisksAgain(dir).answer(); });
  }

 protected:
  SchedulersAcrossMachines() : Machine({{}, true}) {}
};

// A program writes a file on each disk while two others read the files already there, one
// through the cache and one with O_DIRECT, each pass over the three disks.
TEST_F(SchedulersAcrossMachines, FilesWrittenWhileOthersReadAreOnEveryImageAndReadBackOverNoopQueues) {
  ASSERT_EQ(initcall(QVRX_INITCALL_4deadline_slab_setup), 0);
  ASSERT_EQ(initcall(QVRX_INITCALL_4as_slab_setup), 0);
  for (int n = 0; n < kDisks; n++) write_image(drive_root() / kImageFiles[n], kBlocks, kBlockSize);
  long made = 1;
  elevator_s* const schedulers[kDisks] = {&elevator_noop, &iosched_deadline, &iosched_as};
  run([&] { made = register_three(schedulers); });
  ASSERT_EQ(made, 0);
  std::string prepared, written, synced;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    for (int n = 0; n < kDisks; n++) {
      long m = mount_tbfs(d, ctx, kNodes[n], kDirs[n]);
      std::string path = std::string(kDirs[n]) + "/base";
      long w = m ? m : write_pattern(d, ctx, path.c_str(), 0, 32 * 1024, (uint8_t)(10 + n), 4096, 0, true);
      prepared += std::to_string(w) + " ";
    }
    return 0;
  });
  ASSERT_EQ(prepared, "32768 32768 32768 ");

  std::atomic<bool> writing{true};
  std::string reads[2];
  auto reader = [&](int which) {
    return [&, which](sim::ProgramContext& ctx) {
      Door d(ctx);
      for (int pass = 0; pass < 3 || writing.load(); pass++)
        for (int n = 0; n < kDisks; n++) {
          std::string path = std::string(kDirs[n]) + "/base";
          Read r = read_file(d, ctx, path.c_str(), 4096, which ? FILE_FL_DIRECT : 0);
          std::string seen = r.error ? "error " + std::to_string(r.error) : compare(r.bytes, disk_files(n)[0].bytes);
          if (seen != "same") reads[which] += path + ": " + seen + "\n";
        }
      return 0;
    };
  };
  uint16_t readers[2] = {start_program(reader(0), true), start_program(reader(1), true)};
  uint16_t writer = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        for (int n = 0; n < kDisks; n++) {
          std::string path = std::string(kDirs[n]) + "/new";
          written += std::to_string(write_pattern(d, ctx, path.c_str(), 0, 48 * 1024, (uint8_t)(20 + n), 4096)) + " ";
        }
        writing = false;
        return 0;
      },
      true);
  EXPECT_EQ(wait_program(writer), 0u);
  for (uint16_t pid : readers) EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(written, "49152 49152 49152 ");
  EXPECT_EQ(reads[0], "") << "buffered";
  EXPECT_EQ(reads[1], "") << "O_DIRECT";

  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    synced = std::to_string(d.call(nr::sys_sync, {})) + " ";
    for (int n = 0; n < kDisks; n++) synced += std::to_string(unmount(d, ctx, kDirs[n])) + " ";
    return 0;
  });
  EXPECT_EQ(synced, "0 0 0 0 ");
  shutdown(0);
  shutdown(1);

  for (int n = 0; n < kDisks; n++) expect_on_image(drive_root() / kImageFiles[n], disk_files(n));
  bool ended_well = false;
  std::string answer = door::second_machine::ask(drive_root(), &ended_well);
  sim::remove_drive_root(drive_root().string());
  EXPECT_TRUE(ended_well);
  std::string want;
  for (int n = 0; n < kDisks; n++) want += all_same(kDirs[n], disk_files(n));
  EXPECT_EQ(answer, want);
}

}  // namespace
