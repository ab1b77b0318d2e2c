// Pipes and FIFOs: a one-page ring of bytes on an inode (i_pipe), with the counts of its open
// ends. The inode's i_sem is the pipe's lock; readers, writers and opens waiting for a partner
// all sleep on the one wait queue.
#pragma once
#include "linux/fs.h"
#include "linux/wait.h"

namespace tavro {

struct fasync_struct;

constexpr u32 PIPE_SIZE = 4096;
// Writes of up to this many bytes are never split by another writer's. The C library's
// <limits.h> may name it already, with the same value.
#ifndef PIPE_BUF
#define PIPE_BUF 4096
#endif

struct pipe_inode_info {
  wait_queue_head_t wait;
  char* base;
  u32 len;              // bytes held, from start on, wrapping at PIPE_SIZE
  u32 start;
  u32 readers;          // open read ends
  u32 writers;          // open write ends
  u32 waiting_writers;  // writers asleep for room
  u32 r_counter;        // read opens so far, from 1
  u32 w_counter;        // write opens so far, from 1
  fasync_struct* fasync_readers;
  fasync_struct* fasync_writers;
} __packed;
static_assert(__builtin_offsetof(pipe_inode_info, base) == 12);
static_assert(__builtin_offsetof(pipe_inode_info, w_counter) == 40);
static_assert(sizeof(pipe_inode_info) == 52);

// The buffer and its record attached to the inode: the inode, or null with nothing attached.
inode* pipe_new(inode* inode);
// Detaches and frees them.
void free_pipe_info(inode* inode);
// One interruptible sleep on the pipe's queue, with i_sem let go meanwhile.
void pipe_wait(inode* inode);

// The tables of FIFO ends, and the same for anonymous pipes.
extern const file_operations read_fifo_fops, write_fifo_fops, rdwr_fifo_fops;
extern const file_operations read_pipe_fops, write_pipe_fops, rdwr_pipe_fops;

// An anonymous pipe: a read end and a write end of a new pipefs inode, installed as the two
// lowest free descriptors of the task, stored in fd; 0 or -errno with nothing left.
int do_pipe(int* fd);

}  // namespace tavro
