// Attributes of the drive file system: the daemon's file information, inodes filled from it,
// OS/2 dates, and the write-back of attribute changes. OS/2 keeps a type bit, a size and three
// stamps; the Linux mode, owner and group live in the EAs "QV_MODE", "QV_UID" and "QV_GID" as
// decimal text with its zero. A change OS/2 refuses stays pending, its inode dirty, until a
// later write-back succeeds.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/time.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvdaemon.h"
#include "os2/qvsechlp.h"

namespace tavro {

namespace {

const s32 zavfs_day_n[16] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0, 0};

constexpr s32 kEpoch1980 = 315532800;
constexpr u32 kTimes = IA_ATIME | IA_MTIME | IA_CTIME | IA_ATIME_SET | IA_MTIME_SET;

// An FEA2LIST of decimal EAs, each entry on a 4-byte boundary: its length, or 0 when it does
// not fit.
u32 decimal_eas(u8* out, u32 room, const char* const* names, const s32* values, u32 n) {
  u32 at = 4, last = 0;
  for (u32 i = 0; i < n; i++) {
    char text[16];
    u32 tlen = (u32)snprintf(text, sizeof text, "%d", values[i]) + 1;
    u32 nlen = strnlen(names[i], 255);
    u32 size = 8 + nlen + 1 + tlen;
    if (at + size > room) return 0;
    if (i) {
      u32 next = at - last;
      memcpy(out + last, &next, 4);
    }
    u32 zero = 0;
    memcpy(out + at, &zero, 4);
    out[at + 4] = 0;
    out[at + 5] = (u8)nlen;
    u16 vlen = (u16)tlen;
    memcpy(out + at + 6, &vlen, 2);
    memcpy(out + at + 8, names[i], nlen + 1);
    memcpy(out + at + 9 + nlen, text, tlen);
    last = at;
    at = (at + size + 3) & ~3u;
  }
  u32 total = last + 8 + out[last + 5] + 1;
  u16 vlen;
  memcpy(&vlen, out + last + 6, 2);
  total += vlen;
  memcpy(out, &total, 4);
  return total;
}

}  // namespace

int zavfs_errno(int rc, bool create) {
  if (rc <= 0) return rc;
  switch (rc) {
    case 2: case 3: return -ENOENT;
    case 5: case 19: return -EACCES;
    case 6: return -EBADF;
    case 8: return -ENOMEM;
    case 32: case 33: return -EBUSY;
    case 87: case 123: return -EINVAL;
    case 110: return create ? -EEXIST : -EIO;
    case 112: return -ENOSPC;
    case 206: return -ENAMETOOLONG;
    default: return -EIO;
  }
}

zavfs_linkinfo* zavfs_alloc_linkinfo(u32 root_len) {
  auto* e = static_cast<zavfs_linkinfo*>(kmalloc(sizeof(zavfs_linkinfo), GFP_KERNEL));
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  INIT_LIST_HEAD(&e->list);
  e->xname = e->name + (root_len < ZAVFS_PATH_MAX ? root_len : ZAVFS_PATH_MAX);
  return e;
}

void zavfs_free_linkinfo(zavfs_linkinfo* entry) { kfree(entry); }

zavfs_fileinfo* zavfs_alloc_fileinfo(u32 root_len) {
  auto* r = static_cast<zavfs_fileinfo*>(kmalloc(sizeof(zavfs_fileinfo), GFP_KERNEL));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  INIT_LIST_HEAD(&r->linkinfo.list);
  r->linkinfo.xname = r->linkinfo.name + (root_len < ZAVFS_PATH_MAX ? root_len : ZAVFS_PATH_MAX);
  return r;
}

void zavfs_free_fileinfo(zavfs_fileinfo* record) {
  if (!record) return;
  while (!list_empty(&record->linkinfo.list)) {
    list_head* l = record->linkinfo.list.next;
    list_del(l);
    zavfs_free_linkinfo(list_entry(l, zavfs_linkinfo, list));
  }
  kfree(record);
}

