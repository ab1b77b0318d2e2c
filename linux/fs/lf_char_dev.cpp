// lf_char_dev: the character-device numbers and the way from a device node to its driver. The
// registry keeps the reserved ranges by major; cdev objects make ranges live in cdev_map, and
// opening a node finds the cdev of its number, caches it in the inode and hands the file over
// to the driver's operations. A number no cdev serves asks for a module first.
#include "linux/cdev.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/kobj_map.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"

// The records are packed (modules share the layout) yet word-aligned from kmalloc: links into
// them are taken freely.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

constexpr u32 kBuckets = 255;
constexpr u32 kMinorsOfMajor = 256;

struct char_device_struct {
  char_device_struct* next;
  u32 major;
  u32 baseminor;
  u32 minorct;
  const char* name;  // the registrant's, not copied
  file_operations* fops;
  struct cdev* cdev;  // made by register_chrdev, else null
} __packed;
static_assert(sizeof(char_device_struct) == 28);

// Each bucket sorted by major, then first minor.
char_device_struct* chrdevs[kBuckets];
rwlock_t chrdevs_lock = RW_LOCK_UNLOCKED;

// Over every inode's i_cdev, i_cindex and i_devices and every cdev's list.
spinlock_t cdev_lock = SPIN_LOCK_UNLOCKED;

// Only its semaphore is used: it guards cdev_map.
subsystem cdev_subsys;

// The end of a range's piece within its major.
dev_t next_major_start(dev_t n) { return MKDEV(MAJOR(n) + 1, 0); }

char_device_struct* __register_chrdev_region(u32 major, u32 baseminor, u32 minorct, const char* name) {
  auto* cd = static_cast<char_device_struct*>(kmalloc(sizeof(char_device_struct), GFP_KERNEL));
  if (!cd) return ERR_PTR<char_device_struct>(-ENOMEM);
  memset(cd, 0, sizeof *cd);

  write_lock_irq(&chrdevs_lock);
  if (major == 0) {
    for (u32 i = kBuckets - 1; i > 0; i--) {
      if (!chrdevs[i]) {
        major = i;
        break;
      }
    }
    if (major == 0) {
      write_unlock_irq(&chrdevs_lock);
      kfree(cd);
      return ERR_PTR<char_device_struct>(-EBUSY);
    }
  }
  cd->major = major;
  cd->baseminor = baseminor;
  cd->minorct = minorct;
  cd->name = name;

  char_device_struct* prev = nullptr;
  char_device_struct** cp = &chrdevs[major % kBuckets];
  while (*cp && ((*cp)->major < major || ((*cp)->major == major && (*cp)->baseminor < baseminor))) {
    prev = *cp;
    cp = &(*cp)->next;
  }
  // The range must end before the next one of its major starts, and start after the one
  // before it ends: comparing only the next one let two owners share numbers.
  bool overlaps_next = *cp && (*cp)->major == major && (*cp)->baseminor < baseminor + minorct;
  bool overlaps_prev = prev && prev->major == major && prev->baseminor + prev->minorct > baseminor;
  if (overlaps_next || overlaps_prev) {
    write_unlock_irq(&chrdevs_lock);
    kfree(cd);
    return ERR_PTR<char_device_struct>(-EBUSY);
  }
  cd->next = *cp;
  *cp = cd;
  write_unlock_irq(&chrdevs_lock);
  return cd;
}

char_device_struct* __unregister_chrdev_region(u32 major, u32 baseminor, u32 minorct) {
  char_device_struct* cd = nullptr;
  write_lock_irq(&chrdevs_lock);
  for (char_device_struct** cp = &chrdevs[major % kBuckets]; *cp; cp = &(*cp)->next) {
    if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
      cd = *cp;
      *cp = cd->next;
      break;
    }
  }
  write_unlock_irq(&chrdevs_lock);
  return cd;
}

// Frees the pieces of [from, to) at every major boundary.
void unregister_pieces(dev_t from, dev_t to) {
  for (dev_t n = from; n < to; n = next_major_start(n)) {
    dev_t next = next_major_start(n);
    if (next > to) next = to;
    kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
  }
}

