// ldb_genhd: the disk registry. Majors of block drivers by name, the disks with their partition
// slots and per-CPU statistics, the number map from device numbers to disks, and the set "block"
// whose members show their numbers, size and statistics in sysfs.
#include "linux/genhd.h"

#include "asm/errno.h"
#include "asm/param.h"
#include "linux/blkdev.h"
#include "linux/drivers/ld_base.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kdev_t.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/kobj_map.h"
#include "linux/module.h"
#include "linux/random.h"
#include "linux/seq_file.h"
#include "linux/slab.h"
#include "linux/smp.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"

// The records are packed (modules share the layout) yet word-aligned from kmalloc: links into
// them are taken freely.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
// Operation tables and static records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {

namespace {

// Registers block majors and disks, and turns a device number into a pinned disk. alloc_disk
// builds a disk with its statistics and partition slots, add_disk publishes it in the number map,
// and get_gendisk finds it there, taking references through get_disk. unlink_gendisk withdraws the
// number, and the last put_disk frees the memory through disk_kobj_release. The rwsem of
// disk_subsystem guards the major table and the walk over all disks. device_init has to create the
// number map before regions can be registered.
constexpr int kMajorChains = 255;
constexpr int kLargestMajor = 4095;  // 12 bits of a device number
constexpr int kMajorNameLen = 16;

// The assertions pin the layout at 4 + 4 + 16 = 24 bytes.
struct blkdev_major_entry {
  blkdev_major_entry* next;
  s32 major;
  char name[kMajorNameLen];
} __packed;
static_assert(__builtin_offsetof(blkdev_major_entry, name) == 8);
static_assert(sizeof(blkdev_major_entry) == 24);

// Chain major % 255 holds the entries of that major, in registration order.
blkdev_major_entry* major_names[kMajorChains];
// Writers of the chains hold this lock and the rwsem; get_blkdev_list reads under the rwsem alone,
// which is enough to keep writers out.
spinlock_t blkdev_major_lock = SPIN_LOCK_UNLOCKED;

// Null until device_init has run, a state get_gendisk tests for.
struct kobj_map* disk_number_map;

struct disk_attr {
  attribute attr;
  ssize_t (*show)(gendisk* disk, char* page);
  ssize_t (*store)(gendisk* disk, const char* page, size_t count);  // none: read-only files
} __packed;

// Ticks as milliseconds, at the kernel's HZ.
u32 ticks_to_ms(u32 t) { return (t / HZ) * 1000 + (t % HZ) * 1000 / HZ; }

ssize_t disk_dev_read(gendisk* disk, char* page) {
  return sprintf(page, "%u:%u\n", (u32)disk->major, (u32)disk->first_minor);
}
ssize_t disk_range_read(gendisk* disk, char* page) { return sprintf(page, "%d\n", disk->minors); }
ssize_t disk_size_read(gendisk* disk, char* page) {
  return sprintf(page, "%llu\n", (unsigned long long)disk->capacity);
}
ssize_t disk_stats_read(gendisk* disk, char* page) {
  // Brings the two time counters up to the present first; otherwise requests still running would
  // be missing from them.
  disk_round_stats(disk);
  auto sum = [disk](u32 disk_stats::*f) { return disk_stat_sum(disk, f); };
  return sprintf(page, "%8u %8u %8llu %8u %8u %8u %8llu %8u %8u %8u %8u\n", sum(&disk_stats::reads),
                 sum(&disk_stats::read_merges), (unsigned long long)sum(&disk_stats::read_sectors),
                 ticks_to_ms(sum(&disk_stats::read_ticks)), sum(&disk_stats::writes),
                 sum(&disk_stats::write_merges), (unsigned long long)sum(&disk_stats::write_sectors),
                 ticks_to_ms(sum(&disk_stats::write_ticks)), (u32)disk->in_flight,
                 ticks_to_ms(sum(&disk_stats::io_ticks)), ticks_to_ms(sum(&disk_stats::time_in_queue)));
}

disk_attr disk_attr_dev = {{"dev", nullptr, 0444}, disk_dev_read, nullptr};
disk_attr disk_attr_range = {{"range", nullptr, 0444}, disk_range_read, nullptr};
disk_attr disk_attr_size = {{"size", nullptr, 0444}, disk_size_read, nullptr};
disk_attr disk_attr_stat = {{"stat", nullptr, 0444}, disk_stats_read, nullptr};
attribute* default_attrs[] = {&disk_attr_dev.attr, &disk_attr_range.attr, &disk_attr_size.attr,
                              &disk_attr_stat.attr, nullptr};

sysfs_ops disk_attr_ops = {attr_show<disk_attr, gendisk, to_disk>, nullptr};

// Runs when the last reference is dropped, so the disk must be freed by put_disk and not directly.
// The members go before the disk that points to them; of the partitions, only the slot array is
// freed here.
void disk_kobj_release(kobject* kobj) {
  gendisk* disk = to_disk(kobj);
  kfree(disk->random);
  kfree(disk->part);
  free_percpu(disk->dkstats);
  kfree(disk);
}

kobj_type disk_kobj_type = {disk_kobj_release, &disk_attr_ops, default_attrs};

// Lets events through for disks and partitions only; kobjects of other types below them, such as a
// scheduler's directory, stay silent.
int disk_hotplug_filter(struct kset*, kobject* kobj) {
  kobj_type* ktype = get_ktype(kobj);
  return ktype == &disk_kobj_type || ktype == &ktype_part;
}
kset_hotplug_ops disk_hotplug_ops = {disk_hotplug_filter, nullptr, nullptr};

// Gives the kobject without taking a reference; that is the job of disk_map_lock.
kobject* disk_map_get(dev_t, int*, void* data) { return &static_cast<gendisk*>(data)->kobj; }
// Pins the disk and its driver module for the look-up, and returns -1 when either can no longer be
// taken.
int disk_map_lock(dev_t, void* data) { return get_disk(static_cast<gendisk*>(data)) ? 0 : -1; }

// A number no disk serves: a module may register its disk; the look-up then retries.
kobject* disk_probe_module(dev_t dev, int*, void*) {
  // Asks for the exact number first, and falls back to the major alone when that request returns a
  // positive status.
  if (request_module("block-major-%d-%d", (int)MAJOR(dev), (int)MINOR(dev)) > 0)
    request_module("block-major-%d", (int)MAJOR(dev));
  return nullptr;
}

// ---- the listing of every disk ----

gendisk* disk_of(list_head* l) { return to_disk(list_entry(l, kobject, entry)); }

// The rwsem taken here stays held until diskstats_stop, which seq_file also calls after a null
// return. This keeps the disks on the list between the steps.
void* diskstats_start(seq_file*, loff_t* pos) {
  down_read(&disk_subsystem.rwsem);
  loff_t n = *pos;
  for (list_head* l = disk_subsystem.kset.list.next; l != &disk_subsystem.kset.list; l = l->next)
    if (!n--) return disk_of(l);
  return nullptr;
}
void* diskstats_next(seq_file*, void* v, loff_t* pos) {
  ++*pos;
  list_head* next = static_cast<gendisk*>(v)->kobj.entry.next;
  return next == &disk_subsystem.kset.list ? nullptr : disk_of(next);
}
void diskstats_stop(seq_file*, void*) { up_read(&disk_subsystem.rwsem); }
int diskstats_show(seq_file* f, void* v) {
  auto* disk = static_cast<gendisk*>(v);
  char buf[DISK_NAME_LEN];
  disk_round_stats(disk);
  auto sum = [disk](u32 disk_stats::*field) { return disk_stat_sum(disk, field); };
  seq_printf(f, "%4d %4d %s %u %u %llu %u %u %u %llu %u %u %u %u\n", disk->major, disk->first_minor,
             disk_name(disk, 0, buf), sum(&disk_stats::reads), sum(&disk_stats::read_merges),
             (unsigned long long)sum(&disk_stats::read_sectors), ticks_to_ms(sum(&disk_stats::read_ticks)),
             sum(&disk_stats::writes), sum(&disk_stats::write_merges),
             (unsigned long long)sum(&disk_stats::write_sectors), ticks_to_ms(sum(&disk_stats::write_ticks)),
             (u32)disk->in_flight, ticks_to_ms(sum(&disk_stats::io_ticks)),
             ticks_to_ms(sum(&disk_stats::time_in_queue)));
  // Slot n describes partition n + 1, because the whole disk uses the first minor. A disk with 16
  // minors has slots 0 to 14, and slot 0 shows first_minor + 1.
  for (int n = 0; n < disk->minors - 1; n++) {
    hd_struct* hd = disk->part[n];
    // A slot can be empty or hold a partition of size zero; neither gets a line.
    if (!hd || !hd->nr_sects) continue;
    seq_printf(f, "%4d %4d %s %u %u %u %u\n", disk->major, disk->first_minor + n + 1,
               disk_name(disk, n + 1, buf), hd->reads, hd->read_sectors, hd->writes, hd->write_sectors);
  }
  return 0;
}

}  // namespace

