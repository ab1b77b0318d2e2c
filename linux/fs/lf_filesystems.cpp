// lf_filesystems: the registered file-system types, in registration order, found by name with
// a reference on the module that provides them (a module is asked for once when a name is not
// registered); and sysfs, the system call that lists them.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/module.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tavro {

namespace {

constexpr const char* kModule = "lf_filesystems";
// The list stops short of a page by the room of one line.
constexpr int kListLimit = PAGE_SIZE - 80;

// Linked through each type's own next field, so a type must stay in memory while it is registered.
// file_systems_lock guards the head and those links.
file_system_type* file_systems;
rwlock_t file_systems_lock = RW_LOCK_UNLOCKED;

// With file_systems_lock held: the type of that name, or null. *last gets the list's last type.
file_system_type* find_filesystem(const char* name, file_system_type** last = nullptr) {
  file_system_type* prev = nullptr;
  for (file_system_type* t = file_systems; t; prev = t, t = t->next)
    if (strcmp(t->name, name) == 0) return t;
  if (last) *last = prev;
  return nullptr;
}

file_system_type* find_and_get(const char* name) {
  read_lock(&file_systems_lock);
  file_system_type* fs = find_filesystem(name);
  // The reference is taken before the lock is dropped, so the type cannot be unregistered between
  // the match and the get. A module that refuses a reference makes its type count as not found.
  if (fs && !try_module_get(fs->owner)) fs = nullptr;
  read_unlock(&file_systems_lock);
  return fs;
}

long fs_index(const char* user_name) {
  // Copied in before the spinning lock is taken, because reading user memory may sleep.
  char* name = getname(user_name);
  if (IS_ERR(name)) return PTR_ERR(name);
  long err = -EINVAL;
  read_lock(&file_systems_lock);
  long index = 0;
  for (file_system_type* t = file_systems; t; t = t->next, index++) {
    if (strcmp(t->name, name) == 0) {
      err = index;
      break;
    }
  }
  read_unlock(&file_systems_lock);
  putname(name);
  return err;
}

long fs_name(unsigned long index, char* buf) {
  read_lock(&file_systems_lock);
  file_system_type* t = file_systems;
  // With three types, index 2 stops at the third; index 3 runs off the end, leaves t null and
  // gives -EINVAL.
  for (; t && index; t = t->next) index--;
  // The module reference keeps t and its name in place once the lock is gone, so the copy to user
  // memory, which may sleep, runs without it.
  if (t && !try_module_get(t->owner)) t = nullptr;
  read_unlock(&file_systems_lock);
  if (!t) return -EINVAL;
  long res = copy_to_user(buf, t->name, strlen(t->name) + 1) ? -EFAULT : 0;
  put_filesystem(t);
  return res;
}

// A count, so the indexes fs_name accepts run from 0 to one less, until the list next changes.
long fs_maxindex(void) {
  read_lock(&file_systems_lock);
  long index = 0;
  for (file_system_type* t = file_systems; t; t = t->next) index++;
  read_unlock(&file_systems_lock);
  return index;
}

}  // namespace

// For a caller that already holds a reference: the count is raised without asking whether the
// module is going away. A type with no owner needs no count.
void get_filesystem(file_system_type* fs) {
  module* owner = fs->owner;
  if (!owner) return;
  if (!module_refcount(owner)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  atomic_inc(&owner->ref[smp_processor_id()]);
}

void put_filesystem(file_system_type* fs) { module_put(fs->owner); }

int register_filesystem(file_system_type* fs) {
  if (!fs) return -EINVAL;
  // A non-null next means it is already linked. The last type on the list has a null next and is
  // caught by the name search below.
  if (fs->next) return -EBUSY;
  INIT_LIST_HEAD(&fs->fs_supers);
  int res = 0;
  write_lock(&file_systems_lock);
  file_system_type* last = nullptr;
  // last is set only when the name is not found; if it is then still null, the list is empty.
  if (find_filesystem(fs->name, &last))
    res = -EBUSY;
  else if (last)
    last->next = fs;
  else
    file_systems = fs;
  write_unlock(&file_systems_lock);
  return res;
}
EXPORT_SYMBOL(register_filesystem);

// Matches by address, so another type of the same name is not removed.
int unregister_filesystem(file_system_type* fs) {
  write_lock(&file_systems_lock);
  file_system_type* prev = nullptr;
  for (file_system_type* t = file_systems; t; prev = t, t = t->next) {
    if (t != fs) continue;
    if (prev)
      prev->next = fs->next;
    else
      file_systems = fs->next;
    // Without this, register_filesystem would refuse the type with -EBUSY if it came back.
    fs->next = nullptr;
    write_unlock(&file_systems_lock);
    return 0;
  }
  write_unlock(&file_systems_lock);
  return -EINVAL;
}
EXPORT_SYMBOL(unregister_filesystem);

file_system_type* get_fs_type(const char* name) {
  file_system_type* fs = find_and_get(name);
  // A zero result does not prove that the type was registered, hence the second lookup.
  if (!fs && request_module("%s", name) == 0) fs = find_and_get(name);
  return fs;
}
EXPORT_SYMBOL(get_fs_type);

// buf must hold a full page. With 4096-byte pages a line is started only while len is below 4016,
// and scnprintf cuts it to the room left and returns what it stored, so len stays under the page
// size.
int get_filesystem_list(char* buf) {
  int len = 0;
  read_lock(&file_systems_lock);
  for (file_system_type* t = file_systems; t && len < kListLimit; t = t->next)
    len += scnprintf(buf + len, PAGE_SIZE - (u32)len, "%s\t%s\n",
                     (t->fs_flags & FSTYPE_REQUIRES_DEV) ? "" : "nodev", t->name);
  read_unlock(&file_systems_lock);
  return len;
}

long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) {
  switch (option) {
    case 1:
      return fs_index(reinterpret_cast<const char*>(arg1));
    case 2:
      return fs_name(arg1, reinterpret_cast<char*>(arg2));
    case 3:
      return fs_maxindex();
    default:
      return -EINVAL;
  }
}

}  // namespace tavro
