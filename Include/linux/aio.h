// I/O requests and asynchronous-I/O contexts: a context of an address space keeps a ring of
// completion events in the caller's memory, pinned in the kernel; a request block is one read,
// write or sync, submitted against a context or built on a reader's stack (synchronous). The
// records the caller shares (iocb, io_event, the ring) follow the i386 interface.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/types.h"
#include "linux/wait.h"
#include "linux/work_struct.h"

namespace tavro {

struct mm_struct;
struct page;

// What a context keeps of its ring; ring_pages is internal_pages for a ring of 8 pages or less.
constexpr u32 AIO_RING_PAGES = 8;
struct aio_ring_info {
  u32 mmap_base;        // the ring in the caller's memory; also the context's id
  u32 mmap_size;
  page** ring_pages;
  spinlock_t ring_lock;  // over the reading of events (head)
  s32 nr_pages;         // pinned
  u32 nr;               // event slots
  u32 tail;             // the kernel's own copy of the next slot written
  page* internal_pages[AIO_RING_PAGES];
} __packed;
static_assert(sizeof(aio_ring_info) == 60);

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
  aio_ring_info ring_info;
  work_struct wq;     // runs the retries of kicked requests
} __packed;
static_assert(sizeof(kioctx) == 176);
static_assert(__builtin_offsetof(kioctx, ctx_lock) == 32);
static_assert(__builtin_offsetof(kioctx, max_reqs) == 56);
static_assert(__builtin_offsetof(kioctx, ring_info) == 60);
static_assert(__builtin_offsetof(kioctx, wq) == 120);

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
// ki_flags bits.
constexpr int KIF_LOCKED = 0;  // set at creation
constexpr int KIF_KICKED = 1;  // a retry is queued

// The request block of a plain read or write of the file by the current task, on its stack:
// one user, the synchronous key, the default context of the task's address space.
void init_sync_kiocb(kiocb* iocb, file* filp);
// Sleeps uninterruptibly until a synchronous request has no users left: its result.
ssize_t wait_on_sync_kiocb(kiocb* iocb);
// The request is done with res (and res2): its event written, or its waiter woken. 1 when this
// dropped its last reference. May be called from interrupt code.
int aio_complete(kiocb* iocb, long res, long res2);
// Drops a reference of the request: 1 when it is gone.
int aio_put_req(kiocb* iocb);
// Asks for a retry of the request (its ki_retry) on the events thread.
void kick_iocb(kiocb* iocb);

// Cancels and drops every context of the address space.
void exit_aio(mm_struct* mm);
// A kernel thread works in the address space until unuse_mm.
void use_mm(mm_struct* mm);
void unuse_mm(mm_struct* mm);

// A request of the caller's (64 bytes).
struct iocb {
  u64 aio_data;        // handed back in the event
  u32 aio_key;         // written by the kernel
  u32 aio_reserved1;
  u16 aio_lio_opcode;  // IOCB_CMD_*
  s16 aio_reqprio;
  u32 aio_fildes;
  u64 aio_buf;
  u64 aio_nbytes;
  s64 aio_offset;
  u64 aio_reserved2;
  u64 aio_reserved3;
} __packed;
static_assert(sizeof(iocb) == 64);
static_assert(__builtin_offsetof(iocb, aio_lio_opcode) == 16);
static_assert(__builtin_offsetof(iocb, aio_fildes) == 20);
static_assert(__builtin_offsetof(iocb, aio_buf) == 24);
static_assert(__builtin_offsetof(iocb, aio_offset) == 40);
static_assert(__builtin_offsetof(iocb, aio_reserved3) == 56);

constexpr u16 IOCB_CMD_PREAD = 0;
constexpr u16 IOCB_CMD_PWRITE = 1;
constexpr u16 IOCB_CMD_FSYNC = 2;
constexpr u16 IOCB_CMD_FDSYNC = 3;

// One completion (32 bytes).
struct io_event {
  u64 data;  // the request's aio_data
  u64 obj;   // the caller's address of its iocb
  s64 res;
  s64 res2;
} __packed;
static_assert(sizeof(io_event) == 32);

// The head of the ring in the caller's memory; event slot i follows at 32 + 32 * i.
constexpr u32 AIO_RING_MAGIC = 0xA10A10A1;
constexpr u32 AIO_RING_COMPAT_FEATURES = 1;
constexpr u32 AIO_RING_INCOMPAT_FEATURES = 0;
struct aio_ring {
  u32 id;    // the context id
  u32 nr;    // event slots
  u32 head;  // next slot read
  u32 tail;  // next slot written
  u32 magic;
  u32 compat_features;
  u32 incompat_features;
  u32 header_length;
} __packed;
static_assert(sizeof(aio_ring) == 32);

// Events of all contexts, and their limit.
extern atomic_t aio_nr;
extern u32 aio_max_nr;

}  // namespace tavro
