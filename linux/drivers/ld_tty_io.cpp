// The tty core: the line-discipline table, the registry of tty drivers with their per-line
// class devices, and the opening and closing of lines: a line is built at its first open,
// found again by later ones and freed at its last close; a session leader that opens one gets
// it as its controlling terminal. /dev/tty (5:0) and /dev/console (5:1) are the only nodes of
// their own: no console driver is registered, so 5:1 answers -ENODEV, and no task has a
// controlling terminal until a loadable driver gives one, so 5:0 answers -ENXIO.
#include "linux/tty.h"

#include "asm/bitops.h"
#include "linux/drivers/ld_tty.h"
#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/cdev.h"
#include "linux/console.h"
#include "linux/device.h"
#include "linux/err.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/module.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/string.h"
#include "linux/timer.h"
#include "linux/workqueue.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

// A driver registers a range of device numbers and, unless flagged TTY_DRIVER_DEVPTS_MEM, gets
// arrays of line and termios pointers indexed from the range's start. tty_open turns a device
// number into driver and index, init_dev finds or builds the line (for a pty both ends at once),
// and the driver's own open follows. release_dev takes an open back and, once neither end is in
// use, closes the disciplines and frees the lines through tty_release_slots. Termios records in
// the arrays can outlive a line and serve its next first open. console_init and tty_class_init
// have to run before lines and class devices are made.
termios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
};
EXPORT_SYMBOL(tty_std_termios);

// Disciplines are held by value and a line copies its slot again, so changing a slot does not
// reach lines that already use it.
tty_ldisc ldiscs[NR_LDISCS];
LIST_HEAD(tty_drivers);
// init_dev holds it from the look into the slot until the new line stands there, so two first
// opens of one index cannot both build a line.
DECLARE_MUTEX(tty_sem);

namespace {

simple_class_rec* tty_device_class;
cdev tty_aux_cdev, console_aux_cdev;

inline bool is_pty_master(const tty_struct* tty) { return tty_is_pty_master(tty); }
inline bool is_pty_slave(const tty_struct* tty) { return tty_is_pty_slave(tty); }
// Such a driver has null ttys, termios and termios_locked, so code that indexes them must ask here
// first.
inline bool outside_arrays(const tty_driver* d) { return d->flags & TTY_DRIVER_DEVPTS_MEM; }
// The major sits above 20 bits of minor: major 4 with minor_start 64 gives 0x400040.
inline dev_t first_number(const tty_driver* d) { return MKDEV((u32)d->major, (u32)d->minor_start); }

}  // namespace

// ---- disciplines ----

int tty_register_ldisc(int disc, tty_ldisc* new_ldisc) {
  // A program's TIOCSETD reaches here with any int: the table has 16 slots.
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  if (new_ldisc) {
    ldiscs[disc] = *new_ldisc;
    // tty_switch_ldisc accepts only slots with this flag and compares num with the wanted number,
    // so both are set here whatever the caller filled in.
    ldiscs[disc].flags |= LDISC_FLAG_DEFINED;
    ldiscs[disc].num = disc;
  } else {
    // A null discipline empties the slot; with the flag gone, a switch to it fails unless it is
    // registered again.
    memset(&ldiscs[disc], 0, sizeof(tty_ldisc));
  }
  return 0;
}
EXPORT_SYMBOL(tty_register_ldisc);

