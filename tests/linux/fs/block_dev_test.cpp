// Block devices: their soft block size and size, the device mapping's get_block, look-ups by
// path, seeking, opens of disks and partitions with what their last close gives back, claims,
// what a device-requiring mount does to the root partition, and I/O to the root disk, which
// answers -EIO at once and keeps nothing.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"

#include "asm/errno.h"
#include "asm/thread_info.h"
#include "asm/uaccess.h"
#include "linux/buffer_head.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/kdev_t.h"
#include "linux/mm.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/pagemap.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvdisk.h"
#include "os2/qvinit.h"

// Initcall of the drive file system. The mount table below hands it to the RootMounts test, which
// runs it so that zavfs_type is registered before the mount.
extern "C" int QVRX_INITCALL_6init_zavfs(void);

extern "C" int QVRX_INITCALL_4init_bio(void);

namespace {

using namespace disks;
using names::KernelNames;
using tavro::dev_t;
namespace fs = std::filesystem;

constexpr u32 kUserQvda = 0xFE01, kUserQvda1 = 0xFE02;  // the user's encoding of 254:1, 254:2

// The test disk 8:0 of 1 MiB with four minors, opened for reading by a kernel user.
block_device* open_test_disk(gendisk** disk) {
  register_blkdev(8, "tst");
  *disk = make_disk("tdk", 8, 0, 4, 2048);
  // The reference bdget takes passes to the open. The test's one blkdev_put later gives back both
  // the opener and the reference, so callers need no bdput of their own.
  block_device* bdev = bdget(MKDEV(8, 0));
  if (!bdev || blkdev_get(bdev, FILE_MODE_READ, 0)) return nullptr;
  return bdev;
}

// A page in the device's mapping, as a reader would leave it.
bool cache_page(block_device* bdev, u32 index) {
  // grab_cache_page returns the page locked and with a reference for the caller. Both are given
  // back here, and the mapping's own reference keeps the page cached, so nrpages stays at 1 until
  // something empties the mapping.
  page* p = grab_cache_page(bdev->bd_inode->i_mapping, index);
  if (!p) return false;
  unlock_page(p);
  page_cache_release(p);
  return true;
}

// ---- block sizes ----

struct BlockSize {
  const char* label;
  // Applied before the page is cached, because a change of size empties the mapping and would take
  // the page with it.
  int first;  // set before, 0 for none
  int size;
  // The return value expected from set_blocksize: 0, or -EINVAL for a size it refuses.
  int answer;
  bool page_kept;
  // Base-two logarithm of the block size in force afterwards: 10 for 1024, 11 for 2048, 12 for
  // 4096. A refused size must leave the 12 the device opened with.
  u32 blkbits;
};
void PrintTo(const BlockSize& c, std::ostream* os) { *os << c.label; }

class BlockSizes : public Disks, public ::testing::WithParamInterface<BlockSize> {};

// Opens the 1 MiB test disk, caches page 0, sets the size under test and then looks at what
// happened to the page and to the sizes. Whether the page survives tells a real change of size
// from a refusal or a repeat of the current one.
TEST_P(BlockSizes, Set) {
  const BlockSize& c = GetParam();
  // The lambda records its findings here and the expectations check them once run has returned.
  // The answer starts at 1, which no row expects, so an early return inside the lambda fails the
  // test.
  struct {
    int answer;
    u32 pages, blkbits, block_size;
  } r = {1, 0, 0, 0};
  run([&] {
    gendisk* disk;
    block_device* bdev = open_test_disk(&disk);
    if (!bdev) return;
    if (c.first) set_blocksize(bdev, c.first);
    if (!cache_page(bdev, 0)) return;
    r.answer = set_blocksize(bdev, c.size);
    // Read while the device is still open, since the last close would empty the mapping and hide
    // whether set_blocksize had kept the page.
    r.pages = bdev->bd_inode->i_mapping->nrpages;
    r.blkbits = bdev->bd_inode->i_blkbits;
    r.block_size = bdev->bd_block_size;
    blkdev_put(bdev);
  });
  EXPECT_EQ(r.answer, c.answer);
  EXPECT_EQ(r.pages, c.page_kept ? 1u : 0u);
  EXPECT_EQ(r.blkbits, c.blkbits);
  // For a refused size c.size is not what the device has, so the byte size is compared on success
  // alone. The blkbits check above covers the refused rows.
  if (!c.answer) {
    EXPECT_EQ(r.block_size, (u32)c.size);
  }
}

// The first row sets 1024 twice, so the second call changes nothing and the page stays. The three
// refused sizes leave 4096-byte blocks and the page. 2048 is accepted and differs from 4096, so
// the page goes.
INSTANTIATE_TEST_SUITE_P(Table, BlockSizes,
                         ::testing::Values(BlockSize{"TheSizeItHasKeepsThePage", 1024, 1024, 0, true, 10},
                                           BlockSize{"NotAPowerOfTwo", 0, 3000, -EINVAL, true, 12},
                                           BlockSize{"BelowASector", 0, 256, -EINVAL, true, 12},
                                           BlockSize{"AboveAPage", 0, 8192, -EINVAL, true, 12},
                                           BlockSize{"ANewSizeEmptiesTheMapping", 0, 2048, 0, false, 11}),
                         [](const auto& info) { return std::string(info.param.label); });

// A device size in bytes and the block size bd_set_size should choose for it: the largest power of
// two from 512 up to the 4096-byte page that divides the size.
struct SizeCase {
  const char* label;
  loff_t size;
  u32 block;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.label; }

class DeviceSizes : public Disks, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DeviceSizes, GiveTheLargestBlockThatDividesThem) {
  const SizeCase& c = GetParam();
  struct {
    u32 block, bits;
    loff_t size;
  } r = {};
  run([&] {
    // No disk is made for 8:5. bd_set_size works on the device's record and inode alone, so
    // nothing has to be opened.
    block_device* bdev = bdget(MKDEV(8, 5));
    bd_set_size(bdev, c.size);
    r.block = bdev->bd_block_size;
    r.bits = bdev->bd_inode->i_blkbits;
    r.size = i_size_read(bdev->bd_inode);
    // The size is taken off again before the reference is dropped, so the record is not left
    // describing a device of that length.
    bd_set_size(bdev, 0);
    bdput(bdev);
  });
  EXPECT_EQ(r.block, c.block);
  // The inode's shift and the record's byte count must describe the same block size: for 2048
  // bytes the shift is 11, and 1 << 11 is 2048.
  EXPECT_EQ(1u << r.bits, c.block);
  EXPECT_EQ(r.size, c.size);
}