zavfs_fileinfo* zavfs_get_fullfileinfo(const char* path, const char* root) {
  zavfs_fileinfo* r = zavfs_alloc_fileinfo(strnlen(root, ZAVFS_PATH));
  if (!r) return nullptr;
  auto* info = static_cast<_QVGETFILEINFOSTRUCT*>(kmalloc(sizeof(_QVGETFILEINFOSTRUCT), GFP_KERNEL));
  if (!info) {
    zavfs_free_fileinfo(r);
    return nullptr;
  }
  memset(info, 0, sizeof *info);
  if (QV_GETFILEINFO(path, info) != 0) {
    kfree(info);
    zavfs_free_fileinfo(r);
    return nullptr;
  }
  memcpy(r->linkinfo.name, info->linkName, ZAVFS_PATH);
  r->linkinfo.name[ZAVFS_PATH_MAX] = 0;
  r->fs4 = info->fs4;
  r->num_subdirs = info->num_subdirs;
  r->num_files = info->num_files;
  r->mode = info->mode;
  r->uid = info->uid;
  r->gid = info->gid;
  r->symlink = info->symlink;
  r->flags = info->flags;
  s32 children = info->lc_count;
  kfree(info);
  for (s32 n = children; n >= 1; n--) {
    zavfs_linkinfo* e = zavfs_alloc_linkinfo(strnlen(root, ZAVFS_PATH));
    if (!e) {
      zavfs_free_fileinfo(r);
      return nullptr;
    }
    char ea[16];
    snprintf(ea, sizeof ea, "QV_LB_%d", n);
    u32 len = ZAVFS_PATH;
    // Kept only when read whole: a failed or cut read is no path.
    if (QV_EAREADSTRING(path, ea, e->name, &len) == 0 && len < ZAVFS_PATH && e->name[0]) {
      e->name[ZAVFS_PATH_MAX] = 0;
      list_add(&e->list, &r->linkinfo.list);
    } else {
      zavfs_free_linkinfo(e);
    }
  }
  return r;
}

int zavfs_get_fileinfo(const char* path, void* buffer, u32 level) {
  u32 size = level == 1 ? 24 : sizeof(zavfs_filestatus4);
  int rc = QV_DOSQUERYPATHINFO(path, level, buffer, size);
  if (rc == 0) return 0;
  if (rc == 2 || rc == 3) return -ENOENT;
  // Information OS/2 will not give (a file held open elsewhere): a search finds it anyway.
  constexpr u32 kFind = 289;
  auto* find = static_cast<u8*>(kmalloc(kFind, GFP_KERNEL));
  if (!find) return -ENOENT;
  memset(find, 0, kFind);
  u32 hdir = 0xFFFFFFFF, count = 1;
  int err = -ENOENT;
  if (QV_DOSFINDFIRST(path, &hdir, 0x16, find, kFind, &count, level) == 0) {
    QV_DOSFINDCLOSE(hdir);
    if (count) {
      memcpy(buffer, find + 4, size);
      err = 0;
    }
  }
  kfree(find);
  return err;
}

int zavfs_file_exists(const char* path) {
  zavfs_filestatus4 fs;
  return zavfs_get_fileinfo(path, &fs, 2) == 0;
}

int zavfs_init_inode_type(inode* inode, zavfs_fileinfo* r) {
  if (r->fs4.attrFile & ZAVFS_FILE_DIRECTORY) {
    inode->i_mode = S_IFDIR | 0777;
    // The daemon counts "." and ".." with the subdirectories; a drive's root lists neither.
    inode->i_nlink = r->num_subdirs > 2 ? (u32)r->num_subdirs : 2;
  } else {
    inode->i_mode = S_IFREG | 0777;
    inode->i_nlink = 1;
  }
  // The type is OS/2's: the EA gives only the permission bits.
  if (r->flags & 1) inode->i_mode = (umode_t)((inode->i_mode & S_IFMT) | ((u32)r->mode & 07777));
  if (r->flags & 2) inode->i_uid = (u32)r->uid;
  if (r->flags & 4) inode->i_gid = (u32)r->gid;
  inode->i_ctime.tv_sec = (s32)zavfs_date_qv2unix(r->fs4.fdateCreation, r->fs4.ftimeCreation);
  inode->i_mtime.tv_sec = (s32)zavfs_date_qv2unix(r->fs4.fdateLastWrite, r->fs4.ftimeLastWrite);
  inode->i_atime.tv_sec = (s32)zavfs_date_qv2unix(r->fs4.fdateLastAccess, r->fs4.ftimeLastAccess);
  inode->i_ctime.tv_nsec = inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = 0;
  inode->i_size = r->fs4.cbFile;
  inode->i_blocks = r->fs4.cbFileAlloc / 512;
  inode->i_size_seqcount.sequence = 0;
  return 0;
}