int tty_switch_ldisc(tty_struct* tty, int ldisc) {
  if (ldisc < N_TTY || ldisc >= NR_LDISCS) return -EINVAL;
  if (!(ldiscs[ldisc].flags & LDISC_FLAG_DEFINED)) {
    request_module("tty-ldisc-%d", ldisc);
    // The module asked for has to register its discipline while loading, hence the second look at
    // the slot.
    if (!(ldiscs[ldisc].flags & LDISC_FLAG_DEFINED)) return -EINVAL;
  }
  if (tty->ldisc.num == ldisc) return 0;
  if (!try_module_get(ldiscs[ldisc].owner)) return -EINVAL;

  // A full copy, because the line's own record is overwritten before it is known whether the new
  // discipline opens.
  tty_ldisc old = tty->ldisc;
  tty_wait_until_sent(tty, 0);
  if (tty->ldisc.close) tty->ldisc.close(tty);
  tty->ldisc = ldiscs[ldisc];
  tty->termios->c_line = (cc_t)ldisc;
  int retval = tty->ldisc.open ? tty->ldisc.open(tty) : 0;
  if (retval < 0) {
    module_put(ldiscs[ldisc].owner);
    tty->ldisc = old;
    tty->termios->c_line = (cc_t)old.num;
    // The old discipline was closed above, so going back means opening it anew. If that fails too
    // the line falls back to N_TTY, and a line that cannot open even that ends in the panic.
    if (tty->ldisc.open && tty->ldisc.open(tty) < 0) {
      tty->ldisc = ldiscs[N_TTY];
      tty->termios->c_line = N_TTY;
      if (tty->ldisc.open) {
        int r = tty->ldisc.open(tty);
        if (r < 0) panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty->name, r);
      }
    }
  } else {
    module_put(old.owner);
  }
  // The comparison is with the old number, so the driver hears nothing when a failed switch left
  // the line where it began.
  if (tty->ldisc.num != old.num && tty->driver->set_ldisc) tty->driver->set_ldisc(tty);
  return retval;
}

// ---- lines ----

char* tty_name(tty_struct* tty, char* buf) {
  // A line's name has at most 63 characters, so buf needs room for 64 bytes.
  strcpy(buf, tty ? tty->name : "NULL tty");
  return buf;
}
EXPORT_SYMBOL(tty_name);

// Answers 1, after a warning, for a line that must not be used. The warning splits the device
// number: 0x500001 >> 20 is 5 and the low 20 bits are 1, printed as 5:1. inode is read even when
// tty is null, so it must be valid.
int tty_paranoia_check(tty_struct* tty, inode* inode, const char* routine) {
  if (!tty) {
    printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", (int)(inode->i_rdev >> 20), (int)(inode->i_rdev & 0xFFFFF),
           routine);
    return 1;
  }
  if (tty->magic != TTY_MAGIC) {
    printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", (int)(inode->i_rdev >> 20),
           (int)(inode->i_rdev & 0xFFFFF), routine);
    return 1;
  }
  return 0;
}

// Compares the open count with the files on the line's list; it warns about a difference but
// corrects nothing.
int tty_count_check(tty_struct* tty, const char* routine) {
  int count = 0;
  list_head* p;
  spin_lock(&files_lock);
  list_for_each(p, &tty->tty_files) count++;
  spin_unlock(&files_lock);
  // An open master counts on its slave without a file there. Two opens of the slave and one of the
  // master make tty->count 3 with two files listed, and this adds the third.
  if (is_pty_slave(tty) && tty->link && tty->link->count) count++;
  if (tty->count != count) {
    printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count, count,
           routine);
    return count;
  }
  return 0;
}

tty_struct* new_tty_struct(void) {
  auto* tty = static_cast<tty_struct*>(kmalloc(sizeof(tty_struct), GFP_KERNEL));
  if (tty) memset(tty, 0, sizeof(tty_struct));
  return tty;
}

void tty_struct_init(tty_struct* tty) {
  memset(tty, 0, sizeof(tty_struct));
  tty->magic = TTY_MAGIC;
  // Taken from the table, so N_TTY must be registered by now; an empty slot would give the line a
  // discipline without operations.
  tty->ldisc = ldiscs[N_TTY];
  // The memset leaves session at 0, which tty_open reads as a line no session has claimed.
  tty->pgrp = -1;
  tty->flip.char_buf_ptr = reinterpret_cast<char*>(tty->flip.char_buf);
  tty->flip.flag_buf_ptr = reinterpret_cast<unsigned char*>(tty->flip.flag_buf);
  // The work carries the tty as its argument, so it must not be left queued when the line is
  // freed.
  INIT_WORK(&tty->flip.work, flush_to_ldisc, tty);
  init_MUTEX(&tty->flip.pty_sem);
  init_waitqueue_head(&tty->write_wait);
  init_waitqueue_head(&tty->read_wait);
  INIT_WORK(&tty->hangup_work, do_tty_hangup, tty);
  sema_init(&tty->atomic_read, 1);
  sema_init(&tty->atomic_write, 1);
  spin_lock_init(&tty->read_lock);
  INIT_LIST_HEAD(&tty->tty_files);
  INIT_WORK(&tty->SAK_work, nullptr, nullptr);
}

