// Disks: the registry of block majors, the disks with their partitions and statistics, the
// number map from device numbers to disks, and the partition framework that names disks and
// reads their partition tables.
#pragma once
#include "linux/kobject.h"
#include "linux/types.h"

namespace tavro {

struct block_device;
struct device;
struct file;
struct gendisk;
struct inode;
struct kobj_map;
struct module;
struct page;
struct request_queue;
struct seq_operations;
struct timer_rand_state;
typedef u32 dev_t;

// What a block driver does for its disks. Open and release get the device's bdev inode and
// the opening file (none for a kernel open's release).
struct block_device_operations {
  int (*open)(inode* inode, file* file);
  int (*release)(inode* inode, file* file);
  int (*ioctl)(inode* inode, file* file, unsigned int cmd, unsigned long arg);
  int (*media_changed)(gendisk* disk);  // non-zero: the medium changed since the last call
  int (*revalidate_disk)(gendisk* disk);
  module* owner;
} __packed;
static_assert(__builtin_offsetof(block_device_operations, media_changed) == 12);
static_assert(sizeof(block_device_operations) == 24);

// One processor's I/O counts of a disk; ticks are jiffies.
struct disk_stats {
  u32 read_sectors, write_sectors;
  u32 reads, writes;
  u32 read_merges, write_merges;
  u32 read_ticks, write_ticks;
  u32 io_ticks;
  u32 time_in_queue;
} __packed;
static_assert(sizeof(disk_stats) == 40);

// A partition, in sectors of 512 bytes from the disk's start.
struct hd_struct {
  u32 start_sect;
  u32 nr_sects;  // 0: a slot that declares nothing
  kobject kobj;
  u32 reads, read_sectors, writes, write_sectors;
  s32 policy;  // non-zero: read-only
  s32 partno;
} __packed;
static_assert(__builtin_offsetof(hd_struct, kobj) == 8);
static_assert(__builtin_offsetof(hd_struct, reads) == 60);
static_assert(__builtin_offsetof(hd_struct, policy) == 76);
static_assert(sizeof(hd_struct) == 84);

// Longest disk name with its NUL; names made from it keep to the same size.
constexpr u32 DISK_NAME_LEN = 32;
// gendisk.flags: add_disk made it live.
constexpr s32 GENHD_FL_UP = 0x10;

struct gendisk {
  s32 major;
  s32 first_minor;     // of the whole disk; partition n is first_minor + n
  s32 minors;          // the whole disk included
  char disk_name[DISK_NAME_LEN];
  hd_struct** part;    // minors - 1 slots; null for a disk of one minor
  block_device_operations* fops;
  request_queue* queue;  // null: the disk has none
  void* private_data;
  u32 capacity;        // sectors of 512 bytes
  s32 flags;
  char devfs_name[64];
  s32 number;
  device* driverfs_dev;  // linked from the disk's directory when set
  kobject kobj;          // its last reference frees the disk
  timer_rand_state* random;
  s32 policy;          // non-zero: read-only
  u32 sync_io;
  u32 stamp, stamp_idle;  // jiffies of the last rounding of the time counters
  s32 in_flight;
  disk_stats* dkstats;  // per-CPU handle
} __packed;
static_assert(__builtin_offsetof(gendisk, disk_name) == 12);
static_assert(__builtin_offsetof(gendisk, part) == 44);
static_assert(__builtin_offsetof(gendisk, capacity) == 60);
static_assert(__builtin_offsetof(gendisk, devfs_name) == 68);
static_assert(__builtin_offsetof(gendisk, number) == 132);
static_assert(__builtin_offsetof(gendisk, kobj) == 140);
static_assert(__builtin_offsetof(gendisk, random) == 192);
static_assert(__builtin_offsetof(gendisk, stamp) == 204);
static_assert(__builtin_offsetof(gendisk, dkstats) == 216);
static_assert(sizeof(gendisk) == 220);

inline gendisk* to_disk(kobject* kobj) {
  return reinterpret_cast<gendisk*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(gendisk, kobj));
}
inline hd_struct* to_part(kobject* kobj) {
  return reinterpret_cast<hd_struct*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(hd_struct, kobj));
}
inline u32 disk_devt(const gendisk* disk) { return (u32)disk->major << 20 | (u32)disk->first_minor; }

