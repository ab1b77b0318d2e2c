// Binary sysctl: kernel tunables named by paths of integers, in trees of ctl_table rows. There
// is no /proc here: only the binary interface works, and the text handlers answer -ENOSYS.
#pragma once
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct ctl_table;
struct file;

// Text handlers of /proc: (row, write, file, buffer, length).
typedef int proc_handler(ctl_table* ctl, int write, file* filp, void* buffer, size_t* lenp);
// Binary handlers: a negative error, 0 to go on with the default copy, or positive when the
// call is handled.
typedef int ctl_handler(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp,
                        void* newval, size_t newlen, void** context);

// One row; a table ends with a row whose ctl_name is 0.
struct ctl_table {
  int ctl_name;           // CTL_ANY matches every number
  const char* procname;
  void* data;
  int maxlen;
  u16 mode;               // owner uid 0, group gid 0
  ctl_table* child;       // a directory's rows
  ::tavro::proc_handler* proc_handler;
  ctl_handler* strategy;
  void* de;               // no /proc entry: always null
  void* extra1;           // sysctl_intvec's minimum and maximum vectors
  void* extra2;
} __packed;
static_assert(sizeof(ctl_table) == 42);
static_assert(__builtin_offsetof(ctl_table, mode) == 16);
static_assert(__builtin_offsetof(ctl_table, child) == 18);
static_assert(__builtin_offsetof(ctl_table, strategy) == 26);
static_assert(__builtin_offsetof(ctl_table, extra2) == 38);

struct ctl_table_header {
  struct ctl_table* ctl_table;
  list_head ctl_entry;
} __packed;
static_assert(sizeof(ctl_table_header) == 12);

// The argument record of the system call.
struct __sysctl_args {
  int* name;
  int nlen;
  void* oldval;
  size_t* oldlenp;
  void* newval;
  size_t newlen;
  u32 __unused[4];
} __packed;
static_assert(sizeof(__sysctl_args) == 40);

constexpr int CTL_MAXNAME = 10;
constexpr int CTL_ANY = -1;

// Top-level numbers.
enum {
  CTL_KERN = 1,
  CTL_VM = 2,
  CTL_NET = 3,
  CTL_PROC = 4,
  CTL_FS = 5,
  CTL_DEBUG = 6,
  CTL_DEV = 7,
  CTL_BUS = 8,
  CTL_ABI = 9,
};

// kernel
enum {
  KERN_OSTYPE = 1,
  KERN_OSRELEASE = 2,
  KERN_VERSION = 4,
  KERN_NODENAME = 7,
  KERN_DOMAINNAME = 8,
  KERN_CAP_BSET = 14,
  KERN_PANIC = 15,
  KERN_CTLALTDEL = 22,
  KERN_PRINTK = 23,
  KERN_MODPROBE = 28,
  KERN_RTSIGNR = 32,
  KERN_RTSIGMAX = 33,
  KERN_MAX_THREADS = 39,
  KERN_RANDOM = 40,
  KERN_OVERFLOWUID = 46,
  KERN_OVERFLOWGID = 47,
  KERN_CORE_USES_PID = 52,
  KERN_TAINTED = 53,
  KERN_CADPID = 54,
  KERN_PIDMAX = 55,
  KERN_CORE_PATTERN = 56,
  KERN_PANIC_ON_OOPS = 57,
  KERN_PRINTK_RATELIMIT = 60,
  KERN_PRINTK_RATELIMIT_BURST = 61,
  KERN_NGROUPS_MAX = 63,
};

// vm
enum {
  VM_OVERCOMMIT_MEMORY = 5,
  VM_PAGE_CLUSTER = 10,
  VM_DIRTY_BACKGROUND = 11,
  VM_DIRTY_RATIO = 12,
  VM_DIRTY_WB_CS = 13,
  VM_DIRTY_EXPIRE_CS = 14,
  VM_NR_PDFLUSH_THREADS = 15,
  VM_OVERCOMMIT_RATIO = 16,
  VM_SWAPPINESS = 19,
  VM_LOWER_ZONE_PROTECTION = 20,
  VM_MIN_FREE_KBYTES = 21,
  VM_MAX_MAP_COUNT = 22,
  VM_LAPTOP_MODE = 23,
  VM_BLOCK_DUMP = 24,
};

// fs
enum {
  FS_NRINODE = 1,
  FS_STATINODE = 2,
  FS_NRFILE = 6,
  FS_MAXFILE = 7,
  FS_DENTRY = 8,
  FS_OVERFLOWUID = 11,
  FS_OVERFLOWGID = 12,
  FS_LEASES = 13,
  FS_DIR_NOTIFY = 14,
  FS_LEASE_TIME = 15,
  FS_AIO_NR = 18,
  FS_AIO_MAX_NR = 19,
};

// abi
enum {
  ABI_DEFHANDLER_COFF = 1,
  ABI_DEFHANDLER_ELF = 2,
  ABI_DEFHANDLER_LCALL7 = 3,
  ABI_DEFHANDLER_LIBCSO = 4,
  ABI_TRACE = 5,
  ABI_FAKE_UTSNAME = 6,
};

// The tables: registered after the root table (insert_at_head) or at the end of the list;
// searched root first. Null when no header can be had.
ctl_table_header* register_sysctl_table(ctl_table* table, int insert_at_head);
void unregister_sysctl_table(ctl_table_header* header);
void sysctl_init(void);

int do_sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen);

// The binary handlers of the tables.
ctl_handler sysctl_string;
ctl_handler sysctl_intvec;
ctl_handler sysctl_jiffies;

// The /proc text handlers the rows name: -ENOSYS.
proc_handler proc_dostring;
proc_handler proc_doutsstring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_bset;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;

}  // namespace tavro