// Serves drivers without a put_char of their own. The byte lives in this call's frame, so the
// driver's write has to take it before it returns.
void tty_put_char_default(tty_struct* tty, unsigned char ch) { tty->driver->write(tty, 0, &ch, 1); }

// ---- drivers ----

tty_driver* alloc_tty_driver(int lines) {
  auto* driver = static_cast<tty_driver*>(kmalloc(sizeof(tty_driver), GFP_KERNEL));
  if (driver) {
    // A major left at 0 by this makes tty_register_driver ask for a free one.
    memset(driver, 0, sizeof(tty_driver));
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
  }
  return driver;
}
EXPORT_SYMBOL(alloc_tty_driver);

// Frees the record alone; for a registered driver tty_unregister_driver has to come first, since
// it frees the arrays and takes the record off the list.
void put_tty_driver(tty_driver* driver) { kfree(driver); }
EXPORT_SYMBOL(put_tty_driver);

void tty_set_operations(tty_driver* driver, tty_operations* op) {
  // One copy fills the whole run of pointers that begins at open, so tty_operations and that part
  // of tty_driver must keep the same members in the same order.
  memcpy(&driver->open, op, sizeof(tty_operations));
}
EXPORT_SYMBOL(tty_set_operations);

tty_driver* get_tty_driver(dev_t device, int* index) {
  list_head* p;
  list_for_each(p, &tty_drivers) {
    tty_driver* d = list_entry(p, tty_driver, tty_drivers);
    dev_t base = first_number(d);
    // With base 4:64 and num 4, 4:66 gives index 2 and 4:68 is already outside. index is written
    // only on a match.
    if (device < base || device >= base + (u32)d->num) continue;
    *index = (int)(device - base);
    return d;
  }
  return nullptr;
}

void tty_register_device(tty_driver* driver, unsigned index, device* dev) {
  if (index >= (unsigned)driver->num) {
    printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", (int)index);
    return;
  }
  if (driver->type == TTY_DRIVER_TYPE_PTY) return;
  char name[64];
  // name_base shifts the number in the name, not the device number: index 0 with a name_base of 1
  // is named with 1 but still has the minor minor_start.
  snprintf(name, sizeof name, "%s%d", driver->name, (int)index + driver->name_base);
  class_simple_device_add(tty_device_class, first_number(driver) + index, dev, "%s", name);
}
EXPORT_SYMBOL(tty_register_device);

void tty_unregister_device(tty_driver* driver, unsigned index) {
  class_simple_device_remove(first_number(driver) + index);
}
EXPORT_SYMBOL(tty_unregister_device);

int tty_register_driver(tty_driver* driver) {
  if (driver->flags & TTY_DRIVER_INSTALLED) return 0;
  void** p = nullptr;
  if (!outside_arrays(driver)) {
    // One block holds the three arrays: for num 4, entries 0 to 3 are ttys, 4 to 7 termios and 8
    // to 11 the locked records. Only the pointer to its start may be freed.
    p = static_cast<void**>(kmalloc((size_t)driver->num * 3 * sizeof(void*), GFP_KERNEL));
    if (!p) return -ENOMEM;
    memset(p, 0, (size_t)driver->num * 3 * sizeof(void*));
  }
  dev_t dev;
  int error;
  if (!driver->major) {
    error = alloc_chrdev_region(&dev, (u32)driver->minor_start, (u32)driver->num, driver->name);
    if (!error) {
      // Written back because get_tty_driver, the class devices and unregistering all compute their
      // numbers from these fields.
      driver->major = (int)MAJOR(dev);
      driver->minor_start = (int)MINOR(dev);
    }
  } else {
    dev = first_number(driver);
    error = register_chrdev_region(dev, (u32)driver->num, driver->name);
  }
  if (error < 0) {
    kfree(p);
    return error;
  }
  if (p) {
    driver->ttys = reinterpret_cast<tty_struct**>(p);
    driver->termios = reinterpret_cast<termios**>(p + driver->num);
    driver->termios_locked = reinterpret_cast<termios**>(p + driver->num * 2);
  } else {
    driver->ttys = nullptr;
    driver->termios = nullptr;
    driver->termios_locked = nullptr;
  }
  cdev_init(&driver->cdev, &tty_file_ops);
  driver->cdev.owner = driver->owner;
  // From here programs can reach the numbers, so the arrays had to be in place before.
  error = cdev_add(&driver->cdev, dev, (u32)driver->num);
  if (error) {
    cdev_del(&driver->cdev);
    unregister_chrdev_region(dev, (u32)driver->num);
    driver->ttys = nullptr;
    driver->termios = nullptr;
    driver->termios_locked = nullptr;
    kfree(p);
    return error;
  }
  if (!driver->put_char) driver->put_char = tty_put_char_default;
  // get_tty_driver finds the driver only from here on; an open of its numbers before this answers
  // -ENODEV.
  list_add(&driver->tty_drivers, &tty_drivers);
  if (!(driver->flags & TTY_DRIVER_NO_DEVFS))
    for (int i = 0; i < driver->num; i++) tty_register_device(driver, (unsigned)i, nullptr);
  return 0;
}
EXPORT_SYMBOL(tty_register_driver);

