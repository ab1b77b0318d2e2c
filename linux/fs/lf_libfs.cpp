// lf_libfs: the routines of file systems whose contents live only in the dentry and inode
// caches. A directory is its dentry's children; a listing walks them with a cursor dentry
// kept among them; a file is a dentry pinned by one extra reference; its pages are the only
// copy of its data. Also the constructors of pseudo instances, filled instances and the
// pinned internal mounts.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/time.h"

namespace tavro {

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

spinlock_t pin_fs_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr u32 kNameMax = 255;
constexpr u32 kBlockSize = PAGE_SIZE;
constexpr u32 kPseudoBlockSize = 1024;
constexpr u8 kPseudoBlockBits = 10;
constexpr int kSeekSet = 0, kSeekCur = 1;
constexpr unsigned int kDirType = 4;

const unsigned char kCursorName[] = ".";
const qstr cursor_name = {kCursorName, 1, 0};

dentry* child_of(list_head* l) { return list_entry(l, dentry, d_child); }

bool live(const dentry* d) { return !d_unhashed(d) && d->d_inode; }

void stamp(inode* i, timespec now) { i->i_atime = i->i_mtime = i->i_ctime = now; }

const super_operations default_ops = {.statfs = simple_statfs};
const super_operations simple_super_operations = {.statfs = simple_statfs};

}  // namespace

int simple_getattr(vfsmount*, dentry* dentry, kstat* stat) {
  inode* inode = dentry->d_inode;
  generic_fillattr(inode, stat);
  stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
  return 0;
}
EXPORT_SYMBOL(simple_getattr);

int simple_statfs(super_block* sb, kstatfs* buf) {
  buf->f_type = sb->s_magic;
  buf->f_bsize = kBlockSize;
  buf->f_namelen = kNameMax;
  return 0;
}
EXPORT_SYMBOL(simple_statfs);

// Whatever exists is in the cache already: a look-up that reaches here finds nothing.
dentry* simple_lookup(inode*, dentry* dentry, nameidata*) {
  if (dentry->d_name.len > kNameMax) return ERR_PTR<tavro::dentry>(-ENAMETOOLONG);
  d_instantiate(dentry, nullptr);
  d_rehash(dentry);
  return nullptr;
}
EXPORT_SYMBOL(simple_lookup);

int simple_sync_file(file*, dentry*, int) { return 0; }
EXPORT_SYMBOL(simple_sync_file);

