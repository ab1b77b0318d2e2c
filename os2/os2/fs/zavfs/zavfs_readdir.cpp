// Listing the drive file system's directories. The OS/2 directory is searched once, when it is
// opened (and again at fsync or a seek to 0), into a listing sorted byte by byte; readdir hands
// its entries out by position. An entry's number is found when it is first handed out, by
// looking its name up as a walk would, so that it agrees with what lookup gives; an entry
// whose name no longer resolves is skipped.
#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/namei.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvdaemon.h"
#include "os2/qvmemobj.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u32 kFindBuf = 289;         // one FILEFINDBUF4
constexpr u32 kFindAttr = 0x16;       // directories, hidden and system files too
constexpr u32 kNoMoreFiles = 18;      // a drive's root has no "." or "..": nothing found
constexpr loff_t kLastPos = 65536;
constexpr u32 kTypeDir = 4, kTypeOther = 8;

zavfs_filep_priv_d* priv(file* filp) { return static_cast<zavfs_filep_priv_d*>(filp->private_data); }

// The entries' pointers into their own fullname, after the records were moved.
void point(zavfs_dirent* e, u32 root_len, u32 prefix_len) {
  e->xname = e->fullname + root_len;
  e->name = e->fullname + prefix_len;
}

bool before(const zavfs_dirent& a, const zavfs_dirent& b) {
  return strncmp(a.fullname, b.fullname, ZAVFS_PATH) < 0;
}

void swap(zavfs_dirent* a, zavfs_dirent* b, zavfs_dirent* spare) {
  *spare = *a;
  *a = *b;
  *b = *spare;
}

// Heap sort in place: the listing may hold thousands of 276-byte records.
void sort_entries(zavfs_dirent* e, u32 n, zavfs_dirent* spare) {
  auto sift = [&](u32 root, u32 end) {
    for (u32 child; (child = 2 * root + 1) < end; root = child) {
      if (child + 1 < end && before(e[child], e[child + 1])) child++;
      if (!before(e[root], e[child])) return;
      swap(&e[root], &e[child], spare);
    }
  };
  for (u32 i = n / 2; i-- > 0;) sift(i, n);
  for (u32 end = n; end > 1; end--) {
    swap(&e[0], &e[end - 1], spare);
    sift(0, end - 1);
  }
}

int fod_open(inode*, file* filp) {
  auto* p = static_cast<zavfs_filep_priv_d*>(kmalloc(sizeof(zavfs_filep_priv_d), GFP_KERNEL));
  if (!p) return -ENOMEM;
  memset(p, 0, sizeof *p);
  filp->private_data = p;
  int err = zavfs_reopen_dir(filp);
  if (err) {
    filp->private_data = nullptr;
    kfree(p);
  }
  return err;
}

int fod_release(inode*, file* filp) {
  zavfs_filep_priv_d* p = priv(filp);
  if (p) {
    kfree(p->dirents);
    kfree(p->dirinfo);
    kfree(p);
    filp->private_data = nullptr;
  }
  return 0;
}

int fod_fsync(file* filp, dentry*, int) { return priv(filp) ? zavfs_reopen_dir(filp) : -ENOMEM; }

// rewinddir and seekdir: a position of the listing, 0 taking the listing again.
loff_t fod_llseek(file* filp, loff_t offset, int origin) {
  zavfs_filep_priv_d* p = priv(filp);
  if (!p || origin != 0 || offset < 0 || offset > (loff_t)p->num_ents) return -EINVAL;
  inode* dir = filp->f_dentry->d_inode;
  down(&dir->i_sem);
  loff_t result = offset;
  if (offset == 0) {
    int err = zavfs_reopen_dir(filp);
    if (err) result = err;
  } else {
    filp->f_pos = offset;
  }
  up(&dir->i_sem);
  return result;
}

int fod_readdir(file* filp, void* dirent, filldir_t filldir) {
  zavfs_filep_priv_d* p = priv(filp);
  dentry* dir = filp->f_dentry;
  for (; p && filp->f_pos <= kLastPos && filp->f_pos < (loff_t)p->num_ents; filp->f_pos++) {
    zavfs_dirent* e = &p->dirents[(u32)filp->f_pos];
    if (e->ino == ZAVFS_INO_UNRESOLVED) {
      if (!strcmp(e->name, "."))
        e->ino = dir->d_inode->i_ino;
      else if (!strcmp(e->name, ".."))
        e->ino = dir->d_parent->d_inode->i_ino;
    }
    if (e->ino == ZAVFS_INO_UNRESOLVED) {
      // Under the i_sem vfs_readdir holds, from this directory: the name as a walk meets it.
      dentry* d = lookup_one_len(e->name, dir, (int)strlen(e->name));
      if (IS_ERR(d)) continue;
      bool found = d->d_inode != nullptr;
      if (found) e->ino = d->d_inode->i_ino;
      dput(d);
      // Gone since the listing, or a name that no longer resolves.
      if (!found) continue;
    }
    if (filldir(dirent, e->name, (int)strlen(e->name), filp->f_pos, e->ino, e->type) < 0) break;
  }
  return 0;
}

}  // namespace