int tty_unregister_driver(tty_driver* driver) {
  // refcount counts lines, not opens: init_dev raises it when it builds a line and release_one
  // lowers it.
  if (driver->refcount) return -EBUSY;
  unregister_chrdev_region(first_number(driver), (u32)driver->num);
  list_del(&driver->tty_drivers);
  driver->tty_drivers.next = reinterpret_cast<list_head*>(0x00100100);
  driver->tty_drivers.prev = reinterpret_cast<list_head*>(0x00200200);
  for (int i = 0; i < driver->num; i++) {
    if (driver->termios) {
      // Records that outlived their lines end here; kfree accepts the null of an index never
      // opened.
      kfree(driver->termios[i]);
      driver->termios[i] = nullptr;
    }
    if (driver->termios_locked) {
      kfree(driver->termios_locked[i]);
      driver->termios_locked[i] = nullptr;
    }
    if (!(driver->flags & TTY_DRIVER_NO_DEVFS)) tty_unregister_device(driver, (unsigned)i);
  }
  kfree(driver->ttys);  // the three arrays are one block
  driver->ttys = nullptr;
  driver->termios = nullptr;
  driver->termios_locked = nullptr;
  cdev_del(&driver->cdev);
  return 0;
}
EXPORT_SYMBOL(tty_unregister_driver);

// ---- open and release ----

namespace {

// Fills an empty pair of termios slots: a copy of the driver's defaults and a zeroed locked
// record. false without memory, with nothing kept.
bool fill_termios(tty_driver* driver, termios** tp, termios** ltp, termios** made_tp, termios** made_ltp) {
  *made_tp = *made_ltp = nullptr;
  // The slots are only read here; init_dev stores the new records once all its allocations have
  // succeeded. A filled slot keeps its record and with it the earlier settings.
  if (!*tp) {
    *made_tp = static_cast<termios*>(kmalloc(sizeof(termios), GFP_KERNEL));
    if (!*made_tp) return false;
    **made_tp = driver->init_termios;
  }
  if (!*ltp) {
    *made_ltp = static_cast<termios*>(kmalloc(sizeof(termios), GFP_KERNEL));
    if (!*made_ltp) {
      kfree(*made_tp);
      *made_tp = nullptr;
      return false;
    }
    memset(*made_ltp, 0, sizeof(termios));
  }
  return true;
}

// A new line of the driver with its name, at most 63 characters and the NUL.
tty_struct* make_line(tty_driver* driver, int idx) {
  tty_struct* tty = new_tty_struct();
  if (!tty) return nullptr;
  tty_struct_init(tty);
  tty->driver = driver;
  tty->index = idx;
  snprintf(tty->name, sizeof tty->name, "%s%d", driver->name, idx + driver->name_base);
  return tty;
}

// The termios slots of a line: its own fields for a driver outside the arrays.
termios** termios_slot(tty_driver* d, tty_struct* tty, int idx) {
  return outside_arrays(d) ? &tty->termios : &d->termios[idx];
}
termios** locked_slot(tty_driver* d, tty_struct* tty, int idx) {
  return outside_arrays(d) ? &tty->termios_locked : &d->termios_locked[idx];
}

// On success the line's count includes this open. No slot, count or link changes before the last
// allocation has succeeded, so until then a failure just frees what was made; later ones are
// undone by tty_release_slots.
int init_dev(tty_driver* driver, int idx, tty_struct** ret_tty) {
  int retval = 0;
  down(&tty_sem);
  tty_struct* tty = outside_arrays(driver) ? nullptr : driver->ttys[idx];
  if (tty) {
    // release_dev does not take tty_sem, so a line on its way out can still stand in its slot; the
    // flag turns the opener away.
    if (test_bit(TTY_CLOSING, &tty->flags)) {
      retval = -EIO;
    } else if (is_pty_master(tty) && tty->count) {
      retval = -EIO;
    } else {
      // The slave's count includes its master's open; release_dev takes that unit off again.
      if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) tty->link->count++;
      tty->count++;
      tty->driver = driver;
      *ret_tty = tty;
    }
    up(&tty_sem);
    return retval;
  }
  // One reference serves a line, or both ends of a pty together; release_one gives it back.
  if (!try_module_get(driver->owner)) {
    up(&tty_sem);
    return -ENODEV;
  }

