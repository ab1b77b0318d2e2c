// Entropy pools: timings of interrupts (of lines that ask for it), disks and the input hooks
// are mixed into a primary pool with an estimate of their unpredictable bits; random bytes are
// SHA-1 hashes of the secondary pool, which refills from the primary. 1:8 hands out only what
// the estimate covers and waits otherwise; 1:9 never waits.
//
// On this machine only lines requested with SA_SAMPLE_RANDOM feed the pools and seeding and
// writes credit nothing, so /dev/random gives bytes only after an administrator credits
// entropy or such a line is sampled.
#include "linux/drivers/ld_random.h"

#include "asm/errno.h"
#include "asm/processor.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/poll.h"
#include "linux/random.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/sysctl.h"
#include "linux/time.h"
#include "linux/utsname.h"
#include "linux/wait.h"
#include "linux/workqueue.h"
#include "os2/cpu.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

// Collects unpredictable timings into two pools and turns these into random bytes, UUIDs, TCP
// sequence numbers and IP identifiers. Event timings pass through add_timer_randomness into a ring
// guarded by sample_lock, and sample_work later mixes and credits them to a pool; writes to the
// device files go straight into the primary pool without credit. Output comes from
// extract_entropy, normally on the secondary pool, which first draws on the primary when its own
// estimate is short. Each pool has its own lock for its words and estimate. rand_initialize has to
// build both pools first: until then reads, writes and ioctls fail with -EIO.
entropy_pool* primary_pool;
entropy_pool* secondary_pool;
entropy_sample* sample_queue;
// A ring: head is the slot the next sample goes to, tail the oldest one not yet drained, and equal
// values mean empty. Indexes are wrapped with size - 1, so the size must be a power of two, and at
// most size - 1 samples wait at once.
u32 sample_head, sample_tail, sample_queue_size;
work_struct sample_work;
// The primary estimate, in bits, at which sleeping readers are woken. It also sets the least a
// refill asks for: 64 bits make 8 bytes.
int read_wake_bits = 64;
// Below this many bits an extraction wakes the writers' queue and poll reports the device
// writable.
int write_wake_bits = 128;
u32 trickle_count;
timer_rand_state* irq_timing[224];
DECLARE_WAIT_QUEUE_HEAD(entropy_read_wait);

