/* The kernel's records as a module sees them, and the macros that place a module's record,
   information texts, exports, per-CPU variables, parameters and exception rows in the
   sections the loader looks for. Modules are built freestanding (no C library, no builtins):
   what they call of the kernel is declared here and must be exported by it.

   With TM_LAYOUT_ONLY only the records are declared (for the test that compares them with
   the driver's). */
#ifndef TM_MODULE_H
#define TM_MODULE_H

#ifdef __cplusplus
#define TM_STATIC_ASSERT static_assert
#else
#define TM_STATIC_ASSERT _Static_assert
#endif

struct tm_list_head {
  struct tm_list_head *next, *prev;
};

struct module {
  int state;
  struct tm_list_head list;
  char name[60];
  const void *syms;
  unsigned int num_syms;
  const void *crcs;
  const void *gpl_syms;
  unsigned int num_gpl_syms;
  const void *gpl_crcs;
  unsigned int num_exentries;
  void *extable;
  int (*init)(void);
  void *module_init, *module_core;
  unsigned int init_size, core_size, init_text_size, core_text_size;
  int unsafe;
  int license_gplok;
  int ref[1];
  struct tm_list_head modules_which_use_me;
  void *waiter;
  void (*exit)(void);
  void *symtab;
  unsigned int num_symtab;
  char *strtab;
  void *percpu;
  char *args;
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct module) == 180, "module");
TM_STATIC_ASSERT(__builtin_offsetof(struct module, name) == 12, "name");
TM_STATIC_ASSERT(__builtin_offsetof(struct module, init) == 104, "init");
TM_STATIC_ASSERT(__builtin_offsetof(struct module, unsafe) == 132, "unsafe");
TM_STATIC_ASSERT(__builtin_offsetof(struct module, ref) == 140, "ref");
TM_STATIC_ASSERT(__builtin_offsetof(struct module, exit) == 156, "exit");
TM_STATIC_ASSERT(__builtin_offsetof(struct module, args) == 176, "args");

struct kernel_symbol {
  unsigned long value;
  const char *name;
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct kernel_symbol) == 8, "kernel_symbol");

struct exception_table_entry {
  unsigned long insn, fixup;
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct exception_table_entry) == 8, "exception_table_entry");

struct obsolete_modparm {
  char name[64];
  char type[60];
  void *addr;
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct obsolete_modparm) == 128, "obsolete_modparm");
TM_STATIC_ASSERT(__builtin_offsetof(struct obsolete_modparm, addr) == 124, "addr");

struct kernel_param {
  const char *name;
  unsigned int perm;
  int (*set)(const char *val, struct kernel_param *kp);
  int (*get)(char *buffer, struct kernel_param *kp);
  void *arg;
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct kernel_param) == 20, "kernel_param");

/* What a tty driver touches of the tty core's records: the settings, the driver record and its
   operations, the line discipline, and the head of a line up to its wait queues. */
struct tm_termios {
  unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line;
  unsigned char c_cc[19];
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct tm_termios) == 36, "termios");

struct tty_struct;
struct file;

#define TM_TTY_OPERATIONS                                                \
  int (*open)(struct tty_struct *, struct file *);                       \
  void (*close)(struct tty_struct *, struct file *);                     \
  int (*write)(struct tty_struct *, int, const unsigned char *, int);    \
  void (*put_char)(struct tty_struct *, unsigned char);                  \
  void (*flush_chars)(struct tty_struct *);                              \
  int (*write_room)(struct tty_struct *);                                \
  int (*chars_in_buffer)(struct tty_struct *);                           \
  void *ioctl, *set_termios, *throttle;                                  \
  void (*unthrottle)(struct tty_struct *);                               \
  void *stop, *start, *hangup, *break_ctl, *flush_buffer, *set_ldisc,    \
      *wait_until_sent, *send_xchar, *read_proc, *write_proc, *tiocmget, \
      *tiocmset;

struct tty_operations {
  TM_TTY_OPERATIONS
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct tty_operations) == 92, "tty_operations");

struct tty_driver {
  int magic;
  unsigned char cdev[76];
  struct module *owner;
  const char *driver_name, *devfs_name, *name;
  int name_base, major, minor_start, minor_num, num;
  short type, subtype;
  struct tm_termios init_termios;
  int flags, refcount;
  void *proc_entry;
  struct tty_driver *other;
  struct tty_struct **ttys;
  struct tm_termios **termios, **termios_locked;
  void *driver_state;
  TM_TTY_OPERATIONS
  struct tm_list_head tty_drivers;
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct tty_driver) == 288, "tty_driver");
TM_STATIC_ASSERT(__builtin_offsetof(struct tty_driver, init_termios) == 120, "init_termios");
TM_STATIC_ASSERT(__builtin_offsetof(struct tty_driver, open) == 188, "open");