  tty_struct* o_tty = nullptr;
  termios *tp = nullptr, *ltp = nullptr, *o_tp = nullptr, *o_ltp = nullptr;
  tty = make_line(driver, idx);
  if (!tty) goto fail_no_mem;
  {
    termios** tp_loc = termios_slot(driver, tty, idx);
    termios** ltp_loc = locked_slot(driver, tty, idx);
    if (!fill_termios(driver, tp_loc, ltp_loc, &tp, &ltp)) goto free_mem_out;
    termios** o_tp_loc = nullptr;
    termios** o_ltp_loc = nullptr;
    if (driver->type == TTY_DRIVER_TYPE_PTY) {
      o_tty = make_line(driver->other, idx);
      if (!o_tty) goto free_mem_out;
      o_tp_loc = termios_slot(driver->other, o_tty, idx);
      o_ltp_loc = locked_slot(driver->other, o_tty, idx);
      if (!fill_termios(driver->other, o_tp_loc, o_ltp_loc, &o_tp, &o_ltp)) goto free_mem_out;
      if (!outside_arrays(driver->other)) driver->other->ttys[idx] = o_tty;
      if (!*o_tp_loc) *o_tp_loc = o_tp;
      if (!*o_ltp_loc) *o_ltp_loc = o_ltp;
      o_tty->termios = *o_tp_loc;
      o_tty->termios_locked = *o_ltp_loc;
      driver->other->refcount++;
      // A master opened first puts one on the slave's count. A slave opened first leaves the
      // master's at 0, so the master can still be opened once.
      if (driver->subtype == PTY_TYPE_MASTER) o_tty->count++;
      tty->link = o_tty;
      o_tty->link = tty;
    }
    if (!outside_arrays(driver)) driver->ttys[idx] = tty;
    if (!*tp_loc) *tp_loc = tp;
    if (!*ltp_loc) *ltp_loc = ltp;
    tty->termios = *tp_loc;
    tty->termios_locked = *ltp_loc;
    driver->refcount++;
    tty->count++;
  }
  if (tty->ldisc.open) {
    // Unlike in tty_switch_ldisc, any nonzero answer counts as failure here.
    retval = tty->ldisc.open(tty);
    if (retval) goto release_mem_out;
  }
  if (o_tty && o_tty->ldisc.open) {
    retval = o_tty->ldisc.open(o_tty);
    if (retval) {
      // This end's discipline did open, so it is closed before its line is freed.
      if (tty->ldisc.close) tty->ldisc.close(tty);
      goto release_mem_out;
    }
  }
  *ret_tty = tty;
  up(&tty_sem);
  return 0;

release_mem_out:
  printk(KERN_INFO "init_dev: ldisc open failed, clearing slot %d\n", idx);
  tty_release_slots(tty, idx);
  up(&tty_sem);
  return retval;

free_mem_out:
  // What was not reached yet is still null, which kfree accepts.
  kfree(o_tp);
  kfree(o_ltp);
  kfree(o_tty);
  kfree(tp);
  kfree(ltp);
  kfree(tty);
fail_no_mem:
  module_put(driver->owner);
  up(&tty_sem);
  return -ENOMEM;
}