namespace {

constexpr int PRIMARY_BYTES = 512, SECONDARY_BYTES = 128, SAMPLE_QUEUE = 256;
// Seven eighths of the 4096 bits a 512-byte pool holds; above it add_timer_randomness drops most
// events.
constexpr int TRICKLE_BITS = 3584;
// Words of the refill's buffer, and so the most bytes a refill takes.
constexpr int REFILL_WORDS = 85;
// A blocking read's most bytes per extraction.
constexpr int READ_CHUNK = 340;

// EXTRACT_TO_USER copies to user space and may sleep, EXTRACT_REFILL tops the pool up from the
// primary first, and EXTRACT_LIMIT cuts the request down to what the estimate covers.
enum : int { EXTRACT_TO_USER = 1, EXTRACT_REFILL = 2, EXTRACT_LIMIT = 4 };

// The taps are distances from the mixing position, wrapped with words - 1, so the sizes must be
// powers of two. An entry of zero words ends the table.
struct pool_layout {
  u32 words, taps[5];
};
const pool_layout pool_layouts[] = {
    {2048, {1638, 1231, 819, 411, 1}}, {1024, {817, 615, 412, 204, 1}}, {512, {411, 308, 208, 104, 1}},
    {256, {205, 155, 101, 52, 1}},     {128, {103, 76, 51, 25, 1}},     {64, {52, 39, 26, 14, 1}},
    {32, {26, 20, 14, 7, 1}},          {0, {}}};

// Indexed by the three low bits that the shift in add_entropy_words pushes out, so that they still
// affect the stored word.
const u32 twist_table[8] = {0x00000000, 0x3B6E20C8, 0x76DC4190, 0x4DB26158,
                            0xEDB88320, 0xD6D6A3E8, 0x9B64C2B0, 0xA00AE278};

spinlock_t sample_lock = SPIN_LOCK_UNLOCKED;
// The ring is copied here under sample_lock, so that mixing can run after the lock is released.
entropy_sample* sample_copy;
DECLARE_WAIT_QUEUE_HEAD(entropy_write_wait);

timer_rand_state keyboard_timing, mouse_timing, extract_timing;
unsigned char last_scancode;

int read_wake_min = 8, write_wake_min = 0;
int read_wake_max, write_wake_max;
// Scratch for the poolsize row: its handlers reload it from the primary pool on each call, so a
// rejected size does not linger.
int poolsize_value;
// A zero in byte 8 means not made yet; generate_random_uuid always sets the top bit of that byte.
unsigned char boot_id[16];

// The low bit of ip_key_generation picks the key in use; the other slot is the one a renewal
// fills.
ip_key ip_keys[2];
u32 ip_key_generation;
spinlock_t ip_key_lock = SPIN_LOCK_UNLOCKED;

// A rotation by 0 is handled apart because shifting a 32-bit value by 32 is undefined.
inline u32 rol32(u32 w, u32 n) { return n ? (w << n) | (w >> (32 - n)) : w; }
inline s32 pool_bits(const entropy_pool* r) { return (s32)(r->word_count * 32); }

// 0 and the new pool, or -EINVAL for a size the layout table lacks, or -ENOMEM.
int create_entropy_store(int bytes, entropy_pool** out) {
  // Bytes become words, rounded up to a multiple of 16: 100 bytes make 25 words and then 32, which
  // the table has. 192 bytes make 48, which it lacks, and fail with -EINVAL.
  u32 words = ((u32)bytes + 3) / 4;
  words = (words + 15) & ~15u;
  const pool_layout* layout = pool_layouts;
  while (layout->words && layout->words != words) layout++;
  if (!layout->words) return -EINVAL;
  auto* r = static_cast<entropy_pool*>(kmalloc(sizeof(entropy_pool), GFP_KERNEL));
  if (!r) return -ENOMEM;
  memset(r, 0, sizeof *r);
  r->word_count = words;
  memcpy(r->taps, layout->taps, sizeof r->taps);
  r->words = static_cast<u32*>(kmalloc(words * 4, GFP_KERNEL));
  if (!r->words) {
    kfree(r);
    return -ENOMEM;
  }
  memset(r->words, 0, words * 4);
  spin_lock_init(&r->lock);
  *out = r;
  return 0;
}

void free_entropy_store(entropy_pool* r) {
  if (!r) return;
  kfree(r->words);
  kfree(r);
}

void clear_entropy_store(entropy_pool* r) {
  r->mix_pos = 0;
  r->bits_estimate = 0;
  r->rotation = 0;
  memset(r->words, 0, r->word_count * 4);
}

// Mixes words in without touching the estimate; credit is a separate call. Each result also
// depends on the old word at its position and on five tapped words, so new input stirs the present
// contents rather than replacing them.
void add_entropy_words(entropy_pool* r, const u32* in, int nwords) {
  u32 mask = r->word_count - 1;
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  while (nwords-- > 0) {
    u32 w = rol32(*in++, r->rotation);
    // The position moves downwards and wraps: in a cleared pool of 128 words the first word lands
    // at index 127.
    u32 i = r->mix_pos = (r->mix_pos - 1) & mask;
    // The extra 7 at index 0 makes successive passes differ. In a pool of 128 words, 128 steps of
    // 7 make 896, a multiple of 32, so without it each pass would repeat the same rotations.
    r->rotation = (r->rotation + (i ? 7 : 14)) & 31;
    const u32* p = r->words;
    w ^= p[(i + r->taps[0]) & mask] ^ p[(i + r->taps[1]) & mask] ^ p[(i + r->taps[2]) & mask] ^
         p[(i + r->taps[3]) & mask] ^ p[(i + r->taps[4]) & mask] ^ p[i];
    r->words[i] = (w >> 3) ^ twist_table[w & 7];
  }
  spin_unlock_irqrestore(&r->lock, flags);
}

// Bits may be negative to take credit away. The sum is made in 64 bits so that it cannot overflow,
// then held between 0 and the pool's capacity: 4000 plus 200 in a pool of 128 words ends at 4096.
void credit_entropy_store(entropy_pool* r, int bits) {
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  s64 v = (s64)r->bits_estimate + bits;
  if (v < 0) v = 0;
  if (v > pool_bits(r)) v = pool_bits(r);
  r->bits_estimate = (s32)v;
  spin_unlock_irqrestore(&r->lock, flags);
}

// Makes pools differ between boots and machines by mixing in the time of day and the system's
// names. None of it is credited, since it can be guessed.
void init_std_data(entropy_pool* r) {
  timeval tv;
  do_gettimeofday(&tv);
  u32 words[2] = {(u32)tv.tv_sec, (u32)tv.tv_usec};
  add_entropy_words(r, words, 2);
  const char* name = reinterpret_cast<const char*>(&system_utsname);
  for (int i = 0; i < 384; i += 8) {
    memcpy(words, name + i, 8);
    add_entropy_words(r, words, 2);
  }
}

// The secondary pool refills from the primary only with credited entropy, which nothing here
// may ever give: unseeded it would hand out the same bytes, and the same boot identifier, at
// every boot. It gets the primary's seed and the time-stamp counter, finer than the time of
// day's hundredths, when there is one; neither is credited.
void seed_secondary(entropy_pool* r) {
  init_std_data(r);
  if (cpu_has(&boot_cpu_data, X86_FEATURE_TSC)) {
    u64 tsc = cpu_rdtsc();
    u32 words[2] = {(u32)tsc, (u32)(tsc >> 32)};
    add_entropy_words(r, words, 2);
  }
}

void sysctl_init_random(entropy_pool* r);

void batch_entropy_process(void* private_) {
  auto* pool = static_cast<entropy_pool*>(private_);
  unsigned long flags;
  spin_lock_irqsave(&sample_lock, flags);
  memcpy(sample_copy, sample_queue, sample_queue_size * sizeof(entropy_sample));
  u32 head = sample_head, tail = sample_tail;
  // Empties the ring while the lock is still held, so new samples can come in while the copy is
  // being mixed.
  sample_tail = head;
  spin_unlock_irqrestore(&sample_lock, flags);
  for (u32 i = tail; i != head; i = (i + 1) & (sample_queue_size - 1)) {
    // A full pool would gain nothing from more credit, so the sample goes to the other one. This
    // is looked at again for each sample.
    if (pool->bits_estimate >= pool_bits(pool)) pool = pool == primary_pool ? secondary_pool : primary_pool;
    add_entropy_words(pool, sample_copy[i].data, 2);
    credit_entropy_store(pool, sample_copy[i].credit);
  }
  if (primary_pool->bits_estimate >= read_wake_bits) wake_up_interruptible(&entropy_read_wait);
}

// The size must be a power of two for the index masks. On failure both buffers are freed and
// sample_queue_size stays 0, which makes batch_entropy_store drop its samples.
int batch_entropy_init(u32 size, entropy_pool* r) {
  sample_queue = static_cast<entropy_sample*>(kmalloc(size * sizeof(entropy_sample), GFP_KERNEL));
  sample_copy = static_cast<entropy_sample*>(kmalloc(size * sizeof(entropy_sample), GFP_KERNEL));
  if (!sample_queue || !sample_copy) {
    kfree(sample_queue);
    kfree(sample_copy);
    sample_queue = sample_copy = nullptr;
    return -1;
  }
  sample_head = sample_tail = 0;
  sample_queue_size = size;
  INIT_WORK(&sample_work, batch_entropy_process, r);
  return 0;
}

// Queues one event and estimates its worth from how far its timing departs from a pattern. The
// smallest of the first, second and third differences counts, so events at a steady interval earn
// nothing.
void add_timer_randomness(timer_rand_state* state, u32 num) {
  // With the pool nearly full, one call in 4096 goes on and the rest return at once, sparing the
  // cost of sampling.
  if (primary_pool && primary_pool->bits_estimate > TRICKLE_BITS && (trickle_count++ & 0xFFF)) return;
  u32 time;
  if (cpu_has(&boot_cpu_data, X86_FEATURE_TSC)) {
    u64 tsc = cpu_rdtsc();
    time = (u32)tsc;
    // The counter's upper half goes in with the event's number, as the time field holds just 32
    // bits.
    num ^= (u32)(tsc >> 32);
  } else {
    time = (u32)jiffies;
  }
  int credit = 0;
  if (!(state->no_credit & 1)) {
    // Suppose the previous time was 1000, the previous delta 300 and the previous second delta
    // 100. An event at 1500 gives differences 500, 200 and 100; the smallest, 100, is halved to
    // 50, whose highest set bit is bit 5, so 5 bits are credited.
    s32 delta = (s32)(time - (u32)state->prev_time);
    state->prev_time = (s32)time;
    s32 delta2 = delta - state->prev_delta;
    state->prev_delta = delta;
    s32 delta3 = delta2 - state->prev_delta2;
    state->prev_delta2 = delta2;
    u32 m = (u32)(delta < 0 ? -delta : delta);
    u32 m2 = (u32)(delta2 < 0 ? -delta2 : delta2), m3 = (u32)(delta3 < 0 ? -delta3 : delta3);
    if (m2 < m) m = m2;
    if (m3 < m) m = m3;
    // The halving drops the lowest bit as too regular to count, and the mask holds the credit to
    // 11 bits at most.
    m = (m >> 1) & 0xFFF;
    credit = m ? 31 - __builtin_clz(m) : 0;
  }
  batch_entropy_store(num, time, credit);
}

// Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that is
// not read again.
void wipe(void* p, u32 n) {
  volatile char* v = static_cast<volatile char*>(p);
  while (n--) *v++ = 0;
}

// Returns the number of bytes produced or a negative error. The work has three steps: refill if
// asked, charge the estimate under the lock, then hash the pool for up to 10 bytes at a time.
// Without EXTRACT_LIMIT the full request is served even when the estimate is zero.
ssize_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int flags) {
  unsigned long cpuflags;
  u32 tmp[REFILL_WORDS];
  spin_lock_irqsave(&r->lock, cpuflags);
  if (r->bits_estimate > pool_bits(r)) r->bits_estimate = pool_bits(r);
  spin_unlock_irqrestore(&r->lock, cpuflags);

  if ((flags & EXTRACT_REFILL) && r->bits_estimate < (s32)(nbytes * 8) && r->bits_estimate < pool_bits(r)) {
    // The refill's buffer bounds it whatever read_wake_bits asks.
    int bytes = (int)(nbytes < (size_t)REFILL_WORDS ? nbytes : (size_t)REFILL_WORDS);
    if (read_wake_bits / 8 > bytes) bytes = read_wake_bits / 8;
    if (bytes > REFILL_WORDS) bytes = REFILL_WORDS;
    // This inner call does not pass EXTRACT_REFILL, so the recursion ends after one level.
    // EXTRACT_LIMIT keeps the primary from giving more than it has credit for.
    ssize_t got = extract_entropy(primary_pool, tmp, (size_t)bytes, EXTRACT_LIMIT);
    if (got > 0) {
      add_entropy_words(r, tmp, (int)got);
      credit_entropy_store(r, (int)got * 8);
    }
  }

  spin_lock_irqsave(&r->lock, cpuflags);
  // With 100 bits credited and 20 bytes asked for, the request shrinks to 12 bytes; 96 bits are
  // then charged and 4 remain. Limiting and charging under one hold of the lock keeps two readers
  // from spending the same credit.
  if ((flags & EXTRACT_LIMIT) && nbytes >= (size_t)(r->bits_estimate / 8)) nbytes = (size_t)(r->bits_estimate / 8);
  if (r->bits_estimate >= (s32)(nbytes * 8))
    r->bits_estimate -= (s32)(nbytes * 8);
  else
    r->bits_estimate = 0;
  bool wake_writers = r->bits_estimate < write_wake_bits;
  spin_unlock_irqrestore(&r->lock, cpuflags);
  if (wake_writers) wake_up_interruptible(&entropy_write_wait);

  ssize_t ret = 0;
  u32 digest[5];
  char* out = static_cast<char*>(buf);
  while (nbytes) {
    // Yielding is confined to user copies because kernel callers may be unable to sleep:
    // get_keyptr asks for bytes with a spinlock held and interrupts off.
    if ((flags & EXTRACT_TO_USER) && need_resched()) {
      if (signal_pending(current)) {
        // Bytes already delivered are reported in place of the signal.
        if (!ret) ret = -ERESTARTSYS;
        break;
      }
      schedule();
    }
    // SHA-1's standard starting state, set anew for each round of output.
    digest[0] = 0x67452301;
    digest[1] = 0xEFCDAB89;
    digest[2] = 0x98BADCFE;
    digest[3] = 0x10325476;
    digest[4] = 0xC3D2E1F0;
    // Hashes the whole pool in blocks of 16 words and mixes one digest word back after each block,
    // so the next round starts from a changed pool. A pool of 32 words takes two blocks and feeds
    // back digest words 0 and 2.
    for (u32 i = 0, x = 0; i < r->word_count; i += 16, x += 2) {
      sha1_compress(digest, &r->words[i]);
      add_entropy_words(r, &digest[x % 5], 1);
    }
    // Folds the 20-byte digest in half, so that what is handed out does not show the digest words
    // fed back into the pool. The result is words 0 and 1 and the low half of word 2, which is why
    // a round yields at most 10 bytes.
    digest[0] ^= digest[3];
    digest[1] ^= digest[4];
    digest[2] ^= digest[2] >> 16;
    size_t n = nbytes < 10 ? nbytes : 10;
    if (flags & EXTRACT_TO_USER) {
      if (copy_to_user(out, digest, n)) {
        ret = -EFAULT;
        break;
      }
    } else {
      memcpy(out, digest, n);
    }
    nbytes -= n;
    out += n;
    ret += (ssize_t)n;
  }
  // Both buffers held pool output that would otherwise stay on the kernel stack.
  wipe(tmp, sizeof tmp);
  wipe(digest, sizeof digest);
  return ret;
}

