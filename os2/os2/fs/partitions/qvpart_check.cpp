// qvpart_check: the partition framework. Names disks and their partitions, runs the parsers over
// a disk when it is added or its table is read again, turns what they declare into partition
// records with their sysfs files, and takes a disk out of sight again.
#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/ctype.h"
#include "linux/device.h"
#include "linux/drivers/ld_base.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/kdev_t.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/sysfs.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
// Operation tables and static records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {

namespace {

// The parsers in the order they are tried.
int (*check_part[])(parsed_partitions*, block_device*) = {qv_partition, nullptr};
// Gates just the message for a parser that failed with a negative code; a table that no parser
// knows is reported either way.
int warn_no_part = 1;

// The disk's name cut to fit a name buffer, so that a full 32-byte field (no NUL of its own)
// and what is added to it never run past the buffer.
void cut_disk_name(const gendisk* disk, char* out) {
  // At most 31 of the 32 bytes are taken, so the terminator below lands at out[31] at the latest.
  u32 len = strnlen(disk->disk_name, DISK_NAME_LEN - 1);
  memcpy(out, disk->disk_name, len);
  out[len] = 0;
}

// The length test comes first because an empty name would otherwise be read at index -1.
bool ends_in_digit(const char* s) {
  u32 len = strlen(s);
  return len && isdigit(s[len - 1]);
}

// "%sp%d" after a name ending in a digit, else "%s%d", into size bytes.
void partition_name(char* buf, u32 size, const char* disk, int part) {
  // Without the "p", partition 1 of a disk "x1" would be "x11", the same as partition 11 of a disk
  // "x"; with it the name is "x1p1", while "qvda" simply gives "qvda1".
  snprintf(buf, size, ends_in_digit(disk) ? "%sp%d" : "%s%d", disk, part);
}

struct part_attribute {
  attribute attr;
  ssize_t (*show)(hd_struct* p, char* page);
  ssize_t (*store)(hd_struct* p, const char* page, size_t count);  // none: read-only files
} __packed;

// Relies on add_partition having made the disk's kobject the parent of the partition's.
gendisk* disk_of_part(hd_struct* p) { return to_disk(p->kobj.parent); }

ssize_t part_dev_read(hd_struct* p, char* page) {
  // The partition's minor follows from its number: with first_minor 1, partition 1 shows minor 2.
  gendisk* disk = disk_of_part(p);
  return sprintf(page, "%u:%u\n", (u32)disk->major, (u32)(disk->first_minor + p->partno));
}
ssize_t part_start_read(hd_struct* p, char* page) {
  return sprintf(page, "%llu\n", (unsigned long long)p->start_sect);
}
ssize_t part_size_read(hd_struct* p, char* page) {
  return sprintf(page, "%llu\n", (unsigned long long)p->nr_sects);
}
ssize_t part_stat_read(hd_struct* p, char* page) {
  return sprintf(page, "%8u %8llu %8u %8llu\n", p->reads, (unsigned long long)p->read_sectors, p->writes,
                 (unsigned long long)p->write_sectors);
}

part_attribute part_attr_dev = {{"dev", nullptr, 0444}, part_dev_read, nullptr};
part_attribute part_attr_start = {{"start", nullptr, 0444}, part_start_read, nullptr};
part_attribute part_attr_size = {{"size", nullptr, 0444}, part_size_read, nullptr};
part_attribute part_attr_stat = {{"stat", nullptr, 0444}, part_stat_read, nullptr};
// The list ends at the null entry; registering a kobject of this type creates one file for each
// attribute before it.
attribute* default_attrs[] = {&part_attr_dev.attr, &part_attr_start.attr, &part_attr_size.attr,
                              &part_attr_stat.attr, nullptr};

sysfs_ops part_sysfs_ops = {attr_show<part_attribute, hd_struct, to_part>, nullptr};

// Runs when the last reference to the kobject goes, which may be later than delete_partition if
// someone still holds one.
void part_release(kobject* kobj) { kfree(to_part(kobj)); }

void disk_sysfs_symlinks(gendisk* disk) {
  // The reference taken here is kept as long as the links exist; del_gendisk gives it back.
  device* target = get_device(disk->driverfs_dev);
  if (!target) return;
  sysfs_create_link(&disk->kobj, &target->kobj, "device");
  sysfs_create_link(&target->kobj, &disk->kobj, "block");
}

// Slot 0 is skipped because part 0 means the whole disk, and a size of 0 marks a slot the parser
// left undeclared. The root disk has 28 minors, so slots 1 to 27 are looked at, and only slot 1,
// with 4096 sectors from 0, is added.
void add_declared(gendisk* disk, parsed_partitions* state) {
  for (int p = 1; p < state->limit; p++)
    if (state->parts[p].size) add_partition(disk, p, state->parts[p].from, state->parts[p].size);
}

}  // namespace