// The list links stay null until subsystem_register runs in device_init. Disks take their type,
// and with it their release function, from this set.
subsystem disk_subsystem = {.kset = {.subsys = nullptr,
                                     .ktype = &disk_kobj_type,
                                     .list = {nullptr, nullptr},
                                     .kobj = {.k_name = nullptr, .name = "block"},
                                     .hotplug_ops = &disk_hotplug_ops}};

seq_operations diskstats_op = {diskstats_start, diskstats_stop, diskstats_next, diskstats_show};

// Returns 0 for a major the caller named, the chosen number when asked with 0, and a negative
// error otherwise.
int register_blkdev(int major, const char* name) {
  if (major < 0 || major > kLargestMajor) return -EINVAL;
  int ret = 0;
  unsigned long flags;
  down_write(&disk_subsystem.rwsem);
  if (major == 0) {
    spin_lock_irqsave(&blkdev_major_lock, flags);
    // Searches from 254 down to 1 for an empty chain, where index and major are the same number. A
    // larger major can occupy a chain too: 300 % 255 = 45 makes 45 unavailable to this search.
    for (int i = kMajorChains - 1; i > 0; i--) {
      if (!major_names[i]) {
        major = i;
        break;
      }
    }
    // The spinlock must be released before kmalloc, which may sleep. The number stays free
    // meanwhile, because the rwsem is held for writing until the entry is linked.
    spin_unlock_irqrestore(&blkdev_major_lock, flags);
    if (major == 0) {
      printk("register_blkdev: failed to get major for %s\n", name);
      up_write(&disk_subsystem.rwsem);
      return -EBUSY;
    }
    ret = major;
  }

  auto* p = static_cast<blkdev_major_entry*>(kmalloc(sizeof(blkdev_major_entry), GFP_KERNEL));
  if (!p) {
    up_write(&disk_subsystem.rwsem);
    return -ENOMEM;
  }
  p->next = nullptr;
  p->major = major;
  // Keeps at most 15 characters and the terminating zero.
  strlcpy(p->name, name, sizeof p->name);

  bool taken = false;
  spin_lock_irqsave(&blkdev_major_lock, flags);
  // Follows the address of each link, so that n ends at the empty last link and the entry can be
  // appended there. Majors 45 and 300 share a chain without conflict; only an equal major counts
  // as taken.
  blkdev_major_entry** n = &major_names[major % kMajorChains];
  for (; *n; n = &(*n)->next)
    if ((*n)->major == major) taken = true;
  if (!taken) *n = p;
  spin_unlock_irqrestore(&blkdev_major_lock, flags);

  if (taken) {
    printk("register_blkdev: cannot get major %d for %s\n", major, name);
    kfree(p);
    ret = -EBUSY;
  }
  up_write(&disk_subsystem.rwsem);
  return ret;
}
EXPORT_SYMBOL(register_blkdev);