bool pools_missing() { return !primary_pool || !secondary_pool; }

// The whole buffer is checked first: a read that cannot be stored stores nothing.
int random_read(file* file, char* buf, unsigned int nbytes, loff_t*) {
  if (pools_missing()) return -EIO;
  if (!nbytes) return 0;
  if (!access_ok(VERIFY_WRITE, buf, nbytes)) return -EFAULT;
  // Returns as soon as one extraction gives anything, so reads may be short: a request for 1000
  // bytes with 160 bits in the secondary pool after its refill returns 20.
  for (;;) {
    size_t n = nbytes < (unsigned)READ_CHUNK ? nbytes : (unsigned)READ_CHUNK;
    ssize_t got = extract_entropy(secondary_pool, buf, n, EXTRACT_TO_USER | EXTRACT_REFILL | EXTRACT_LIMIT);
    if (got < 0) return (int)got;
    if (got > 0) {
      update_atime(file->f_dentry->d_inode);
      return (int)got;
    }
    if (file->f_flags & FILE_FL_NONBLOCK) return -EAGAIN;
    if (signal_pending(current)) return -ERESTARTSYS;
    DEFINE_WAIT(wait);
    // The task joins the queue before the estimate is looked at, so that a wake-up arriving in
    // between makes schedule return instead of being lost.
    prepare_to_wait(&entropy_read_wait, &wait, TASK_INTERRUPTIBLE);
    if (secondary_pool->bits_estimate < 8) schedule();
    finish_wait(&entropy_read_wait, &wait);
  }
}