kobject* exact_match(dev_t, int*, void* data) { return &static_cast<cdev*>(data)->kobj; }
int exact_lock(dev_t, void* data) { return cdev_get(static_cast<cdev*>(data)) ? 0 : -1; }

// Every inode caching the cdev forgets it.
void cdev_purge(cdev* p) {
  spin_lock(&cdev_lock);
  while (!list_empty(&p->list)) {
    inode* i = list_entry(p->list.next, inode, i_devices);
    list_del(&i->i_devices);
    INIT_LIST_HEAD(&i->i_devices);
    i->i_cdev = nullptr;
  }
  spin_unlock(&cdev_lock);
}

cdev* to_cdev(kobject* kobj) { return list_entry(kobj, cdev, kobj); }

void cdev_default_release(kobject* kobj) { cdev_purge(to_cdev(kobj)); }
void cdev_dynamic_release(kobject* kobj) {
  cdev* p = to_cdev(kobj);
  cdev_purge(p);
  kfree(p);
}

kobj_type ktype_cdev_default = {cdev_default_release, nullptr, nullptr};
kobj_type ktype_cdev_dynamic = {cdev_dynamic_release, nullptr, nullptr};

// A node whose number no cdev serves: a module may register it; the look-up then retries
// with the narrower ranges.
kobject* base_probe(dev_t dev, int*, void*) {
  if (request_module("char-major-%d-%d", (int)MAJOR(dev), (int)MINOR(dev)) > 0)
    request_module("char-major-%d", (int)MAJOR(dev));
  return nullptr;
}

int chrdev_open(inode* inode, file* filp) {
  int ret = 0;
  cdev* found = nullptr;
  spin_lock(&cdev_lock);
  cdev* p = inode->i_cdev;
  if (!p) {
    // The look-up may load a module and sleep: not under the lock.
    spin_unlock(&cdev_lock);
    int idx = 0;
    kobject* kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
    if (!kobj) return -ENXIO;
    found = to_cdev(kobj);
    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    if (!p) {
      inode->i_cdev = p = found;
      inode->i_cindex = idx;
      list_add(&inode->i_devices, &p->list);
      found = nullptr;
    } else if (!cdev_get(p)) {
      ret = -ENXIO;
    }
  } else if (!cdev_get(p)) {
    ret = -ENXIO;
  }
  spin_unlock(&cdev_lock);
  cdev_put(found);
  if (ret) return ret;

  const file_operations* ops = p->ops;
  if (!ops || !try_module_get(ops->owner)) {
    cdev_put(p);
    return -ENXIO;
  }
  module_put(filp->f_op ? filp->f_op->owner : nullptr);
  filp->f_op = ops;
  if (ops->open) {
    lock_kernel();
    ret = ops->open(inode, filp);
    unlock_kernel();
  }
  if (ret) cdev_put(p);
  return ret;
}

}  // namespace

struct kobj_map* cdev_map;

int register_chrdev_region(dev_t from, u32 count, const char* name) {
  dev_t to = from + count;
  for (dev_t n = from; n < to; n = next_major_start(n)) {
    dev_t next = next_major_start(n);
    if (next > to) next = to;
    char_device_struct* cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
    if (IS_ERR(cd)) {
      unregister_pieces(from, n);
      return (int)PTR_ERR(cd);
    }
  }
  return 0;
}
EXPORT_SYMBOL(register_chrdev_region);

int alloc_chrdev_region(dev_t* dev, u32 baseminor, u32 count, const char* name) {
  char_device_struct* cd = __register_chrdev_region(0, baseminor, count, name);
  if (IS_ERR(cd)) return (int)PTR_ERR(cd);
  *dev = MKDEV(cd->major, cd->baseminor);
  return 0;
}
EXPORT_SYMBOL(alloc_chrdev_region);

void unregister_chrdev_region(dev_t from, u32 count) { unregister_pieces(from, from + count); }
EXPORT_SYMBOL(unregister_chrdev_region);

