// Polling: a file's poll operation registers the poller on its wait queues and answers the
// events ready now; select and poll keep the registrations of one call in a table of pages.
#pragma once
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct file;
struct poll_table_struct;

typedef void (*poll_queue_proc)(file* filp, wait_queue_head_t* queue, poll_table_struct* table);

struct poll_table_struct {
  poll_queue_proc qproc;
} __packed;
typedef poll_table_struct poll_table;

// The C library's <poll.h> may name these already, with the same values.
#ifndef POLLIN
#define POLLIN 0x0001
#endif
#ifndef POLLPRI
#define POLLPRI 0x0002
#endif
#ifndef POLLOUT
#define POLLOUT 0x0004
#endif
#ifndef POLLERR
#define POLLERR 0x0008
#endif
#ifndef POLLHUP
#define POLLHUP 0x0010
#endif
#ifndef POLLNVAL
#define POLLNVAL 0x0020
#endif
#ifndef POLLRDNORM
#define POLLRDNORM 0x0040
#endif
#ifndef POLLRDBAND
#define POLLRDBAND 0x0080
#endif
#ifndef POLLWRNORM
#define POLLWRNORM 0x0100
#endif
#ifndef POLLWRBAND
#define POLLWRBAND 0x0200
#endif

// What a file without a poll operation is ready for.
constexpr u32 DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

inline void poll_wait(file* filp, wait_queue_head_t* queue, poll_table* table) {
  if (table && queue) table->qproc(filp, queue, table);
}

// The user's record of one descriptor to poll.
struct pollfd {
  s32 fd;
  s16 events;
  s16 revents;
} __packed;
static_assert(sizeof(pollfd) == 8);
static_assert(__builtin_offsetof(pollfd, revents) == 6);

// One registration: the file (referenced) and the wait-queue entry on one of its queues.
struct poll_table_entry {
  file* filp;
  wait_queue_t wait;
  wait_queue_head_t* wait_address;
} __packed;
static_assert(sizeof(poll_table_entry) == 28);

// A page of registrations: the older page, the first free entry, then the entries.
struct poll_table_page {
  poll_table_page* next;
  poll_table_entry* entry;
  poll_table_entry entries[];
} __packed;

// The registrations of one select or poll call; error is -ENOMEM once a page was refused.
struct poll_wqueues {
  poll_table pt;
  poll_table_page* table;
  s32 error;
} __packed;
static_assert(sizeof(poll_wqueues) == 12);

// pt's qproc: registers the current task on the queue (a file reference taken).
void __pollwait(file* filp, wait_queue_head_t* queue, poll_table* table);
void poll_initwait(poll_wqueues* pwq);
// Every registration removed from its queue and its file released; the pages freed.
void poll_freewait(poll_wqueues* pwq);

// The six descriptor sets of one select call, in one allocation: three asked, three answered.
struct fd_set_bits {
  unsigned long *in, *out, *ex;
  unsigned long *res_in, *res_out, *res_ex;
} __packed;

// Bytes of one set for n descriptors.
constexpr u32 FDS_BYTES(u32 n) { return ((n + 31) / 32) * 4; }

void* select_bits_alloc(int size);
void select_bits_free(void* bits, int size);
// The select loop over n descriptors: the count of bits answered or -errno; *timeout holds
// the ticks left.
int do_select(int n, fd_set_bits* fds, long* timeout);

}  // namespace tavro
