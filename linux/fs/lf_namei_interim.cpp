// Stand-in for the path walk's look-up of one name, until the path walk exists: the cached
// dentry, else a new one the directory's lookup fills (a negative one stays hashed).
#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"

namespace tavro {

dentry* qv_lookup_hash_interim(qstr* name, dentry* base) {
  dentry* d = d_lookup(base, name);
  if (d) return d;
  inode* dir = base->d_inode;
  dentry* fresh = d_alloc(base, name);
  if (!fresh) return ERR_PTR<dentry>(-ENOMEM);
  d = dir->i_op->lookup(dir, fresh, nullptr);
  if (!d) return fresh;
  dput(fresh);
  return d;
}

}  // namespace tavro