// Answers whether someone still slept on either queue, in which case release_dev lets them run and
// looks again.
bool wake_waiters(tty_struct* tty) {
  bool woke = false;
  if (waitqueue_active(&tty->read_wait)) {
    wake_up(&tty->read_wait);
    woke = true;
  }
  if (waitqueue_active(&tty->write_wait)) {
    wake_up(&tty->write_wait);
    woke = true;
  }
  return woke;
}

// Leaves the line with N_TTY's record, so that nothing later calls into a discipline module whose
// reference is gone.
void close_ldisc(tty_struct* tty) {
  if (tty->ldisc.close) tty->ldisc.close(tty);
  module_put(tty->ldisc.owner);
  tty->ldisc = ldiscs[N_TTY];
}

void release_dev(file* filp) {
  auto* tty = static_cast<tty_struct*>(filp->private_data);
  if (tty_paranoia_check(tty, filp->f_dentry->d_inode, "release_dev")) return;
  tty_count_check(tty, "release_dev");
  tty_fasync(-1, filp, 0);

  int idx = tty->index;
  bool pty_master = is_pty_master(tty);
  bool devpts = outside_arrays(tty->driver);
  tty_struct* o_tty = tty->link;

  if (idx < 0 || idx >= tty->driver->num) {
    printk(KERN_DEBUG "release_dev: bad idx when trying to free (%s)\n", tty->name);
    return;
  }
  // A line that is not the one in its slot must not be freed through that slot, so a mismatch ends
  // the release before anything is changed.
  if (!devpts) {
    if (tty != tty->driver->ttys[idx]) {
      printk(KERN_DEBUG "release_dev: driver.table[%d] not tty for (%s)\n", idx, tty->name);
      return;
    }
    if (tty->termios != tty->driver->termios[idx]) {
      printk(KERN_DEBUG "release_dev: driver.termios[%d] not termios for (%s)\n", idx, tty->name);
      return;
    }
    if (tty->termios_locked != tty->driver->termios_locked[idx]) {
      printk(KERN_DEBUG "release_dev: driver.termios_locked[%d] not termios_locked for (%s)\n", idx, tty->name);
      return;
    }
  }
  if (tty->driver->other && !devpts) {
    tty_driver* other = tty->driver->other;
    if (o_tty != other->ttys[idx]) {
      printk(KERN_DEBUG "release_dev: other->table[%d] not o_tty for (%s)\n", idx, tty->name);
      return;
    }
    if (o_tty->termios != other->termios[idx]) {
      printk(KERN_DEBUG "release_dev: other->termios[%d] not o_termios for (%s)\n", idx, tty->name);
      return;
    }
    if (o_tty->termios_locked != other->termios_locked[idx]) {
      printk(KERN_DEBUG "release_dev: other->termios_locked[%d] not o_termios_locked for (%s)\n", idx, tty->name);
      return;
    }
    if (o_tty->link != tty) {
      printk(KERN_DEBUG "release_dev: bad pty pointers\n");
      return;
    }
  }

  // Called at every release that gets this far, not just the last, and also after the driver's own
  // open failed. The count still includes this file.
  if (tty->driver->close) tty->driver->close(tty, filp);

  bool tty_closing, o_tty_closing;
  for (;;) {
    // The counts still include this open. A master closes while its slave is open once: the master
    // has 1 and the slave 2, so only the master is closing. When the slave closes later it has 1
    // and the master 0, and both are.
    tty_closing = tty->count <= 1;
    o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
    bool woke = false;
    if (tty_closing) woke |= wake_waiters(tty);
    if (o_tty_closing) woke |= wake_waiters(o_tty);
    if (!woke) break;
    printk(KERN_WARNING "release_dev: %s: read/write wait queue active!\n", tty->name);
    // The woken tasks get to run, and the counts are read anew because they can change meanwhile.
    schedule();
  }

  if (pty_master) {
    if (--o_tty->count < 0) {
      printk(KERN_WARNING "release_dev: bad pty slave count (%d) for %s\n", o_tty->count, o_tty->name);
      o_tty->count = 0;
    }
  }
  if (--tty->count < 0) {
    printk(KERN_WARNING "release_dev: bad tty->count (%d) for %s\n", tty->count, tty->name);
    tty->count = 0;
  }
  file_kill(filp);
  filp->private_data = nullptr;
  if (tty_closing) set_bit(TTY_CLOSING, &tty->flags);
  if (o_tty_closing) set_bit(TTY_CLOSING, &o_tty->flags);

  if (tty_closing || o_tty_closing) {
    // With either end closing, no task may keep the pair as its controlling terminal, since the
    // lines can be freed below.
    tty_clear_session(tty->session);
    if (o_tty) tty_clear_session(o_tty->session);
  }
  // While one end is in use both records stay, because they point to each other; the last close of
  // that end frees the pair.
  if (!tty_closing || (o_tty && !o_tty_closing)) return;

  close_ldisc(tty);
  tty->termios->c_line = N_TTY;
  if (o_tty) close_ldisc(o_tty);

  clear_bit(TTY_DONT_FLIP, &tty->flags);
  tty->flip.work.pending = 0;
  del_timer_sync(&tty->flip.work.timer);
  // Waits for work already queued, which would otherwise run with a freed tty.
  flush_scheduled_work();
  tty_release_slots(tty, idx);
}

