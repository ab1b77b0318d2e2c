// Where the host allocator's records live and how they are found by address.
//
// Records are slots of pages the pool takes from OS/2 one at a time; a page goes back once
// none of its slots is used, so what the allocator holds still follows what it hands out.
// Each slot carries, behind the record, its nodes in the two address trees and the record's
// age: among records of one address the newest is found first, as on the list.
#include "dev32/qvmemobj_index.h"

#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/rbtree.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/devhlp.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {

constexpr u32 kPoolPage = 4096;

struct record_slot {
  qv_memobj rec;   // first: the record's address is the slot's
  rb_node by_virt;
  rb_node by_phys;
  u32 age;         // of the link that put it on the list; newer is larger
  u8 in_virt, in_phys;
  u8 used;
  u8 pad;
} __packed;
static_assert(__builtin_offsetof(record_slot, rec) == 0);
static_assert(__builtin_offsetof(record_slot, by_virt) % 4 == 0 && sizeof(record_slot) % 4 == 0);

// The head of a pool page; its slots follow.
struct pool_page {
  list_head partial;  // on pool_partial while it has free slots and is current
  record_slot* free;  // chained through rec.list.next
  u32 used;
  u32 generation;
} __packed;

constexpr u32 kSlotsPerPage = (kPoolPage - sizeof(pool_page)) / sizeof(record_slot);
static_assert(kSlotsPerPage >= 32);

record_slot* slots_of(pool_page* p) { return reinterpret_cast<record_slot*>(p + 1); }

LIST_HEAD(pool_partial);
spinlock_t pool_lock __qv_aligned(4) = SPIN_LOCK_UNLOCKED;
u32 pool_generation;

rb_root virt_tree = RB_ROOT;
rb_root phys_tree = RB_ROOT;
u32 next_age = 1;

record_slot* slot_of(qv_memobj* m) { return reinterpret_cast<record_slot*>(m); }
pool_page* page_of(record_slot* s) { return reinterpret_cast<pool_page*>((u32)s & ~(kPoolPage - 1)); }

// A page of free slots, in memory that is never paged out (records are read with interrupts
// disabled).
pool_page* new_pool_page() {
  u32 flags = qv_memobj_malloc_flags | VMDHA_FIXED;
  u32 linear = 0;
  if (DevHlp_VMAllocate(flags | VMDHA_USEHIGHMEM, kPoolPage, 0xFFFFFFFF, &linear) &&
      DevHlp_VMAllocate(flags, kPoolPage, 0xFFFFFFFF, &linear))
    return nullptr;
  auto* p = reinterpret_cast<pool_page*>(linear);
  p->free = nullptr;
  for (u32 i = kSlotsPerPage; i-- > 0;) {
    slots_of(p)[i].rec.list.next = reinterpret_cast<list_head*>(p->free);
    p->free = &slots_of(p)[i];
  }
  p->used = 0;
  p->generation = pool_generation;
  return p;
}

// Trees ordered by address, then newest first.
bool before(u32 key_a, u32 age_a, u32 key_b, u32 age_b) {
  return key_a != key_b ? key_a < key_b : age_a > age_b;
}

u32 key_of(record_slot* s, bool phys) { return phys ? s->rec.physAddr : s->rec.virtAddr; }
rb_node* node_of(record_slot* s, bool phys) { return phys ? &s->by_phys : &s->by_virt; }
record_slot* slot_of_node(rb_node* n, bool phys) {
  return phys ? rb_entry(n, record_slot, by_phys) : rb_entry(n, record_slot, by_virt);
}

// The tree's nodes are packed (a layout modules share), yet always word-aligned here: the
// slots are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
void insert(record_slot* s, bool phys) {
  rb_root* root = phys ? &phys_tree : &virt_tree;
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    record_slot* o = slot_of_node(parent, phys);
    link = before(key_of(s, phys), s->age, key_of(o, phys), o->age) ? &parent->rb_left
                                                                     : &parent->rb_right;
  }
  rb_link_node(node_of(s, phys), parent, link);
  rb_insert_color(node_of(s, phys), root);
  (phys ? s->in_phys : s->in_virt) = 1;
}
#pragma GCC diagnostic pop

void remove(record_slot* s, bool phys) {
  u8& in = phys ? s->in_phys : s->in_virt;
  if (!in) return;
  rb_erase(node_of(s, phys), phys ? &phys_tree : &virt_tree);
  in = 0;
}