int unregister_blkdev(int major, const char* name) {
  if (major < 0 || major > kLargestMajor) return -EINVAL;
  blkdev_major_entry* found = nullptr;
  unsigned long flags;
  down_write(&disk_subsystem.rwsem);
  spin_lock_irqsave(&blkdev_major_lock, flags);
  // Walking by link address lets the match be cut out without a special case for the first entry.
  for (blkdev_major_entry** n = &major_names[major % kMajorChains]; *n; n = &(*n)->next) {
    if ((*n)->major != major) continue;
    if (!strcmp((*n)->name, name)) {
      found = *n;
      *n = found->next;
    }
    // A major occurs once in its chain, so a different name here means that the caller does not
    // own it, and the search can end.
    break;
  }
  spin_unlock_irqrestore(&blkdev_major_lock, flags);
  up_write(&disk_subsystem.rwsem);
  // Freed after both locks are released; with no match this is kfree of null, which does nothing,
  // and -EINVAL is returned.
  kfree(found);
  return found ? 0 : -EINVAL;
}
EXPORT_SYMBOL(unregister_blkdev);

// Lists chain by chain, so the order is not strictly numeric: major 300 is printed with chain 45,
// before major 46. Returns the number of characters written.
int get_blkdev_list(char* page) {
  int len = sprintf(page, "\nBlock devices:\n");
  down_read(&disk_subsystem.rwsem);
  for (int i = 0; i < kMajorChains; i++)
    for (blkdev_major_entry* n = major_names[i]; n; n = n->next)
      len += sprintf(page + len, "%3d %s\n", n->major, n->name);
  up_read(&disk_subsystem.rwsem);
  return len;
}