// 1 MiB is a multiple of 4096, so it gets the largest block. 4097 sectors is an odd number of
// sectors, so not even 1024 divides it and 512 is left. A 2048-byte device holds exactly one block
// of 2048.
INSTANTIATE_TEST_SUITE_P(Table, DeviceSizes,
                         ::testing::Values(SizeCase{"OneMiB", 1 << 20, 4096}, SizeCase{"OddSectors", 4097 * 512, 512},
                                           SizeCase{"TwoKiB", 2048, 2048}),
                         [](const auto& info) { return std::string(info.param.label); });

// Opening the partition alone must also open and size the whole disk behind it. The expected sizes
// are 32 MiB for the disk, or 65536 sectors, and 2 MiB for the partition, or 4096 sectors.
TEST_F(Disks, TheRootDiskAndItsPartitionOpenWith4096ByteBlocks) {
  struct {
    u32 whole, part;
    loff_t whole_size, part_size;
  } r = {};
  run([&] {
    block_device* part = bdget(MKDEV(254, 2));
    if (blkdev_get(part, FILE_MODE_READ, 0)) return;
    // bd_contains leads from the partition to its whole disk while the partition is open, so
    // everything wanted from the whole disk is read before blkdev_put.
    block_device* whole = part->bd_contains;
    r.whole = whole->bd_block_size;
    r.part = part->bd_block_size;
    r.whole_size = i_size_read(whole->bd_inode);
    r.part_size = i_size_read(part->bd_inode);
    blkdev_put(part);
  });
  EXPECT_EQ(r.whole, 4096u);
  EXPECT_EQ(r.part, 4096u);
  EXPECT_EQ(r.whole_size, 32 << 20);
  EXPECT_EQ(r.part_size, 2 << 20);
}

// What the root mount reads of the root disk, through sysfs mounted on /sys.
TEST_F(Disks, SysfsOnSysShowsTheRootDisksNumberAndRange) {
  struct {
    long mounted;
    char dev[16], range[16];
  } r = {1, {}, {}};
  run([&] {
    KernelNames k;
    if (sys_mkdir(k("/sys"), 0755)) return;
    r.mounted = sys_mount(k("none"), k("/sys"), k("sysfs"), 0, nullptr);
    if (r.mounted) return;
    const char* paths[] = {"/sys/block/qvda/dev", "/sys/block/qvda/range"};
    char* out[] = {r.dev, r.range};
    for (int i = 0; i < 2; i++) {
      file* f = filp_open(k(paths[i]), FILE_FL_RDONLY, 0);
      if (IS_ERR(f)) continue;
      // The dots are only there to reserve kernel memory for the read. At most 15 bytes are read
      // and copied into a zeroed array of 16, so the text keeps its terminator for the string
      // comparison.
      char* buf = k("...............");
      loff_t pos = 0;
      ssize_t n = vfs_read(f, buf, 15, &pos);
      if (n > 0) tavro::memcpy(out[i], buf, (u32)n);
      filp_close(f, nullptr);
    }
    sys_umount(k("/sys"), 0);
  });
  EXPECT_EQ(r.mounted, 0);
  EXPECT_STREQ(r.dev, "254:1\n");
  EXPECT_STREQ(r.range, "28\n");
}

// The disk's 1 MiB makes 256 blocks of 4096, numbered 0 to 255. Block 255 is mapped. Block 256
// read answers 0 with the buffer unmapped, which a reader treats as a hole, while the same block
// for writing is -EIO.
TEST_F(Disks, PastTheEndGetBlockLeavesAHoleForAReadAndFailsAWrite) {
  struct {
    int read_in, read_past, write_past;
    bool mapped_in, mapped_past;
    u32 blocknr;
  } r = {};
  run([&] {
    gendisk* disk;
    block_device* bdev = open_test_disk(&disk);  // 256 blocks of 4096
    if (!bdev) return;
    // One zeroed head for each call, so that a mapped flag set by one look-up cannot be taken for
    // the result of another.
    buffer_head in = {}, past = {}, wpast = {};
    r.read_in = blkdev_get_block(bdev->bd_inode, 255, &in, 0);
    r.read_past = blkdev_get_block(bdev->bd_inode, 256, &past, 0);
    r.write_past = blkdev_get_block(bdev->bd_inode, 256, &wpast, 1);
    // Being mapped is not enough: the buffer must also point at this device. Together with
    // b_blocknr this shows that block 255 of the device is block 255 on the disk, with no offset.
    r.mapped_in = buffer_mapped(&in) && in.b_bdev == bdev;
    r.blocknr = in.b_blocknr;
    r.mapped_past = buffer_mapped(&past) || buffer_mapped(&wpast);
    blkdev_put(bdev);
  });
  EXPECT_EQ(r.read_in, 0);
  EXPECT_TRUE(r.mapped_in);
  EXPECT_EQ(r.blocknr, 255u);
  EXPECT_EQ(r.read_past, 0);
  EXPECT_EQ(r.write_past, -EIO);
  EXPECT_FALSE(r.mapped_past);
}

// A driver that reports a changed medium: what was cached of the disk is dropped, it is
// revalidated, and its partition table is read again at the next open.
TEST_F(Disks, AChangedMediumInvalidatesTheDiskUntilItsNextOpenRescansIt) {
  // A copy of the test driver's operations with media_changed replaced, so the shared table stays
  // as it is for the disk's first open and for its last close.
  static block_device_operations changing;
  struct {
    int changed, unchanged, invalidated, invalidated_after, reopened;
    u32 revalidated, rescanned;
    dev_t by_number;
  } r = {};
  run([&] {
    changing = test_disk_ops;
    changing.media_changed = +[](gendisk*) { return 1; };
    register_blkdev(8, "tst");
    gendisk* disk = make_disk("tdk", 8, 0, 4, 2048);
    block_device* bdev = open_by_devnum(MKDEV(8, 0), FILE_MODE_READ);
    if (IS_ERR(bdev)) return;
    r.by_number = bdev->bd_dev;
    // Asked first with the driver's usual operations, to show that the answer 1 further down comes
    // from media_changed and not from the check itself.
    r.unchanged = check_disk_change(bdev);
    disk->fops = &changing;
    u32 before = driver_calls.revalidate;
    r.changed = check_disk_change(bdev);
    r.revalidated = driver_calls.revalidate - before;
    r.invalidated = bdev->bd_invalidated;
    // Takes a second reference on the record for the second open. The two blkdev_put calls below
    // give back one each.
    bdget(MKDEV(8, 0));
    r.reopened = blkdev_get(bdev, FILE_MODE_READ, 0);  // a later open rescans
    // Counts the revalidations since the check. With one at check_disk_change and one at the open,
    // the total is 2, and 2 - 1 leaves the 1 expected of the open.
    r.rescanned = driver_calls.revalidate - before - r.revalidated;
    r.invalidated_after = bdev->bd_invalidated;
    blkdev_put(bdev);
    disk->fops = &test_disk_ops;
    blkdev_put(bdev);
  });
  EXPECT_EQ(r.by_number, MKDEV(8, 0));
  EXPECT_EQ(r.unchanged, 0);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.revalidated, 1u);
  EXPECT_EQ(r.invalidated, 1) << "a disk with partition minors";
  EXPECT_EQ(r.reopened, 0);
  EXPECT_EQ(r.rescanned, 1u) << "the next open read the table again";
  EXPECT_EQ(r.invalidated_after, 0);
}

