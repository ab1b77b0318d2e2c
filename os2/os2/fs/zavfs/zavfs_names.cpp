// Names and OS/2 paths of the drive file system. OS/2 names are case-insensitive (ASCII only,
// as the machine folds), ignore trailing dots and blanks and forbid a set of bytes; the dentry
// cache is made to meet names the same way. Every OS/2 path below a directory is made by one
// builder that checks the name first: OS/2 itself splits at '\' and '/' and applies "..", so
// an unchecked name could reach a file outside the installation root or another drive.
#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvzavfs.h"

namespace tavro {

namespace {

bool forbidden(u8 c) {
  if (c < 32) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

bool is_dots(const unsigned char* name, u32 len) {
  return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

int zavfs_d_hash(dentry*, qstr* q) {
  u32 len = q->len;
  zavfs_adjust_length(q->name, &len);
  u32 hash = 0;
  for (u32 i = 0; i < len; i++) {
    u32 c = zavfs_upcase(q->name[i]);
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  q->hash = hash;
  return 0;
}

int zavfs_d_compare(dentry*, qstr* cached, qstr* name) {
  u32 alen = cached->len, blen = name->len;
  zavfs_adjust_length(cached->name, &alen);
  if (zavfs_chk_name(name->name, &blen)) return 1;  // an invalid name never meets an entry
  return zavfs_compare_names(nullptr, cached->name, alen, name->name, blen, 0) != 0;
}

}  // namespace

const dentry_operations zavfs_dentry_operations = {nullptr, zavfs_d_hash, zavfs_d_compare,
                                                   nullptr, nullptr, nullptr};

u8 zavfs_upcase(u8 c) { return c >= 'a' && c <= 'z' ? (u8)(c - 'a' + 'A') : c; }

void zavfs_adjust_length(const unsigned char* name, u32* len) {
  if (is_dots(name, *len)) return;
  while (*len && (name[*len - 1] == '.' || name[*len - 1] == ' ')) (*len)--;
}

int zavfs_chk_name(const unsigned char* name, u32* len) {
  if (*len > ZAVFS_NAME_MAX) return -ENAMETOOLONG;
  zavfs_adjust_length(name, len);
  if (*len == 0) return -EINVAL;
  for (u32 i = 0; i < *len; i++)
    if (forbidden(name[i])) return -EINVAL;
  if (is_dots(name, *len)) return -EINVAL;
  return 0;
}

int zavfs_compare_names(super_block*, const unsigned char* a, u32 alen, const unsigned char* b,
                        u32 blen, int flag) {
  if (flag) return -1;
  u32 n = alen < blen ? alen : blen;
  for (u32 i = 0; i < n; i++) {
    u8 x = zavfs_upcase(a[i]), y = zavfs_upcase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (alen == blen) return 0;
  return alen < blen ? -1 : 1;
}

void zavfs_set_dentry_operations(dentry* d) { d->d_op = &zavfs_dentry_operations; }

int zavfs_build_path(char* out, const char* dir_path, const unsigned char* name, u32 len) {
  int err = zavfs_chk_name(name, &len);
  if (err) return err;
  u32 dlen = strnlen(dir_path, ZAVFS_PATH);
  bool sep = dlen && dir_path[dlen - 1] != '/';
  if (dlen + (sep ? 1 : 0) + len > ZAVFS_PATH_MAX) return -ENAMETOOLONG;
  memmove(out, dir_path, dlen);
  if (sep) out[dlen++] = '/';
  memcpy(out + dlen, name, len);
  out[dlen + len] = 0;
  return 0;
}

void zavfs_set_inode_path(inode* inode, const char* path) {
  zavfs_inode_info* zi = ZAVFS_I(inode);
  strlcpy(zi->linkinfo.name, path, ZAVFS_PATH);
  u32 root = strnlen(ZAVFS_SB(inode->i_sb)->rootpath, ZAVFS_PATH);
  u32 len = strnlen(zi->linkinfo.name, ZAVFS_PATH);
  zi->linkinfo.xname = zi->linkinfo.name + (root < len ? root : len);
}

// The utility device's conversion: the Linux path of an OS/2 path under a mounted instance's
// root. The root matches only as a whole component, so C:\ROOT2 is not under C:\ROOT.
int QV_os2path_to_qv(const char* os2path, char* qvpath) {
  char path[ZAVFS_PATH];
  u32 len = strnlen(os2path, ZAVFS_PATH);
  if (len == ZAVFS_PATH) return -ENAMETOOLONG;
  for (u32 i = 0; i <= len; i++) path[i] = os2path[i] == '\\' ? '/' : os2path[i];
  list_head* pos;
  list_for_each(pos, &zavfs_sblist) {
    zavfs_super_info* si = list_entry(pos, zavfs_super_info, list);
    u32 n = strnlen(si->rootpath, ZAVFS_PATH);
    if (n > len || strnicmp(path, si->rootpath, n) || (path[n] && path[n] != '/')) continue;
    const char* rest = path + n;
    while (*rest == '/') rest++;
    u32 xlen = strnlen(si->xrootpath, ZAVFS_PATH), rlen = strnlen(rest, ZAVFS_PATH);
    bool sep = rlen && (xlen == 0 || si->xrootpath[xlen - 1] != '/');
    if (xlen + (sep ? 1 : 0) + rlen > ZAVFS_PATH_MAX) return -ENAMETOOLONG;
    memcpy(qvpath, si->xrootpath, xlen);
    if (sep) qvpath[xlen++] = '/';
    memcpy(qvpath + xlen, rest, rlen + 1);
    return 0;
  }
  return -ENOENT;
}

// The program loader's name of a file: the OS/2 path of a zavfs file ('\' separators), else
// its Linux path. The string and its zero, never more than length (and 260) bytes.
int QV_os2path_from_file(file* f, char* buffer, u32 length) {
  if (!length) return 0;
  u32 room = length < ZAVFS_PATH ? length : ZAVFS_PATH;
  inode* inode = f->f_dentry->d_inode;
  if (inode && !strncmp(inode->i_sb->s_id, "qvda", 4)) {
    const char* name = ZAVFS_I(inode)->linkinfo.name;
    u32 i = 0;
    for (; i + 1 < room && name[i]; i++) buffer[i] = name[i] == '/' ? '\\' : name[i];
    buffer[i] = 0;
    return 0;
  }
  char* tmp = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (!tmp) return -ENOMEM;
  char* path = d_path(f->f_dentry, f->f_vfsmnt, tmp, ZAVFS_PATH);
  if (IS_ERR(path)) {
    kfree(tmp);
    return (int)PTR_ERR(path);
  }
  u32 n = strnlen(path, tmp + ZAVFS_PATH - path);
  if (n > room - 1) n = room - 1;
  memcpy(buffer, path, n);
  buffer[n] = 0;
  kfree(tmp);
  return 0;
}

}  // namespace tavro
