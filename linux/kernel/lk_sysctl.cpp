// Binary sysctl: the system call and the built-in tree of kernel, vm and fs tunables, with the
// tables other modules register. There is no /proc: every text handler answers -ENOSYS, and
// the binary path never calls them.
#include "asm/errno.h"
#include "asm/param.h"
#include "asm/uaccess.h"
#include "linux/binfmts.h"
#include "linux/aio.h"
#include "linux/capability.h"
#include "linux/console.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/highuid.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/mmzone.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pid.h"
#include "linux/random.h"
#include "linux/reboot.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/syscalls.h"
#include "linux/sysctl.h"
#include "linux/utsname.h"
#include "linux/writeback.h"
#include "os2/qv_host_services.h"

namespace tavro {

// Answers reads and writes of kernel tunables addressed by a path of integers, not by text.
// sys_sysctl copies in the arguments and takes the kernel lock, and do_sysctl tries each table
// tree on a ring that starts with the built-in root. parse_table descends one integer per level to
// a leaf row, where do_sysctl_strategy checks permission, runs the row's strategy and then, if
// that returned 0, a plain byte copy. A strategy returns a negative error to stop, 0 to let the
// copy run, or a positive value when it has done the whole job. -ENOTDIR means the path is not in
// this tree and sends the search on to the next.
int ngroups_max = NGROUPS_MAX;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Bounds for range rows. sysctl_intvec reads extra1 and extra2 as int arrays, so what they point
// to must be ints that outlive the table.
int zero = 0;
int one_hundred = 100;
int maxolduid = 65535;
int minolduid = 0;

// Just the terminator row. A lookup below such a directory gets -ENOTDIR at once, so do_sysctl
// goes on to registered tables, which may carry the same top-level number with rows of their own.
ctl_table empty_table[] = {{}};

// Read and search for everyone, write for no one. The search bits matter: parse_table wants
// execute permission on every directory it passes through.
constexpr u16 kDir = 0555;

// The field must be an array, since sizeof sets the limit: a 65-byte array gives maxlen 64.
#define QV_STRING_ROW(nr, name, field, perm)                                                     \
  {.ctl_name = nr, .procname = name, .data = field, .maxlen = sizeof(field) - 1, .mode = perm, \
   .proc_handler = proc_doutsstring, .strategy = sysctl_string}
// No strategy, so the default copy moves the raw int and no range is checked.
#define QV_INT_ROW(nr, name, var, perm) \
  {.ctl_name = nr, .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = perm, .proc_handler = proc_dointvec}
// Both ends of the range are allowed values. sysctl_intvec refuses a value outside them before the
// default copy can store it.
#define QV_RANGE_ROW(nr, name, var, lo, hi)                                                   \
  {.ctl_name = nr, .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,     \
   .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = lo, .extra2 = hi}

// The first row that matches wins and the empty last row ends the scan, so new rows go above it.
// The printk row spans four ints: an 8-byte write changes the first two and leaves the rest.
ctl_table kern_table[] = {
    QV_STRING_ROW(KERN_OSTYPE, "ostype", system_utsname.sysname, 0444),
    QV_STRING_ROW(KERN_OSRELEASE, "osrelease", system_utsname.release, 0444),
    QV_STRING_ROW(KERN_VERSION, "version", system_utsname.version, 0444),
    QV_STRING_ROW(KERN_NODENAME, "hostname", system_utsname.nodename, 0644),
    QV_STRING_ROW(KERN_DOMAINNAME, "domainname", system_utsname.domainname, 0644),
    QV_INT_ROW(KERN_PANIC, "panic", panic_timeout, 0644),
    QV_INT_ROW(KERN_CORE_USES_PID, "core_uses_pid", core_uses_pid, 0644),
    {.ctl_name = KERN_CORE_PATTERN, .procname = "core_pattern", .data = core_pattern, .maxlen = 64,
     .mode = 0644, .proc_handler = proc_dostring, .strategy = sysctl_string},
    QV_INT_ROW(KERN_TAINTED, "tainted", tainted, 0644),
    {.ctl_name = KERN_CAP_BSET, .procname = "cap-bound", .data = &cap_bset, .maxlen = sizeof(int),
     .mode = 0600, .proc_handler = proc_dointvec_bset},
    QV_INT_ROW(KERN_CTLALTDEL, "ctrl-alt-del", C_A_D, 0644),
    {.ctl_name = KERN_PRINTK, .procname = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.ctl_name = KERN_MODPROBE, .procname = "modprobe", .data = modprobe_path, .maxlen = KMOD_PATH_LEN,
     .mode = 0644, .proc_handler = proc_dostring, .strategy = sysctl_string},
    QV_INT_ROW(KERN_RTSIGNR, "rtsig-nr", nr_queued_signals, 0444),
    QV_INT_ROW(KERN_RTSIGMAX, "rtsig-max", max_queued_signals, 0644),
    QV_INT_ROW(KERN_CADPID, "cad_pid", cad_pid, 0600),
    QV_INT_ROW(KERN_MAX_THREADS, "threads-max", max_threads, 0644),
    {.ctl_name = KERN_RANDOM, .procname = "random", .mode = kDir, .child = random_table},
    QV_RANGE_ROW(KERN_OVERFLOWUID, "overflowuid", overflowuid, &minolduid, &maxolduid),
    QV_RANGE_ROW(KERN_OVERFLOWGID, "overflowgid", overflowgid, &minolduid, &maxolduid),
    QV_INT_ROW(KERN_PIDMAX, "pid_max", pid_max, 0644),
    QV_INT_ROW(KERN_PANIC_ON_OOPS, "panic_on_oops", panic_on_oops, 0644),
    {.ctl_name = KERN_PRINTK_RATELIMIT, .procname = "printk_ratelimit", .data = &printk_ratelimit_jiffies,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies, .strategy = sysctl_jiffies},
    QV_INT_ROW(KERN_PRINTK_RATELIMIT_BURST, "printk_ratelimit_burst", printk_ratelimit_burst, 0644),
    QV_INT_ROW(KERN_NGROUPS_MAX, "ngroups_max", ngroups_max, 0444),
    {}};

// Rows with extra1 alone have a lower bound of 0 and no upper one, as sysctl_intvec skips a null
// bound.
ctl_table vm_table[] = {
    QV_INT_ROW(VM_OVERCOMMIT_MEMORY, "overcommit_memory", sysctl_overcommit_memory, 0644),
    QV_INT_ROW(VM_OVERCOMMIT_RATIO, "overcommit_ratio", sysctl_overcommit_ratio, 0644),
    QV_INT_ROW(VM_PAGE_CLUSTER, "page-cluster", page_cluster, 0644),
    QV_RANGE_ROW(VM_DIRTY_BACKGROUND, "dirty_background_ratio", dirty_background_ratio, &zero, &one_hundred),
    QV_RANGE_ROW(VM_DIRTY_RATIO, "dirty_ratio", vm_dirty_ratio, &zero, &one_hundred),
    QV_INT_ROW(VM_DIRTY_WB_CS, "dirty_writeback_centisecs", dirty_writeback_centisecs, 0644),
    QV_INT_ROW(VM_DIRTY_EXPIRE_CS, "dirty_expire_centisecs", dirty_expire_centisecs, 0644),
    QV_INT_ROW(VM_NR_PDFLUSH_THREADS, "nr_pdflush_threads", nr_pdflush_threads, 0444),
    QV_RANGE_ROW(VM_SWAPPINESS, "swappiness", vm_swappiness, &zero, &one_hundred),
    {.ctl_name = VM_LOWER_ZONE_PROTECTION, .procname = "lower_zone_protection",
     .data = &sysctl_lower_zone_protection, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = lower_zone_protection_sysctl_handler, .strategy = sysctl_intvec, .extra1 = &zero},
    {.ctl_name = VM_MIN_FREE_KBYTES, .procname = "min_free_kbytes", .data = &min_free_kbytes,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = min_free_kbytes_sysctl_handler,
     .strategy = sysctl_intvec, .extra1 = &zero},
    QV_INT_ROW(VM_MAX_MAP_COUNT, "max_map_count", sysctl_max_map_count, 0644),
    {.ctl_name = VM_LAPTOP_MODE, .procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec, .strategy = sysctl_intvec, .extra1 = &zero},
    {.ctl_name = VM_BLOCK_DUMP, .procname = "block_dump", .data = &block_dump, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec, .strategy = sysctl_intvec, .extra1 = &zero},
    {}};

// inode-nr and inode-state show the first two and the first seven ints of the same structure, and
// file-nr the first three of files_stat. The order of those fields is thus what callers see.
// file-nr is read-only as a whole, while file-max opens the single field max_files to writing.
ctl_table fs_table[] = {
    {.ctl_name = FS_NRINODE, .procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(int),
     .mode = 0444, .proc_handler = proc_dointvec},
    {.ctl_name = FS_STATINODE, .procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(int),
     .mode = 0444, .proc_handler = proc_dointvec},
    {.ctl_name = FS_NRFILE, .procname = "file-nr", .data = &files_stat, .maxlen = 3 * sizeof(int),
     .mode = 0444, .proc_handler = proc_dointvec},
    QV_INT_ROW(FS_MAXFILE, "file-max", files_stat.max_files, 0644),
    {.ctl_name = FS_DENTRY, .procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(int),
     .mode = 0444, .proc_handler = proc_dointvec},
    QV_RANGE_ROW(FS_OVERFLOWUID, "overflowuid", fs_overflowuid, &minolduid, &maxolduid),
    QV_RANGE_ROW(FS_OVERFLOWGID, "overflowgid", fs_overflowgid, &minolduid, &maxolduid),
    QV_INT_ROW(FS_LEASES, "leases-enable", leases_enable, 0644),
    QV_INT_ROW(FS_DIR_NOTIFY, "dir-notify-enable", dir_notify_enable, 0644),
    QV_INT_ROW(FS_LEASE_TIME, "lease-break-time", lease_break_time, 0644),
    QV_INT_ROW(FS_AIO_NR, "aio-nr", aio_nr, 0444),
    QV_INT_ROW(FS_AIO_MAX_NR, "aio-max-nr", aio_max_nr, 0644),
    {}};

// The first integer of a path picks a row here. Directory rows have no data; their child pointer
// is what makes parse_table descend.
ctl_table root_table[] = {
    {.ctl_name = CTL_KERN, .procname = "kernel", .mode = kDir, .child = kern_table},
    {.ctl_name = CTL_VM, .procname = "vm", .mode = kDir, .child = vm_table},
    {.ctl_name = CTL_PROC, .procname = "proc", .mode = kDir, .child = empty_table},
    {.ctl_name = CTL_FS, .procname = "fs", .mode = kDir, .child = fs_table},
    {.ctl_name = CTL_DEBUG, .procname = "debug", .mode = kDir, .child = empty_table},
    {.ctl_name = CTL_DEV, .procname = "dev", .mode = kDir, .child = empty_table},
    {}};

#undef QV_STRING_ROW
#undef QV_INT_ROW
#undef QV_RANGE_ROW

// Linked to itself, so the ring is never empty and the built-in tree is a member of it, not a bare
// list head.
ctl_table_header root_table_header = {root_table, LIST_HEAD_INIT(root_table_header.ctl_entry)};

// op: 4 read, 2 write, 1 execute. The owner is uid 0 and the group gid 0.
int test_perm(int mode, int op) {
  // One class of bits is chosen and the others are not tried. For mode 0644, uid 0 is left with 06
  // and may read and write; a caller outside group 0 keeps 4, so op 2 gives 0 and is refused.
  if (!current->euid)
    mode >>= 6;
  else if (in_egroup_p(0))
    mode >>= 3;
  // All the bits asked for must be present: op 6 against 4 fails. An op of 0 passes for any mode.
  return (mode & op & 0007) == op ? 0 : -EACCES;
}

// Callers test only for nonzero and return -EPERM, so the -EACCES from test_perm does not reach
// the user.
int ctl_perm(ctl_table* table, int op) { return test_perm(table->mode, op); }

int do_sysctl_strategy(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp,
                       void* newval, size_t newlen, void** context) {
  // A call that both reads and writes needs both rights: 4 | 2 = 6. With neither buffer, op is 0.
  int op = (oldval ? 004 : 0) | (newval ? 002 : 0);
  if (ctl_perm(table, op)) return -EPERM;
  if (table->strategy) {
    // Runs before any default copy, so a refused new value also means that the old one is not
    // returned.
    int rc = table->strategy(table, name, nlen, oldval, oldlenp, newval, newlen, context);
    if (rc < 0) return rc;
    if (rc > 0) return 0;
  }
  // The default copy, for rows without a strategy of their own.
  if (table->data && table->maxlen) {
    // The old value goes out before the new one comes in, so one call can fetch and replace a
    // setting.
    if (oldval && oldlenp) {
      size_t len;
      if (get_user(len, oldlenp)) return -EFAULT;
      // A caller's length of 0 skips the read without an error.
      if (len) {
        // A longer buffer gets only the row's bytes, and the length written back says so: 16
        // offered for an int row comes back as 4. A shorter one gets a truncated value.
        if (len > (size_t)table->maxlen) len = (size_t)table->maxlen;
        if (copy_to_user(oldval, table->data, len)) return -EFAULT;
        if (put_user(len, oldlenp)) return -EFAULT;
      }
    }
    if (newval && newlen) {
      // Cut to maxlen so that the copy stays within the row's storage. Excess input is dropped
      // silently: 8 bytes for an int row store the first 4 and still return 0.
      size_t len = newlen > (size_t)table->maxlen ? (size_t)table->maxlen : newlen;
      if (copy_from_user(table->data, newval, len)) return -EFAULT;
    }
  }
  return 0;
}

// Walks one tree. Each round matches one path integer; a leaf ends the walk, and a directory makes
// its child the next table to scan.
int parse_table(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen,
                ctl_table* table, void** context) {
  while (nlen) {
    int n;
    // The path itself is still in user memory; only the pointer to it was copied in.
    if (get_user(n, name)) return -EFAULT;
    for (;; table++) {
      // A zero ctl_name marks the end of a table, so no real row may use 0.
      if (!table->ctl_name) return -ENOTDIR;
      // A CTL_ANY row takes whatever number is left, so rows for particular numbers must stand
      // before it.
      if (n == table->ctl_name || table->ctl_name == CTL_ANY) break;
    }
    // The leaf's own number is still at name[0] and counted in nlen. Further integers are not
    // rejected here; a strategy may use them.
    if (!table->child)
      return do_sysctl_strategy(table, name, nlen, oldval, oldlenp, newval, newlen, context);
    if (ctl_perm(table, 001)) return -EPERM;
    // On a directory any nonzero result, positive ones too, ends the walk and goes back unchanged;
    // at a leaf a positive one becomes 0.
    if (table->strategy) {
      int error = table->strategy(table, name, nlen, oldval, oldlenp, newval, newlen, context);
      if (error) return error;
    }
    name++;
    nlen--;
    table = table->child;
  }
  // The path ran out on a directory, which has no value to read or write.
  return -ENOTDIR;
}

}  // namespace