// Without EXTRACT_LIMIT an empty estimate does not shorten the read, so there is nothing to wait
// for.
int urandom_read(file*, char* buf, unsigned int nbytes, loff_t*) {
  if (pools_missing()) return -EIO;
  if (nbytes && !access_ok(VERIFY_WRITE, buf, nbytes)) return -EFAULT;
  return (int)extract_entropy(secondary_pool, buf, nbytes, EXTRACT_TO_USER | EXTRACT_REFILL);
}

unsigned int random_poll(file* file, poll_table* wait) {
  if (pools_missing()) return 0;
  poll_wait(file, &entropy_read_wait, wait);
  poll_wait(file, &entropy_write_wait, wait);
  unsigned int mask = 0;
  // Both answers come from the primary pool, since readers are woken on its level and writes go
  // into it.
  if (primary_pool->bits_estimate >= read_wake_bits) mask |= POLLIN | POLLRDNORM;
  if (primary_pool->bits_estimate < write_wake_bits) mask |= POLLOUT | POLLWRNORM;
  return mask;
}

// Mixes the caller's data into the primary pool but credits nothing, as anyone able to write could
// supply known bytes. Credit takes a privileged ioctl.
int random_write(file* file, const char* buffer, unsigned int count, loff_t*) {
  if (pools_missing()) return -EIO;
  int ret = 0;
  size_t done = 0;
  u32 buf[16];
  const char* p = buffer;
  while (count > 0) {
    size_t bytes = count < sizeof buf ? count : sizeof buf;
    if (copy_from_user(buf, p, bytes)) {
      ret = -EFAULT;
      break;
    }
    count -= (unsigned)bytes;
    p += bytes;
    done += bytes;
    add_entropy_words(primary_pool, buf, (int)((bytes + 3) / 4));
  }
  // A fault after some chunks went in reports the bytes taken so far; -EFAULT is returned if none
  // did.
  if (done) {
    inode* node = file->f_dentry->d_inode;
    node->i_mtime = current_kernel_time();
    mark_inode_dirty(node);
    return (int)done;
  }
  return ret;
}

