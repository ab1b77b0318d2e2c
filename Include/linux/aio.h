// I/O requests, and the asynchronous-I/O context record an address space embeds as its default
// context. The ring and its work item come with asynchronous I/O; until then they keep their
// place.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct mm_struct;

struct kioctx {
  atomic_t users;
  s32 dead;           // 1 once destroyed or cancelled
  mm_struct* mm;
  u32 user_id;
  kioctx* next;       // on the address space's list
  wait_queue_head_t wait;
  spinlock_t ctx_lock;
  s32 reqs_active;
  list_head active_reqs;
  list_head run_list;
  u32 max_reqs;
  u8 ring_and_work[116];  // the ring and the kick work item
} __packed;
static_assert(sizeof(kioctx) == 176);
static_assert(__builtin_offsetof(kioctx, max_reqs) == 56);

struct file;
struct io_event;

// An operation answered for a request it queued; the caller waits for its completion.
#ifndef EIOCBQUEUED
#define EIOCBQUEUED 529
#endif

// The key of a synchronous request, which its submitter waits for on its own stack.
constexpr u32 KIOCB_SYNC_KEY = 0xFFFFFFFF;

// One I/O request: asynchronous, from a context's submission, or synchronous, built on the
// stack of a read or write.
struct kiocb {
  list_head ki_run_list;      // on the context's run list while a retry is queued
  s32 ki_flags;
  s32 ki_users;               // references; a synchronous request starts with 1
  u32 ki_key;                 // KIOCB_SYNC_KEY for a synchronous request
  file* ki_filp;
  kioctx* ki_ctx;
  int (*ki_cancel)(kiocb* iocb, io_event* event);
  ssize_t (*ki_retry)(kiocb* iocb);
  list_head ki_list;          // on the context's active list
  void* ki_user_obj;          // the waiting task of a synchronous request
  u64 ki_user_data;           // the result of a synchronous request
  loff_t ki_pos;
  u8 private_[96];            // the file system's own state
} __packed;
static_assert(sizeof(kiocb) == 160);
static_assert(__builtin_offsetof(kiocb, ki_filp) == 20);
static_assert(__builtin_offsetof(kiocb, ki_user_obj) == 44);
static_assert(__builtin_offsetof(kiocb, ki_pos) == 56);

inline bool is_sync_kiocb(const kiocb* iocb) { return iocb->ki_key == KIOCB_SYNC_KEY; }

// Sleeps uninterruptibly until a synchronous request has no users left: its result.
ssize_t wait_on_sync_kiocb(kiocb* iocb);

// Cancels and drops every context of the address space.
void exit_aio(mm_struct* mm);

// Events of all contexts, and their limit.
extern atomic_t aio_nr;
extern u32 aio_max_nr;

}  // namespace tavro