// Nothing to set up: the root header and its tables are initialized statically.
void sysctl_init(void) {}

// Tries the trees in ring order until one gives an answer other than -ENOTDIR.
int do_sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen) {
  // Accepts 1 to CTL_MAXNAME - 1 integers.
  if (nlen <= 0 || nlen >= CTL_MAXNAME) return -ENOTDIR;
  if (oldval) {
    size_t old_len;
    // The value read is not used. The probe makes a missing or unreadable length fail before any
    // table is searched.
    if (!oldlenp || get_user(old_len, oldlenp)) return -EFAULT;
  }
  list_head* tmp = &root_table_header.ctl_entry;
  do {
    ctl_table_header* head = list_entry(tmp, ctl_table_header, ctl_entry);
    // A strategy may leave an allocation here for its own use. It is freed after each tree, so it
    // must come from kmalloc; null is fine for kfree.
    void* context = nullptr;
    int error = parse_table(name, nlen, oldval, oldlenp, newval, newlen, head->ctl_table, &context);
    kfree(context);
    // Success and every other error end the search. A refusal in an earlier tree therefore hides
    // the same path in a later one.
    if (error != -ENOTDIR) return error;
    tmp = tmp->next;
  } while (tmp != &root_table_header.ctl_entry);
  return -ENOTDIR;
}