// ---- look-ups by path ----

TEST_F(Disks, LookupBdevRefusesWhatNamesNoUsableBlockDevice) {
  struct {
    long empty, null, chr, missing, nodev, made;
    dev_t found;
  } r = {};
  run([&] {
    KernelNames k;
    // The results are or-ed together, so made is 0 when every node, directory and mount was made.
    // Otherwise a failed setup could pass for a refused look-up.
    r.made = make_node(k("/c0"), S_IFCHR | 0600, MKDEV(1, 3)) | sys_mkdir(k("/nd"), 0755) |
             sys_mount(k("none"), k("/nd"), k("ramfs"), MS_NODEV, nullptr) |
             make_node(k("/nd/b"), S_IFBLK | 0600, MKDEV(254, 2)) | make_node(k("/b"), S_IFBLK | 0600, MKDEV(254, 2));
    r.empty = PTR_ERR(lookup_bdev(k("")));
    r.null = PTR_ERR(lookup_bdev(nullptr));
    r.chr = PTR_ERR(lookup_bdev(k("/c0")));
    r.missing = PTR_ERR(lookup_bdev(k("/none")));
    r.nodev = PTR_ERR(lookup_bdev(k("/nd/b")));
    block_device* b = lookup_bdev(k("/b"));
    // A successful look-up hands over a reference, which has to be dropped here. The error answers
    // are encoded pointers and carry none.
    if (!IS_ERR(b)) {
      r.found = b->bd_dev;
      bdput(b);
    }
    sys_umount(k("/nd"), 0);
  });
  EXPECT_EQ(r.made, 0);
  EXPECT_EQ(r.empty, -EINVAL);
  EXPECT_EQ(r.null, -EINVAL);
  EXPECT_EQ(r.chr, -ENOTBLK);
  EXPECT_EQ(r.missing, -ENOENT);
  EXPECT_EQ(r.nodev, -EACCES);
  EXPECT_EQ(r.found, MKDEV(254, 2));
}

// The partition is 2097152 bytes long. Seeking to exactly that position is allowed, one byte
// further is -EINVAL. From the end, -4096 gives 2093056, and -5000 from there gives 2088056, which
// is the size less 9096.
TEST_F(Disks, SeekingStopsAtTheDevicesSize) {
  struct {
    loff_t to_end, past, from_end, back;
  } r = {};
  run([&] {
    KernelNames k;
    if (make_node(k("/qvda1"), S_IFBLK | 0600, MKDEV(254, 2))) return;
    file* f = filp_open(k("/qvda1"), FILE_FL_RDONLY, 0);
    if (IS_ERR(f)) return;
    r.to_end = f->f_op->llseek(f, 2 << 20, 0);
    r.past = f->f_op->llseek(f, (2 << 20) + 1, 0);
    r.from_end = f->f_op->llseek(f, -4096, 2);
    r.back = f->f_op->llseek(f, -5000, 1);
    filp_close(f, nullptr);
  });
  EXPECT_EQ(r.to_end, 2 << 20);
  EXPECT_EQ(r.past, -EINVAL);
  EXPECT_EQ(r.from_end, (2 << 20) - 4096);
  EXPECT_EQ(r.back, (2 << 20) - 9096);
}

// A node on rootfs (ramfs: no read-ahead) of a disk with a queue reads ahead as the queue
// says, at its first open and at a later one: a cold 64 KB read takes fewer requests than
// pages, and gives the disk's bytes.
TEST_F(Disks, ANodeReadsAheadAsItsDevicesQueueSays) {
  // Sixteen pages. The RAM disk is made twice as long, 256 sectors, so that each of the two opens
  // has a half of its own to read.
  constexpr u32 kRead = 64 * 1024;
  struct {
    long made;
    u32 ra_pages[2], requests[2];
    bool same[2];
  } r = {1, {}, {}, {}};
  run([&] {
    KernelNames k;
    if (tmrd::setup(2 * kRead / 512)) return;
    // i * 7 alone repeats every 256 bytes, so all sectors would look alike. Adding the sector
    // number i >> 9 makes the 256 sectors differ, and a read from the wrong sector shows up in the
    // comparison.
    for (u32 i = 0; i < 2 * kRead; i++) tmrd::rd.data[i] = (u8)(i * 7 + (i >> 9));
    // Set before the first open, because the file takes its read-ahead window from the device's
    // queue when it is opened.
    tmrd::rd.q->backing_dev_info.ra_pages = 16;
    r.made = make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)tmrd::rd.major, 0));
    if (r.made) return;
    char* buf = static_cast<char*>(kmalloc(kRead, GFP_KERNEL));
    for (int open = 0; open < 2; open++) {
      file* f = filp_open(k("/tmrd"), FILE_FL_RDONLY, 0);
      if (IS_ERR(f)) break;
      r.ra_pages[open] = f->f_ra.ra_pages;
      u32 before = tmrd::rd.requests;
      // The second open starts at 64 KB, in the half the first did not ask for, so its data is not
      // simply what the first read already brought in.
      loff_t pos = open * kRead;
      r.same[open] = vfs_read(f, buf, kRead, &pos) == (long)kRead;
      // Taken right after the read, so the difference is the number of requests that this read
      // caused. The comparison of bytes that follows touches memory only.
      r.requests[open] = tmrd::rd.requests - before;
      for (u32 i = 0; r.same[open] && i < kRead; i++) r.same[open] = buf[i] == (char)tmrd::rd.data[open * kRead + i];
      filp_close(f, nullptr);
    }
    kfree(buf);
    tmrd::teardown();
  });
  ASSERT_EQ(r.made, 0);
  for (int open = 0; open < 2; open++) {
    EXPECT_EQ(r.ra_pages[open], 16u) << "open " << open;
    EXPECT_TRUE(r.same[open]) << "open " << open;
    EXPECT_GT(r.requests[open], 0u) << "open " << open;
    // 65536 / 4096 is 16 pages. Fewer than 16 requests means that pages were read together, and
    // more than 0 in the check before means that the disk was really asked.
    EXPECT_LT(r.requests[open], kRead / 4096) << "open " << open;
  }
}

