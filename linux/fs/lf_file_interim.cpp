// Stand-ins for the file references and write denial that mapped areas use, until the file
// layer exists. Each keeps its real signature and the least it can honestly do.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/spinlock.h"
#include "os2/qv_host_services.h"

namespace tavro {

// Releasing a file is the file layer's: until it exists the last reference is only reported.
void fput(file* f) {
  if (atomic_dec_and_test(&f->f_count)) QV_not_implemented("__fput", "lf_file_table");
}
EXPORT_SYMBOL(fput);

int deny_write_access(file* f) {
  inode* i = f->f_dentry->d_inode;
  spin_lock(&i->i_lock);
  if (atomic_read(&i->i_writecount) > 0) {
    spin_unlock(&i->i_lock);
    return -ETXTBSY;
  }
  atomic_dec(&i->i_writecount);
  spin_unlock(&i->i_lock);
  return 0;
}

// No lock record can be made before the lock layer exists, so a lock found on the inode can
// only be another owner's.
int locks_mandatory_locked(inode* inode) { return inode->i_flock ? -EAGAIN : 0; }

}  // namespace tavro