struct tty_ldisc {
  int magic;
  char *name;
  int num, flags;
  void *open, *close, *flush_buffer, *chars_in_buffer, *read, *write, *ioctl, *set_termios, *poll;
  void (*receive_buf)(struct tty_struct *, const unsigned char *, char *, int);
  int (*receive_room)(struct tty_struct *);
  void *write_wakeup;
  struct module *owner;
} __attribute__((packed));
TM_STATIC_ASSERT(sizeof(struct tty_ldisc) == 68, "tty_ldisc");

struct tm_wait_queue_head {
  unsigned int lock;
  struct tm_list_head task_list;
} __attribute__((packed));

/* Only the head of a line: the driver never makes one. */
struct tty_struct {
  int magic;
  struct tty_driver *driver;
  int index;
  struct tty_ldisc ldisc;
  struct tm_termios *termios, *termios_locked;
  char name[64];
  int pgrp, session;
  unsigned long flags;
  int count;
  unsigned short winsize[4];
  unsigned char bits; /* bit 0: output stopped */
  unsigned char ctrl_status;
  struct tty_struct *link;
  void *fasync;
  unsigned char flip[2144];
  int max_flip_cnt, alt_speed;
  struct tm_wait_queue_head write_wait, read_wait;
} __attribute__((packed));
TM_STATIC_ASSERT(__builtin_offsetof(struct tty_struct, ldisc) == 12, "ldisc");
TM_STATIC_ASSERT(__builtin_offsetof(struct tty_struct, flip) == 186, "flip");

#ifndef TM_LAYOUT_ONLY

#define TM_GFP_KERNEL 0xD0
void *__kmalloc(unsigned int size, int flags);
void kfree(const void *block);
int snprintf(char *buf, unsigned int size, const char *fmt, ...);
void __print_symbol(const char *fmt, unsigned long address);
int param_set_int(const char *val, struct kernel_param *kp);
int param_get_int(char *buffer, struct kernel_param *kp);
extern volatile unsigned long jiffies;
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
void __wake_up(struct tm_wait_queue_head *q, unsigned int mode, int nr_exclusive);
#define TM_TASK_INTERRUPTIBLE 1

extern struct tm_termios tty_std_termios;
struct tty_driver *alloc_tty_driver(int lines);
void put_tty_driver(struct tty_driver *driver);
void tty_set_operations(struct tty_driver *driver, struct tty_operations *op);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
#define TM_TTY_DRIVER_TYPE_PTY 4
#define TM_PTY_TYPE_MASTER 1
#define TM_PTY_TYPE_SLAVE 2
#define TM_TTY_OTHER_CLOSED 2

#define TM_CAT2(a, b) a##b
#define TM_CAT(a, b) TM_CAT2(a, b)
#define TM_UNIQUE(prefix) TM_CAT(prefix, __COUNTER__)

/* The module's record: its name, init and exit (0 for none). */
#define TM_THIS_MODULE(modname, initfn, exitfn)                                      \
  struct module __this_module __attribute__((section(".gnu.linkonce.this_module"))) = { \
      .name = modname, .init = initfn, .exit = exitfn}

/* A "tag=value" text of ".modinfo". */
#define MODULE_INFO(tag, value)                                                       \
  static const char TM_UNIQUE(tm_modinfo_)[] __attribute__((section(".modinfo"), used)) = \
      #tag "=" value
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_VERMAGIC(text) MODULE_INFO(vermagic, text)
#define TM_VERMAGIC "0.9 SMP PENTIUM4 gcc-3.3"

/* A row of "__ksymtab" (or "__ksymtab_gpl") naming sym. */
#define TM_EXPORT(sym, secname)                                                          \
  static const char tm_kstrtab_##sym[] __attribute__((section("__ksymtab_strings"))) = #sym; \
  static const struct kernel_symbol tm_ksymtab_##sym __attribute__((section(secname), used)) = { \
      (unsigned long)&sym, tm_kstrtab_##sym}
#define EXPORT_SYMBOL(sym) TM_EXPORT(sym, "__ksymtab")
#define EXPORT_SYMBOL_GPL(sym) TM_EXPORT(sym, "__ksymtab_gpl")

/* A per-CPU variable: the loader gives it a block of its own, initialised from here. */
#define DEFINE_PER_CPU(type, name) __attribute__((section(".data.percpu"))) type per_cpu__##name

/* An obsolete parameter: the variable var and its type text ("1-4i", "c20", ...). */
#define MODULE_PARM(var, type)                                                        \
  static struct obsolete_modparm tm_obsparm_##var __attribute__((section("__obsparm"), used)) = { \
      #var, type, 0}

/* A new-style int parameter. */
#define module_param_int(var)                                                           \
  static struct kernel_param tm_param_##var __attribute__((section("__param"), used)) = { \
      #var, 0, param_set_int, param_get_int, &var}

/* Code that must run in the init area only. */
#define __init __attribute__((section(".init.text")))

#endif /* TM_LAYOUT_ONLY */
#endif /* TM_MODULE_H */