TEST_F(Disks, CachedPagesOfAnOpenDeviceCountUntilItsLastClose) {
  // The fields start at 9, a count that none of the expectations accepts, so a step that was
  // skipped cannot look like an empty cache.
  struct {
    unsigned long before, open, closed, bufferram_open, bufferram_closed;
  } r = {9, 9, 9, 9, 9};
  run([&] {
    static sysinfo info;
    r.before = nr_blockdev_pages();
    gendisk* disk;
    block_device* bdev = open_test_disk(&disk);
    // Which page is cached does not matter. Index 3 lies inside the disk's 256 pages and counts as
    // one page.
    if (!bdev || !cache_page(bdev, 3)) return;
    r.open = nr_blockdev_pages();
    si_meminfo(&info);
    r.bufferram_open = info.bufferram;
    blkdev_put(bdev);
    r.closed = nr_blockdev_pages();
    si_meminfo(&info);
    r.bufferram_closed = info.bufferram;
  });
  EXPECT_EQ(r.before, 0u);
  EXPECT_EQ(r.open, 1u);
  EXPECT_EQ(r.bufferram_open, 1u) << "the memory report's buffer pages";
  EXPECT_EQ(r.closed, 0u);
  EXPECT_EQ(r.bufferram_closed, 0u);
}

// ---- opens and claims ----

struct Counts {
  // A snapshot of what an open can leave on a device. Tests take one before and one after and
  // compare them whole, so a leaked opener, claim, module reference or disk pointer shows up as a
  // difference.
  s32 openers;
  u32 part_count;
  s32 holders;
  unsigned int module_refs;
  bool has_disk;
  bool operator==(const Counts&) const = default;
};
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{openers " << c.openers << ", part_count " << c.part_count << ", holders " << c.holders << ", module "
      << c.module_refs << ", disk " << c.has_disk << "}";
}
Counts counts_of(block_device* b) {
  return {b->bd_openers, b->bd_part_count, b->bd_holders, module_refcount(&test_owner), b->bd_disk != nullptr};
}

// Opens the same partition twice and follows the whole disk's counts. The disk has one opener
// however often the partition is opened, part_count goes 1 then 2, and the two closes must bring
// all counts back to the first snapshot.
TEST_F(Disks, APartitionOpensItsWholeDiskOnceAndItsLastCloseGivesEverythingBack) {
  struct {
    Counts before, one, two, after;
    int opened[2];
    u32 whole_opens;
    int disk_refs_before, disk_refs_open, disk_refs_after, part_refs_before, part_refs_after;
  } r = {};
  run([&] {
    register_blkdev(8, "tst");
    gendisk* disk = make_disk("tdk", 8, 0, 4, 2048);
    add_partition(disk, 1, 0, 100);
    // This reference keeps the whole disk's record alive past the last close, so the counts read
    // afterwards come from the same record as those read before.
    block_device* whole = bdget(MKDEV(8, 0));
    r.before = counts_of(whole);
    r.disk_refs_before = atomic_read(&disk->kobj.refcount);
    r.part_refs_before = atomic_read(&disk->part[0]->kobj.refcount);
    block_device* part = bdget(MKDEV(8, 1));
    r.opened[0] = blkdev_get(part, FILE_MODE_READ, 0);
    r.one = counts_of(whole);
    // Each open uses up one reference to the record at its close, so the second open needs a bdget
    // of its own even though the pointer is already at hand.
    bdget(MKDEV(8, 1));
    r.opened[1] = blkdev_get(part, FILE_MODE_READ, 0);
    r.two = counts_of(whole);
    r.disk_refs_open = atomic_read(&disk->kobj.refcount);
    r.whole_opens = driver_calls.open;
    blkdev_put(part);
    blkdev_put(part);
    r.after = counts_of(whole);
    r.disk_refs_after = atomic_read(&disk->kobj.refcount);
    r.part_refs_after = atomic_read(&disk->part[0]->kobj.refcount);
    bdput(whole);
  });
  EXPECT_EQ(r.opened[0], 0);
  EXPECT_EQ(r.opened[1], 0);
  EXPECT_EQ(r.one, (Counts{1, 1, 0, r.before.module_refs + 2, true})) << "the partition's and the whole disk's";
  EXPECT_EQ(r.two, (Counts{1, 2, 0, r.before.module_refs + 2, true})) << "a later open keeps no reference";
  EXPECT_EQ(r.after, r.before);
  EXPECT_EQ(r.disk_refs_open, r.disk_refs_before + 2) << "the partition's record and the whole disk's hold the disk";
  EXPECT_EQ(r.disk_refs_after, r.disk_refs_before);
  EXPECT_EQ(r.part_refs_after, r.part_refs_before);
  EXPECT_EQ(r.whole_opens, 2u) << "the scan's open and the partition's";
}

// One way for a partition to be unusable. The two rows each set one fault, so -ENXIO can be traced
// to it.
struct Refusal {
  const char* label;
  bool down;      // the disk is not up
  u32 sectors;    // of partition 1
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class PartitionRefusals : public Disks, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PartitionRefusals, AreENXIOAndLeaveTheWholeDisk) {
  const Refusal& c = GetParam();
  struct {
    Counts before, after;
    int answer;
  } r = {};
  run([&] {
    register_blkdev(8, "tst");
    gendisk* disk = make_disk("tdk", 8, 0, 4, 2048);
    add_partition(disk, 1, 0, 100);
    // Only zero is acted on. The partition is first added with 100 sectors, which is what the
    // other row keeps.
    if (!c.sectors) disk->part[0]->nr_sects = 0;
    if (c.down) disk->flags &= ~GENHD_FL_UP;
    block_device* whole = bdget(MKDEV(8, 0));
    r.before = counts_of(whole);
    // The reference from bdget goes straight into the open. A failing blkdev_get gives it back
    // itself, so there is nothing to put afterwards.
    r.answer = blkdev_get(bdget(MKDEV(8, 1)), FILE_MODE_READ, 0);
    r.after = counts_of(whole);
    bdput(whole);
  });
  EXPECT_EQ(r.answer, -ENXIO);
  // The whole disk may have been opened on the way to the refusal. Equal snapshots show that its
  // opener, part count and module references were all undone.
  EXPECT_EQ(r.after, r.before);
}

