// Doubly linked circular lists with the head embedded in the listed record.
#pragma once
#include "linux/types.h"

namespace tavro {

struct list_head {
  list_head* next;
  list_head* prev;
} __packed;
static_assert(sizeof(list_head) == 8);

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::tavro::list_head name = LIST_HEAD_INIT(name)

inline void INIT_LIST_HEAD(list_head* list) {
  list->next = list;
  list->prev = list;
}

inline void __list_add(list_head* entry, list_head* prev, list_head* next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  prev->next = entry;
}

// After head: a stack.
inline void list_add(list_head* entry, list_head* head) { __list_add(entry, head, head->next); }

// Before head: a queue.
inline void list_add_tail(list_head* entry, list_head* head) { __list_add(entry, head->prev, head); }

// The unlinked entry points nowhere, so that a second removal faults instead of corrupting
// its former neighbours.
inline void list_del(list_head* entry) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
  entry->next = nullptr;
  entry->prev = nullptr;
}

// Unlinked and empty again, so that list_empty tells it is on no list.
inline void list_del_init(list_head* entry) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
  INIT_LIST_HEAD(entry);
}

inline int list_empty(const list_head* head) { return head->next == head; }

// Off its list and onto another's head or tail.
inline void list_move(list_head* entry, list_head* head) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
  list_add(entry, head);
}
inline void list_move_tail(list_head* entry, list_head* head) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
  list_add_tail(entry, head);
}

// The entries of list go in front of head's; list itself is left as it was (not empty).
inline void list_splice(list_head* list, list_head* head) {
  if (list_empty(list)) return;
  list_head* first = list->next;
  list_head* last = list->prev;
  list_head* at = head->next;
  first->prev = head;
  head->next = first;
  last->next = at;
  at->prev = last;
}

// Singly headed lists for hash chains: the head is one pointer, a node points back at the link
// that points to it.
struct hlist_node {
  hlist_node* next;
  hlist_node** pprev;  // null while unhashed
} __packed;
struct hlist_head {
  hlist_node* first;
} __packed;
static_assert(sizeof(hlist_node) == 8 && sizeof(hlist_head) == 4);

// What an unlinked chain node's links hold when they must fault if followed: the back link of
// a node dropped while lock-free readers may still walk through it keeps its forward link.
#define LIST_POISON1 (reinterpret_cast<::tavro::hlist_node*>(0x00100100))
#define LIST_POISON2 (reinterpret_cast<::tavro::hlist_node**>(0x00200200))

// The links a back pointer points at. Chains live in word-aligned records, so the packed
// members are aligned words in fact.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
inline hlist_node** hlist_link(hlist_node* n) { return &n->next; }
inline hlist_node** hlist_link(hlist_head* h) { return &h->first; }
#pragma GCC diagnostic pop

#define HLIST_HEAD_INIT {nullptr}
inline void INIT_HLIST_HEAD(hlist_head* h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node* n) {
  n->next = nullptr;
  n->pprev = nullptr;
}
inline int hlist_unhashed(const hlist_node* n) { return !n->pprev; }
inline int hlist_empty(const hlist_head* h) { return !h->first; }

inline void __hlist_del(hlist_node* n) {
  hlist_node* next = n->next;
  *n->pprev = next;
  if (next) next->pprev = n->pprev;
}
inline void hlist_del(hlist_node* n) {
  __hlist_del(n);
  n->next = LIST_POISON1;
  n->pprev = LIST_POISON2;
}
// A reader walking the chain without its lock may stand on n: its forward link stays.
inline void hlist_del_rcu(hlist_node* n) {
  __hlist_del(n);
  n->pprev = LIST_POISON2;
}
// Unlinked and unhashed again; a node on no chain is left alone.
inline void hlist_del_init(hlist_node* n) {
  if (!n->pprev) return;
  __hlist_del(n);
  INIT_HLIST_NODE(n);
}
inline void hlist_add_head(hlist_node* n, hlist_head* h) {
  hlist_node* first = h->first;
  n->next = first;
  if (first) first->pprev = hlist_link(n);
  h->first = n;
  n->pprev = hlist_link(h);
}
// The node is whole before the chain's head names it, for readers without the lock.
inline void hlist_add_head_rcu(hlist_node* n, hlist_head* h) {
  hlist_node* first = h->first;
  n->next = first;
  n->pprev = hlist_link(h);
  asm volatile("" ::: "memory");
  if (first) first->pprev = hlist_link(n);
  h->first = n;
}

}  // namespace tavro

#define list_entry(ptr, type, member) \
  ((type*)((char*)(ptr) - __builtin_offsetof(type, member)))

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define hlist_entry(ptr, type, member) list_entry(ptr, type, member)
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