void release_one(tty_struct* tty, int idx, bool own_reference) {
  tty_driver* d = tty->driver;
  if (!outside_arrays(d)) d->ttys[idx] = nullptr;
  if ((d->flags & TTY_DRIVER_RESET_TERMIOS) && !outside_arrays(d)) {
    kfree(d->termios[idx]);
    d->termios[idx] = nullptr;
    kfree(d->termios_locked[idx]);
    d->termios_locked[idx] = nullptr;
  }
  tty->magic = 0;
  d->refcount--;
  spin_lock(&files_lock);
  list_del_init(&tty->tty_files);
  spin_unlock(&files_lock);
  // The driver's record may belong to the module, so d is not touched after this.
  if (own_reference) module_put(d->owner);
  kfree(tty);
}

}  // namespace

void tty_clear_session(int session) {
  // A line that no session leader has claimed carries session 0, and there is nothing to clear.
  if (session <= 0) return;
  task_struct* p;
  read_lock(&tasklist_lock);
  do_each_task_pid(session, PIDTYPE_SID, p) p->signal->tty = nullptr;
  read_unlock(&tasklist_lock);
}

void tty_release_slots(tty_struct* tty, int idx) {
  // The linked end goes first and without a module reference: the pair holds a single one, given
  // back after the last use of both drivers.
  if (tty->link) release_one(tty->link, idx, false);
  release_one(tty, idx, true);
}

