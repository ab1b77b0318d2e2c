// ld_map: device-number maps. A registration puts one probe record into each bucket its range
// touches, all records in one block; a look-up walks the number's bucket under the map's
// semaphore, narrowest first, and calls the probe's get outside it, so that get may sleep,
// load a module and register the real range, which the retry then finds.
#include "linux/kobj_map.h"

#include "asm/errno.h"
#include "linux/kdev_t.h"
#include "linux/module.h"
#include "linux/rwsem.h"
#include "linux/slab.h"
#include "linux/string.h"

// The records are packed (modules share the layout) yet word-aligned from kmalloc: links into
// them are taken freely.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

constexpr u32 kBuckets = 255;

// The majors a range touches, at most one bucket round.
u32 majors_touched(dev_t dev, u32 range) {
  u32 n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  return n > kBuckets ? kBuckets : n;
}

}  // namespace

struct kobj_map* kobj_map_init(kobj_probe_t* base, subsystem* s) {
  auto* p = static_cast<struct kobj_map*>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
  auto* base_probe = static_cast<kobj_probe*>(kmalloc(sizeof(kobj_probe), GFP_KERNEL));
  if (!p || !base_probe) {
    kfree(p);
    kfree(base_probe);
    return nullptr;
  }
  memset(base_probe, 0, sizeof *base_probe);
  base_probe->dev = 1;
  base_probe->range = 0xFFFFFFFF;
  base_probe->get = base;
  for (u32 i = 0; i < kBuckets; i++) p->probes[i] = base_probe;
  p->sem = &s->rwsem;
  return p;
}

int kobj_map(struct kobj_map* domain, dev_t dev, u32 range, module* owner, kobj_probe_t* get,
             int (*lock)(dev_t, void*), void* data) {
  u32 n = majors_touched(dev, range);
  u32 index = MAJOR(dev);
  auto* p = static_cast<kobj_probe*>(kmalloc(sizeof(kobj_probe) * n, GFP_KERNEL));
  if (!p) return -ENOMEM;
  for (u32 i = 0; i < n; i++) p[i] = {nullptr, dev, range, owner, get, lock, data};

  down_write(domain->sem);
  for (u32 i = 0; i < n; i++, index++) {
    kobj_probe** s = &domain->probes[index % kBuckets];
    while (*s && (*s)->range < range) s = &(*s)->next;
    p[i].next = *s;
    *s = &p[i];
  }
  up_write(domain->sem);
  return 0;
}

void kobj_unmap(struct kobj_map* domain, dev_t dev, u32 range) {
  u32 n = majors_touched(dev, range);
  u32 index = MAJOR(dev);
  kobj_probe* found = nullptr;

  down_write(domain->sem);
  for (u32 i = 0; i < n; i++, index++) {
    for (kobj_probe** s = &domain->probes[index % kBuckets]; *s; s = &(*s)->next) {
      kobj_probe* p = *s;
      if (p->dev == dev && p->range == range) {
        *s = p->next;
        if (!found) found = p;
        break;
      }
    }
  }
  up_write(domain->sem);
  kfree(found);
}

kobject* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index) {
  // Kept across retries: a get that answered null is only retried against narrower ranges.
  u32 best = 0xFFFFFFFF;
retry:
  down_read(domain->sem);
  for (kobj_probe* p = domain->probes[MAJOR(dev) % kBuckets]; p; p = p->next) {
    if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
    if (p->range - 1 >= best) break;
    if (!try_module_get(p->owner)) continue;
    module* owner = p->owner;
    kobj_probe_t* probe = p->get;
    void* data = p->data;
    best = p->range - 1;
    *index = (int)(dev - p->dev);
    if (p->lock && p->lock(dev, data) < 0) {
      module_put(owner);
      continue;
    }
    up_read(domain->sem);
    kobject* kobj = probe(dev, index, data);
    module_put(owner);
    if (kobj) return kobj;
    goto retry;
  }
  up_read(domain->sem);
  return nullptr;
}

}  // namespace tavro