void blk_register_region(dev_t dev, u32 range, module* module, kobject* (*probe)(dev_t, int*, void*),
                         int (*lock)(dev_t, void*), void* data) {
  kobj_map(disk_number_map, dev, range, module, probe, lock, data);
}
EXPORT_SYMBOL(blk_register_region);

// Takes the same start and range that were given at registration.
void blk_unregister_region(dev_t dev, u32 range) { kobj_unmap(disk_number_map, dev, range); }
EXPORT_SYMBOL(blk_unregister_region);

// Counts the whole disk among the minors: 16 minors give 15 partition slots. With 1 minor the slot
// array stays null, and loops up to minors - 1 never touch it. Until kobject_init a failure frees
// the pieces by hand; afterwards the disk is released through its reference count.
gendisk* alloc_disk(int minors) {
  auto* disk = static_cast<gendisk*>(kmalloc(sizeof(gendisk), GFP_KERNEL));
  if (!disk) return nullptr;
  memset(disk, 0, sizeof *disk);
  disk->dkstats = static_cast<disk_stats*>(__alloc_percpu(sizeof(disk_stats), 4));
  if (!disk->dkstats) {
    kfree(disk);
    return nullptr;
  }
  if (minors > 1) {
    u32 size = (u32)(minors - 1) * sizeof(hd_struct*);
    disk->part = static_cast<hd_struct**>(kmalloc(size, GFP_KERNEL));
    if (!disk->part) {
      free_percpu(disk->dkstats);
      kfree(disk);
      return nullptr;
    }
    memset(disk->part, 0, size);
  }
  disk->minors = minors;
  // Joins the set before the kobject is initialised, since the disk gets its type through the set.
  disk->kobj.kset = &disk_subsystem.kset;
  kobject_init(&disk->kobj);
  rand_initialize_disk(disk);
  return disk;
}
EXPORT_SYMBOL(alloc_disk);

// The disk can be looked up by number as soon as its region is registered, so its numbers, minors
// and fops must be filled in before this call. get_disk refuses a disk without fops.
void add_disk(gendisk* disk) {
  disk->flags |= GENHD_FL_UP;
  blk_register_region(disk_devt(disk), (u32)disk->minors, nullptr, disk_map_get, disk_map_lock, disk);
  register_disk(disk);
  blk_register_queue(disk);  // a disk without a queue: -ENXIO, nothing to tell
}
EXPORT_SYMBOL(add_disk);

// Takes the steps of add_disk back in reverse, the queue first and then the number range. The disk
// itself lives on until its last reference is dropped.
void unlink_gendisk(gendisk* disk) {
  blk_unregister_queue(disk);
  blk_unregister_region(disk_devt(disk), (u32)disk->minors);
}

// On success the disk comes back pinned by disk_map_lock, and part receives the offset within the
// disk's range. Null means that no disk serves the number.
gendisk* get_gendisk(dev_t dev, int* part) {
  if (!disk_number_map) return nullptr;  // before the registry starts no disk serves a number
  kobject* kobj = kobj_lookup(disk_number_map, dev, part);
  return kobj ? to_disk(kobj) : nullptr;
}

