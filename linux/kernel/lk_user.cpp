// Per-user accounting: one record per user id in use, counting that user's processes, found
// through a hash of 256 buckets. The superuser's record is static and always present.
#include "linux/kernel.h"
#include "linux/init.h"
#include "linux/list.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "os2/mm/om_slab.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The boot task's: one reference, one process.
user_struct root_user = {
    .__count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .files = ATOMIC_INIT(0),
    .uidhash_list = LIST_HEAD_INIT(root_user.uidhash_list),
    .uid = 0,
};

namespace {

constexpr u32 kUidHashSize = 256;

// Empty until uid_cache_init: a bucket whose head is still zero holds nothing.
list_head uidhash_table[kUidHashSize];
spinlock_t uidhash_lock = SPIN_LOCK_UNLOCKED;
kmem_cache_t* uid_cachep;

list_head* uidhashentry(u32 uid) { return &uidhash_table[((uid >> 8) + uid) & (kUidHashSize - 1)]; }

// The record of uid with a reference taken, or null; the caller holds uidhash_lock.
user_struct* uid_hash_find(u32 uid, list_head* bucket) {
  if (!bucket->next) return nullptr;
  list_head* pos;
  list_for_each(pos, bucket) {
    user_struct* up = list_entry(pos, user_struct, uidhash_list);
    if (up->uid == uid) {
      atomic_inc(&up->__count);
      return up;
    }
  }
  return nullptr;
}

int uid_cache_init(void) {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!uid_cachep) panic("Cannot create uid taskcount SLAB cache\n");
  for (list_head& bucket : uidhash_table) INIT_LIST_HEAD(&bucket);
  spin_lock(&uidhash_lock);
  list_add(&root_user.uidhash_list, uidhashentry(0));
  spin_unlock(&uidhash_lock);
  return 0;
}

}  // namespace

__initcall(uid_cache_init);

user_struct* find_user(uid_t uid) {
  spin_lock(&uidhash_lock);
  user_struct* up = uid_hash_find(uid, uidhashentry(uid));
  spin_unlock(&uidhash_lock);
  return up;
}

// The last reference unlinks and frees the record; the superuser's is never freed.
void free_uid(user_struct* up) {
  if (!up || !atomic_dec_and_lock(&up->__count, &uidhash_lock)) return;
  if (up == &root_user) {
    spin_unlock(&uidhash_lock);
    return;
  }
  list_del(&up->uidhash_list);
  spin_unlock(&uidhash_lock);
  kmem_cache_free(uid_cachep, up);
}

user_struct* alloc_uid(uid_t uid) {
  list_head* bucket = uidhashentry(uid);
  spin_lock(&uidhash_lock);
  user_struct* up = uid_hash_find(uid, bucket);
  spin_unlock(&uidhash_lock);
  if (up || !uid_cachep) return up;

  auto* fresh = static_cast<user_struct*>(kmem_cache_alloc(uid_cachep, SLAB_KERNEL));
  if (!fresh) return nullptr;
  fresh->uid = uid;
  atomic_set(&fresh->__count, 1);
  atomic_set(&fresh->processes, 0);
  atomic_set(&fresh->files, 0);
  // Another caller may have inserted the same uid while this one slept in the allocation.
  spin_lock(&uidhash_lock);
  up = uid_hash_find(uid, bucket);
  if (up) {
    spin_unlock(&uidhash_lock);
    kmem_cache_free(uid_cachep, fresh);
    return up;
  }
  list_add(&fresh->uidhash_list, bucket);
  spin_unlock(&uidhash_lock);
  return fresh;
}

void switch_uid(user_struct* new_user) {
  task_struct* me = current;
  user_struct* old = me->user;
  atomic_inc(&new_user->processes);
  atomic_dec(&old->processes);
  me->user = new_user;
  free_uid(old);
}

}  // namespace tavro