int zavfs_reopen_dir(file* filp) {
  inode* dir = filp->f_dentry->d_inode;
  const char* root = ZAVFS_SB(dir->i_sb)->rootpath;
  const char* path = ZAVFS_I(dir)->linkinfo.name;
  zavfs_fileinfo* info = zavfs_get_fullfileinfo(path, root);
  if (!info) return -ENOMEM;
  // The daemon counts "." and ".." among the subdirectories.
  s32 counted = info->num_subdirs + info->num_files;
  zavfs_free_fileinfo(info);
  u32 capacity = counted > 0 ? (u32)counted : 0;
  if (capacity > kLastPos + 1) capacity = (u32)kLastPos + 1;
  zavfs_dirent* spare = static_cast<zavfs_dirent*>(kmalloc(sizeof(zavfs_dirent), GFP_KERNEL));
  zavfs_dirent* entries =
      capacity ? static_cast<zavfs_dirent*>(kmalloc(sizeof(zavfs_dirent) * capacity, GFP_KERNEL)) : nullptr;
  u8* find = nullptr;
  char *pattern = nullptr, *prefix = nullptr;
  int err = QV_alloc_objects(1, kFindBuf + 2 * ZAVFS_PATH, GFP_KERNEL, &find);
  if (!spare || (capacity && !entries) || err) {
    kfree(spare);
    kfree(entries);
    if (!err) kfree(find);
    return -ENOMEM;
  }
  pattern = reinterpret_cast<char*>(find + kFindBuf);
  prefix = pattern + ZAVFS_PATH;
  snprintf(pattern, ZAVFS_PATH, "%s/*", path);
  u32 prefix_len = (u32)snprintf(prefix, ZAVFS_PATH, "%s/", path);
  u32 root_len = strnlen(root, ZAVFS_PATH);
  u32 n = 0;
  u32 hdir = 0xFFFFFFFF, count = 1;
  memset(find, 0, kFindBuf);
  int rc = QV_DOSFINDFIRST(pattern, &hdir, kFindAttr, find, kFindBuf, &count, 2);
  if (rc && rc != (int)kNoMoreFiles) {
    kfree(spare);
    kfree(entries);
    kfree(find);
    return -ENOENT;
  }
  while (rc == 0 && count && n < capacity && prefix_len < ZAVFS_PATH_MAX) {
    zavfs_dirent* e = &entries[n++];
    memset(e, 0, sizeof *e);
    u32 len = find[32];
    memcpy(e->fullname, prefix, prefix_len);
    if (len > ZAVFS_PATH_MAX - prefix_len) len = ZAVFS_PATH_MAX - prefix_len;
    memcpy(e->fullname + prefix_len, find + 33, len);
    e->ino = ZAVFS_INO_UNRESOLVED;
    u32 attr;
    memcpy(&attr, find + 24, 4);
    e->type = (attr & ZAVFS_FILE_DIRECTORY) ? kTypeDir : kTypeOther;
    count = 1;
    rc = QV_DOSFINDNEXT(hdir, find, kFindBuf, &count);
  }
  if (hdir != 0xFFFFFFFF) QV_DOSFINDCLOSE(hdir);
  sort_entries(entries, n, spare);
  for (u32 i = 0; i < n; i++) point(&entries[i], root_len, prefix_len);
  zavfs_filep_priv_d* p = priv(filp);
  kfree(p->dirents);
  kfree(p->dirinfo);
  p->dirents = entries;
  p->dirinfo = spare;
  p->num_ents = n;
  filp->f_pos = 0;
  kfree(find);
  return 0;
}

const file_operations zavfs_dir_fops = {
    .owner = nullptr,
    .llseek = fod_llseek,
    .read = generic_read_dir,
    .aio_read = nullptr,
    .write = nullptr,
    .aio_write = nullptr,
    .readdir = fod_readdir,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .open = fod_open,
    .flush = nullptr,
    .release = fod_release,
    .fsync = fod_fsync,
};

}  // namespace tavro