// The first node whose key is at least key (the newest of that key when it exists).
rb_node* lower_bound(u32 key, bool phys) {
  rb_node* n = (phys ? phys_tree : virt_tree).rb_node;
  rb_node* found = nullptr;
  while (n) {
    if (key_of(slot_of_node(n, phys), phys) >= key) {
      found = n;
      n = n->rb_left;
    } else {
      n = n->rb_right;
    }
  }
  return found;
}

}  // namespace

qv_memobj* qv_record_alloc(void) {
  u32 irq;
  spin_lock_irqsave(&pool_lock, irq);
  if (list_empty(&pool_partial)) {
    pool_page* fresh = new_pool_page();
    if (!fresh) {
      spin_unlock_irqrestore(&pool_lock, irq);
      return nullptr;
    }
    list_add(&fresh->partial, &pool_partial);
  }
  pool_page* p = list_entry(pool_partial.next, pool_page, partial);
  record_slot* s = p->free;
  p->free = reinterpret_cast<record_slot*>(s->rec.list.next);
  if (!p->free) list_del(&p->partial);
  p->used++;
  spin_unlock_irqrestore(&pool_lock, irq);
  memset(s, 0, sizeof *s);
  s->used = 1;
  return &s->rec;
}

void qv_record_free(qv_memobj* m) {
  record_slot* s = slot_of(m);
  if (!s->used || s->in_virt || s->in_phys) {
    QV_BUG("qvmemobj_index", __LINE__);
    return;
  }
  s->used = 0;
  pool_page* empty = nullptr;
  u32 irq;
  spin_lock_irqsave(&pool_lock, irq);
  pool_page* p = page_of(s);
  bool current = p->generation == pool_generation;
  if (current && !p->free) list_add(&p->partial, &pool_partial);
  s->rec.list.next = reinterpret_cast<list_head*>(p->free);
  p->free = s;
  if (--p->used == 0) {
    if (current) list_del(&p->partial);
    empty = p;
  }
  spin_unlock_irqrestore(&pool_lock, irq);
  if (empty) DevHlp_VMFreeBlock((u32)empty);
}

void qv_records_renew_pages(void) {
  u32 irq;
  spin_lock_irqsave(&pool_lock, irq);
  pool_generation++;
  while (!list_empty(&pool_partial)) list_del(pool_partial.next);
  spin_unlock_irqrestore(&pool_lock, irq);
}

void qv_record_index(qv_memobj* m) {
  record_slot* s = slot_of(m);
  s->age = next_age++;
  insert(s, false);
  if (m->physAddr) insert(s, true);
}

void qv_record_unindex(qv_memobj* m) {
  remove(slot_of(m), false);
  remove(slot_of(m), true);
}

void qv_record_set_phys(qv_memobj* m, u32 phys) {
  record_slot* s = slot_of(m);
  remove(s, true);
  m->physAddr = phys;
  if (phys && s->in_virt) insert(s, true);
}

void qv_record_replace(qv_memobj* old, qv_memobj* fresh) {
  record_slot *o = slot_of(old), *f = slot_of(fresh);
  f->age = o->age;
  if (o->in_virt) rb_replace_node(&o->by_virt, &f->by_virt, &virt_tree);
  if (o->in_phys) rb_replace_node(&o->by_phys, &f->by_phys, &phys_tree);
  f->in_virt = o->in_virt;
  f->in_phys = o->in_phys;
  o->in_virt = o->in_phys = 0;
}

qv_memobj* qv_record_find(u32 address, int by_phys) {
  // physAddr 0 means "not asked yet", never physical page 0.
  if (by_phys && !address) return nullptr;
  rb_node* n = lower_bound(address, by_phys);
  if (!n) return nullptr;
  record_slot* s = slot_of_node(n, by_phys);
  return key_of(s, by_phys) == address ? &s->rec : nullptr;
}

qv_memobj* qv_record_first_in(u32 from, u32 to) {
  rb_node* n = lower_bound(from, false);
  if (!n) return nullptr;
  record_slot* s = slot_of_node(n, false);
  return s->rec.virtAddr < to ? &s->rec : nullptr;
}

qv_memobj* qv_record_next_in(qv_memobj* m, u32 to) {
  rb_node* n = rb_next(&slot_of(m)->by_virt);
  if (!n) return nullptr;
  record_slot* s = slot_of_node(n, false);
  return s->rec.virtAddr < to ? &s->rec : nullptr;
}

}  // namespace tavro
