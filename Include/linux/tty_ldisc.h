// Line disciplines: what sits between a tty's driver and the programs that read and write it.
#pragma once
#include "linux/types.h"

namespace tavro {

struct tty_struct;
struct file;
struct module;
struct termios;
struct poll_table_struct;

constexpr int TTY_LDISC_MAGIC = 0x5403;
constexpr int LDISC_FLAG_DEFINED = 0x00000001;
constexpr int N_TTY = 0;
// Sizes the ldiscs table, so the valid discipline numbers are 0 to 15.
constexpr int NR_LDISCS = 16;

struct tty_ldisc {
  int magic;
  char* name;
  int num;
  int flags;
  int (*open)(tty_struct*);
  void (*close)(tty_struct*);
  void (*flush_buffer)(tty_struct*);
  ssize_t (*chars_in_buffer)(tty_struct*);
  ssize_t (*read)(tty_struct*, file*, unsigned char*, size_t);
  ssize_t (*write)(tty_struct*, file*, const unsigned char*, size_t);
  int (*ioctl)(tty_struct*, file*, unsigned int, unsigned long);
  void (*set_termios)(tty_struct*, termios*);
  unsigned int (*poll)(tty_struct*, file*, poll_table_struct*);
  // Called from the driver's side with characters, their parallel flags and a count, whereas read
  // and write serve programs.
  void (*receive_buf)(tty_struct*, const unsigned char*, char*, int);
  int (*receive_room)(tty_struct*);
  void (*write_wakeup)(tty_struct*);
  module* owner;
} __packed;
// 17 words of 4 bytes. tty_struct embeds this record at offset 12, so a new member here also
// shifts its asserted offsets of name and flip.
static_assert(sizeof(tty_ldisc) == 68);

}  // namespace tavro