int zavfs_init_inode(inode* inode, zavfs_fileinfo* record) {
  inode->i_blksize = 512;
  inode->i_size = -1;
  inode->i_blocks = 0;
  inode->i_atime = inode->i_mtime = inode->i_ctime = timespec{0, 0};
  if (!record) return -ENOENT;
  zavfs_init_inode_type(inode, record);
  if (S_ISDIR(inode->i_mode)) {
    inode->i_op = &zavfs_dir_iops;
    inode->i_fop = &zavfs_dir_fops;
  } else {
    inode->i_op = &zavfs_file_iops;
    inode->i_fop = &zavfs_file_fops;
    inode->i_nlink = 1;
  }
  return 0;
}

void zavfs_do_read_inode(inode* inode, const char* path) {
  zavfs_fileinfo* r = zavfs_get_fullfileinfo(path, ZAVFS_SB(inode->i_sb)->rootpath);
  if (!r) return;
  zavfs_init_inode(inode, r);
  zavfs_free_fileinfo(r);
}

int zavfs_open_inode_for_maintenance(inode* inode, u32* handle) {
  if (!zavfs_owns(inode)) return -ENOENT;
  u32 action = 0;
  // Open only if it exists (a file deleted on OS/2 is not made again), deny none: it meets
  // every open of the caller's and of programs that allow sharing.
  int rc = QV_DOSOPEN(ZAVFS_I(inode)->linkinfo.name, handle, &action, (u32)inode->i_size, 0, 0x01,
                      0x2042);
  return zavfs_errno(rc);
}

u32 zavfs_owner_eas(u8* out, u32 room, u32 mode, u32 uid, u32 gid) {
  static const char* const names[3] = {"QV_MODE", "QV_UID", "QV_GID"};
  s32 values[3] = {(s32)mode, (s32)uid, (s32)gid};
  return decimal_eas(out, room, names, values, 3);
}

int zavfs_create_file(const char* path, u32 mode, u32 uid, u32 gid) {
  u8 eas[128];
  if (!zavfs_owner_eas(eas, sizeof eas, mode, uid, gid)) return -EINVAL;
  u32 handle = 0, action = 0;
  // Create new, fail if it exists; deny write, write-only. The EAs come in the same call,
  // so that no program ever sees the file without its mode.
  int rc = QV_DOSOPEN(path, &handle, &action, 0, 0, 0x10, 0x2021, eas);
  if (rc) return zavfs_errno(rc, true);
  QV_DOSCLOSE(handle);
  return 0;
}

// Seconds are the 32 bits of a time as unsigned: OS/2's dates run to 2107, past the sign of a
// 32-bit time in 2038.
u32 zavfs_date_qv2unix(u16 date, u16 time) {
  u32 day = date & 0x1F, month = (date >> 5) & 0xF, year = date >> 9;
  u32 twosecs = time & 0x1F, minutes = (time >> 5) & 0x3F, hours = time >> 11;
  u32 days = day + (u32)zavfs_day_n[(month - 1) & 15] + 365 * year + year / 4;
  if (year % 4 == 0 && (month == 1 || month == 2)) days--;
  return days * 86400 + hours * 3600 + minutes * 60 + twosecs * 2 +
         (u32)(sys_tz.tz_minuteswest * 60) + (u32)kEpoch1980;
}