// ---- the registry (majors, disks and the number map) ----

// The set "block" of live disks; its rwsem guards the majors and the number map.
extern subsystem disk_subsystem;
extern kobj_type ktype_part;

// 0 (explicit major) or the major chosen from 254 down (major 0); -EBUSY when taken or none
// is free, -EINVAL for a major below 0 or above 4095, -ENOMEM.
int register_blkdev(int major, const char* name);
// 0, or -EINVAL when the major is not registered under exactly that name.
int unregister_blkdev(int major, const char* name);
// "Block devices:" and a line per major into page: its length.
int get_blkdev_list(char* page);

void blk_register_region(dev_t dev, u32 range, module* module, kobject* (*probe)(dev_t, int*, void*),
                         int (*lock)(dev_t, void*), void* data);
void blk_unregister_region(dev_t dev, u32 range);

// A zeroed disk of that many minors, ready for its driver to fill; null without memory.
gendisk* alloc_disk(int minors);
// Makes it live: its numbers, its sysfs directory and its partitions.
void add_disk(gendisk* disk);
// Removes its queue's directory and its numbers (del_gendisk's last step).
void unlink_gendisk(gendisk* disk);
// The disk of the number with a reference on it and on its driver's module, and the
// partition's index in *part; null when no disk serves it.
gendisk* get_gendisk(dev_t dev, int* part);
// The disk's kobject with a reference, and one on its driver's module; null without fops or
// while that module goes.
kobject* get_disk(gendisk* disk);
void put_disk(gendisk* disk);

void set_device_ro(block_device* bdev, int flag);
void set_disk_ro(gendisk* disk, int flag);
// Drops what is cached of partition index of the disk: __invalidate_device's answer.
int invalidate_partition(gendisk* disk, int index);

// Brings the time counters of the disk's statistics up to now.
void disk_round_stats(gendisk* disk);
// A field of the disk's statistics summed over every CPU.
u32 disk_stat_sum(gendisk* disk, u32 disk_stats::*field);
// Every CPU's statistics of the disk back to zero.
void disk_stat_clear(gendisk* disk);
// The listing of every disk with its statistics (nothing opens it).
extern seq_operations diskstats_op;

// Start-up (initcall): the number map, the block layer, the set "block".
int device_init(void);

// ---- the partition framework ----

// The parsers' record of what a disk holds: partition n is parts[n], for 1 <= n < limit.
struct parsed_partitions {
  char name[DISK_NAME_LEN];  // the disk's, with "p" added when it ends in a digit
  struct {
    u32 from;
    u32 size;  // 0: not declared
    s32 flags;
  } __packed parts[256];
  s32 next;
  s32 limit;  // the disk's minors
} __packed;
static_assert(__builtin_offsetof(parsed_partitions, next) == 3104);
static_assert(sizeof(parsed_partitions) == 3112);

// The name of partition part of the disk ("sda3", "c0d0p1"; part 0: the disk's), at most
// DISK_NAME_LEN - 1 characters, into buf of DISK_NAME_LEN: buf.
char* disk_name(gendisk* disk, int part, char* buf);
// The name of whatever disk serves the number, or "unknown-block(M,m)".
const char* __bdevname(dev_t dev, char* buf);

// What the parsers read of the device: the record, or null.
parsed_partitions* check_partition(gendisk* disk, block_device* bdev);
void add_partition(gendisk* disk, int part, u32 start, u32 len);
void delete_partition(gendisk* disk, int part);
// The disk's directory, links and partitions; add_disk's middle step.
void register_disk(gendisk* disk);
// Reads the partition table again: 0, -EBUSY while partitions are open, or the error.
int rescan_partitions(gendisk* disk, block_device* bdev);
// Takes the disk out of sight: partitions, numbers, statistics, links and directory.
void del_gendisk(gendisk* disk);

// A sector of the device through its page cache: its bytes, with the page in *sect to give
// back with put_dev_sector; null (and *sect null) when it cannot be read.
struct Sector {
  page* v;
};
unsigned char* read_dev_sector(block_device* bdev, u32 n, Sector* sect);
void put_dev_sector(Sector sect);

// The one parser: the root partition of the root disk. 1 when it declared it, else 0.
int qv_partition(parsed_partitions* state, block_device* bdev);

}  // namespace tavro