int tty_open(inode* inode, file* filp) {
  dev_t device = inode->i_rdev;
  // /dev/tty and /dev/console add FILE_FL_NONBLOCK for the driver's open; the file's own flags
  // come back after it, also before a retry.
  u16 saved_flags = (u16)filp->f_flags;
  for (;;) {
    int noctty = filp->f_flags & FILE_FL_NOCTTY;
    int index = 0;
    tty_driver* driver = nullptr;
    if (device == MKDEV(TTYAUX_MAJOR, 0)) {
      tty_struct* own = current->signal->tty;
      if (!own) return -ENXIO;
      driver = own->driver;
      index = own->index;
      filp->f_flags |= FILE_FL_NONBLOCK;
    } else if (device == MKDEV(TTYAUX_MAJOR, 1)) {
      // The first console that names a tty driver is taken; its device function sets the index as
      // well.
      for (console* c = console_drivers; c; c = c->next) {
        if (!c->device) continue;
        driver = c->device(c, &index);
        if (driver) break;
      }
      if (!driver) return -ENODEV;
      filp->f_flags |= FILE_FL_NONBLOCK;
      noctty = 1;
    } else {
      driver = get_tty_driver(device, &index);
      if (!driver) return -ENODEV;
    }

    tty_struct* tty = nullptr;
    int retval = init_dev(driver, index, &tty);
    if (retval) return retval;
    filp->private_data = tty;
    // tty_count_check counts the files on this list, so the file has to join it before the check.
    file_move(filp, &tty->tty_files);
    tty_count_check(tty, "tty_open");
    if (is_pty_master(tty)) noctty = 1;
    retval = tty->driver->open ? tty->driver->open(tty, filp) : -ENODEV;
    filp->f_flags = saved_flags;
    if (!retval && test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN)) retval = -EBUSY;
    if (retval) {
      // init_dev has already counted this open, so a failed one is taken back like a close.
      release_dev(filp);
      // Without a pending signal -ERESTARTSYS means trying again, from the lookup on, since
      // release_dev may have freed the line.
      if (retval != -ERESTARTSYS || signal_pending(current)) return retval;
      schedule();
      // If the file was switched to the dead operations in between, the retry needs the live ones
      // back.
      if (filp->f_op == &dead_tty_file_ops) filp->f_op = &tty_file_ops;
      continue;
    }
    // Only a session leader without a terminal gets one, and only a line with session 0; a leader
    // of another session that opens a claimed line gains no controlling terminal.
    if (!noctty && current->signal->leader && !current->signal->tty && tty->session == 0) {
      task_lock(current);
      current->signal->tty = tty;
      task_unlock(current);
      current->signal->tty_old_pgrp = 0;
      tty->session = current->signal->session;
      tty->pgrp = process_group(current);
    }
    return 0;
  }
}

int tty_file_release(inode*, file* filp) {
  lock_kernel();
  release_dev(filp);
  unlock_kernel();
  return 0;
}

file_operations tty_file_ops = {
    .llseek = no_llseek, .read = tty_read, .write = tty_write, .poll = tty_poll, .ioctl = tty_ioctl,
    .open = tty_open, .release = tty_file_release, .fasync = tty_fasync};
// Differs from tty_file_ops in write alone, and tty_console_file knows a console file by that
// pointer.
file_operations console_file_ops = {
    .llseek = no_llseek, .read = tty_read, .write = redirected_tty_write, .poll = tty_poll, .ioctl = tty_ioctl,
    .open = tty_open, .release = tty_file_release, .fasync = tty_fasync};
// There is no open here, but release stays the usual one, so such a file still gives back its
// count.
file_operations dead_tty_file_ops = {
    .llseek = no_llseek, .read = dead_tty_read, .write = dead_tty_write, .poll = dead_tty_poll,
    .ioctl = dead_tty_ioctl, .release = tty_file_release};

void console_init(void) {
  // Has to precede the first line, which copies this slot in tty_struct_init.
  tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
  for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; call++) (*call)();
}

namespace {

int tty_class_init(void) {
  tty_device_class = class_simple_create(nullptr, "tty");
  // class_simple_create reports failure as an error pointer, so a null check would miss it.
  if (IS_ERR(tty_device_class)) return (int)PTR_ERR(tty_device_class);
  return 0;
}

// A node of major 5 with its cdev, region and class device; the system cannot go on without.
void register_aux(cdev* c, file_operations* fops, u32 minor, const char* region, const char* panic_text,
                  const char* class_name) {
  cdev_init(c, fops);
  if (cdev_add(c, MKDEV(TTYAUX_MAJOR, minor), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, minor), 1, region) < 0)
    panic("%s", panic_text);
  class_simple_device_add(tty_device_class, MKDEV(TTYAUX_MAJOR, minor), nullptr, "%s", class_name);
}

// tty_open tells the two nodes apart by minors 0 and 1, so the numbers there and here must agree.
int tty_init(void) {
  register_aux(&tty_aux_cdev, &tty_file_ops, 0, "/dev/tty", "Couldn't register /dev/tty driver\n", "tty");
  register_aux(&console_aux_cdev, &console_file_ops, 1, "/dev/console", "Couldn't register /dev/console driver\n",
               "console");
  return 0;
}

}  // namespace

// The postcore level runs before that of __initcall, so the class exists when tty_init adds its
// two devices.
postcore_initcall(tty_class_init);
__initcall(tty_init);

}  // namespace tavro
