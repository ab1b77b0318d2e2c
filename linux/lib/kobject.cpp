// ll_kobject: naming, registration, reference counts and release of kernel objects, their sets
// and subsystems.
//
// References: kobject_init gives the object its first one and takes one on its kset; while
// linked (kobject_add to kobject_del) the object holds one on itself, one on its parent and is
// on its kset's list. The last put releases it: name, type's release, kset and parent.
#include "linux/kobject.h"

#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/string.h"

namespace tavro {

namespace {

kobject* to_kobj(list_head* entry) { return list_entry(entry, kobject, entry); }

// A set without a subsystem has no lock: one CPU, and callers serialise registration.
void lock_members(struct kset* k) {
  if (k->subsys) down_write(&k->subsys->rwsem);
}
void unlock_members(struct kset* k) {
  if (k->subsys) up_write(&k->subsys->rwsem);
}

// Off the kset's list, and the reference kobject_add took dropped.
void unlink(kobject* kobj) {
  if (kobj->kset) {
    lock_members(kobj->kset);
    list_del(&kobj->entry);
    INIT_LIST_HEAD(&kobj->entry);
    unlock_members(kobj->kset);
  }
  kobject_put(kobj);
}

// The directory, then a file per default attribute; a failing file takes the directory away.
int create_dir(kobject* kobj) {
  int error = sysfs_create_dir(kobj);
  if (error) return error;
  kobj_type* t = get_ktype(kobj);
  if (t && t->default_attrs) {
    for (attribute** attr = t->default_attrs; *attr; attr++) {
      error = sysfs_create_file(kobj, *attr);
      if (error) {
        sysfs_remove_dir(kobj);
        return error;
      }
    }
  }
  return 0;
}

// The kset and the parent are read first: release usually frees the object.
void kobject_cleanup(kobject* kobj) {
  kobj_type* t = get_ktype(kobj);
  struct kset* s = kobj->kset;
  kobject* parent = kobj->parent;
  if (kobj->k_name != kobj->name) kfree(kobj->k_name);
  kobj->k_name = nullptr;
  if (t && t->release) t->release(kobj);
  kset_put(s);
  kobject_put(parent);
}

}  // namespace

void kobject_init(kobject* kobj) {
  atomic_set(&kobj->refcount, 1);
  INIT_LIST_HEAD(&kobj->entry);
  kobj->kset = kset_get(kobj->kset);
}
EXPORT_SYMBOL(kobject_init);

// Formatted into a scratch buffer first, so that a failure leaves the old name whole, inline
// or not.
int kobject_set_name(kobject* kobj, const char* fmt, ...) {
  char scratch[KOBJ_NAME_LEN];
  va_list args;
  va_start(args, fmt);
  int need = vsnprintf(scratch, sizeof scratch, fmt, args);
  va_end(args);

  char* name = kobj->name;
  if (need >= KOBJ_NAME_LEN) {
    name = static_cast<char*>(kmalloc((size_t)need + 1, GFP_KERNEL));
    if (!name) return -ENOMEM;
    va_start(args, fmt);
    int again = vsnprintf(name, (size_t)need + 1, fmt, args);
    va_end(args);
    if (again > need) {
      kfree(name);
      return -EFAULT;
    }
  }
  // The inline buffer keeps the first 19 characters of a long name.
  memcpy(kobj->name, scratch, sizeof scratch);
  if (kobj->k_name && kobj->k_name != kobj->name) kfree(kobj->k_name);
  kobj->k_name = name;
  return 0;
}
EXPORT_SYMBOL(kobject_set_name);

int kobject_add(kobject* kobj) {
  kobj = kobject_get(kobj);
  if (!kobj) return -ENOENT;
  if (!kobj->k_name) kobj->k_name = kobj->name;
  kobject* parent = kobject_get(kobj->parent);

  if (kobj->kset) {
    lock_members(kobj->kset);
    if (!parent) parent = kobject_get(&kobj->kset->kobj);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    unlock_members(kobj->kset);
  }
  kobj->parent = parent;

  int error = create_dir(kobj);
  if (error) {
    // The parent reference goes now, and with it the parent: release must not drop it again.
    unlink(kobj);
    kobj->parent = nullptr;
    kobject_put(parent);
    return error;
  }
  kobject_hotplug("add", kobj);
  return 0;
}
EXPORT_SYMBOL(kobject_add);

int kobject_register(kobject* kobj) {
  if (!kobj) return -EINVAL;
  kobject_init(kobj);
  int error = kobject_add(kobj);
  if (error) {
    printk("kobject_register failed for %s (%d)\n", kobject_name(kobj), error);
    dump_stack();
  }
  return error;
}
EXPORT_SYMBOL(kobject_register);

void kobject_del(kobject* kobj) {
  kobject_hotplug("remove", kobj);
  sysfs_remove_dir(kobj);
  unlink(kobj);
}
EXPORT_SYMBOL(kobject_del);

void kobject_unregister(kobject* kobj) {
  if (!kobj) return;
  kobject_del(kobj);
  kobject_put(kobj);
}
EXPORT_SYMBOL(kobject_unregister);

// An object whose count reached 0 has been released (its memory is usually gone): it is not
// brought back.
kobject* kobject_get(kobject* kobj) {
  if (!kobj) return nullptr;
  if (atomic_read(&kobj->refcount) == 0) {
    QV_WARN("kobject_get", "ll_kobject", 441);
    return nullptr;
  }
  atomic_inc(&kobj->refcount);
  return kobj;
}
EXPORT_SYMBOL(kobject_get);

void kobject_put(kobject* kobj) {
  if (kobj && atomic_dec_and_test(&kobj->refcount)) kobject_cleanup(kobj);
}
EXPORT_SYMBOL(kobject_put);

int kobject_rename(kobject* kobj, const char* new_name) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  sysfs_rename_dir(kobj, new_name);
  kobject_put(kobj);
  return 0;
}
EXPORT_SYMBOL(kobject_rename);