int dcache_dir_open(inode*, file* file) {
  file->private_data = d_alloc(file->f_dentry, &cursor_name);
  return file->private_data ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(dcache_dir_open);

int dcache_dir_close(inode*, file* file) {
  dput(static_cast<dentry*>(file->private_data));
  return 0;
}
EXPORT_SYMBOL(dcache_dir_close);

loff_t dcache_dir_lseek(file* file, loff_t offset, int origin) {
  inode* dir = file->f_dentry->d_inode;
  down(&dir->i_sem);
  if (origin == kSeekCur) {
    offset += file->f_pos;
  } else if (origin != kSeekSet) {
    up(&dir->i_sem);
    return -EINVAL;
  }
  if (offset < 0) {
    up(&dir->i_sem);
    return -EINVAL;
  }
  if (offset != file->f_pos) {
    file->f_pos = offset;
    if (offset >= 2) {
      dentry* cursor = static_cast<dentry*>(file->private_data);
      list_head* head = &file->f_dentry->d_subdirs;
      loff_t n = offset - 2;
      spin_lock(&dcache_lock);
      list_del(&cursor->d_child);
      list_head* p = head->next;
      while (n && p != head) {
        if (live(child_of(p))) n--;
        p = p->next;
      }
      list_add_tail(&cursor->d_child, p);
      spin_unlock(&dcache_lock);
    }
  }
  up(&dir->i_sem);
  return offset;
}
EXPORT_SYMBOL(dcache_dir_lseek);

// filldir may fault on a program's buffer: dcache_lock is let go around every call, and the
// cursor holds the place meanwhile.
int dcache_readdir(file* filp, void* dirent, filldir_t filldir) {
  dentry* dentry = filp->f_dentry;
  tavro::dentry* cursor = static_cast<tavro::dentry*>(filp->private_data);
  list_head* head = &dentry->d_subdirs;
  if (filp->f_pos == 0) {
    if (filldir(dirent, ".", 1, filp->f_pos, dentry->d_inode->i_ino, kDirType) < 0) return 0;
    filp->f_pos++;
  }
  if (filp->f_pos == 1) {
    spin_lock(&dcache_lock);
    ino_t parent = dentry->d_parent->d_inode->i_ino;
    spin_unlock(&dcache_lock);
    if (filldir(dirent, "..", 2, filp->f_pos, parent, kDirType) < 0) return 0;
    filp->f_pos++;
  }
  spin_lock(&dcache_lock);
  if (filp->f_pos == 2) list_move(&cursor->d_child, head);
  for (list_head* p = cursor->d_child.next; p != head; p = cursor->d_child.next) {
    tavro::dentry* next = child_of(p);
    if (!live(next)) {
      // Passed by: the cursor steps over it.
      list_move(&cursor->d_child, p);
      continue;
    }
    spin_unlock(&dcache_lock);
    int answer = filldir(dirent, reinterpret_cast<const char*>(next->d_name.name), (int)next->d_name.len,
                         filp->f_pos, next->d_inode->i_ino, (next->d_inode->i_mode >> 12) & 15);
    if (answer < 0) return 0;
    spin_lock(&dcache_lock);
    // The child may have gone meanwhile: the cursor goes behind where it was linked.
    list_move(&cursor->d_child, &next->d_child);
    filp->f_pos++;
  }
  spin_unlock(&dcache_lock);
  return 0;
}
EXPORT_SYMBOL(dcache_readdir);

ssize_t generic_read_dir(file*, char*, size_t, loff_t*) { return -EISDIR; }
EXPORT_SYMBOL(generic_read_dir);

const file_operations simple_dir_operations = {
    .owner = nullptr,
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .aio_read = nullptr,
    .write = nullptr,
    .aio_write = nullptr,
    .readdir = dcache_readdir,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .open = dcache_dir_open,
    .flush = nullptr,
    .release = dcache_dir_close,
};
EXPORT_SYMBOL(simple_dir_operations);

const inode_operations simple_dir_inode_operations = {.create = nullptr, .lookup = simple_lookup};
EXPORT_SYMBOL(simple_dir_inode_operations);

super_block* get_sb_pseudo(file_system_type* fs_type, const char* name, const super_operations* ops, u32 magic) {
  super_block* s = sget(fs_type, nullptr, set_anon_super, nullptr);
  if (IS_ERR(s)) return s;
  s->s_flags = SB_NOUSER;
  s->s_maxbytes = -1;  // all ones
  s->s_blocksize = kPseudoBlockSize;
  s->s_blocksize_bits = kPseudoBlockBits;
  s->s_magic = magic;
  s->s_op = ops ? ops : &default_ops;
  inode* root = new_inode(s);
  if (root) {
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_uid = root->i_gid = 0;
    stamp(root, current_kernel_time());
    qstr d_name = {reinterpret_cast<const unsigned char*>(name), (u32)strlen(name), 0};
    dentry* dentry = d_alloc(nullptr, &d_name);
    if (dentry) {
      dentry->d_sb = s;
      dentry->d_parent = dentry;
      d_instantiate(dentry, root);
      s->s_root = dentry;
      s->s_flags |= SB_ACTIVE;
      return s;
    }
    iput(root);
  }
  up_write(&s->s_umount);
  deactivate_super(s);
  return ERR_PTR<super_block>(-ENOMEM);
}

int simple_link(dentry* old_dentry, inode* dir, dentry* dentry) {
  inode* inode = old_dentry->d_inode;
  timespec now = current_kernel_time();
  inode->i_ctime = dir->i_ctime = dir->i_mtime = now;
  inode->i_nlink++;
  atomic_inc(&inode->i_count);
  // The pin: the file's only record.
  dget(dentry);
  d_instantiate(dentry, inode);
  return 0;
}
EXPORT_SYMBOL(simple_link);

int simple_empty(dentry* dentry) {
  int ret = 1;
  spin_lock(&dcache_lock);
  for (list_head* l = dentry->d_subdirs.next; l != &dentry->d_subdirs; l = l->next) {
    if (live(child_of(l))) {
      ret = 0;
      break;
    }
  }
  spin_unlock(&dcache_lock);
  return ret;
}
EXPORT_SYMBOL(simple_empty);

int simple_unlink(inode* dir, dentry* dentry) {
  inode* inode = dentry->d_inode;
  timespec now = current_kernel_time();
  inode->i_ctime = dir->i_ctime = dir->i_mtime = now;
  inode->i_nlink--;
  dput(dentry);
  return 0;
}
EXPORT_SYMBOL(simple_unlink);

int simple_rmdir(inode* dir, dentry* dentry) {
  if (!simple_empty(dentry)) return -ENOTEMPTY;
  dentry->d_inode->i_nlink--;
  simple_unlink(dir, dentry);
  dir->i_nlink--;
  return 0;
}
EXPORT_SYMBOL(simple_rmdir);

int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  inode* inode = old_dentry->d_inode;
  bool they_are_dirs = S_ISDIR(inode->i_mode);
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (new_dentry->d_inode) {
    simple_unlink(new_dir, new_dentry);
    if (they_are_dirs) old_dir->i_nlink--;
  } else if (they_are_dirs) {
    old_dir->i_nlink--;
    new_dir->i_nlink++;
  }
  timespec now = current_kernel_time();
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = now;
  return 0;
}
EXPORT_SYMBOL(simple_rename);

