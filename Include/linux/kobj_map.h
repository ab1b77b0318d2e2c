// Device-number maps: for one kind of device numbers, which object serves a number. Owners
// register a probe for a range; a look-up asks the narrowest registered range that holds the
// number. A base probe covers every number but 0 and stays last.
#pragma once
#include "linux/kobject.h"
#include "linux/types.h"

namespace tavro {

struct module;
struct rw_semaphore;

typedef u32 dev_t;
// The object of a number (*index: its place within the range), or null.
typedef kobject* kobj_probe_t(dev_t dev, int* index, void* data);

struct kobj_probe {
  kobj_probe* next;
  dev_t dev;
  u32 range;
  module* owner;
  kobj_probe_t* get;
  int (*lock)(dev_t dev, void* data);  // negative: refused
  void* data;
} __packed;
static_assert(sizeof(kobj_probe) == 28);

// Buckets by major % 255, each narrowest range first; the base probe ends every one.
struct kobj_map {
  kobj_probe* probes[255];
  rw_semaphore* sem;
} __packed;
static_assert(sizeof(kobj_map) == 1024);

// A map whose base probe is base, guarded by the subsystem's semaphore; null without memory.
struct kobj_map* kobj_map_init(kobj_probe_t* base, subsystem* s);
// Registers [dev, dev + range - 1]: 0 or -ENOMEM.
int kobj_map(struct kobj_map* domain, dev_t dev, u32 range, module* owner, kobj_probe_t* get,
             int (*lock)(dev_t dev, void* data), void* data);
// Removes the newest registration of exactly that range.
void kobj_unmap(struct kobj_map* domain, dev_t dev, u32 range);
// The object that serves dev, or null; *index gets dev's place within the range.
kobject* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index);

}  // namespace tavro
