// Fast user-space locks: a task sleeps on a 32-bit word of its memory until another wakes the
// word. Sleepers wait in 256 buckets by what the word's address means: a page of a file, a
// page of an address space, or a page of an OS/2 process.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"
#include "linux/types.h"
#include "linux/wait.h"

// Macros, as the host's own header gives them the same names and values.
#ifndef FUTEX_WAIT
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#endif

namespace tavro {

struct file;
struct inode;
struct mm_struct;

// What a word's address means. offset is the word's offset in its page, plus 1 for a shared
// key and plus 2 for a page of an OS/2 process (whose memory OS/2 owns: no area describes it).
union futex_key {
  struct {
    u32 pgoff;
    struct inode* inode;
    s32 offset;
  } __packed shared;
  struct {
    u32 uaddr;
    mm_struct* mm;
    s32 offset;
  } __packed private_;
  struct {
    u32 uaddr;
    u32 os2_pid;
    s32 offset;
  } __packed os2;
  struct {
    u32 word;
    void* ptr;
    s32 offset;
  } __packed both;
} __packed;
static_assert(sizeof(futex_key) == 12);
constexpr s32 FUTEX_KEY_SHARED = 1;
constexpr s32 FUTEX_KEY_OS2 = 2;

// One sleeper, on its bucket's chain until woken.
struct futex_q {
  list_head list;
  wait_queue_head_t waiters;
  spinlock_t* lock_ptr;  // the bucket's lock; null once woken
  futex_key key;
  s32 fd;                // the descriptor form's number, else -1
  file* filp;
} __packed;
static_assert(sizeof(futex_q) == 44);
static_assert(__builtin_offsetof(futex_q, lock_ptr) == 20);
static_assert(__builtin_offsetof(futex_q, key) == 24);

struct futex_hash_bucket {
  spinlock_t lock;
  list_head chain;
} __packed;
static_assert(sizeof(futex_hash_bucket) == 12);

constexpr int FUTEX_HASHBITS = 8;
extern futex_hash_bucket futex_queues[1 << FUTEX_HASHBITS];

// The bucket of a key.
futex_hash_bucket* hash_futex(const futex_key* key);
// op's result; timeout in jiffies for FUTEX_WAIT, val2 the count to move for FUTEX_REQUEUE.
long do_futex(unsigned long uaddr, int op, int val, unsigned long timeout, unsigned long uaddr2,
              int val2);

}  // namespace tavro