int simple_readpage(file*, page* page) {
  memset(page_address(page), 0, PAGE_SIZE);
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}
EXPORT_SYMBOL(simple_readpage);

// Pages are mapped at their kernel address for as long as they exist: the temporary mapping
// of the page is that address.
int simple_prepare_write(file*, page* page, unsigned int from, unsigned int to) {
  if (!PageUptodate(page)) {
    if (to - from != PAGE_SIZE) {
      auto* kaddr = static_cast<u8*>(page_address(page));
      memset(kaddr, 0, from);
      memset(kaddr + to, 0, PAGE_SIZE - to);
        }
    SetPageUptodate(page);
  }
  return 0;
}
EXPORT_SYMBOL(simple_prepare_write);

int simple_commit_write(file*, page* page, unsigned int, unsigned int to) {
  inode* inode = page->mapping->host;
  loff_t pos = ((loff_t)page->index << PAGE_SHIFT) + to;
  if (pos > inode->i_size) i_size_write(inode, pos);
  set_page_dirty(page);
  return 0;
}
EXPORT_SYMBOL(simple_commit_write);

int simple_fill_super(super_block* s, int magic, tree_descr* files) {
  s->s_blocksize = kBlockSize;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = (u32)magic;
  s->s_op = &simple_super_operations;
  timespec now = current_kernel_time();
  inode* inode = new_inode(s);
  if (!inode) return -ENOMEM;
  inode->i_mode = S_IFDIR | 0755;
  inode->i_uid = inode->i_gid = 0;
  inode->i_blksize = kBlockSize;
  inode->i_blocks = 0;
  stamp(inode, now);
  inode->i_op = &simple_dir_inode_operations;
  inode->i_fop = &simple_dir_operations;
  dentry* root = d_alloc_root(inode);
  if (!root) {
    iput(inode);
    return -ENOMEM;
  }
  for (int i = 0; !files->name || files->name[0]; i++, files++) {
    if (!files->name) continue;
    qstr name = {reinterpret_cast<const unsigned char*>(files->name), (u32)strlen(files->name), 0};
    name.hash = full_name_hash(name.name, name.len);
    dentry* dentry = d_alloc(root, &name);
    if (!dentry) goto out;
    inode = new_inode(s);
    if (!inode) {
      dput(dentry);
      goto out;
    }
    inode->i_mode = (umode_t)(S_IFREG | files->mode);
    inode->i_uid = inode->i_gid = 0;
    inode->i_blksize = kBlockSize;
    inode->i_blocks = 0;
    stamp(inode, now);
    inode->i_fop = files->ops;
    inode->i_ino = (ino_t)i;
    d_instantiate(dentry, inode);
    d_rehash(dentry);
  }
  s->s_root = root;
  return 0;
out:
  // Nothing made so far is left: the unpinned children are freed, and with them the
  // references they hold on the root.
  d_genocide(root);
  shrink_dcache_parent(root);
  dput(root);
  return -ENOMEM;
}
EXPORT_SYMBOL(simple_fill_super);

// The mount do_kern_mount hands back carries one reference; each pin takes its own, so that
// the last release tears the instance down. Of two first pins racing, the later mount goes.
int simple_pin_fs(const char* name, vfsmount** mount, int* count) {
  vfsmount* mnt = nullptr;
  spin_lock(&pin_fs_lock);
  if (!*mount) {
    spin_unlock(&pin_fs_lock);
    mnt = do_kern_mount(name, 0, name, nullptr);
    if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
    spin_lock(&pin_fs_lock);
    if (!*mount) *mount = mnt;
  }
  mntget(*mount);
  ++*count;
  spin_unlock(&pin_fs_lock);
  mntput(mnt);
  return 0;
}
EXPORT_SYMBOL(simple_pin_fs);

void simple_release_fs(vfsmount** mount, int* count) {
  spin_lock(&pin_fs_lock);
  vfsmount* mnt = *mount;
  if (!--*count) *mount = nullptr;
  spin_unlock(&pin_fs_lock);
  mntput(mnt);
}
EXPORT_SYMBOL(simple_release_fs);

}  // namespace tavro