void wake_readers_if_enough() {
  if (primary_pool->bits_estimate >= read_wake_bits) wake_up_interruptible(&entropy_read_wait);
}

int random_ioctl(inode*, file* f, unsigned int cmd, unsigned long arg) {
  if (pools_missing()) return -EIO;
  int* p = reinterpret_cast<int*>(arg);
  int ent, size;
  switch (cmd) {
    case RNDGETENTCNT:
      return put_user(primary_pool->bits_estimate, p) ? -EFAULT : 0;
    case RNDADDTOENTCNT:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (get_user(ent, p)) return -EFAULT;
      // A negative count from the caller lowers the estimate; credit_entropy_store stops it at 0.
      credit_entropy_store(primary_pool, ent);
      wake_readers_if_enough();
      return 0;
    case RNDGETPOOL: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (get_user(size, p)) return -EFAULT;
      if (put_user(primary_pool->word_count, p)) return -EFAULT;
      if (size < 0) return -EFAULT;
      // Sizes here are in words, and a request beyond the pool is cut to its length.
      if ((u32)size > primary_pool->word_count) size = (int)primary_pool->word_count;
      // The pool is copied aside first because copy_to_user may fault and sleep, which is not
      // allowed under a spinlock. The extra byte keeps a size of 0 from asking for an empty
      // allocation.
      u32* tmp = static_cast<u32*>(kmalloc((size_t)size * 4 + 1, GFP_KERNEL));
      if (!tmp) return -ENOMEM;
      unsigned long flags;
      spin_lock_irqsave(&primary_pool->lock, flags);
      ent = primary_pool->bits_estimate;
      memcpy(tmp, primary_pool->words, (size_t)size * 4);
      spin_unlock_irqrestore(&primary_pool->lock, flags);
      int bad = copy_to_user(p + 1, tmp, (size_t)size * 4) ? 1 : 0;
      kfree(tmp);
      if (bad || put_user(ent, p + 1)) return -EFAULT;
      return 0;
    }
    // The argument holds the bits to credit, then the byte count, then the data itself.
    case RNDADDENTROPY: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (get_user(ent, p)) return -EFAULT;
      if (ent < 0) return -EINVAL;
      if (get_user(size, p + 1)) return -EFAULT;
      int ret = random_write(f, reinterpret_cast<const char*>(p + 2), (unsigned)size, &f->f_pos);
      if (ret < 0) return ret;
      // Credited after the data is in, so a write that fails outright adds no credit.
      credit_entropy_store(primary_pool, ent);
      wake_readers_if_enough();
      return 0;
    }
    case RNDZAPENTCNT:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      primary_pool->bits_estimate = 0;
      return 0;
    case RNDCLEARPOOL:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      clear_entropy_store(primary_pool);
      // A cleared pool is all zeros, so it is seeded again; its estimate stays 0.
      init_std_data(primary_pool);
      return 0;
    default:
      return -EINVAL;
  }
}

// ---- sysctl ----

// The primary pool's size in bytes, for the sysctl limits and rows.
void sysctl_init_random(entropy_pool* r) {
  // A threshold above the pool's capacity could not be reached, so the capacity is the limit: 4096
  // bits for 512 bytes.
  read_wake_max = write_wake_max = pool_bits(r);
  // Row 1 is entropy_avail and reads the pool's estimate directly, so it has to be pointed anew
  // whenever the primary pool is replaced.
  random_table[1].data = &r->bits_estimate;
}

