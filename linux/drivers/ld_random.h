// The entropy pools' records, kept visible for the tests that look into them.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"
#include "linux/wait.h"
#include "linux/work_struct.h"

namespace tavro {

struct entropy_pool {
  u32 word_count;  // a row of the layout table
  u32 taps[5];
  u32* words;
  spinlock_t lock;
  u32 mix_pos;
  s32 bits_estimate;  // 0 .. word_count * 32
  u32 rotation;
} __packed;
static_assert(sizeof(entropy_pool) == 44);

// The timing of one source; bit 0 of no_credit: its samples credit nothing.
struct timer_rand_state {
  s32 prev_time, prev_delta, prev_delta2;
  u8 no_credit;
} __packed;
static_assert(sizeof(timer_rand_state) == 13);

struct entropy_sample {
  u32 data[2];
  s32 credit;
} __packed;
static_assert(sizeof(entropy_sample) == 12);

struct ip_key {
  u32 renewed_at;  // seconds
  u32 seq_offset;
  u32 key_words[12];
} __packed;
static_assert(sizeof(ip_key) == 56);

// Null until rand_initialize made them (and while it has failed).
extern entropy_pool* primary_pool;
extern entropy_pool* secondary_pool;
extern entropy_sample* sample_queue;
extern u32 sample_head, sample_tail, sample_queue_size;
extern work_struct sample_work;
extern int read_wake_bits, write_wake_bits;
extern u32 trickle_count;
extern timer_rand_state* irq_timing[224];
// Readers of 1:8 waiting for entropy.
extern wait_queue_head_t entropy_read_wait;

// The SHA-1 compression of one block of 16 words (memory order) into the chaining value; and
// the half-MD4 mix of 8 words into 4, answering the new second word.
void sha1_compress(u32 digest[5], const u32 block[16]);
u32 half_md4_transform(u32 buf[4], const u32 in[8]);

}  // namespace tavro
