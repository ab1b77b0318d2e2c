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

}  // namespace tavro

#define list_entry(ptr, type, member) \
  ((type*)((char*)(ptr) - __builtin_offsetof(type, member)))

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