// Builds the new pool before giving up the old one, so a bad size or lack of memory leaves things
// as they were. The old contents are mixed in and the estimate carried over up to the new
// capacity: 3000 bits moved to a pool of 128 bytes become 1024.
int change_poolsize(int bytes) {
  entropy_pool* fresh;
  int ret = create_entropy_store(bytes, &fresh);
  if (ret) return ret;
  add_entropy_words(fresh, primary_pool->words, (int)primary_pool->word_count);
  credit_entropy_store(fresh, primary_pool->bits_estimate);
  sysctl_init_random(fresh);
  entropy_pool* old = primary_pool;
  primary_pool = fresh;
  // The queued work keeps its own pointer to the pool, which would otherwise refer to the one
  // freed next.
  sample_work.data = fresh;
  free_entropy_store(old);
  return 0;
}

int proc_do_poolsize(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp) {
  if (!primary_pool) return -EIO;
  poolsize_value = (int)primary_pool->word_count * 4;
  int ret = proc_dointvec(table, write, filp, buffer, lenp);
  // A read, a failed parse or an unchanged size ends here; a resize happens when a write brings a
  // different value.
  if (ret || !write || poolsize_value == (int)primary_pool->word_count * 4) return ret;
  return change_poolsize(poolsize_value);
}

int poolsize_strategy(ctl_table* table, int*, int, void*, size_t*, void* newval, size_t newlen, void**) {
  if (!primary_pool) return -EIO;
  poolsize_value = (int)primary_pool->word_count * 4;
  if (newval && newlen) {
    size_t len = newlen < (size_t)table->maxlen ? newlen : (size_t)table->maxlen;
    if (copy_from_user(table->data, newval, len)) return -EFAULT;
  }
  if (poolsize_value != (int)primary_pool->word_count * 4) return change_poolsize(poolsize_value);
  return 0;
}

// The row's identifier: boot_id, made at its first read, or a fresh one into tmp.
unsigned char* identifier_of(ctl_table* table, unsigned char tmp[16]) {
  auto* uuid = static_cast<unsigned char*>(table->data);
  if (!uuid) {
    generate_random_uuid(tmp);
    return tmp;
  }
  if (!uuid[8]) generate_random_uuid(uuid);
  return uuid;
}

int proc_do_uuid(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp) {
  unsigned char tmp[16];
  unsigned char* u = identifier_of(table, tmp);
  char text[64];
  snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
           u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  // proc_dostring prints what the row's data points to, so a copy of the row is aimed at the
  // 36-character text and the real row keeps its raw 16 bytes.
  ctl_table fake = *table;
  fake.data = text;
  fake.maxlen = sizeof text;
  return proc_dostring(&fake, write, filp, buffer, lenp);
}

int uuid_strategy(ctl_table* table, int*, int, void* oldval, size_t* oldlenp, void*, size_t, void**) {
  if (!oldval || !oldlenp) return 1;
  unsigned char tmp[16];
  unsigned char* u = identifier_of(table, tmp);
  size_t len;
  if (get_user(len, oldlenp)) return -EFAULT;
  if (len) {
    // This path gives the raw 16 bytes, not the text; a shorter buffer gets the first part.
    if (len > 16) len = 16;
    if (copy_to_user(oldval, u, len) || put_user(len, oldlenp)) return -EFAULT;
  }
  return 1;
}

// ---- network keys ----

ip_key* get_keyptr(u32 now) {
  unsigned long flags;
  ip_key* key = &ip_keys[ip_key_generation & 1];
  // A key up to 300 seconds old is used without taking the lock; at 301 it is renewed. A renewal
  // time of 0 marks a slot not filled yet.
  if (key->renewed_at && now - key->renewed_at <= 300) return key;
  spin_lock_irqsave(&ip_key_lock, flags);
  // Looked up again under the lock, as another caller may have renewed the key meanwhile.
  key = &ip_keys[ip_key_generation & 1];
  if (!key->renewed_at || now - key->renewed_at > 300) {
    // The new key goes into the idle slot, so those still using the current one do not see it half
    // written.
    key = &ip_keys[(ip_key_generation + 1) & 1];
    key->renewed_at = now;
    get_random_bytes(key->key_words, sizeof key->key_words);
    // The generation's low byte becomes the top byte of sequence numbers: generation 3 gives
    // 0x03000000.
    key->seq_offset = (ip_key_generation & 0xFF) << 24;
    // The key must be visible in full before the new generation number sends readers to it.
    __sync_synchronize();
    ip_key_generation++;
  }
  spin_unlock_irqrestore(&ip_key_lock, flags);
  return key;
}

}  // namespace

// ---- hashes ----

