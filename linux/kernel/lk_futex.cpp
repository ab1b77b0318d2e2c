// Futexes: system call 240. A sleeper queues itself on the bucket of its word's key and sleeps
// until a waker of the same key unlinks it; the descriptor form lives on futexfs.
//
// Keys: OS/2 owns the memory of OS/2 programs and no area describes it, so a task of an OS/2
// caller (or a captured program) keys a word by its page and the calling OS/2 process, with
// no area, no mmap_sem and no reference. Memory OS/2 processes share is keyed per process.
// Every other task keys it by its areas, under its address space's mmap_sem.
//
// lock_ptr hands a sleeper over: the waker clears it last, after unlinking and waking; a
// sleeper that finds it null was woken and must not touch the chain, one that finds a lock
// checks again under it, as a requeue may have moved it.
#include "linux/futex.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mount.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "os2/qv_host_services.h"
#include "os2/qvcurrent.h"

namespace tavro {

futex_hash_bucket futex_queues[1 << FUTEX_HASHBITS];

namespace {

constexpr const char* kModule = "lk_futex";
constexpr int kUnqueueBadnessLine = 447;
constexpr int kWaitBadnessLine = 522;
constexpr u32 kFutexMagic = 0xBAD1DEA;

vfsmount* futex_mnt;

// Where the keys of the current task come from: its address space, whose mmap_sem is held
// for reading meanwhile, or the calling OS/2 process.
struct keyspace {
  bool os2;
  mm_struct* mm;
};

keyspace enter_keys() {
  task_struct* me = current;
  keyspace ks = {QV_is_os2_caller(me) != 0, nullptr};
  if (!ks.os2 && me->mm) {
    ks.mm = me->mm;
    down_read(&ks.mm->mmap_sem);
  }
  return ks;
}

void leave_keys(keyspace* ks) {
  if (ks->mm) up_read(&ks->mm->mmap_sem);
  ks->mm = nullptr;
}

int get_futex_key(const keyspace& ks, unsigned long uaddr, futex_key* key) {
  u32 offset = uaddr % PAGE_SIZE;
  if (offset % sizeof(u32)) return -EINVAL;
  u32 address = uaddr - offset;
  key->both.offset = (s32)offset;
  if (ks.os2) {
    // Read there as the program reads it; nothing of the driver's half is a program's word.
    if (!QV_program_range_ok(VERIFY_READ, reinterpret_cast<const void*>(uaddr), sizeof(u32)))
      return -EFAULT;
    key->os2.uaddr = address;
    key->os2.os2_pid = qv_caller_pid();
    key->both.offset += FUTEX_KEY_OS2;
    return 0;
  }
  if (!ks.mm) return -EFAULT;
  vm_area_struct* vma = find_extend_vma(ks.mm, address);
  if (!vma) return -EFAULT;
  if (vma->vm_flags & VM_IO) return -EPERM;
  if (!(vma->vm_flags & VM_READ)) return -EACCES;
  if (!(vma->vm_flags & VM_MAYSHARE)) {
    key->private_.mm = ks.mm;
    key->private_.uaddr = address;
    return 0;
  }
  // A nonlinear area's pages are found through the page tables, which hold none here.
  if (vma->vm_flags & VM_NONLINEAR) return -EFAULT;
  key->shared.inode = vma->vm_file->f_dentry->d_inode;
  key->both.offset += FUTEX_KEY_SHARED;
  key->shared.pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
  return 0;
}

s32 key_kind(const futex_key* key) { return key->both.offset & 3; }

void get_key_refs(futex_key* key) {
  switch (key_kind(key)) {
    case FUTEX_KEY_SHARED: atomic_inc(&key->shared.inode->i_count); break;
    case 0: atomic_inc(&key->private_.mm->mm_count); break;
    default: break;  // an OS/2 process's page: nothing to hold
  }
}

void drop_key_refs(futex_key* key) {
  switch (key_kind(key)) {
    case FUTEX_KEY_SHARED: iput(key->shared.inode); break;
    case 0: mmdrop(key->private_.mm); break;
    default: break;
  }
}

bool match_futex(const futex_key* a, const futex_key* b) {
  return a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
         a->both.offset == b->both.offset;
}

// The mix of Bob Jenkins' lookup2 hash.
void jhash_mix(u32& a, u32& b, u32& c) {
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

void queue_me(futex_q* q, int fd, file* filp) {
  q->fd = fd;
  q->filp = filp;
  init_waitqueue_head(&q->waiters);
  get_key_refs(&q->key);
  futex_hash_bucket* bh = hash_futex(&q->key);
  q->lock_ptr = &bh->lock;
  spin_lock(&bh->lock);
  list_add_tail(&q->list, &bh->chain);
  spin_unlock(&bh->lock);
}

// 1 when q was still queued and is now off its chain; 0 when a waker took it first.
int unqueue_me(futex_q* q) {
  int ret = 0;
  for (;;) {
    spinlock_t* lock_ptr = q->lock_ptr;
    if (!lock_ptr) break;
    spin_lock(lock_ptr);
    if (lock_ptr != q->lock_ptr) {  // moved by a requeue meanwhile
      spin_unlock(lock_ptr);
      continue;
    }
    if (list_empty(&q->list)) QV_WARN("unqueue_me", kModule, kUnqueueBadnessLine);
    list_del(&q->list);
    spin_unlock(lock_ptr);
    ret = 1;
    break;
  }
  drop_key_refs(&q->key);
  return ret;
}

void wake_futex(futex_q* q) {
  list_del_init(&q->list);
  if (q->filp) send_sigio(&q->filp->f_owner, q->fd, POLL_IN);
  wake_up_all(&q->waiters);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  q->lock_ptr = nullptr;
}

int futex_wake(unsigned long uaddr, int nr) {
  keyspace ks = enter_keys();
  futex_key key;
  int ret = get_futex_key(ks, uaddr, &key);
  if (ret == 0) {
    futex_hash_bucket* bh = hash_futex(&key);
    spin_lock(&bh->lock);
    list_head* head = &bh->chain;
    for (list_head *pos = head->next, *next = pos->next; pos != head; pos = next, next = pos->next) {
      futex_q* q = list_entry(pos, futex_q, list);
      if (!match_futex(&q->key, &key)) continue;
      wake_futex(q);
      if (++ret >= nr) break;  // at least one
    }
    spin_unlock(&bh->lock);
  }
  leave_keys(&ks);
  return ret;
}

int futex_requeue(unsigned long uaddr1, unsigned long uaddr2, int nr_wake, int nr_requeue) {
  keyspace ks = enter_keys();
  futex_key key1, key2;
  int ret = get_futex_key(ks, uaddr1, &key1);
  if (ret == 0) ret = get_futex_key(ks, uaddr2, &key2);
  if (ret != 0) {
    leave_keys(&ks);
    return ret;
  }
  futex_hash_bucket* bh1 = hash_futex(&key1);
  futex_hash_bucket* bh2 = hash_futex(&key2);
  // The bucket at the lower address first.
  if (bh1 < bh2) spin_lock(&bh1->lock);
  spin_lock(&bh2->lock);
  if (bh1 > bh2) spin_lock(&bh1->lock);
  int drop_count = 0;
  list_head* end = &bh1->chain;
  for (list_head *pos = end->next, *next = pos->next; pos != end; pos = next, next = pos->next) {
    futex_q* q = list_entry(pos, futex_q, list);
    if (!match_futex(&q->key, &key1)) continue;
    if (++ret <= nr_wake) {
      wake_futex(q);
      continue;
    }
    list_del(&q->list);
    list_add_tail(&q->list, &bh2->chain);
    q->lock_ptr = &bh2->lock;
    q->key = key2;
    get_key_refs(&key2);
    drop_count++;
    if (ret - nr_wake >= nr_requeue) break;
    // In a shared bucket the moved sleepers come round again: the first one ends the walk.
    if (end == &bh2->chain && end != next) end = &q->list;
  }
  spin_unlock(&bh1->lock);
  if (bh1 != bh2) spin_unlock(&bh2->lock);
  // The moved sleepers held key 1; dropped outside the bucket locks.
  while (--drop_count >= 0) drop_key_refs(&key1);
  leave_keys(&ks);
  return ret;
}

int futex_wait(unsigned long uaddr, int val, unsigned long time) {
  task_struct* me = current;
  DECLARE_WAITQUEUE(wait, me);
  futex_q q;
  keyspace ks = enter_keys();
  int ret = get_futex_key(ks, uaddr, &q.key);
  if (ret != 0) {
    leave_keys(&ks);
    return ret;
  }
  queue_me(&q, -1, nullptr);
  // The word is read after the sleeper is queued, so that a wake after a change is not lost.
  s32 curval;
  if (get_user(curval, reinterpret_cast<const s32*>(uaddr)) != 0)
    ret = -EFAULT;
  else if (curval != val)
    ret = -EWOULDBLOCK;
  if (ret != 0) {
    if (!unqueue_me(&q)) ret = 0;  // woken meanwhile: that counts
    leave_keys(&ks);
    return ret;
  }
  leave_keys(&ks);
  __set_current_state(TASK_INTERRUPTIBLE);
  add_wait_queue(&q.waiters, &wait);
  if (!list_empty(&q.list)) time = schedule_timeout((long)time);
  __set_current_state(TASK_RUNNING);
  if (!unqueue_me(&q)) return 0;
  if (time == 0) return -ETIMEDOUT;
  if (!signal_pending(me)) QV_WARN("futex_wait", kModule, kWaitBadnessLine);
  return -EINTR;
}

// ---- the descriptor form ----

int futex_close(inode*, file* filp) {
  auto* q = static_cast<futex_q*>(filp->private_data);
  unqueue_me(q);
  kfree(q);
  return 0;
}

unsigned int futex_poll(file* filp, poll_table* wait) {
  auto* q = static_cast<futex_q*>(filp->private_data);
  poll_wait(filp, &q->waiters, wait);
  // Off its chain once woken; reading the list needs no lock.
  return list_empty(&q->list) ? POLLIN | POLLRDNORM : 0;
}

file_operations futex_fops = {};

int futex_fd(unsigned long uaddr, int signal) {
  if (signal < 0 || signal > _NSIG) return -EINVAL;
  if (!futex_mnt) return -ENFILE;  // futexfs could not be mounted
  int fd = get_unused_fd();
  if (fd < 0) return fd;
  file* filp = get_empty_filp();
  if (!filp) {
    put_unused_fd(fd);
    return -ENFILE;
  }
  filp->f_op = &futex_fops;
  if (signal) {
    int err = f_setown(filp, current->pid, 1);
    if (err < 0) {
      put_unused_fd(fd);
      put_filp(filp);
      return err;
    }
    filp->f_owner.signum = signal;
  }
  auto* q = static_cast<futex_q*>(kmalloc(sizeof(futex_q), GFP_KERNEL));
  if (!q) {
    put_unused_fd(fd);
    put_filp(filp);
    return -ENOMEM;
  }
  keyspace ks = enter_keys();
  int err = get_futex_key(ks, uaddr, &q->key);
  if (err != 0) {
    leave_keys(&ks);
    put_unused_fd(fd);
    put_filp(filp);
    kfree(q);
    return err;
  }
  // The file's references only once nothing can fail: put_filp drops neither.
  filp->f_vfsmnt = mntget(futex_mnt);
  filp->f_dentry = dget(futex_mnt->mnt_root);
  filp->f_mapping = filp->f_dentry->d_inode->i_mapping;
  filp->private_data = q;
  // Queued while mmap_sem still holds the key's inode.
  queue_me(q, fd, filp);
  leave_keys(&ks);
  fd_install(fd, filp);
  return fd;
}

super_block* futexfs_get_sb(file_system_type* fs_type, int, const char*, void*) {
  return get_sb_pseudo(fs_type, "futex", nullptr, kFutexMagic);
}

file_system_type futex_fs_type = {"futexfs", 0, futexfs_get_sb, kill_anon_super, nullptr, nullptr,
                                  {nullptr, nullptr}};

int init(void) {
  futex_fops.release = futex_close;
  futex_fops.poll = futex_poll;
  register_filesystem(&futex_fs_type);
  vfsmount* mnt = kern_mount(&futex_fs_type);
  futex_mnt = IS_ERR(mnt) ? nullptr : mnt;
  for (futex_hash_bucket& bh : futex_queues) {
    INIT_LIST_HEAD(&bh.chain);
    spin_lock_init(&bh.lock);
  }
  return 0;
}

}  // namespace

__initcall(init);

futex_hash_bucket* hash_futex(const futex_key* key) {
  // lookup2 over the two words, the offset as the initial value.
  u32 a = 0x9E3779B9, b = 0x9E3779B9, c = (u32)key->both.offset;
  c += 2 * sizeof(u32);
  b += reinterpret_cast<u32>(key->both.ptr);
  a += key->both.word;
  jhash_mix(a, b, c);
  return &futex_queues[c & ((1 << FUTEX_HASHBITS) - 1)];
}

long do_futex(unsigned long uaddr, int op, int val, unsigned long timeout, unsigned long uaddr2,
              int val2) {
  switch (op) {
    case FUTEX_WAIT: return futex_wait(uaddr, val, timeout);
    case FUTEX_WAKE: return futex_wake(uaddr, val);
    case FUTEX_FD: return futex_fd(uaddr, val);  // val is the signal
    case FUTEX_REQUEUE: return futex_requeue(uaddr, uaddr2, val, val2);
    default: return -ENOSYS;
  }
}

long sys_futex(u32* uaddr, int op, int val, timespec* utime, u32* uaddr2, int val3) {
  (void)val3;
  unsigned long timeout = MAX_SCHEDULE_TIMEOUT;
  if (op == FUTEX_WAIT && utime) {
    timespec t;
    if (copy_from_user(&t, utime, sizeof t)) return -EFAULT;
    // A negative time or fraction would convert to nonsense.
    if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    timeout = timespec_to_jiffies(&t) + 1;
  }
  // For a requeue the time-out word is the number of sleepers to move.
  int val2 = op == FUTEX_REQUEUE ? (int)reinterpret_cast<unsigned long>(utime) : 0;
  return do_futex(reinterpret_cast<unsigned long>(uaddr), op, val, timeout,
                  reinterpret_cast<unsigned long>(uaddr2), val2);
}

}  // namespace tavro
