// Reference-counted kernel objects: kobject, the sets they belong to (kset) and subsystems (a
// set with a read-write semaphore over its members), with their names, registration in sysfs
// and release. Hot-plug events are never produced.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/rwsem.h"
#include "linux/sysfs.h"
#include "linux/types.h"

namespace tavro {

struct dentry;
struct kset;
struct kobj_type;
struct subsystem;

// Names of up to 19 characters stay inline.
constexpr int KOBJ_NAME_LEN = 20;

struct kobject {
  char* k_name;  // name, or a kmalloc copy when it is longer; null after release
  char name[KOBJ_NAME_LEN];
  atomic_t refcount;
  list_head entry;  // in its kset's list
  kobject* parent;  // holds a reference
  struct kset* kset;  // holds a reference
  kobj_type* ktype;   // used when the kset has none
  struct dentry* dentry;  // its sysfs directory
} __packed;
static_assert(sizeof(kobject) == 52);
static_assert(__builtin_offsetof(kobject, refcount) == 24);
static_assert(__builtin_offsetof(kobject, entry) == 28);
static_assert(__builtin_offsetof(kobject, parent) == 36);
static_assert(__builtin_offsetof(kobject, dentry) == 48);

struct kobj_type {
  void (*release)(kobject* kobj);
  struct sysfs_ops* sysfs_ops;
  attribute** default_attrs;  // null-terminated
} __packed;
static_assert(sizeof(kobj_type) == 12);

// Never called: no hot-plug event is produced.
struct kset_hotplug_ops {
  int (*filter)(struct kset* kset, kobject* kobj);
  const char* (*name)(struct kset* kset, kobject* kobj);
  int (*hotplug)(struct kset* kset, kobject* kobj, char** envp, int num_envp, char* buffer,
                 int buffer_size);
} __packed;

struct kset {
  struct subsystem* subsys;  // null: a set of its own, whose members are not locked
  kobj_type* ktype;          // imposed on the members
  list_head list;            // members, guarded by the subsystem's rwsem
  kobject kobj;
  kset_hotplug_ops* hotplug_ops;
} __packed;
static_assert(sizeof(kset) == 72);
static_assert(__builtin_offsetof(kset, kobj) == 16);

struct subsystem {
  struct kset kset;
  rw_semaphore rwsem;  // guards the member lists of its sets
} __packed;
static_assert(sizeof(subsystem) == 88);

// An attribute file of a subsystem's own directory.
struct subsys_attr {
  attribute attr;
  ssize_t (*show)(subsystem* s, char* page);
  ssize_t (*store)(subsystem* s, const char* page, size_t count);
} __packed;
static_assert(sizeof(subsys_attr) == 18);

inline char* kobject_name(kobject* kobj) { return kobj->k_name; }

// refcount 1, entry empty, and a reference on its kset (none when the kset is gone).
void kobject_init(kobject* kobj);
// The name from a format: 0, -ENOMEM (the old name stays), or -EFAULT.
int kobject_set_name(kobject* kobj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Links an initialised object into its kset and gives it its sysfs directory: 0, -ENOENT for a
// null or dead object, or the sysfs error (the object is then unlinked, without its parent).
int kobject_add(kobject* kobj);
// kobject_init and kobject_add; -EINVAL for null.
int kobject_register(kobject* kobj);
// Removes the directory and unlinks the object, dropping the reference kobject_add took.
void kobject_del(kobject* kobj);
void kobject_unregister(kobject* kobj);
// A reference more: the object, or null for null and for an object already released (the
// count stays 0, with a warning each time).
kobject* kobject_get(kobject* kobj);
// Drops a reference; the last one frees the name, calls the type's release and drops the
// references on the kset and the parent. Null is ignored.
void kobject_put(kobject* kobj);
// 0, or -EINVAL for a null or dead object.
int kobject_rename(kobject* kobj, const char* new_name);
void kobject_hotplug(const char* action, kobject* kobj);

// The object's type: its kset's when that has one, else its own.
inline kobj_type* get_ktype(kobject* kobj) {
  if (kobj->kset && kobj->kset->ktype) return kobj->kset->ktype;
  return kobj->ktype;
}

inline struct kset* to_kset(kobject* kobj) {
  return kobj ? (struct kset*)((char*)kobj - __builtin_offsetof(struct kset, kobj)) : nullptr;
}
inline struct kset* kset_get(struct kset* k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
inline void kset_put(struct kset* k) {
  if (k) kobject_put(&k->kobj);
}

void kset_init(struct kset* k);
int kset_add(struct kset* k);
int kset_register(struct kset* k);
void kset_unregister(struct kset* k);
// The first member named name, or null; no reference is taken.
kobject* kset_find_obj(struct kset* k, const char* name);

inline subsystem* subsys_get(subsystem* s) {
  struct kset* k = s ? kset_get(&s->kset) : nullptr;
  return k ? (subsystem*)((char*)k - __builtin_offsetof(subsystem, kset)) : nullptr;
}
inline void subsys_put(subsystem* s) {
  if (s) kset_put(&s->kset);
}

void subsystem_init(subsystem* s);
int subsystem_register(subsystem* s);
void subsystem_unregister(subsystem* s);
int subsys_create_file(subsystem* s, subsys_attr* a);
void subsys_remove_file(subsystem* s, subsys_attr* a);

}  // namespace tavro