void sha1_compress(u32 digest[5], const u32 block[16]) {
  // The block's 16 words are expanded to 80, one for each step. They are taken in the machine's
  // own order and without padding, so the caller must supply a full block.
  u32 w[80];
  for (int i = 0; i < 16; i++) w[i] = block[i];
  for (int i = 16; i < 80; i++) w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
  for (int i = 0; i < 80; i++) {
    u32 f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    u32 t = rol32(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = t;
  }
  // Adding the starting state back keeps the steps from being simply run in reverse.
  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
  // The schedule begins with a plain copy of the block, which extract_entropy takes straight from
  // the pool.
  wipe(w, sizeof w);
}

// A shortened MD4: three rounds of 8 steps over 8 input words, where MD4 has 16 of each. It
// updates buf in place and returns its second word.
u32 half_md4_transform(u32 buf[4], const u32 in[8]) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  auto F = [](u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); };
  auto G = [](u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
  // Each round reads the input words in another order and has its own set of four shifts.
  static const u8 order2[8] = {1, 3, 5, 7, 0, 2, 4, 6}, order3[8] = {3, 7, 2, 6, 1, 5, 0, 4};
  static const u8 shift1[4] = {3, 7, 11, 19}, shift2[4] = {3, 5, 9, 13}, shift3[4] = {3, 9, 11, 15};
  // Each step works on the roles a, d, c, b in turn, as MD4's rounds do.
  u32* role[4] = {&a, &d, &c, &b};
  for (int i = 0; i < 8; i++) {
    // The roles turn by one at each step: step 0 updates a from b, c and d, and step 1 updates d
    // from a, b and c.
    u32 &w = *role[i % 4], &x = *role[(i + 1) % 4], &y = *role[(i + 2) % 4], &z = *role[(i + 3) % 4];
    w = rol32(w + F(z, y, x) + in[i], shift1[i % 4]);
  }
  for (int i = 0; i < 8; i++) {
    u32 &w = *role[i % 4], &x = *role[(i + 1) % 4], &y = *role[(i + 2) % 4], &z = *role[(i + 3) % 4];
    w = rol32(w + G(z, y, x) + in[order2[i]] + 0x5A827999, shift2[i % 4]);
  }
  for (int i = 0; i < 8; i++) {
    u32 &w = *role[i % 4], &x = *role[(i + 1) % 4], &y = *role[(i + 2) % 4], &z = *role[(i + 3) % 4];
    w = rol32(w + H(z, y, x) + in[order3[i]] + 0x6ED9EBA1, shift3[i % 4]);
  }
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
  return buf[1];
}

// ---- sources ----

void batch_entropy_store(u32 a, u32 b, int num) {
  // The size is 0 until the ring has been allocated, and samples arriving before that are dropped.
  if (!sample_queue_size) return;
  unsigned long flags;
  spin_lock_irqsave(&sample_lock, flags);
  sample_queue[sample_head] = {{a, b}, num};
  // Draining is put off until the ring is half full. The mask handles wrapping: with 256 slots,
  // head 10 and tail 130 count as 136 waiting.
  if (((sample_head - sample_tail) & (sample_queue_size - 1)) >= sample_queue_size / 2)
    schedule_delayed_work(&sample_work, 1);
  u32 next = (sample_head + 1) & (sample_queue_size - 1);
  // When the ring is full the head stays put, so the sample just written is not counted and the
  // next one overwrites it.
  if (next != sample_tail) sample_head = next;
  spin_unlock_irqrestore(&sample_lock, flags);
}
EXPORT_SYMBOL(batch_entropy_store);

void rand_initialize_irq(int irq) {
  // A line that already has timing state keeps it, so its history of differences survives a second
  // request.
  if (irq < 0 || irq >= 224 || irq_timing[irq]) return;
  auto* state = static_cast<timer_rand_state*>(kmalloc(sizeof(timer_rand_state), GFP_KERNEL));
  // Without state the line is simply not sampled; add_interrupt_randomness tests for it.
  if (!state) return;
  memset(state, 0, sizeof *state);
  irq_timing[irq] = state;
}

void add_interrupt_randomness(int irq) {
  if (irq < 0 || irq >= 224 || !irq_timing[irq]) return;
  // The offset keeps interrupt numbers apart from scancodes, which lie between 0 and 255.
  add_timer_randomness(irq_timing[irq], 0x100 + (u32)irq);
}
EXPORT_SYMBOL(add_interrupt_randomness);

void rand_initialize_disk(gendisk* disk) {
  auto* state = static_cast<timer_rand_state*>(kmalloc(sizeof(timer_rand_state), GFP_KERNEL));
  if (!state) return;
  memset(state, 0, sizeof *state);
  disk->random = state;
}

void add_disk_randomness(gendisk* disk) {
  if (!disk || !disk->random) return;
  add_timer_randomness(disk->random, 0x100 + MKDEV((u32)disk->major, (u32)disk->first_minor));
}
EXPORT_SYMBOL(add_disk_randomness);

void add_keyboard_randomness(unsigned char scancode) {
  // A held key repeats its scancode at a regular rate, so a repeat counts for nothing.
  if (scancode == last_scancode) return;
  last_scancode = scancode;
  add_timer_randomness(&keyboard_timing, scancode);
}
EXPORT_SYMBOL(add_keyboard_randomness);