long sys_sysctl(__sysctl_args* args) {
  __sysctl_args tmp;
  if (copy_from_user(&tmp, args, sizeof tmp)) return -EFAULT;
  // Held over the whole search and the copies, as do_sysctl takes no lock itself. The result is
  // kept in a variable so that every outcome passes the unlock.
  lock_kernel();
  int error = do_sysctl(tmp.name, tmp.nlen, tmp.oldval, tmp.oldlenp, tmp.newval, tmp.newlen);
  unlock_kernel();
  return error;
}

// Only the header is allocated; the table is used in place, so the caller must keep it alive until
// it unregisters. Returns null when memory runs out. The allocation may sleep.
ctl_table_header* register_sysctl_table(ctl_table* table, int insert_at_head) {
  auto* tmp = static_cast<ctl_table_header*>(kmalloc(sizeof(ctl_table_header), GFP_KERNEL));
  if (!tmp) return nullptr;
  tmp->ctl_table = table;
  INIT_LIST_HEAD(&tmp->ctl_entry);
  // The root stands at the ring's starting point, so "head" means directly after the built-in tree
  // and "tail" means last. The built-in rows are searched first either way.
  if (insert_at_head)
    list_add(&tmp->ctl_entry, &root_table_header.ctl_entry);
  else
    list_add_tail(&tmp->ctl_entry, &root_table_header.ctl_entry);
  return tmp;
}
EXPORT_SYMBOL(register_sysctl_table);