// Takes the module before the disk, so that the driver's code cannot be unloaded under a disk in
// use. put_disk gives back only the disk's reference; the module's has to be released separately.
kobject* get_disk(gendisk* disk) {
  if (!disk->fops) return nullptr;
  module* owner = disk->fops->owner;
  if (owner && !try_module_get(owner)) return nullptr;
  kobject* kobj = kobject_get(&disk->kobj);
  if (!kobj) module_put(owner);  // wakes a remover that waits for the count
  return kobj;
}
EXPORT_SYMBOL(get_disk);

void put_disk(gendisk* disk) {
  if (disk) kobject_put(&disk->kobj);
}
EXPORT_SYMBOL(put_disk);

// A device that contains itself is the whole disk; otherwise the flag belongs to its partition
// alone.
void set_device_ro(block_device* bdev, int flag) {
  if (bdev->bd_contains != bdev)
    bdev->bd_part->policy = flag;
  else
    bdev->bd_disk->policy = flag;
}
EXPORT_SYMBOL(set_device_ro);

// Overwrites the flag of the existing partitions too, including one set singly by set_device_ro.
void set_disk_ro(gendisk* disk, int flag) {
  disk->policy = flag;
  for (int i = 0; i < disk->minors - 1; i++)
    if (disk->part[i]) disk->part[i]->policy = flag;
}
EXPORT_SYMBOL(set_disk_ro);

int bdev_read_only(block_device* bdev) {
  // No device counts as writable.
  if (!bdev) return 0;
  if (bdev->bd_contains != bdev) return bdev->bd_part->policy;
  return bdev->bd_disk->policy;
}
EXPORT_SYMBOL(bdev_read_only);

int invalidate_partition(gendisk* disk, int index) {
  // Index 0 is the whole disk, and partition numbers follow it directly. The reference from bdget
  // is held just for the invalidation; if there is no block device, nothing is cached and 0 is
  // returned.
  block_device* bdev = bdget(disk_devt(disk) + (u32)index);
  if (!bdev) return 0;
  int res = __invalidate_device(bdev, 1);
  bdput(bdev);
  return res;
}
EXPORT_SYMBOL(invalidate_partition);

// Adds up one counter over all CPU slots, without a lock, so a concurrent update may or may not be
// included. The sum wraps at 32 bits.
u32 disk_stat_sum(gendisk* disk, u32 disk_stats::*field) {
  u32 sum = 0;
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++) sum += static_cast<disk_stats*>(per_cpu_ptr(disk->dkstats, cpu))->*field;
  return sum;
}

void disk_stat_clear(gendisk* disk) {
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++) memset(per_cpu_ptr(disk->dkstats, cpu), 0, sizeof(disk_stats));
}

// Charges the time since the last call to the current CPU, using the present in_flight. It
// therefore has to run before in_flight changes, or the elapsed time would be weighted with the
// new count.
void disk_round_stats(gendisk* disk) {
  u32 now = (u32)jiffies;
  auto* stats = static_cast<disk_stats*>(per_cpu_ptr(disk->dkstats, smp_processor_id()));
  // Ten ticks with 3 requests in flight add 30 here, but only 10 to io_ticks. The unsigned
  // difference stays right when jiffies wraps.
  stats->time_in_queue += (now - disk->stamp) * (u32)disk->in_flight;
  disk->stamp = now;
  if (disk->in_flight) stats->io_ticks += now - disk->stamp_idle;
  // Moved on even when idle, so that the idle stretch is not charged once a request arrives.
  disk->stamp_idle = now;
}

int device_init(void) {
  // The map comes first, since disks and regions depend on it; there is no way to continue without
  // it, hence the panic.
  disk_number_map = kobj_map_init(disk_probe_module, &disk_subsystem);
  if (!disk_number_map) panic("Cannot allocate the disk number map\n");
  blk_dev_init();
  subsystem_register(&disk_subsystem);
  return 0;
}
subsys_initcall(device_init);

}  // namespace tavro