int register_chrdev(unsigned int major, const char* name, file_operations* fops) {
  char_device_struct* cd = __register_chrdev_region(major, 0, kMinorsOfMajor, name);
  if (IS_ERR(cd)) return (int)PTR_ERR(cd);

  int err = -ENOMEM;
  cdev* p = cdev_alloc();
  if (p) {
    p->owner = fops->owner;
    p->ops = fops;
    err = kobject_set_name(&p->kobj, "%s", name);
    if (!err) {
      // A '/' cannot be in a directory name: "cpu/cpuid" becomes "cpu!cpuid".
      for (char* s = p->kobj.k_name; *s; s++)
        if (*s == '/') *s = '!';
      for (char* s = p->kobj.name; *s; s++)
        if (*s == '/') *s = '!';
      err = cdev_add(p, MKDEV(cd->major, 0), kMinorsOfMajor);
    }
    if (err) kobject_put(&p->kobj);
  }
  if (err) {
    kfree(__unregister_chrdev_region(cd->major, 0, kMinorsOfMajor));
    return err;
  }
  cd->cdev = p;
  return major ? 0 : (int)cd->major;
}
EXPORT_SYMBOL(register_chrdev);

int unregister_chrdev(unsigned int major, const char*) {
  char_device_struct* cd = __unregister_chrdev_region(major, 0, kMinorsOfMajor);
  if (cd && cd->cdev) cdev_del(cd->cdev);
  kfree(cd);
  return 0;
}
EXPORT_SYMBOL(unregister_chrdev);

int get_chrdev_list(char* page) {
  int len = sprintf(page, "Character devices:\n");
  read_lock(&chrdevs_lock);
  for (u32 i = 0; i < kBuckets; i++)
    for (char_device_struct* cd = chrdevs[i]; cd; cd = cd->next)
      len += sprintf(page + len, "%3d %s\n", (int)cd->major, cd->name);
  read_unlock(&chrdevs_lock);
  return len;
}

void cdev_init(cdev* p, file_operations* fops) {
  INIT_LIST_HEAD(&p->list);
  p->kobj.ktype = &ktype_cdev_default;
  kobject_init(&p->kobj);
  p->ops = fops;
}
EXPORT_SYMBOL(cdev_init);

cdev* cdev_alloc(void) {
  auto* p = static_cast<cdev*>(kmalloc(sizeof(cdev), GFP_KERNEL));
  if (!p) return nullptr;
  memset(p, 0, sizeof *p);
  p->kobj.ktype = &ktype_cdev_dynamic;
  INIT_LIST_HEAD(&p->list);
  kobject_init(&p->kobj);
  return p;
}
EXPORT_SYMBOL(cdev_alloc);

int cdev_add(cdev* p, dev_t dev, u32 count) {
  p->dev = dev;
  p->count = count;
  return kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
}
EXPORT_SYMBOL(cdev_add);

void cdev_unmap(dev_t dev, u32 count) { kobj_unmap(cdev_map, dev, count); }

void cdev_del(cdev* p) {
  cdev_unmap(p->dev, p->count);
  kobject_put(&p->kobj);
}
EXPORT_SYMBOL(cdev_del);

kobject* cdev_get(cdev* p) {
  module* owner = p->owner;
  if (!try_module_get(owner)) return nullptr;
  kobject* kobj = kobject_get(&p->kobj);
  if (!kobj) module_put(owner);
  return kobj;
}
EXPORT_SYMBOL(cdev_get);

void cdev_put(cdev* p) {
  if (!p) return;
  // The owner is read first: the last put may free the cdev.
  module* owner = p->owner;
  kobject_put(&p->kobj);
  module_put(owner);
}
EXPORT_SYMBOL(cdev_put);

void cd_forget(inode* inode) {
  spin_lock(&cdev_lock);
  list_del(&inode->i_devices);
  INIT_LIST_HEAD(&inode->i_devices);
  inode->i_cdev = nullptr;
  spin_unlock(&cdev_lock);
}

file_operations def_chr_fops = fops_with_open(chrdev_open);

void chrdev_init(void) {
  kobject_set_name(&cdev_subsys.kset.kobj, "cdev");
  subsystem_init(&cdev_subsys);
  cdev_map = kobj_map_init(base_probe, &cdev_subsys);
  if (!cdev_map) panic("Cannot allocate the character device map\n");
}

}  // namespace tavro