// Takes a header returned by register_sysctl_table, not null, and frees it; the table stays the
// caller's.
void unregister_sysctl_table(ctl_table_header* header) {
  list_del(&header->ctl_entry);
  kfree(header);
}
EXPORT_SYMBOL(unregister_sysctl_table);

// A string row. Handled here whole: the default copy does not run after it.
int sysctl_string(ctl_table* table, int*, int, void* oldval, size_t* oldlenp, void* newval, size_t newlen,
                  void**) {
  if (!table->data || !table->maxlen) return -ENOTDIR;
  auto* data = static_cast<char*>(table->data);
  size_t maxlen = (size_t)table->maxlen;
  if (oldval && oldlenp) {
    size_t bufsize;
    if (get_user(bufsize, oldlenp)) return -EFAULT;
    if (bufsize) {
      // Bounded by maxlen, so a field with no terminator within it does not run on.
      size_t len = strnlen(data, maxlen);
      if (len > bufsize) len = bufsize;
      if (copy_to_user(oldval, data, len)) return -EFAULT;
      // The terminator only when it fits the caller's buffer.
      if (len < bufsize) {
        const char nul = 0;
        if (copy_to_user(static_cast<char*>(oldval) + len, &nul, 1)) return -EFAULT;
      }
      // The count leaves out the terminator. For a 5-character string, a 16-byte buffer gets 6
      // bytes, a 5-byte one gets 5 with no terminator, and both report 5; a 3-byte one gets and
      // reports 3.
      if (put_user(len, oldlenp)) return -EFAULT;
    }
  }
  if (newval && newlen) {
    size_t len = newlen > maxlen ? maxlen : newlen;
    if (copy_from_user(data, newval, len)) return -EFAULT;
    // Keeps the terminator inside maxlen. With maxlen 64, 64 or more bytes of input keep 63
    // characters and put the zero at index 63; 5 bytes put it at index 5.
    if (len == maxlen) len--;
    data[len] = 0;
  }
  return 1;
}
EXPORT_SYMBOL(sysctl_string);

