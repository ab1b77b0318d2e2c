// ldb_iosched: what the sorting schedulers share: a red-black tree of per-request records keyed
// by start sector, a hash of mergeable records by end sector, and tunables in "iosched".
#pragma once
#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/mempool.h"
#include "linux/rbtree.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/sysfs.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro::iosched {

// A record's node colour while it is in no tree.
constexpr s32 kNoTree = 2;

template <typename R>
bool on_tree(const R* r) { return r->node.rb_color != kNoTree; }
template <typename R>
void clear_tree(R* r) { r->node.rb_color = kNoTree; }

// The record of a tree node.
template <typename R>
R* of_node(rb_node* n) { return n ? rb_entry(n, R, node) : nullptr; }

// The record keyed `key` in the tree, or null.
template <typename R>
R* find(rb_root* root, u32 key) {
  rb_node* n = root->rb_node;
  while (n) {
    R* r = rb_entry(n, R, node);
    if (key < r->key)
      n = n->rb_left;
    else if (key > r->key)
      n = n->rb_right;
    else
      return r;
  }
  return nullptr;
}

// Puts r in the tree under its request's start sector: null, or the record that already holds
// that key (r is then left out).
template <typename R>
R* insert(rb_root* root, R* r) {
  r->key = r->request->sector;
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    R* at = rb_entry(parent, R, node);
    if (r->key < at->key)
      link = &parent->rb_left;
    else if (r->key > at->key)
      link = &parent->rb_right;
    else
      return at;
  }
  rb_link_node(&r->node, parent, link);
  rb_insert_color(&r->node, root);
  return nullptr;
}

template <typename R>
void erase(rb_root* root, R* r) {
  rb_erase(&r->node, root);
  clear_tree(r);
}

template <typename R>
R* first(rb_root* root) { return of_node<R>(rb_first(root)); }
template <typename R>
R* next(R* r) { return on_tree(r) ? of_node<R>(rb_next(&r->node)) : nullptr; }
template <typename R>
R* prev(R* r) { return on_tree(r) ? of_node<R>(rb_prev(&r->node)) : nullptr; }

// The former and latter slots: the neighbours of the request's record in its tree.
template <typename R>
request* former(request_queue*, request* rq) {
  auto* r = static_cast<R*>(rq->elevator_private);
  R* p = r ? prev(r) : nullptr;
  return p ? p->request : nullptr;
}
template <typename R>
request* latter(request_queue*, request* rq) {
  auto* r = static_cast<R*>(rq->elevator_private);
  R* n = r ? next(r) : nullptr;
  return n ? n->request : nullptr;
}

// A zeroed record from the pool for rq, in no tree and on no list; null when the pool has none.
template <typename R>
R* new_record(mempool_s* pool, request* rq, int gfp_mask) {
  auto* r = static_cast<R*>(mempool_alloc(pool, gfp_mask));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  clear_tree(r);
  r->request = rq;
  INIT_LIST_HEAD(&r->hash_link);
  INIT_LIST_HEAD(&r->fifo_link);
  rq->elevator_private = r;
  return r;
}

inline u32 end_sector(const request* rq) { return rq->sector + rq->nr_sectors; }
// The bucket of an end sector in a hash of 1 << (32 - shift) buckets.
inline u32 bucket(u32 sector, int shift) { return ((sector >> 3) * 0x9E370001u) >> shift; }

template <typename R>
void unhash(R* r) {
  if (!r->hashed) return;
  list_del_init(&r->hash_link);
  r->hashed = 0;
}

// The record goes in by its request's end sector; false when it was hashed already.
template <typename R>
bool hash(list_head* table, int shift, R* r) {
  if (r->hashed) return false;
  list_add(&r->hash_link, &table[bucket(end_sector(r->request), shift)]);
  r->hashed = 1;
  return true;
}

// The first hashed record whose request ends at sector, or null.
template <typename R>
R* find_hash(list_head* table, int shift, u32 sector) {
  list_head* head = &table[bucket(sector, shift)];
  for (list_head* e = head->next; e != head; e = e->next) {
    R* r = list_entry(e, R, hash_link);
    if (end_sector(r->request) == sector) return r;
  }
  return nullptr;
}

// A record that took a bio moves to the front of its bucket: the next bio likely follows it.
template <typename R>
void hot(list_head* table, int shift, R* r) {
  list_del(&r->hash_link);
  list_add(&r->hash_link, &table[bucket(end_sector(r->request), shift)]);
}

// A tunable file of a scheduler whose per-queue data is D.
template <typename D>
struct Entry {
  attribute attr;
  ssize_t (*show)(D* d, char* page);
  ssize_t (*store)(D* d, const char* page, size_t count);
} __packed;

template <typename D>
D* data_of(kobject* kobj) {
  auto* e = reinterpret_cast<elevator_s*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(elevator_s, kobj));
  return static_cast<D*>(e->elevator_data);
}

template <typename D>
ssize_t attr_show(kobject* kobj, attribute* attr, char* page) {
  auto* entry = reinterpret_cast<Entry<D>*>(attr);
  return entry->show ? entry->show(data_of<D>(kobj), page) : 0;
}

template <typename D>
ssize_t attr_store(kobject* kobj, attribute* attr, const char* page, size_t count) {
  auto* entry = reinterpret_cast<Entry<D>*>(attr);
  return entry->store ? entry->store(data_of<D>(kobj), page, count) : -EINVAL;
}

// A queue's data D, zeroed, with its hash of `buckets` empty heads and a pool of at least 4
// records from cache: null when the cache is missing or anything cannot be had (nothing is
// left allocated).
template <typename D>
D* alloc_data(int buckets, struct kmem_cache_s* cache) {
  if (!cache) return nullptr;
  auto* d = static_cast<D*>(kmalloc(sizeof(D), GFP_KERNEL));
  if (!d) return nullptr;
  memset(d, 0, sizeof *d);
  d->merge_hash = static_cast<list_head*>(kmalloc(sizeof(list_head) * buckets, GFP_KERNEL));
  if (d->merge_hash) d->request_pool = mempool_create(4, mempool_alloc_slab, mempool_free_slab, cache);
  if (!d->request_pool) {
    kfree(d->merge_hash);
    kfree(d);
    return nullptr;
  }
  for (int i = 0; i < buckets; i++) INIT_LIST_HEAD(&d->merge_hash[i]);
  return d;
}

template <typename D>
void free_data(D* d) {
  mempool_destroy(d->request_pool);
  kfree(d->merge_hash);
  kfree(d);
}

// Unsigned decimal text taken into a signed field.
inline s32 parse(const char* page) { return (s32)simple_strtoul(page, nullptr, 10); }

}  // namespace tavro::iosched

#pragma GCC diagnostic pop