void add_mouse_randomness(u32 mouse_data) { add_timer_randomness(&mouse_timing, mouse_data); }
EXPORT_SYMBOL(add_mouse_randomness);

// ---- output ----

void get_random_bytes(void* buf, int nbytes) {
  // Fills the buffer in full without waiting, whatever the estimate. Before the secondary pool
  // exists it falls back to the primary, and before either exists to zeros.
  if (secondary_pool)
    extract_entropy(secondary_pool, buf, (size_t)nbytes, EXTRACT_REFILL);
  else if (primary_pool)
    extract_entropy(primary_pool, buf, (size_t)nbytes, 0);
  else {
    // Nothing of the caller's stack reaches whoever gets the bytes.
    memset(buf, 0, (size_t)nbytes);
    printk(KERN_NOTICE "get_random_bytes called before random driver initialization\n");
  }
}
EXPORT_SYMBOL(get_random_bytes);

void generate_random_uuid(unsigned char uuid_out[16]) {
  get_random_bytes(uuid_out, 16);
  // Sets version 4, a random UUID, and then the standard variant: 0xFF becomes 0x4F in byte 6 and
  // 0xBF in byte 8.
  uuid_out[6] = (uuid_out[6] & 0x0F) | 0x40;
  uuid_out[8] = (uuid_out[8] & 0x3F) | 0x80;
}
EXPORT_SYMBOL(generate_random_uuid);

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport) {
  timeval tv;
  do_gettimeofday(&tv);
  ip_key* key = get_keyptr((u32)tv.tv_sec);
  u32 hash[4] = {saddr, daddr, (u32)sport << 16 | dport, key->key_words[11]};
  // Key words 0 to 7 are the transform's input and word 11 is part of its starting state. 24 bits
  // of the result are kept, leaving the top byte for seq_offset.
  u32 seq = half_md4_transform(hash, key->key_words) & 0xFFFFFF;
  // The clock adds one per microsecond, so under one key a connection's later numbers run ahead of
  // its earlier ones, modulo 2^32.
  return seq + key->seq_offset + (u32)tv.tv_usec + (u32)tv.tv_sec * 1000000;
}
EXPORT_SYMBOL(secure_tcp_sequence_number);

// There is no clock in this one: the same destination gets the same value for as long as the key
// lasts.
u32 secure_ip_id(u32 daddr) {
  ip_key* key = get_keyptr((u32)current_kernel_time().tv_sec);
  u32 hash[4] = {daddr, key->key_words[9], key->key_words[10], key->key_words[11]};
  return half_md4_transform(hash, key->key_words);
}

file_operations random_fops = {
    .read = random_read, .write = random_write, .poll = random_poll, .ioctl = random_ioctl};
// Shares writing and the ioctls with random_fops; it has no poll, since its reads do not wait for
// entropy.
file_operations urandom_fops = {.read = urandom_read, .write = random_write, .ioctl = random_ioctl};

// sysctl_init_random addresses the second row by index, so the order matters. The uuid row has no
// data pointer, which makes identifier_of produce a new identifier on each read.
ctl_table random_table[] = {
    {.ctl_name = 1, .procname = "poolsize", .data = &poolsize_value, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_do_poolsize, .strategy = poolsize_strategy},
    {.ctl_name = 2, .procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.ctl_name = 3, .procname = "read_wakeup_threshold", .data = &read_wake_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &read_wake_min,
     .extra2 = &read_wake_max},
    {.ctl_name = 4, .procname = "write_wakeup_threshold", .data = &write_wake_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &write_wake_min,
     .extra2 = &write_wake_max},
    {.ctl_name = 5, .procname = "boot_id", .data = &boot_id, .maxlen = 16, .mode = 0444,
     .proc_handler = proc_do_uuid, .strategy = uuid_strategy},
    {.ctl_name = 6, .procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid,
     .strategy = uuid_strategy},
    {}};

namespace {

int rand_initialize(void) {
  if (create_entropy_store(PRIMARY_BYTES, &primary_pool)) goto fail;
  // The primary pool has to exist by now, because its pointer is stored as the work's argument.
  if (batch_entropy_init(SAMPLE_QUEUE, primary_pool)) goto fail;
  if (create_entropy_store(SECONDARY_BYTES, &secondary_pool)) goto fail;
  clear_entropy_store(primary_pool);
  clear_entropy_store(secondary_pool);
  // Seeding follows the clearing, which would wipe it out.
  init_std_data(primary_pool);
  seed_secondary(secondary_pool);
  sysctl_init_random(primary_pool);
  for (timer_rand_state*& t : irq_timing) t = nullptr;
  memset(&keyboard_timing, 0, sizeof keyboard_timing);
  memset(&mouse_timing, 0, sizeof mouse_timing);
  memset(&extract_timing, 0, sizeof extract_timing);
  extract_timing.no_credit = 1;
  return 0;
fail:
  return -1;
}

}  // namespace

__initcall(rand_initialize);

}  // namespace tavro
