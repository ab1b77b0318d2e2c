// The tty core: one record per open line, its flip buffer from the driver side, the table of
// line disciplines and the calls terminal drivers and the file layer use. No terminal driver
// is built in: the registry serves loadable ones, and /dev/tty and /dev/console are the only
// nodes of major 5.
#pragma once
#include "asm/semaphore.h"
#include "asm/termbits.h"
#include "linux/fs.h"
#include "linux/tty_driver.h"
#include "linux/tty_ldisc.h"
#include "linux/wait.h"
#include "linux/work_struct.h"

namespace tavro {

struct fasync_struct;

constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_MAJOR = 4, TTYAUX_MAJOR = 5;

constexpr int TTY_FLIPBUF_SIZE = 512;

struct tty_flip_buffer {
  work_struct work;
  semaphore pty_sem;
  char* char_buf_ptr;
  unsigned char* flag_buf_ptr;
  int count;
  int buf_num;
  unsigned char char_buf[2 * TTY_FLIPBUF_SIZE];
  char flag_buf[2 * TTY_FLIPBUF_SIZE];
  unsigned char slop[4];
} __packed;
static_assert(sizeof(tty_flip_buffer) == 2144);

constexpr int N_TTY_BUF_SIZE = 4096;

struct tty_struct {
  int magic;
  tty_driver* driver;
  int index;
  tty_ldisc ldisc;
  struct termios* termios;
  struct termios* termios_locked;
  char name[64];
  int pgrp;
  int session;
  unsigned long flags;
  int count;
  struct winsize winsize;
  u8 bits;  // stopped, hw_stopped, flow_stopped, packet, low_latency, warned (bits 0-5)
  u8 ctrl_status;
  tty_struct* link;
  fasync_struct* fasync;
  tty_flip_buffer flip;
  int max_flip_cnt;
  int alt_speed;
  wait_queue_head_t write_wait;
  wait_queue_head_t read_wait;
  work_struct hangup_work;
  void* disc_data;
  void* driver_data;
  list_head tty_files;
  // N_TTY's state.
  unsigned int column;
  u8 ntty_bits;  // lnext, erasing, raw, real_raw, icanon, closing (bits 0-5)
  u16 minimum_to_wake;
  unsigned long overrun_time;
  int num_overrun;
  unsigned long process_char_map[256 / 32];
  char* read_buf;
  int read_head;
  int read_tail;
  int read_cnt;
  unsigned long read_flags[N_TTY_BUF_SIZE / 32];
  int canon_data;
  unsigned long canon_head;
  unsigned int canon_column;
  semaphore atomic_read;
  semaphore atomic_write;
  spinlock_t read_lock;
  work_struct SAK_work;
} __packed;
static_assert(__builtin_offsetof(tty_struct, ldisc) == 12);
static_assert(__builtin_offsetof(tty_struct, name) == 88);
static_assert(__builtin_offsetof(tty_struct, flip) == 186);

// Bits of tty_struct.flags.
enum : int {
  TTY_THROTTLED = 0, TTY_IO_ERROR = 1, TTY_OTHER_CLOSED = 2, TTY_EXCLUSIVE = 3, TTY_DO_WRITE_WAKEUP = 5,
  TTY_PUSH = 6, TTY_CLOSING = 7, TTY_DONT_FLIP = 8, TTY_HW_COOK_OUT = 14, TTY_HW_COOK_IN = 15,
  TTY_NO_WRITE_SPLIT = 17,
};

extern termios tty_std_termios;
extern tty_ldisc ldiscs[NR_LDISCS];
extern tty_ldisc tty_ldisc_N_TTY;
extern semaphore tty_sem;
extern file_operations tty_file_ops, console_file_ops, dead_tty_file_ops;

// The discipline table: 0 or -EINVAL for a number outside 0-15.
int tty_register_ldisc(int disc, tty_ldisc* new_ldisc);
int tty_switch_ldisc(tty_struct* tty, int ldisc);
// The driver whose range holds the number and the line's index in it, or null.
tty_driver* get_tty_driver(dev_t device, int* index);
char* tty_name(tty_struct* tty, char* buf);
// 1 (after a message) for a missing or freed line.
int tty_paranoia_check(tty_struct* tty, inode* inode, const char* routine);
int tty_count_check(tty_struct* tty, const char* routine);
tty_struct* new_tty_struct(void);
void tty_struct_init(tty_struct* tty);
void tty_put_char_default(tty_struct* tty, unsigned char ch);
void console_init(void);

int tty_open(inode* inode, file* filp);
int tty_file_release(inode* inode, file* filp);
void tty_release_slots(tty_struct* tty, int idx);

// Reading, writing, polling and control of a line; the flip transfer and the hang-up.
int tty_read(file* file, char* buf, unsigned int count, loff_t* ppos);
int tty_write(file* file, const char* buf, unsigned int count, loff_t* ppos);
int redirected_tty_write(file* file, const char* buf, unsigned int count, loff_t* ppos);
unsigned int tty_poll(file* filp, poll_table_struct* wait);
int tty_ioctl(inode* inode, file* file, unsigned int cmd, unsigned long arg);
int tty_fasync(int fd, file* filp, int on);
int dead_tty_read(file* file, char* buf, unsigned int count, loff_t* ppos);
int dead_tty_write(file* file, const char* buf, unsigned int count, loff_t* ppos);
unsigned int dead_tty_poll(file* filp, poll_table_struct* wait);
int dead_tty_ioctl(inode* inode, file* file, unsigned int cmd, unsigned long arg);
void do_tty_hangup(void* data);
// Hangs the terminal up for every process that has it open (null: no terminal, nothing).
void tty_vhangup(tty_struct* tty);
void flush_to_ldisc(void* private_);
void tty_wait_until_sent(tty_struct* tty, long timeout);

// Queues the hang-up on the events thread; true for a file of a hung-up line.
void tty_hangup(tty_struct* tty);
int tty_hung_up_p(file* filp);
void do_SAK(tty_struct* tty);
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
// 0 when the caller may change the line; -EIO or -ERESTARTSYS (after SIGTTOU) from a
// background group of its session.
int tty_check_change(tty_struct* tty);
// Moves the characters the driver put in the flip buffer to the discipline.
void tty_flip_buffer_push(tty_struct* tty);
int tty_termios_baud_rate(termios* termios);
int tty_get_baud_rate(tty_struct* tty);
void send_prio_char(tty_struct* tty, char ch);
// The current task blocks the signal or ignores it.
int is_ignored(int sig);

// N_TTY's operations that others call.
int n_tty_ioctl(tty_struct* tty, file* file, unsigned int cmd, unsigned long arg);
void n_tty_flush_buffer(tty_struct* tty);
ssize_t n_tty_chars_in_buffer(tty_struct* tty);

}  // namespace tavro
