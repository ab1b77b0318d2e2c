// Polling: a file's poll operation registers the poller on its wait queues and answers the
// events ready now.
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
#ifndef POLLRDNORM
#define POLLRDNORM 0x0040
#endif
#ifndef POLLOUT
#define POLLOUT 0x0004
#endif
#ifndef POLLWRNORM
#define POLLWRNORM 0x0100
#endif

inline void poll_wait(file* filp, wait_queue_head_t* queue, poll_table* table) {
  if (table && queue) table->qproc(filp, queue, table);
}

}  // namespace tavro
