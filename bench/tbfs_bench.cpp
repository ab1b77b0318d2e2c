// tbfs (4096-byte blocks) over the in-test RAM disk, one 4 MB file laid out contiguously but
// for its indirect block, which follows the last direct block. tbfs-mpage-read: the file read
// cold (mounted afresh) in 64 KB reads with the file system's readpages, and with its mapping
// offering readpage only. tbfs-writeback: the file's 4 MB of dirty pages written back through
// the bio path (writepages with the block mapping), and through writepage one page at a time.
// direct-read: a captured program reads the file in one 4 MB O_DIRECT read into its own
// memory, and in one cold buffered read. The requests and bios the disk was handed are
// printed beside the times; every byte read is compared with the file's, and the bytes
// written back are read on the device; after each direct-read pass the machine holds what it
// held after the first, no page locked.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"
#include "tests/linux/fs/tbfs.h"
#include "tests/linux/fs/tbfs_image.h"

#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;
using names::KernelNames;
using tmrd::rd;

constexpr long kNrOpen = 5, kNrClose = 6;
constexpr u32 kBs = 4096, kDisk = 8u << 20, kFile = 4u << 20, kChunk = 64u << 10;
constexpr u32 kOrder = 10;  // of the kernel buffer, 4 MB
static_assert((PAGE_SIZE << kOrder) == kFile);
const int kPasses = bench::pick(6, 1);

