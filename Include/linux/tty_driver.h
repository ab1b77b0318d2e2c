// Tty drivers: the record a terminal driver registers for a range of character-device numbers,
// and the operations it gives its lines.
#pragma once
#include "asm/termbits.h"
#include "linux/cdev.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct tty_struct;
struct file;
struct device;

// Expanded in both tty_operations and tty_driver, so the two records always list the same
// operations in the same order; an entry added or moved here changes both layouts and the sizes
// asserted for them. The parameters say struct termios because tty_driver also has a member called
// termios, which would otherwise hide the type at that point.
#define QV_TTY_OPERATIONS                                                                        \
  int (*open)(tty_struct*, file*);                                                               \
  void (*close)(tty_struct*, file*);                                                             \
  int (*write)(tty_struct*, int from_user, const unsigned char*, int);                           \
  void (*put_char)(tty_struct*, unsigned char);                                                  \
  void (*flush_chars)(tty_struct*);                                                              \
  int (*write_room)(tty_struct*);                                                                \
  int (*chars_in_buffer)(tty_struct*);                                                           \
  int (*ioctl)(tty_struct*, file*, unsigned int, unsigned long);                                 \
  void (*set_termios)(tty_struct*, struct termios*);                                                    \
  void (*throttle)(tty_struct*);                                                                 \
  void (*unthrottle)(tty_struct*);                                                               \
  void (*stop)(tty_struct*);                                                                     \
  void (*start)(tty_struct*);                                                                    \
  void (*hangup)(tty_struct*);                                                                   \
  void (*break_ctl)(tty_struct*, int);                                                           \
  void (*flush_buffer)(tty_struct*);                                                             \
  void (*set_ldisc)(tty_struct*);                                                                \
  void (*wait_until_sent)(tty_struct*, int);                                                     \
  void (*send_xchar)(tty_struct*, char);                                                         \
  int (*read_proc)(char*, char**, off_t, int, int*, void*);                                      \
  int (*write_proc)(file*, const char*, unsigned long, void*);                                   \
  int (*tiocmget)(tty_struct*, file*);                                                           \
  int (*tiocmset)(tty_struct*, file*, unsigned int, unsigned int);

// What a driver hands to tty_set_operations: its 23 operations in the driver record's order.
struct tty_operations {
  QV_TTY_OPERATIONS
} __packed;
// 23 function pointers of 4 bytes each make 92.
static_assert(sizeof(tty_operations) == 92);

// Differs from TTY_MAGIC and TTY_LDISC_MAGIC, so a check of the first word tells the three kinds
// of record apart.
constexpr int TTY_DRIVER_MAGIC = 0x5402;

struct tty_driver {
  int magic;
  // Held by value, so its storage is the driver's own: the record must not be freed while the
  // character device is still in use.
  struct cdev cdev;
  module* owner;
  const char* driver_name;
  const char* devfs_name;
  const char* name;
  int name_base;
  int major;
  int minor_start;
  int minor_num;
  int num;
  s16 type;
  s16 subtype;
  struct termios init_termios;
  int flags;
  int refcount;
  void* proc_entry;
  tty_driver* other;
  tty_struct** ttys;
  struct termios** termios;
  struct termios** termios_locked;
  void* driver_state;
  // The operations lie in the record itself, which keeps no pointer to a tty_operations; calls go
  // straight through the driver's members.
  QV_TTY_OPERATIONS
  list_head tty_drivers;
} __packed;
static_assert(__builtin_offsetof(tty_driver, cdev) == 4);
// With no padding: 4 bytes of magic, 76 of cdev, 16 for four pointers, 20 for five ints and 4 for
// the two s16 fields give 120.
static_assert(__builtin_offsetof(tty_driver, init_termios) == 120);
static_assert(__builtin_offsetof(tty_driver, ttys) == 172);
static_assert(__builtin_offsetof(tty_driver, open) == 188);
// The operations start at 188 and take 92 bytes, so the list links sit at 280 and their 8 bytes
// end the record at 288.
static_assert(sizeof(tty_driver) == 288);

// Driver flags.
constexpr int TTY_DRIVER_INSTALLED = 0x0001;
// Each flag is a bit of its own, so they combine with |: TTY_DRIVER_REAL_RAW with
// TTY_DRIVER_NO_DEVFS is 0x000C.
constexpr int TTY_DRIVER_RESET_TERMIOS = 0x0002;
constexpr int TTY_DRIVER_REAL_RAW = 0x0004;
constexpr int TTY_DRIVER_NO_DEVFS = 0x0008;
constexpr int TTY_DRIVER_DEVPTS_MEM = 0x0010;

// Types and subtypes.
constexpr s16 TTY_DRIVER_TYPE_SYSTEM = 1, TTY_DRIVER_TYPE_CONSOLE = 2, TTY_DRIVER_TYPE_SERIAL = 3,
              TTY_DRIVER_TYPE_PTY = 4;
// These values overlap the type numbers (1 is also TTY_DRIVER_TYPE_SYSTEM), so a subtype means
// something only together with its type.
constexpr s16 PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;

// A zeroed driver record for that many lines (magic set), or null; and its free.
tty_driver* alloc_tty_driver(int lines);
void put_tty_driver(tty_driver* driver);
void tty_set_operations(tty_driver* driver, tty_operations* op);
// 0 or a negative errno; unregistering a driver with lines open answers -EBUSY.
int tty_register_driver(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
void tty_register_device(tty_driver* driver, unsigned index, device* dev);
void tty_unregister_device(tty_driver* driver, unsigned index);

// Links the drivers through their member of the same name, so a node's address less 280 is its
// driver's.
extern list_head tty_drivers;

}  // namespace tavro