kobj_type ktype_part = {part_release, &part_sysfs_ops, default_attrs};

// Part 0 yields the bare disk name. The buffer must hold DISK_NAME_LEN bytes; a longer result is
// cut.
char* disk_name(gendisk* disk, int part, char* buf) {
  char name[DISK_NAME_LEN];
  cut_disk_name(disk, name);
  if (!part)
    snprintf(buf, DISK_NAME_LEN, "%s", name);
  else
    partition_name(buf, DISK_NAME_LEN, name, part);
  return buf;
}

const char* bdevname(block_device* bdev, char* buf) {
  // A device that is not open has no disk to name it by.
  if (!bdev->bd_disk) return __bdevname(bdev->bd_dev, buf);
  // The whole disk sits at first_minor, so the difference is the partition number: minor 2 with
  // first_minor 1 gives 1.
  return disk_name(bdev->bd_disk, (int)MINOR(bdev->bd_dev) - bdev->bd_disk->first_minor, buf);
}
EXPORT_SYMBOL(bdevname);

const char* __bdevname(dev_t dev, char* buf) {
  int part = 0;
  gendisk* disk = get_gendisk(dev, &part);
  if (!disk) {
    snprintf(buf, DISK_NAME_LEN, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buf;
  }
  disk_name(disk, part, buf);
  // The look-up took the driver's module too; the disk may go with its last reference.
  module* owner = disk->fops->owner;
  put_disk(disk);
  module_put(owner);
  return buf;
}
EXPORT_SYMBOL(__bdevname);

// Returns a record the caller must kfree, or null when no parser claimed the disk. A parser
// answers 0 to pass the disk on, a positive number to claim it, and a negative one to end the
// search with an error.
parsed_partitions* check_partition(gendisk* disk, block_device* bdev) {
  auto* state = static_cast<parsed_partitions*>(kmalloc(sizeof(parsed_partitions), GFP_KERNEL));
  if (!state) return nullptr;
  disk_name(disk, 0, state->name);
  printk(KERN_INFO " %s:", state->name);
  // Parsers print this name followed by the number, so the "p" makes their output match
  // partition_name.
  if (ends_in_digit(state->name)) strlcat(state->name, "p", sizeof state->name);
  state->limit = disk->minors;
  int res = 0;
  for (int i = 0; !res && check_part[i]; i++) {
    // Cleared before each parser, so that entries left by one that then declined are not taken for
    // the next one's.
    memset(state->parts, 0, sizeof state->parts);
    res = check_part[i](state, bdev);
  }
  if (res > 0) return state;
  if (!res)
    printk(" unknown partition table\n");
  else if (warn_no_part)
    printk(" unable to read partition table\n");
  kfree(state);
  return nullptr;
}

void add_partition(gendisk* disk, int part, u32 start, u32 len) {
  auto* p = static_cast<hd_struct*>(kmalloc(sizeof(hd_struct), GFP_KERNEL));
  if (!p) return;
  memset(p, 0, sizeof *p);
  p->start_sect = start;
  p->nr_sects = len;
  p->partno = part;
  char name[KOBJ_NAME_LEN];
  // Built from the kobject's name, not disk_name, because register_disk has already replaced a
  // slash there.
  partition_name(name, sizeof name, kobject_name(&disk->kobj), part);
  kobject_set_name(&p->kobj, "%s", name);
  p->kobj.parent = &disk->kobj;
  // The type must be set before registering: on failure the put below frees the record through
  // part_release.
  p->kobj.ktype = &ktype_part;
  // A partition without its directory is no partition: nothing would take it down again.
  if (kobject_register(&p->kobj)) {
    kobject_put(&p->kobj);
    return;
  }
  disk->part[part - 1] = p;
}

void delete_partition(gendisk* disk, int part) {
  hd_struct* p = disk->part[part - 1];
  // Empty slots are normal here, as callers walk the full range of minors.
  if (!p || !p->nr_sects) return;
  disk->part[part - 1] = nullptr;
  // Zeroed because a holder of the kobject can still read the record until its last put.
  p->start_sect = 0;
  p->nr_sects = 0;
  p->reads = p->writes = p->read_sectors = p->write_sectors = 0;
  // May free the record, so p must not be touched afterwards.
  kobject_unregister(&p->kobj);
}

void register_disk(gendisk* disk) {
  char name[KOBJ_NAME_LEN];
  strlcpy(name, disk->disk_name, sizeof name);
  // A slash cannot stand in a sysfs directory name, so "a/b" becomes "a!b".
  for (char* s = name; *s; s++) {
    if (*s == '/') {
      *s = '!';
      break;
    }
  }
  kobject_set_name(&disk->kobj, "%s", name);
  if (kobject_add(&disk->kobj)) return;
  disk_sysfs_symlinks(disk);

  // One minor leaves no room for partitions, and no capacity means there is nothing to parse.
  if (disk->minors == 1 || !disk->capacity) return;
  block_device* bdev = bdget(disk_devt(disk));
  if (!bdev) return;
  if (blkdev_get(bdev, FILE_MODE_READ, 0) < 0) return;
  if (parsed_partitions* state = check_partition(disk, bdev)) {
    add_declared(disk, state);
    kfree(state);
  }
  blkdev_put(bdev);
}

int rescan_partitions(gendisk* disk, block_device* bdev) {
  // A partition in use would lose its record below.
  if (bdev->bd_part_count) return -EBUSY;
  if (int res = invalidate_partition(disk, 0)) return res;
  bdev->bd_invalidated = 0;
  // Old records go first, since a new one would take the same slot and directory name.
  for (int p = 1; p < disk->minors; p++) delete_partition(disk, p);
  // Comes before the capacity test because the driver may update the capacity here.
  if (disk->fops->revalidate_disk) disk->fops->revalidate_disk(disk);
  if (!disk->capacity) return 0;
  parsed_partitions* state = check_partition(disk, bdev);
  if (!state) return 0;
  add_declared(disk, state);
  kfree(state);
  return 0;
}

void del_gendisk(gendisk* disk) {
  // Partitions go before the disk, whose directory contains theirs, and each is invalidated while
  // its record still exists.
  for (int p = disk->minors - 1; p > 0; p--) {
    invalidate_partition(disk, p);
    delete_partition(disk, p);
  }
  invalidate_partition(disk, 0);
  disk->capacity = 0;
  disk->flags &= ~GENHD_FL_UP;
  unlink_gendisk(disk);
  disk_stat_clear(disk);
  disk->stamp = disk->stamp_idle = 0;
  if (disk->driverfs_dev) {
    sysfs_remove_link(&disk->kobj, "device");
    sysfs_remove_link(&disk->driverfs_dev->kobj, "block");
    // Pairs with the get_device in disk_sysfs_symlinks.
    put_device(disk->driverfs_dev);
  }
  kobject_del(&disk->kobj);
}
EXPORT_SYMBOL(del_gendisk);

// On success the page stays referenced in sect until put_dev_sector, and the returned pointer is
// valid only that long. On failure both are null and there is nothing to put.
unsigned char* read_dev_sector(block_device* bdev, u32 n, Sector* sect) {
  address_space* mapping = bdev->bd_inode->i_mapping;
  auto* filler = reinterpret_cast<int (*)(void*, page*)>(mapping->a_ops->readpage);
  // With 4 KiB pages a page holds eight sectors: sector 10 is in page 1, at byte (10 & 7) << 9 =
  // 1024.
  page* p = read_cache_page(mapping, n >> (PAGE_CACHE_SHIFT - 9), filler, nullptr);
  if (!IS_ERR(p)) {
    wait_on_page_locked(p);
    if (PageUptodate(p) && !PageError(p)) {
      sect->v = p;
      return static_cast<unsigned char*>(page_address(p)) + ((n & ((1u << (PAGE_CACHE_SHIFT - 9)) - 1)) << 9);
    }
    if (!PageReserved(p)) page_cache_release(p);
  }
  sect->v = nullptr;
  return nullptr;
}
EXPORT_SYMBOL(read_dev_sector);

void put_dev_sector(Sector sect) { page_cache_release(sect.v); }

}  // namespace tavro
