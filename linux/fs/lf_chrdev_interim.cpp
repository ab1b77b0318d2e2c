// Stand-ins for the character-device registry until it exists: a registration is recorded and
// answered 0, unless a test asked for the next one to be refused; nothing can open the device
// before the file layer exists.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/module.h"

namespace tavro {

qv_chrdev_interim_trace qv_chrdev_interim;

int register_chrdev(unsigned int major, const char* name, file_operations* fops) {
  if (qv_chrdev_interim.refuse_next) {
    qv_chrdev_interim.refuse_next = false;
    return -EBUSY;
  }
  qv_chrdev_interim.registered++;
  qv_chrdev_interim.major = major;
  qv_chrdev_interim.name = name;
  qv_chrdev_interim.fops = fops;
  return 0;
}
EXPORT_SYMBOL(register_chrdev);

int unregister_chrdev(unsigned int major, const char* name) {
  qv_chrdev_interim.unregistered++;
  qv_chrdev_interim.major = major;
  qv_chrdev_interim.name = name;
  return 0;
}
EXPORT_SYMBOL(unregister_chrdev);

void chrdev_init(void) {}

// No device can be reached through a node yet.
namespace {
int no_device_open(inode*, file*) { return -ENXIO; }
}  // namespace

file_operations def_chr_fops = fops_with_open(no_device_open);
void cd_forget(inode* inode) { inode->i_cdev = nullptr; }
void cdev_put(cdev*) {}
EXPORT_SYMBOL(cdev_put);

}  // namespace tavro