// A range check of integer rows; the default copy stores the values.
int sysctl_intvec(ctl_table* table, int*, int, void*, size_t*, void* newval, size_t newlen, void**) {
  // Pure reads need no check; 0 passes them to the default copy.
  if (!newval || !newlen) return 0;
  if (newlen % sizeof(int)) return -EINVAL;
  if (!table->extra1 && !table->extra2) return 0;
  // The same cut as in the default copy: only values that would be stored are checked, and the
  // bound arrays need no more entries than the row has ints.
  if (newlen > (size_t)table->maxlen) newlen = (size_t)table->maxlen;
  auto* vec = static_cast<int*>(newval);
  auto* min = static_cast<int*>(table->extra1);
  auto* max = static_cast<int*>(table->extra2);
  for (size_t i = 0; i < newlen / sizeof(int); i++) {
    int value;
    if (get_user(value, vec + i)) return -EFAULT;
    // Each int has its own bound at the same index. For a 0 to 100 row, 100 passes and 101 fails;
    // in a row of several ints one bad value stops them all from being stored.
    if ((min && value < min[i]) || (max && value > max[i])) return -EINVAL;
  }
  return 0;
}
EXPORT_SYMBOL(sysctl_intvec);

// Kept in ticks, exchanged in seconds.
int sysctl_jiffies(ctl_table* table, int*, int, void* oldval, size_t* oldlenp, void* newval, size_t newlen,
                   void**) {
  auto* data = static_cast<int*>(table->data);
  if (oldval) {
    if (oldlenp) {
      size_t olen;
      if (get_user(olen, oldlenp)) return -EFAULT;
      // Stricter than the default copy: the length must be exactly one int, and 0 is an error too.
      if (olen != sizeof(int)) return -EINVAL;
    }
    // Integer division drops part seconds: at 100 ticks a second, 250 ticks read as 2.
    if (put_user(*data / (int)HZ, static_cast<int*>(oldval)) || (oldlenp && put_user(sizeof(int), oldlenp)))
      return -EFAULT;
  }
  if (newval && newlen) {
    if (newlen != sizeof(int)) return -EINVAL;
    int value;
    if (get_user(value, static_cast<int*>(newval))) return -EFAULT;
    *data = value * (int)HZ;
  }
  // Positive, so that the default copy does not store the caller's seconds over the ticks just
  // computed.
  return 1;
}
EXPORT_SYMBOL(sysctl_jiffies);

// ---- /proc text handlers: no /proc exists ----

int proc_dostring(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
// The built-in tables name these handlers in their rows, so they must exist to link even though
// each only fails.
int proc_doutsstring(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec_bset(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec_minmax(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec_jiffies(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
int proc_dointvec_userhz_jiffies(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
int proc_doulongvec_minmax(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
int proc_doulongvec_ms_jiffies_minmax(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
// Exported so that modules can name them in their own tables. proc_doutsstring and
// proc_dointvec_bset are not in the list.
EXPORT_SYMBOL(proc_dostring);
EXPORT_SYMBOL(proc_dointvec);
EXPORT_SYMBOL(proc_dointvec_jiffies);
EXPORT_SYMBOL(proc_dointvec_minmax);
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);
EXPORT_SYMBOL(proc_doulongvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);

}  // namespace tavro