void kobject_hotplug(const char*, kobject*) {}
EXPORT_SYMBOL(kobject_hotplug);

void kset_init(struct kset* k) {
  kobject_init(&k->kobj);
  INIT_LIST_HEAD(&k->list);
}

// A set of a subsystem hangs below the subsystem's directory unless it has a place of its own.
int kset_add(struct kset* k) {
  if (!k->kobj.parent && !k->kobj.kset && k->subsys) k->kobj.parent = &k->subsys->kset.kobj;
  return kobject_add(&k->kobj);
}

int kset_register(struct kset* k) {
  kset_init(k);
  return kset_add(k);
}
EXPORT_SYMBOL(kset_register);

void kset_unregister(struct kset* k) { kobject_unregister(&k->kobj); }
EXPORT_SYMBOL(kset_unregister);

kobject* kset_find_obj(struct kset* k, const char* name) {
  kobject* found = nullptr;
  if (k->subsys) down_read(&k->subsys->rwsem);
  for (list_head* l = k->list.next; l != &k->list; l = l->next) {
    kobject* member = to_kobj(l);
    if (kobject_name(member) && !strcmp(kobject_name(member), name)) {
      found = member;
      break;
    }
  }
  if (k->subsys) up_read(&k->subsys->rwsem);
  return found;
}
EXPORT_SYMBOL(kset_find_obj);

void subsystem_init(subsystem* s) {
  init_rwsem(&s->rwsem);
  kset_init(&s->kset);
}
EXPORT_SYMBOL(subsystem_init);

int subsystem_register(subsystem* s) {
  subsystem_init(s);
  int error = kset_add(&s->kset);
  if (!error && !s->kset.subsys) s->kset.subsys = s;
  return error;
}
EXPORT_SYMBOL(subsystem_register);

void subsystem_unregister(subsystem* s) { kset_unregister(&s->kset); }
EXPORT_SYMBOL(subsystem_unregister);

int subsys_create_file(subsystem* s, subsys_attr* a) {
  int error = 0;
  if (subsys_get(s)) {
    error = sysfs_create_file(&s->kset.kobj, &a->attr);
    subsys_put(s);
  }
  return error;
}
EXPORT_SYMBOL(subsys_create_file);

void subsys_remove_file(subsystem* s, subsys_attr* a) {
  if (subsys_get(s)) {
    sysfs_remove_file(&s->kset.kobj, &a->attr);
    subsys_put(s);
  }
}
EXPORT_SYMBOL(subsys_remove_file);

}  // namespace tavro
