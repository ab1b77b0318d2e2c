// Linux's console registry, kept for modules. printk never hands text to these consoles: its
// messages go to the host layer's log and boot screen instead.
#pragma once
#include "asm/semaphore.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct tty_driver;

enum : u16 {
  CON_PRINTBUFFER = 1,  // print the log buffer on registration
  CON_CONSDEV = 2,      // the preferred console
  CON_ENABLED = 4,
};

struct console {
  char name[8];
  void (*write)(console*, const char*, unsigned);
  int (*read)(console*, char*, unsigned);
  tty_driver* (*device)(console*, int*);
  void (*unblank)(void);
  int (*setup)(console*, char*);
  s16 flags;
  s16 index;
  s32 cflag;
  void* data;
  console* next;
} __packed;
static_assert(sizeof(console) == 44);
static_assert(__builtin_offsetof(console, flags) == 28);
static_assert(__builtin_offsetof(console, next) == 40);

struct console_cmdline {
  char name[8];
  s32 index;
  char* options;
} __packed;
static_assert(sizeof(console_cmdline) == 16);

constexpr int MAX_CMDLINECONSOLES = 8;

extern console* console_drivers;
extern int console_printk[4];  // console level, default message level, minimum, default console
extern int oops_in_progress;
extern int printk_ratelimit_jiffies, printk_ratelimit_burst;

void register_console(console* c);
int unregister_console(console* c);  // 0 when found and removed, 1 otherwise
void acquire_console_sem(void);
void release_console_sem(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_unblank(void);
void console_print(const char* text);

}  // namespace tavro