u8 pattern(u32 at, u8 seed) { return (u8)(at * 7 + (at >> 12) + seed); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the tasks share: the open file, a 4 MB kernel buffer, and what went wrong.
struct Shared {
  file* f;
  u8* buf;
  u8 seed;
  long wrong;
  long answer;  // of the last call that must answer 0
  const address_space_operations* own_ops;
  address_space_operations changed_ops;
};
Shared shared;

// The requests and bios the disk was handed during some part of the run.
struct Traffic {
  u32 requests, bios;
};

address_space* mapping() { return shared.f->f_dentry->d_inode->i_mapping; }

void fill(u8 seed) {
  for (u32 i = 0; i < kFile; i++) shared.buf[i] = pattern(i, seed);
}
void compare(u8 seed) {
  for (u32 i = 0; i < kFile; i++) shared.wrong += shared.buf[i] != pattern(i, seed);
}

// Two ways of moving the file: each one's time (the mean of the passes) and the disk's traffic
// (of its last pass), and the first's time over the second's.
void report(const char* name, const char* first, const char* second, const double took[2], const Traffic t[2]) {
  const char* way[2] = {first, second};
  for (int i = 0; i < 2; i++) {
    std::printf("%s-4m-%s: %.2f ms\n", name, way[i], took[i] / kPasses);
    std::printf("%s-requests-%s: %u requests\n", name, way[i], t[i].requests);
    std::printf("%s-bios-%s: %u bios\n", name, way[i], t[i].bios);
  }
  std::printf("ratio %s: %.3f\n", name, took[0] / took[1]);
}

class TbfsBench : public disks::Disks {
 public:
  void TestBody() override {}

  void run_all() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");
    make_file();
    mpage_read();
    writeback();
    direct_read();
    run([] {
      free_pages(reinterpret_cast<unsigned long>(shared.buf), kOrder);
      unregister_filesystem(&tbfs::type);
      tmrd::teardown();
    });
  }

 private:
  // The host time of body on a task of its own, the task's start and end with it; the disk's
  // traffic in *t.
  double task_ms(const std::function<void()>& body, Traffic* t) {
    u32 requests = rd.requests, bios = rd.request_bios;
    Clock::time_point start = Clock::now();
    run(body);
    double took = ms(Clock::now() - start);
    *t = {rd.requests - requests, rd.request_bios - bios};
    return took;
  }

  static void mount() {
    KernelNames k;
    shared.answer = sys_mount(k("/tmrd"), k("/t"), k("tbfs"), 0, nullptr);
  }
  static void umount() {
    KernelNames k;
    shared.answer = sys_umount(k("/t"), 0);
  }
  static void open_file(int flags) {
    KernelNames k;
    shared.f = filp_open(k("/t/f"), flags, 0644);
    if (IS_ERR(shared.f)) {
      shared.answer = PTR_ERR(shared.f);
      shared.f = nullptr;
    }
  }
  // The mapping's operations become a copy of tbfs's, for the caller to change.
  static void use_changed_ops() {
    shared.own_ops = mapping()->a_ops;
    shared.changed_ops = *shared.own_ops;
    mapping()->a_ops = &shared.changed_ops;
  }
  static void use_own_ops() { mapping()->a_ops = shared.own_ops; }

  void check_answer(const char* what) { bench::check(shared.answer == 0, "%s answered %ld", what, shared.answer); }

  // The disk, formatted on the host, its node /tmrd, the mount point /t, and the file /t/f
  // written and synced, then checked on the device.
  void make_file() {
    std::vector<uint8_t> image = tbfs::format(kDisk / kBs, kBs);
    shared = {};
    shared.answer = 1;
    run([&] {
      if (tmrd::setup(kDisk / 512)) return;
      tavro::memcpy(rd.data, image.data(), image.size());
      shared.buf = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, kOrder));
      if (!shared.buf) return;
      register_filesystem(&tbfs::type);
      KernelNames k;
      shared.answer = disks::make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0));
      if (!shared.answer) shared.answer = sys_mkdir(k("/t"), 0755);
    });
    check_answer("making the disk");
    run([] {
      mount();
      if (shared.answer) return;
      KernelNames k;
      int fd = (int)sys_open(k("/t/f"), FILE_FL_CREAT | FILE_FL_RDWR, 0644);
      if (fd < 0) {
        shared.answer = fd;
        return;
      }
      fill(1);
      file* f = fget((unsigned)fd);
      loff_t pos = 0;
      for (u32 at = 0; at < kFile; at += kChunk)
        shared.wrong += vfs_write(f, reinterpret_cast<char*>(shared.buf + at), kChunk, &pos) != (long)kChunk;
      fput(f);
      shared.answer = sys_fsync((unsigned)fd);
      sys_close((unsigned)fd);
      if (!shared.answer) umount();
    });
    check_answer("writing the file");
    bench::check(shared.wrong == 0, "the file's writes were short");
    blocks_ = on_device(1);
    // Contiguous but for the indirect block after the last direct one.
    for (u32 i = 1; i < blocks_.size(); i++)
      bench::check(blocks_[i] == blocks_[i - 1] + 1 + (i == tbfs::kDirect), "file block %u is not contiguous", i);
  }

  // The file's blocks on the device, as the host-side reader finds the file with the bytes of
  // pattern(seed) and a consistent bitmap.
  std::vector<u32> on_device(u8 seed) {
    tbfs::Reading seen = tbfs::read(std::vector<uint8_t>(rd.data, rd.data + kDisk));
    bench::check(seen.error.empty(), "the image does not read: %s", seen.error.c_str());
    bench::check(seen.bitmap_matches, "the image's bitmap does not match its files");
    bench::check(seen.files.size() == 1 && seen.files[0].name == "f" && seen.files[0].size == kFile,
                 "the image does not hold the 4 MB file");
    const tbfs::File& f = seen.files[0];
    long wrong = 0;
    for (u32 i = 0; i < kFile; i++) wrong += f.bytes[i] != pattern(i, seed);
    bench::check(wrong == 0, "%ld bytes of the file on the device are wrong", wrong);
    tbfs::Inode ino;
    std::memcpy(&ino, rd.data + (size_t)tbfs::kInodeTable * kBs + f.ino * sizeof ino, sizeof ino);
    std::vector<u32> blocks(ino.direct, ino.direct + tbfs::kDirect);
    const u32* indirect = reinterpret_cast<const u32*>(rd.data + (size_t)ino.indirect * kBs);
    blocks.insert(blocks.end(), indirect, indirect + kFile / kBs - tbfs::kDirect);
    return blocks;
  }

  // Whether the device holds pattern(seed) in the file's blocks.
  bool device_holds(u8 seed) const {
    for (u32 b = 0; b < blocks_.size(); b++)
      for (u32 i = 0; i < kBs; i++)
        if (rd.data[(size_t)blocks_[b] * kBs + i] != pattern(b * kBs + i, seed)) return false;
    return true;
  }

  void mpage_read() {
    static bool use_readpages;
    double took[2] = {};
    Traffic traffic[2] = {};
    for (int pass = 0; pass < kPasses; pass++) {
      for (int with = 0; with < 2; with++) {
        use_readpages = with == 0;
        run([] {
          mount();
          if (shared.answer) return;
          open_file(FILE_FL_RDONLY);
          if (shared.f && !use_readpages) {
            use_changed_ops();
            shared.changed_ops.readpages = nullptr;
          }
        });
        check_answer("mounting for a read");
        Traffic t;
        took[with] += task_ms([] {
          loff_t pos = 0;
          for (u32 at = 0; at < kFile; at += kChunk)
            shared.wrong += vfs_read(shared.f, reinterpret_cast<char*>(shared.buf + at), kChunk, &pos) != (long)kChunk;
        }, &t);
        traffic[with] = t;
        run([] {
          compare(1);
          tavro::memset(shared.buf, 0, kFile);
          if (!use_readpages) use_own_ops();
          filp_close(shared.f, nullptr);
          umount();
        });
        check_answer("unmounting after a read");
        bench::check(shared.wrong == 0, "%ld bytes read were wrong", shared.wrong);
      }
    }
    report("tbfs-mpage-read", "readpages", "readpage", took, traffic);
  }

  // Each pass mounts afresh and reads the file (its pages come without buffers), then dirties
  // every page in place as a program's mapping would: a buffered write of 4 MB would be
  // throttled into write-back many times over (the page cache counts 100 pages here).
  void writeback() {
    static bool bio_path;
    double took[2] = {};
    Traffic traffic[2] = {};
    u8 seed = 1;
    for (int pass = 0; pass < kPasses; pass++) {
      for (int path = 0; path < 2; path++) {
        bio_path = path == 0;
        shared.seed = ++seed;
        run([] {
          mount();
          if (shared.answer) return;
          open_file(FILE_FL_RDWR);
          if (!shared.f) return;
          loff_t pos = 0;
          for (u32 at = 0; at < kFile; at += kChunk)
            shared.wrong += vfs_read(shared.f, reinterpret_cast<char*>(shared.buf + at), kChunk, &pos) != (long)kChunk;
        });
        check_answer("mounting for write-back");
        bench::check(shared.wrong == 0, "the file's reads were short");
        u32 before = rd.requests;
        run([] {
          fill(shared.seed);
          for (u32 index = 0; index < kFile / PAGE_SIZE; index++) {
            page* pg = find_lock_page(mapping(), index);
            if (!pg) {
              shared.wrong++;
              continue;
            }
            tavro::memcpy(page_address(pg), shared.buf + index * PAGE_SIZE, PAGE_SIZE);
            shared.wrong += set_page_dirty(pg) != 0 || !PageDirty(pg);
            unlock_page(pg);
            page_cache_release(pg);
          }
          if (!bio_path) {
            use_changed_ops();
            shared.changed_ops.writepages = nullptr;
          }
        });
        bench::check(shared.wrong == 0, "the file's pages could not be dirtied");
        bench::check(rd.requests == before, "the disk was written before the timed write-back");
        Traffic t;
        took[path] += task_ms([] {
          address_space* m = mapping();
          shared.answer = filemap_fdatawrite(m);
          int waited = filemap_fdatawait(m);
          if (!shared.answer) shared.answer = waited;
        }, &t);
        traffic[path] = t;
        check_answer("the write-back");
        bench::check(device_holds(shared.seed), "the device does not hold the bytes written back");
        run([] {
          if (!bio_path) use_own_ops();
          filp_close(shared.f, nullptr);
          umount();
        });
        check_answer("unmounting after write-back");
      }
    }
    on_device(seed);
    report("tbfs-writeback", "bio", "writepage", took, traffic);
    seed_ = seed;
  }

  void direct_read() {
    static double direct, buffered;
    static long wrong_bytes;
    static u8 seed;
    direct = buffered = 0;
    wrong_bytes = 0;
    seed = seed_;
    // Two passes at least: the first makes the caches a program's run takes from, and each
    // later one must leave the machine's memory as the first left it.
    const int passes = kPasses > 2 ? kPasses : 2;
    door::Held first{};
    for (int pass = 0; pass < passes; pass++) {
      run(mount);
      check_answer("mounting for the program");
      int code = run_captured([](sim::ProgramContext& ctx) {
        door::Door d(ctx);
        void* mem = nullptr;
        if (ctx.api->DosAllocMem(&mem, kFile)) return 1;
        auto* buf = static_cast<u8*>(mem);
        // One 4 MB read at 0 with the open flags: whether it gave the file's bytes.
        auto read_once = [&](u32 flags, double* total) {
          long fd = d.call(kNrOpen, {names::addr(names::put(ctx, "/t/f")), flags, 0});
          if (fd < 0) return false;
          Clock::time_point start = Clock::now();
          long n = door::pread64(d, (u32)fd, buf, kFile, 0);
          *total += ms(Clock::now() - start);
          d.call(kNrClose, {(u32)fd});
          if (n != (long)kFile) return false;
          for (u32 i = 0; i < kFile; i++) wrong_bytes += buf[i] != pattern(i, seed);
          std::memset(buf, 0, kFile);
          return true;
        };
        // O_DIRECT first: it leaves the file's pages uncached for the buffered read.
        if (!read_once(FILE_FL_RDONLY | FILE_FL_DIRECT, &direct)) return 2;
        if (!read_once(FILE_FL_RDONLY, &buffered)) return 3;
        ctx.api->DosFreeMem(mem);
        return 0;
      });
      bench::check(code == 0, "the program's reads failed (%d)", code);
      bench::check(wrong_bytes == 0, "%ld bytes the program read were wrong", wrong_bytes);
      run(umount);
      check_answer("unmounting after the program");
      // Every pinned page went back: no memory of the program's stays locked, and once its
      // task is collected nothing of the run stays held.
      door::Held after = held_at_rest();
      bench::check(after.counts.locks == 0 && after.locks == 0, "the program's reads left pages locked");
      if (pass == 0) first = after;
      bench::check(after == first, "pass %d left %zu memory blocks (%zu physical) where the first left %zu (%zu)",
                   pass, after.counts.blocks, after.counts.phys_blocks, first.counts.blocks, first.counts.phys_blocks);
    }
    std::printf("direct-read-4m: %.2f ms\n", direct / passes);
    std::printf("direct-read-4m-buffered-cold: %.2f ms\n", buffered / passes);
    std::printf("ratio direct-read: %.3f\n", direct / buffered);
  }

  std::vector<u32> blocks_;
  u8 seed_ = 1;
};

}  // namespace

int main() {
  TbfsBench bench;
  bench.run_all();
  return 0;
}