INSTANTIATE_TEST_SUITE_P(Table, PartitionRefusals,
                         ::testing::Values(Refusal{"DiskNotUp", true, 100}, Refusal{"NoSectors", false, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// The first file stays open while the second open is tried. The second must fail with -EBUSY and
// also undo its own open, which is why one opener and one holder are expected and not two.
TEST_F(Disks, ASecondExclusiveOpenIsBusyAndKeepsNoOpener) {
  struct {
    long first, second;
    s32 openers, holders;
    void* holder;
    file* f;
    bool largefile;
  } r = {};
  run([&] {
    KernelNames k;
    if (make_node(k("/qvda1"), S_IFBLK | 0600, MKDEV(254, 2))) return;
    file* a = filp_open(k("/qvda1"), FILE_FL_RDONLY | FILE_FL_EXCL, 0);
    file* b = filp_open(k("/qvda1"), FILE_FL_RDONLY | FILE_FL_EXCL, 0);
    r.first = IS_ERR(a) ? PTR_ERR(a) : 0;
    r.second = IS_ERR(b) ? PTR_ERR(b) : 0;
    if (IS_ERR(a)) return;
    block_device* bdev = I_BDEV(a->f_mapping->host);
    r.largefile = (a->f_flags & FILE_FL_LARGEFILE) != 0;
    r.openers = bdev->bd_openers;
    r.holders = bdev->bd_holders;
    r.holder = bdev->bd_holder;
    // The holder of an exclusive open is the file itself. The pointer is kept so it can be
    // compared with bd_holder after the file has been closed, and it is not followed.
    r.f = a;
    filp_close(a, nullptr);
  });
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.second, -EBUSY);
  EXPECT_TRUE(r.largefile) << "a device node is opened for large files";
  EXPECT_EQ(r.openers, 1);
  EXPECT_EQ(r.holders, 1);
  EXPECT_EQ(r.holder, r.f);
}

// A claim counts on the device and on the disk that contains it. For a whole disk both are the
// same record, so one claim adds 2: two claims make 4, the refused one adds nothing, and two
// releases lead back to 0.
TEST_F(Disks, AWholeDisksClaimCountsTwiceOnItsOneRecord) {
  static int holder;
  struct {
    int claimed, again, other;
    s32 holders, released_holders;
    void *held_by, *released_by;
  } r = {1, 1, 0, 0, 0, nullptr, nullptr};
  run([&] {
    block_device* whole = bdget(MKDEV(254, 1));
    if (blkdev_get(whole, FILE_MODE_READ, 0)) return;
    r.claimed = bd_claim(whole, &holder);
    r.again = bd_claim(whole, &holder);
    // Any other address is a different holder, so the address of the result struct serves as one.
    // Holders are compared and not looked into.
    r.other = bd_claim(whole, &r);
    r.holders = whole->bd_holders;
    r.held_by = whole->bd_holder;
    bd_release(whole);
    bd_release(whole);
    r.released_holders = whole->bd_holders;
    r.released_by = whole->bd_holder;
    blkdev_put(whole);
  });
  EXPECT_EQ(r.claimed, 0);
  EXPECT_EQ(r.again, 0) << "the holder it has";
  EXPECT_EQ(r.other, -EBUSY);
  EXPECT_EQ(r.holders, 4) << "two claims, each counted for the disk and for itself";
  EXPECT_EQ(r.held_by, &holder);
  EXPECT_EQ(r.released_holders, 0);
  EXPECT_EQ(r.released_by, nullptr);
}

// Another holder on the whole disk blocks a claim of partition 1, but another holder on partition
// 2 does not. A claimed partition marks the whole disk as in use by partitions, and further
// partitions may share that mark.
TEST_F(Disks, AMountsClaimOfAPartitionWaitsOnlyForAnotherHolderOfTheWholeDisk) {
  static int holder_a, holder_b;
  struct {
    long while_whole_held, while_part_held;
    s32 whole_holders;
  } r = {1, 1, 0};
  run([&] {
    KernelNames k;
    register_blkdev(8, "tst");
    gendisk* disk = make_disk("tdk", 8, 0, 4, 2048);
    add_partition(disk, 1, 0, 100);
    add_partition(disk, 2, 100, 100);
    if (make_node(k("/p1"), S_IFBLK | 0600, MKDEV(8, 1))) return;
    block_device* whole = bdget(MKDEV(8, 0));
    if (blkdev_get(whole, FILE_MODE_READ, 0)) return;
    bd_claim(whole, &holder_b);
    block_device* got = open_bdev_excl(k("/p1"), MS_RDONLY, &holder_a);
    r.while_whole_held = IS_ERR(got) ? PTR_ERR(got) : 0;
    if (!IS_ERR(got)) close_bdev_excl(got);
    // The direct claim has to go before partition 2 is claimed. While holder_b holds the whole
    // disk itself, a claim of any of its partitions by someone else is refused.
    bd_release(whole);
    block_device* p2 = bdget(MKDEV(8, 2));
    if (blkdev_get(p2, FILE_MODE_READ, 0)) return;
    bd_claim(p2, &holder_b);
    got = open_bdev_excl(k("/p1"), MS_RDONLY, &holder_a);
    r.while_part_held = IS_ERR(got) ? PTR_ERR(got) : 0;
    // Read while both partitions are claimed, one count for each. close_bdev_excl takes partition
    // 1's away again.
    r.whole_holders = whole->bd_holders;
    if (!IS_ERR(got)) close_bdev_excl(got);
    bd_release(p2);
    blkdev_put(p2);
    blkdev_put(whole);
  });
  EXPECT_EQ(r.while_whole_held, -EBUSY);
  EXPECT_EQ(r.while_part_held, 0);
  EXPECT_EQ(r.whole_holders, 2) << "each claimed partition counts on the whole disk";
}

// ---- what a device-requiring mount does to the root partition ----

struct MountState {
  // Cached pages of the root disk, of its partition and of all block devices together. A default
  // one is all zeros, which is the state the mount test expects at each step.
  u32 whole_pages, part_pages;
  unsigned long all_pages;
  bool operator==(const MountState& o) const {
    return whole_pages == o.whole_pages && part_pages == o.part_pages && all_pages == o.all_pages;
  }
};
void PrintTo(const MountState& s, std::ostream* os) {
  *os << "{pages " << s.whole_pages << "/" << s.part_pages << " of " << s.all_pages << "}";
}

// What the test file system saw of its mount: how often its superblock was filled, and what
// sb_set_blocksize answered, which is the size it set or 0 on failure.
struct TypeCalls {
  u32 fills;
  int fill_blocksize;
};
TypeCalls device_type_calls;

// Builds the least a mount needs: the block size, a directory inode and its root dentry. It reads
// no block of the device, so any cached page the test finds comes from the mounting code around
// it.
int fill_device_super(super_block* sb, void*, int) {
  device_type_calls.fills++;
  device_type_calls.fill_blocksize = sb_set_blocksize(sb, 4096);
  inode* root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  sb->s_root = d_alloc_root(root);
  if (!sb->s_root) {
    // A failed d_alloc_root has not taken over the inode, so it is put here. After success the
    // dentry owns it.
    iput(root);
    return -ENOMEM;
  }
  return 0;
}
// get_sb_bdev opens and claims the device with the file system type as holder, then calls
// fill_device_super. That is why the test expects the partition's bd_holder to equal the type.
super_block* get_device_sb(file_system_type* type, int flags, const char* dev_name, void* data) {
  return get_sb_bdev(type, flags, dev_name, data, fill_device_super);
}
// The drive file system's device calls.
file_system_type device_type = {"tdevfs", FSTYPE_REQUIRES_DEV, get_device_sb, kill_block_super, nullptr, nullptr,
                                {nullptr, nullptr}};

// A file system type to mount from the root partition and how it gets registered.
struct MountRow {
  const char* label;
  file_system_type* type;
  initcall_t init;  // registers the type (with what it needs); null: the test registers it
};
void PrintTo(const MountRow& c, std::ostream* os) { *os << c.label; }

class RootMounts : public Disks, public ::testing::WithParamInterface<MountRow> {};

// Mounts the root partition read-only, inspects the claims and block sizes, tries a rescan and a
// sync, and unmounts. Page counts are noted at four points and must be zero at each, and after the
// unmount both records must be back to unopened.
TEST_P(RootMounts, ReadNothingOfTheRootDisk) {
  file_system_type* type = GetParam().type;
  device_type_calls = {};
  std::vector<MountState> states;
  struct {
    long mounted, rescan, unmounted, synced;
    char s_id[32];
    u32 whole_block, part_block, s_blocksize;
    void *part_holder, *whole_holder, *type;
    s32 part_holders, whole_holders;
    Counts after_whole, after_part;
  } r = {};
  static MountState seen[8];
  static u32 nseen;
  // The array and its count are static and outlive one row of the table, so each row starts the
  // count again.
  nseen = 0;
  auto note = [] {
    block_device* whole = bdget(MKDEV(254, 1));
    block_device* part = bdget(MKDEV(254, 2));
    seen[nseen++] = {whole->bd_inode->i_mapping->nrpages, part->bd_inode->i_mapping->nrpages, nr_blockdev_pages()};
    bdput(part);
    bdput(whole);
  };
  initcall_t init = GetParam().init;
  if (init) {
    // The drive file system shows the installation root; its initcall makes its inode cache.
    fs::create_directories(fs::path(drive_root()) / "TAVRO");
    strlcpy(qv_root_path, "C:\\TAVRO\\", sizeof qv_root_path);
    ASSERT_EQ(initcall(init), 0);
  }
  run([&] {
    KernelNames k;
    // A type without an initcall is registered here, and in either case this has to happen before
    // sys_mount looks the type up by name.
    if (!init) register_filesystem(type);
    note();
    if (sys_mkdir(k("/dev"), 0755)) return;
    if (make_node(k("/dev/root"), S_IFBLK | 0600, MKDEV(254, 2)) || sys_mkdir(k("/root"), 0755)) return;
    r.mounted = sys_mount(k("/dev/root"), k("/root"), k(type->name), MS_RDONLY, nullptr);
    note();
    if (r.mounted) return;
    // Held until the end, so the partition's record can still be read after the unmount has closed
    // the device.
    block_device* part = bdget(MKDEV(254, 2));
    block_device* whole = part->bd_contains;
    super_block* sb = get_super(part);
    if (sb) {
      strlcpy(r.s_id, sb->s_id, sizeof r.s_id);
      r.s_blocksize = sb->s_blocksize;
      // get_super returns the superblock with a reference and its unmount semaphore held for
      // reading. Both must be given up before sys_umount below, which needs that semaphore for
      // writing.
      drop_super(sb);
    }
    r.whole_block = whole->bd_block_size;
    r.part_block = part->bd_block_size;
    r.part_holder = part->bd_holder;
    r.whole_holder = whole->bd_holder;
    r.part_holders = part->bd_holders;
    r.whole_holders = whole->bd_holders;
    r.type = type;
    // The mounted partition is open, and the table of a disk with an open partition must not be
    // replaced, so the answer is -EBUSY.
    r.rescan = rescan_partitions(qvdisk, whole);
    r.synced = sync_blockdev(part);
    note();
    r.unmounted = sys_umount(k("/root"), 0);
    note();
    block_device* w = bdget(MKDEV(254, 1));
    r.after_whole = counts_of(w);
    r.after_part = counts_of(part);
    // counts_of reads the reference count of the test driver's module, which is not what this test
    // is about. Zeroing it leaves the openers, claims and disk pointer to compare.
    r.after_part.module_refs = r.after_whole.module_refs = 0;
    bdput(w);
    bdput(part);
    unregister_filesystem(type);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_STREQ(r.s_id, "qvda1");
  EXPECT_EQ(r.s_blocksize, 4096u);
  EXPECT_EQ(r.whole_block, 4096u);
  EXPECT_EQ(r.part_block, 4096u);
  EXPECT_EQ(r.part_holder, r.type);
  // The holder of the whole disk is neither empty nor the file system type: claiming a partition
  // leaves a marker there, so that other partitions can still be claimed.
  EXPECT_NE(r.whole_holder, nullptr);
  EXPECT_NE(r.whole_holder, r.type) << "the whole disk holds the marker";
  EXPECT_EQ(r.rescan, -EBUSY);
  EXPECT_EQ(r.synced, 0);
  EXPECT_EQ(r.unmounted, 0);
  if (type == &device_type) {
    EXPECT_EQ(device_type_calls.fills, 1u);
    EXPECT_EQ(device_type_calls.fill_blocksize, 4096);
  }
  // Before the mount, after it, after the rescan and sync, and after the unmount. A smaller number
  // would mean the lambda had returned early.
  ASSERT_EQ(nseen, 4u);
  for (u32 i = 0; i < nseen; i++) EXPECT_EQ(seen[i], MountState{}) << "step " << i;
  EXPECT_EQ(r.after_whole, (Counts{0, 0, 0, 0, false}));
  EXPECT_EQ(r.after_part, (Counts{0, 0, 0, 0, false}));
}

INSTANTIATE_TEST_SUITE_P(Types, RootMounts,
                         ::testing::Values(MountRow{"TestTypeWithTheDriveFileSystemsCalls", &device_type, nullptr},
                                           MountRow{"TheDriveFileSystem", &zavfs_type, QVRX_INITCALL_6init_zavfs}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- I/O to the root disk ----

// A whole-block write goes into the cache; writing it to the disk fails at the fsync.
TEST_F(Disks, ReadsOfTheRootPartitionFailAtOnceWritesAtTheirFsyncAndNothingIsKept) {
  struct {
    long read1, read2, write, fsync, direct, made;
    u32 pages_open;
  } r = {};
  run([&] {
    KernelNames k;
    r.made = make_node(k("/qvda1"), S_IFBLK | 0600, MKDEV(254, 2));
    if (r.made) return;
    file* f = filp_open(k("/qvda1"), FILE_FL_RDWR, 0);
    if (IS_ERR(f)) {
      r.made = PTR_ERR(f);
      return;
    }
    char* buf = k("0123456789012345678901234567890123456789");  // kernel memory to read into
    char* page = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    tavro::memset(page, 'w', 4096);
    loff_t pos = 0;
    r.read1 = vfs_read(f, buf, 16, &pos);
    // The second read shows that the first left no page behind that would pass for good data: it
    // has to fail in the same way.
    r.read2 = vfs_read(f, buf, 16, &pos);
    pos = 0;
    // A write of a whole 4096-byte block needs nothing read from the disk first, so it succeeds in
    // the cache. The failure comes at the fsync, which has to send the block to the disk.
    r.write = vfs_write(f, page, 4096, &pos);
    r.fsync = f->f_op->fsync(f, f->f_dentry, 0);
    r.pages_open = f->f_mapping->nrpages;
    filp_close(f, nullptr);
    file* d = filp_open(k("/qvda1"), FILE_FL_RDONLY | FILE_FL_DIRECT, 0);
    if (!IS_ERR(d)) {
      pos = 0;
      // Direct reads go past the page cache and need position and length aligned to blocks, hence
      // position 0 and a full 4096 bytes. The disk's -EIO arrives in the read itself.
      r.direct = vfs_read(d, page, 4096, &pos);
      filp_close(d, nullptr);
    } else {
      r.direct = PTR_ERR(d);
    }
    kfree(page);
  });
  ASSERT_EQ(r.made, 0);
  EXPECT_EQ(r.read1, -EIO);
  EXPECT_EQ(r.read2, -EIO);
  EXPECT_EQ(r.write, 4096);
  EXPECT_EQ(r.fsync, -EIO);
  EXPECT_EQ(r.direct, -EIO);
  struct {
    unsigned long pages;
  } after = {9};
  // Counted in a run of its own, after both files are closed. The starting 9 would fail the check
  // if the count were never taken.
  run([&] { after.pages = nr_blockdev_pages(); });
  EXPECT_EQ(after.pages, 0u) << "the last close dropped what the reads left";
}

TEST_F(Disks, AProgramsReadOfTheRootPartitionAnswersEioAtOnceTwice) {
  long made = 1;
  run([&] {
    KernelNames k;
    made = make_node(k("/qvda1"), S_IFBLK | 0600, MKDEV(254, 2));
  });
  ASSERT_EQ(made, 0);
  long fd = 0, read1 = 0, read2 = 0, write = 0, closed = 1;
  run_program([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    char* path = names::put(ctx, "/qvda1");
    char* buf = static_cast<char*>(ctx.alloc(4096));
    fd = d.call(5, {names::addr(path), FILE_FL_RDWR, 0});
    if (fd < 0) return 0;
    read1 = d.call(3, {(u32)fd, names::addr(buf), 512});
    read2 = d.call(3, {(u32)fd, names::addr(buf), 512});
    // The buffer is filled to a full block before the write. With less than a block, the rest
    // would have to be read from the disk first, and that read fails.
    std::memset(buf, 'w', 4096);
    write = d.call(4, {(u32)fd, names::addr(buf), 4096});
    closed = d.call(6, {(u32)fd});
    return 0;
  });
  EXPECT_GE(fd, 0);
  EXPECT_EQ(read1, -EIO);
  EXPECT_EQ(read2, -EIO);
  EXPECT_EQ(write, 4096) << "a whole block is taken into the cache";
  EXPECT_EQ(closed, 0);
}

// A program's buffers where a hostile program puts them: the device answers -EIO before it
// touches any, or the copy -EFAULT; no memory behind them is written, nothing waits.
class RootDiskDoor : public Disks {
 protected:
  door::BadPointers bad_{tm_.machine()};
};

TEST_F(RootDiskDoor, BadBuffersGetAnErrorAndNothingIsWritten) {
  long made = 1;
  run([&] {
    KernelNames k;
    made = make_node(k("/qvda1"), S_IFBLK | 0600, MKDEV(254, 2));
  });
  ASSERT_EQ(made, 0);
  std::vector<std::string> wrong_read, wrong_write;
  bool untouched = false;
  // Starts below zero, so the check of fd also fails if the program ends before it gets to the
  // open.
  long fd = -1;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    door::Door d(ctx);
    fd = d.call(5, {names::addr(names::put(ctx, "/qvda1")), FILE_FL_RDWR, 0});
    if (fd < 0) return 0;
    // -EIO comes before the buffer is looked at: count it with the copy's refusal.
    auto either = [](long a) { return a == -EIO ? -EFAULT : a; };
    wrong_read = bad_.refused(512, [&](u32 p) { return either(d.call(3, {(u32)fd, p, 512})); });
    // 512 bytes are a part of a 4096-byte block, so the write needs the rest of the block from the
    // disk. That is how a write, too, can answer -EIO here without looking at the buffer.
    wrong_write = bad_.refused(512, [&](u32 p) { return either(d.call(4, {(u32)fd, p, 512})); }, false);
    untouched = bad_.untouched();
    d.call(6, {(u32)fd});
    return 0;
  });
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(wrong_read.empty()) << ::testing::PrintToString(wrong_read);
  EXPECT_TRUE(wrong_write.empty()) << ::testing::PrintToString(wrong_write);
  EXPECT_TRUE(untouched);
}

// ---- the root disk's ioctl ----

// The driver serves no ioctl; the block layer answers the size and read-only codes itself.
TEST_F(Disks, TheBlockLayerAnswersTheRootDisksIoctls) {
  struct {
    long by_bdev, by_file, made;
    u32 limit_after, sectors;
  } r = {};
  run([&] {
    KernelNames k;
    block_device* whole = bdget(MKDEV(254, 1));
    if (blkdev_get(whole, FILE_MODE_READ, 0)) return;
    // Filled with a pattern that is not the expected 65536, so an ioctl that answers 0 without
    // writing the size is noticed.
    static u32 out = 0x7E7E7E7E;
    u32 limit = current_thread_info()->addr_limit;
    // The limit is lowered to user space on purpose. out is a kernel address, so ioctl_by_bdev has
    // to raise the limit for the call, and the test can then see that it put USER_DS back.
    current_thread_info()->addr_limit = USER_DS;
    r.by_bdev = ioctl_by_bdev(whole, 0x1260 /* BLKGETSIZE */, reinterpret_cast<unsigned long>(&out));
    r.limit_after = current_thread_info()->addr_limit;
    r.sectors = out;
    // The rest of the test passes kernel strings as paths, which needs the limit the lambda
    // started with.
    current_thread_info()->addr_limit = limit;
    blkdev_put(whole);
    r.made = make_node(k("/qvda"), S_IFBLK | 0600, MKDEV(254, 1));
    file* f = filp_open(k("/qvda"), FILE_FL_RDONLY, 0);
    if (IS_ERR(f)) return;
    r.by_file = f->f_op->ioctl(f->f_dentry->d_inode, f, 0x125D /* BLKROSET */, 0);
    filp_close(f, nullptr);
  });
  EXPECT_EQ(r.by_bdev, 0);
  // 65536 sectors of 512 bytes are the root disk's 32 MiB.
  EXPECT_EQ(r.sectors, 65536u);
  EXPECT_EQ(r.limit_after, USER_DS) << "the caller's address limit comes back";
  EXPECT_EQ(r.by_file, -EFAULT) << "BLKROSET reads its flag from a null address";
}

// ---- the root disk keeps nothing ----

// What a machine finds of the root disk: qvda1 as declared, and a read of it.
struct RootSeen {
  u32 start, sectors;
  long read;
};

// Driver code.
void look_at_root_disk(RootSeen* seen) {
  *seen = {1, 0, 1};
  KernelNames k;
  // If the disk or its first partition is absent, the starting values 1 and 0 stay. Neither is
  // what the tests expect, so a missing partition cannot be mistaken for the declared one.
  if (qvdisk && qvdisk->part[0]) {
    seen->start = qvdisk->part[0]->start_sect;
    seen->sectors = qvdisk->part[0]->nr_sects;
  }
  if (make_node(k("/r1"), S_IFBLK | 0600, MKDEV(254, 2))) return;
  file* f = filp_open(k("/r1"), FILE_FL_RDONLY, 0);
  if (IS_ERR(f)) return;
  loff_t pos = 0;
  seen->read = vfs_read(f, k("0123456789abcdef"), 16, &pos);
  filp_close(f, nullptr);
}

// The second machine boots over the drive directory with its daemon and root disk, and answers
// the drive as it finds it and what it finds of the root disk.
class SecondMachine : public Disks {
 public:
  explicit SecondMachine(const std::filesystem::path& dir) : Disks(true, {dir, true}) {}
  // This machine is built by hand inside the child and not run as a test, but the test base class
  // demands a body.
  void TestBody() override {}
  std::string answer() {
    // Called directly, because the test framework does not run this object and so would not set it
    // up.
    SetUp();
    RootSeen seen = {};
    run([&] { look_at_root_disk(&seen); });
    // The answer is the raw bytes of RootSeen followed by the drive's state as text. The length is
    // given because the bytes may contain zeros. The asking test splits the answer at
    // sizeof(RootSeen), so both ends must use the same layout.
    return std::string(reinterpret_cast<const char*>(&seen), sizeof seen) + drive_state();
  }
};

class RootDiskAcrossMachines : public Disks {
 public:
  // Runs before the suite's first fixture is constructed, so the child is forked before this
  // suite's first machine exists and builds its own when it is asked.
  static void SetUpTestSuite() {
    door::second_machine::fork_child([](const std::filesystem::path& dir) { return SecondMachine(dir).answer(); });
  }

 protected:
  RootDiskAcrossMachines() : Disks(true, {{}, true}) {}
  // The test compares the drive itself before it removes it.
  void TearDown() override {}
};

// Writes a block that the root disk refuses at the fsync, checks that the drive directory did not
// change, then lets a second machine boot over the same directory. The second must find the same
// drive and the same partition, with reads still failing.
TEST_F(RootDiskAcrossMachines, ASecondMachineFindsTheDriveAndTheRootDiskAsTheyWere) {
  long written = 0, synced = 0;
  run([&] {
    KernelNames k;
    if (make_node(k("/w1"), S_IFBLK | 0600, MKDEV(254, 2))) return;
    file* f = filp_open(k("/w1"), FILE_FL_RDWR, 0);
    if (IS_ERR(f)) return;
    char* page = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    tavro::memset(page, 'w', 4096);
    loff_t pos = 0;
    written = vfs_write(f, page, 4096, &pos);
    synced = f->f_op->fsync(f, f->f_dentry, 0);
    kfree(page);
    filp_close(f, nullptr);
  });
  EXPECT_EQ(written, 4096) << "the cache takes a whole block";
  EXPECT_EQ(synced, -EIO) << "the disk does not";
  RootSeen first = {};
  run([&] { look_at_root_disk(&first); });
  // Taken after the failed write and the look at the disk, so it covers both. It is compared with
  // the state before the test and, further down, with what the second machine reports.
  std::string drive = drive_state();
  EXPECT_EQ(drive, drive_before_) << "the write changed the drive";
  shutdown(0);
  shutdown(1);
  bool ended_well = false;
  std::string answer = door::second_machine::ask(drive_root(), &ended_well);
  // The drive is removed before the assertion that can end the test, because TearDown does nothing
  // here and the directory would otherwise stay behind.
  sim::remove_drive_root(drive_root().string());
  // Needed before the copy and the substr below, which both rely on the answer having at least the
  // bytes of a RootSeen.
  ASSERT_GE(answer.size(), sizeof(RootSeen)) << "the second machine answered nothing";
  EXPECT_TRUE(ended_well);
  RootSeen second;
  // Copied out instead of read in place, since the string's bytes need not be aligned for the
  // struct.
  std::memcpy(&second, answer.data(), sizeof second);
  EXPECT_EQ(answer.substr(sizeof second), drive) << "the tree and the side file as the first machine left them";
  EXPECT_EQ(second.start, 0u);
  // 4096 sectors of 512 bytes are the partition's 2 MiB, starting at sector 0 of the disk.
  EXPECT_EQ(second.sectors, 4096u);
  EXPECT_EQ(second.read, -EIO);
  EXPECT_EQ(first.sectors, 4096u);
  EXPECT_EQ(first.read, -EIO);
}

}  // namespace