void zavfs_date_unix2qv(u32 seconds, u16* date, u16* time) {
  u32 s = seconds - (u32)(sys_tz.tz_minuteswest * 60);
  if (s < (u32)kEpoch1980) s = (u32)kEpoch1980;
  u32 hours = (s / 3600) % 24, minutes = (s / 60) % 60, twosecs = (s % 60) / 2;
  s32 d = (s32)(s / 86400) - 3652;
  s32 year = d / 365;
  if ((year + 3) / 4 + 365 * year > d) year--;
  d -= (year + 3) / 4 + 365 * year;
  s32 month, day;
  if (d == 59 && year % 4 == 0) {
    month = 2;
    day = 29;
  } else {
    s32 nl = d;
    if (year % 4 == 0 && d > 59) nl--;
    month = 12;
    for (s32 m = 0; m < 12; m++)
      if (zavfs_day_n[m] > nl) {
        month = m;
        break;
      }
    day = nl - zavfs_day_n[month - 1] + 1;
  }
  *date = (u16)(day | (month << 5) | ((year & 0x7F) << 9));
  *time = (u16)(twosecs | (minutes << 5) | (hours << 11));
}

int zavfs_mark_inode_dirty(inode* inode, u32 bits) {
  if (zavfs_owns(inode)) ZAVFS_I(inode)->dirty_flag |= bits;
  __mark_inode_dirty(inode, INODE_DIRTY);
  return 0;
}

int zavfs_write_ea(const char* ea_name, s32 value, inode* inode) {
  char text[16];
  u32 len = (u32)snprintf(text, sizeof text, "%d", value) + 1;
  return zavfs_errno(QV_EAWRITESTRING(ZAVFS_I(inode)->linkinfo.name, ea_name, text, len));
}

void zavfs_write_inode(inode* inode, int) {
  if (!zavfs_owns(inode) || !S_ISREG(inode->i_mode)) return;
  zavfs_inode_info* zi = ZAVFS_I(inode);
  if (zi->dirty_flag & 3) {
    zavfs_rewrite_linklist(inode);
    zi->dirty_flag &= ~3u;
  }
  u32 handle;
  if ((zi->ia_valid & (IA_SIZE | kTimes)) && zavfs_open_inode_for_maintenance(inode, &handle) == 0) {
    if ((zi->ia_valid & IA_SIZE) && QV_DOSSETFILESIZE(handle, (u32)inode->i_size) == 0)
      zi->ia_valid &= ~IA_SIZE;
    zavfs_filestatus4 fs;
    if ((zi->ia_valid & kTimes) && QV_DOSQUERYFILEINFO(handle, 1, &fs, 24) == 0) {
      // The stamps in place: creation, last access, last write, each a date and a time.
      u16 stamps[6];
      memcpy(stamps, &fs, sizeof stamps);
      if (zi->ia_valid & (IA_ATIME | IA_ATIME_SET)) zavfs_date_unix2qv((u32)inode->i_atime.tv_sec, &stamps[2], &stamps[3]);
      if (zi->ia_valid & (IA_MTIME | IA_MTIME_SET)) zavfs_date_unix2qv((u32)inode->i_mtime.tv_sec, &stamps[4], &stamps[5]);
      if (zi->ia_valid & IA_CTIME) zavfs_date_unix2qv((u32)inode->i_ctime.tv_sec, &stamps[0], &stamps[1]);
      memcpy(&fs, stamps, sizeof stamps);
      if (QV_DOSSETFILEINFO(handle, 1, &fs, 24) == 0) zi->ia_valid &= ~kTimes;
    }
    QV_DOSCLOSE(handle);
  }
  if ((zi->ia_valid & IA_MODE) && zavfs_write_ea("QV_MODE", inode->i_mode, inode) == 0)
    zi->ia_valid &= ~IA_MODE;
  if ((zi->ia_valid & IA_UID) && zavfs_write_ea("QV_UID", (s32)inode->i_uid, inode) == 0)
    zi->ia_valid &= ~IA_UID;
  if ((zi->ia_valid & IA_GID) && zavfs_write_ea("QV_GID", (s32)inode->i_gid, inode) == 0)
    zi->ia_valid &= ~IA_GID;
  // What OS/2 refused waits for the next write-back: sync, the periodic pass or shutdown.
  if (zi->ia_valid & (IA_MODE | IA_UID | IA_GID | IA_SIZE | kTimes)) __mark_inode_dirty(inode, INODE_DIRTY_SYNC);
}

}  // namespace tavro
