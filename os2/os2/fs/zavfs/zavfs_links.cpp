// Hard links on a drive whose files have one name each. A file's first name, its master, holds
// the data and lists its other names in EAs ("QV_LC" their count, "QV_LB_1".. their OS/2
// paths); each other name, a child, is a small file with a dummy text and the EA "QV_LT" naming
// the master. Every operation makes its OS/2 calls in an order with one commit call, so that
// a machine stopped between two calls shows each name's old state or its new one after the
// next boot. Lookup reads the drive by two rules that make the half-done states harmless:
//   a child is a name of master M only when M exists and M's list names the child (M from
//   "QV_LT", or failing that from the dummy text's "# S:" line);
//   a master's list entry counts only when its file exists and names the master that way.
// The daemon's one thread performs commands in the order they were fetched, so an EA deletion,
// which nobody waits for, is done before any later command.
#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/time.h"
#include "linux/string.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvdaemon.h"

namespace tavro {

namespace {

const char zavfs_dummy_msg[] = "# This is a dummy file representing a %s. Do not edit contents or EAs!\n# S:%s\n";
constexpr u32 kDummyMax = sizeof zavfs_dummy_msg + 2 * ZAVFS_PATH;
constexpr u32 kMaxNames = 16;

bool same_path(const char* a, const char* b) { return strnicmp(a, b, ZAVFS_PATH) == 0; }

u32 root_len(super_block* sb) { return strnlen(ZAVFS_SB(sb)->rootpath, ZAVFS_PATH); }

// An FEA2LIST of one text EA into room bytes: its length, or 0 when it does not fit.
u32 text_ea(u8* out, u32 room, const char* name, const char* text) {
  u32 nlen = strnlen(name, 255), vlen = strnlen(text, ZAVFS_PATH) + 1;
  u32 total = 4 + 8 + nlen + 1 + vlen;
  if (total > room) return 0;
  memcpy(out, &total, 4);
  memset(out + 4, 0, 5);
  out[9] = (u8)nlen;
  u16 v = (u16)vlen;
  memcpy(out + 10, &v, 2);
  memcpy(out + 12, name, nlen + 1);
  memcpy(out + 13 + nlen, text, vlen);
  return total;
}

int write_text_ea(const char* path, const char* name, const char* text) {
  return zavfs_errno(QV_EAWRITESTRING(path, name, text, strnlen(text, ZAVFS_PATH) + 1));
}

// The dummy text naming master through an open handle, at 0, without a NUL.
int write_dummy_at(u32 handle, const char* master) {
  char* text = static_cast<char*>(kmalloc(kDummyMax, GFP_KERNEL));
  if (!text) return -ENOMEM;
  u32 len = (u32)snprintf(text, kDummyMax, zavfs_dummy_msg, "link", master);
  u32 done = 0, at = 0;
  int err = zavfs_errno(QV_DOSSETFILEPTR(handle, 0, 0, &at));
  if (!err) err = zavfs_errno(QV_DOSWRITE(handle, text, len, &done));
  if (!err && done != len) err = -EIO;
  kfree(text);
  return err;
}

// A child's dummy text rewritten to name master: the file replaced, never made anew.
int write_dummy(const char* child, const char* master) {
  u32 handle = 0, action = 0;
  int err = zavfs_errno(QV_DOSOPEN(child, &handle, &action, 0, 0, 0x02, 0x2021));
  if (err) return err;
  err = write_dummy_at(handle, master);
  QV_DOSCLOSE(handle);
  return err;
}

// The master a dummy text names ("# S:" line) into out (260 bytes): 0, or -ENOENT.
int dummy_master(const char* child, char* out) {
  u32 handle = 0, action = 0, done = 0;
  if (QV_DOSOPEN(child, &handle, &action, 0, 0, 0x01, 0x2040)) return -ENOENT;
  char* text = static_cast<char*>(kmalloc(kDummyMax, GFP_KERNEL));
  int err = -ENOENT;
  if (text && QV_DOSREAD(handle, text, kDummyMax - 1, &done) == 0) {
    text[done] = 0;
    const char* s = strstr(text, "\n# S:");
    if (s) {
      s += 5;
      u32 n = 0;
      while (s[n] && s[n] != '\n' && n < ZAVFS_PATH_MAX) n++;
      if (s[n] == '\n' && n) {
        memcpy(out, s, n);
        out[n] = 0;
        err = 0;
      }
    }
  }
  kfree(text);
  QV_DOSCLOSE(handle);
  return err;
}

// What the file at path is: -ENOENT when missing, 0 for a file without "QV_LT", 1 for one
// with it (*qv_lt its value); lc its "QV_LC".
int link_state(const char* path, char* qv_lt, s32* lc = nullptr) {
  auto* info = static_cast<_QVGETFILEINFOSTRUCT*>(kmalloc(sizeof(_QVGETFILEINFOSTRUCT), GFP_KERNEL));
  if (!info) return -ENOMEM;
  memset(info, 0, sizeof *info);
  int result = -ENOENT;
  if (QV_GETFILEINFO(path, info) == 0) {
    info->linkName[ZAVFS_PATH_MAX] = 0;
    memcpy(qv_lt, info->linkName, ZAVFS_PATH);
    if (lc) *lc = info->lc_count;
    result = info->linkName[0] ? 1 : 0;
  }
  kfree(info);
  return result;
}

// Whether the file at child names master by "QV_LT", or by its dummy text.
bool names_master(const char* child, const char* master) {
  char* buf = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (!buf) return false;
  bool yes = false;
  if (link_state(child, buf) == 1) {
    yes = same_path(buf, master);
    if (!yes && dummy_master(child, buf) == 0) yes = same_path(buf, master);
  }
  kfree(buf);
  return yes;
}

zavfs_linkinfo* find_child(inode* master, const char* path) {
  list_head* head = &ZAVFS_I(master)->linkinfo.list;
  for (list_head* l = head->next; l != head; l = l->next) {
    zavfs_linkinfo* e = list_entry(l, zavfs_linkinfo, list);
    if (same_path(e->name, path)) return e;
  }
  return nullptr;
}

// The end of a master's list rewrite, its entries 1 to n written: "QV_LC" says n (the commit),
// or goes when n is 0, and the entries from n + 1 to the old count go. Deletions are queued
// without an answer; one answered command after them returns once they are done, so that a
// sync, an unmount or a link call answers with the list on the drive as it says.
int commit_list(const char* path, u32 n, u32 old) {
  char ea[16];
  if (n) {
    snprintf(ea, sizeof ea, "%u", n);
    int err = write_text_ea(path, "QV_LC", ea);
    if (err) return err;
  } else {
    QV_EADELETE(path, "QV_LC");
  }
  if (old > 1024) old = 1024;
  for (u32 i = n + 1; i <= old; i++) {
    snprintf(ea, sizeof ea, "QV_LB_%u", i);
    QV_EADELETE(path, ea);
  }
  if (!n || old > n) QV_dmn_caught_up();
  return 0;
}

// The master's list on the drive from its in-memory list: entries 1 to n, then the commit.
int write_list(inode* master) {
  const char* path = ZAVFS_I(master)->linkinfo.name;
  char* value = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (!value) return -ENOMEM;
  memset(value, 0, ZAVFS_PATH);
  u32 len = ZAVFS_PATH - 1;
  u32 old = 0;
  if (QV_EAREADSTRING(path, "QV_LC", value, &len) == 0 && len < ZAVFS_PATH) {
    value[len < ZAVFS_PATH ? len : ZAVFS_PATH_MAX] = 0;
    old = (u32)simple_strtoul(value, nullptr, 0);
  }
  if (old > 1024) old = 1024;
  char ea[16];
  u32 n = 0;
  int err = 0;
  list_head* head = &ZAVFS_I(master)->linkinfo.list;
  for (list_head* l = head->next; l != head && !err; l = l->next) {
    snprintf(ea, sizeof ea, "QV_LB_%u", ++n);
    err = write_text_ea(path, ea, list_entry(l, zavfs_linkinfo, list)->name);
  }
  if (!err) err = commit_list(path, n, old);
  kfree(value);
  return err;
}

// The names of a cached inode: its own and its children's.
void drop_child(inode* master, const char* path) {
  zavfs_linkinfo* e = find_child(master, path);
  if (!e) return;
  list_del(&e->list);
  zavfs_free_linkinfo(e);
}

// The inode of the master at path, referenced: the cached one a name or an open file holds,
// else one read from the drive with its children. No directory's lock is let go or taken, so
// a lookup under the locks of a rename or unlink cannot wait for them.
inode* master_inode(super_block* sb, const char* path) {
  inode* m = zavfs_cached_inode(sb, path);
  if (m) return m;
  zavfs_fileinfo* info = zavfs_get_fullfileinfo(path, ZAVFS_SB(sb)->rootpath);
  // A master is a file of its own, no child.
  if (!info || info->linkinfo.name[0] || (info->fs4.attrFile & ZAVFS_FILE_DIRECTORY)) {
    zavfs_free_fileinfo(info);
    return nullptr;
  }
  m = iget_locked(sb, get_new_ino());
  if (m) {
    zavfs_set_inode_path(m, path);
    if (m->i_state & INODE_NEW) {
      zavfs_init_inode(m, info);
      if (m->i_mode == 0) {
        m->i_mode = S_IFREG;
        m->i_nlink = 1;
      }
      unlock_new_inode(m);
    }
    if (!list_empty(&info->linkinfo.list)) zavfs_add_link_childs(info, m, nullptr);
  }
  zavfs_free_fileinfo(info);
  return m;
}

}  // namespace

inode* zavfs_linkmaster_lookup(inode* dir, dentry* d, nameidata*, zavfs_fileinfo* info, const char* text) {
  super_block* sb = dir->i_sb;
  char* child = static_cast<char*>(kmalloc(2 * ZAVFS_PATH, GFP_KERNEL));
  if (!child) return ERR_PTR<inode>(-ENOMEM);
  char* master = child + ZAVFS_PATH;
  inode* result = ERR_PTR<inode>(-ENOENT);
  if (zavfs_build_path(child, ZAVFS_I(dir)->linkinfo.name, d->d_name.name, d->d_name.len) == 0) {
    u32 rl = root_len(sb);
    // "QV_LT" first, then the dummy text; each counts only when that master lists the child.
    for (int pass = 0; pass < 2 && IS_ERR(result); pass++) {
      if (pass == 0)
        memcpy(master, info->linkinfo.name, ZAVFS_PATH);
      else if (dummy_master(child, master) || same_path(master, info->linkinfo.name))
        break;
      if (strnicmp(master, ZAVFS_SB(sb)->rootpath, rl) || (master[rl] != '/' && master[rl])) continue;
      inode* m = master_inode(sb, master);
      if (!m) continue;
      if (find_child(m, child)) {
        result = m;
        // A rename or recovery left "QV_LT" behind the dummy text: it follows now.
        if (pass == 1) write_text_ea(child, "QV_LT", master);
      } else {
        iput(m);
      }
    }
  }
  kfree(child);
  if (IS_ERR(result)) printk("<4>%s's link master not found!\n", text);
  return result;
}

int zavfs_add_link_childs(zavfs_fileinfo* info, inode* master, dentry*) {
  const char* path = ZAVFS_I(master)->linkinfo.name;
  bool dropped = false;
  while (!list_empty(&info->linkinfo.list)) {
    list_head* l = info->linkinfo.list.next;
    list_del(l);
    zavfs_linkinfo* e = list_entry(l, zavfs_linkinfo, list);
    INIT_LIST_HEAD(&e->list);
    // Only a file that names this master is its child; the master itself, a missing file and
    // a file of another master leave the list at the next write-back.
    if (!same_path(e->name, path) && !find_child(master, e->name) && names_master(e->name, path)) {
      list_add_tail(&e->list, &ZAVFS_I(master)->linkinfo.list);
      master->i_nlink++;
    } else {
      zavfs_free_linkinfo(e);
      dropped = true;
    }
  }
  if (dropped) zavfs_mark_inode_dirty(master, 1);
  return 0;
}

int zavfs_rewrite_linklist(inode* master) {
  if (!zavfs_owns(master)) return 0;
  int err = write_list(master);
  if (!err && (ZAVFS_I(master)->dirty_flag & 2)) {
    list_head* head = &ZAVFS_I(master)->linkinfo.list;
    for (list_head* l = head->next; l != head; l = l->next) {
      const char* child = list_entry(l, zavfs_linkinfo, list)->name;
      write_dummy(child, ZAVFS_I(master)->linkinfo.name);
      write_text_ea(child, "QV_LT", ZAVFS_I(master)->linkinfo.name);
    }
  }
  return err;
}

int iod_link(dentry* old, inode* dir, dentry* d) {
  inode* inode = old->d_inode;
  if (inode->i_nlink >= kMaxNames) return -EMLINK;
  if (!S_ISREG(inode->i_mode)) return -EPERM;
  zavfs_linkinfo* e = zavfs_alloc_linkinfo(root_len(dir->i_sb));
  u8* eas = static_cast<u8*>(kmalloc(ZAVFS_PATH + 64, GFP_KERNEL));
  int err = !e || !eas ? -ENOMEM : 0;
  if (!err) err = zavfs_build_path(e->name, ZAVFS_I(dir)->linkinfo.name, d->d_name.name, d->d_name.len);
  const char* master = ZAVFS_I(inode)->linkinfo.name;
  if (!err && !text_ea(eas, ZAVFS_PATH + 64, "QV_LT", master)) err = -ENAMETOOLONG;
  if (!err && find_child(inode, e->name)) err = -EEXIST;
  lock_kernel();
  if (!err) {
    // The list names the child before the child exists: a stop in between leaves an entry
    // the next lookup drops.
    list_add_tail(&e->list, &ZAVFS_I(inode)->linkinfo.list);
    err = write_list(inode);
    u32 handle = 0, action = 0;
    if (!err) err = zavfs_errno(QV_DOSOPEN(e->name, &handle, &action, 0, 0, 0x10, 0x2021, eas), true);
    if (!err) {
      // After the commit only the dummy text can fail: then the child goes again.
      int written = write_dummy_at(handle, master);
      QV_DOSCLOSE(handle);
      if (written) {
        QV_DOSDELETE(e->name);
        err = -EIO;
      }
    }
    if (err) {
      list_del(&e->list);
      write_list(inode);
    } else {
      e = nullptr;
      inode->i_nlink++;
      inode->i_ctime = current_kernel_time();
      atomic_inc(&inode->i_count);
      zavfs_set_dentry_operations(d);
      d_instantiate(d, inode);
      if (d_unhashed(d)) d_rehash(d);
    }
  }
  unlock_kernel();
  zavfs_free_linkinfo(e);
  kfree(eas);
  return err;
}

int iod_unlink(inode* dir, dentry* d) {
  inode* inode = d->d_inode;
  int err;
  char* path = zavfs_child_path(dir, d, &err);
  if (!path) return err;
  zavfs_inode_info* zi = ZAVFS_I(inode);
  lock_kernel();
  if (!same_path(path, zi->linkinfo.name)) {
    // A child: its file goes (the commit), then its entry.
    err = QV_DOSDELETE(path) ? -EACCES : 0;
    if (!err) {
      drop_child(inode, path);
      write_list(inode);
    }
  } else if (list_empty(&zi->linkinfo.list)) {
    err = QV_DOSDELETE(path) ? -EACCES : 0;
  } else {
    // The master with children: the last child takes the data by a replacing move (the
    // commit); the others name it first by their dummy text, then by "QV_LT".
    zavfs_linkinfo* heir = list_entry(zi->linkinfo.list.prev, zavfs_linkinfo, list);
    list_head* head = &zi->linkinfo.list;
    for (list_head* l = head->next; l != &heir->list; l = l->next)
      write_dummy(list_entry(l, zavfs_linkinfo, list)->name, heir->name);
    err = QV_ZAVFS_RENAME(path, heir->name) ? -EACCES : 0;
    if (!err) {
      for (list_head* l = head->next; l != &heir->list; l = l->next)
        write_text_ea(list_entry(l, zavfs_linkinfo, list)->name, "QV_LT", heir->name);
      list_del(&heir->list);
      zavfs_set_inode_path(inode, heir->name);
      zavfs_free_linkinfo(heir);
      write_list(inode);
    }
  }
  unlock_kernel();
  kfree(path);
  if (err) return err;
  if (inode->i_nlink) inode->i_nlink--;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
  return 0;
}

// ---- rename ----

namespace {

// The cached inodes below a moved directory take their new paths. References are taken under
// the list's lock and the work done after it.
void move_cached_paths(super_block* sb, const char* from, const char* to) {
  zavfs_super_info* si = ZAVFS_SB(sb);
  u32 flen = strnlen(from, ZAVFS_PATH);
  constexpr int kBatch = 32;
  inode* batch[kBatch];
  char* path = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (!path) return;
  for (;;) {
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&si->inode_list_lock, flags);
    for (list_head* l = si->inode_list.next; l != &si->inode_list && n < kBatch; l = l->next) {
      zavfs_inode_info* zi = list_entry(l, zavfs_inode_info, list);
      const char* p = zi->linkinfo.name;
      if (!strnicmp(p, from, flen) && p[flen] == '/' && !(zi->vfs_inode.i_state & (INODE_FREEING | INODE_CLEARED))) {
        atomic_inc(&zi->vfs_inode.i_count);
        batch[n++] = &zi->vfs_inode;
      }
    }
    spin_unlock_irqrestore(&si->inode_list_lock, flags);
    for (int i = 0; i < n; i++) {
      const char* p = ZAVFS_I(batch[i])->linkinfo.name;
      snprintf(path, ZAVFS_PATH, "%s%s", to, p + flen);
      zavfs_set_inode_path(batch[i], path);
      iput(batch[i]);
    }
    if (n < kBatch) break;
  }
  kfree(path);
}

// Calls visit(path, length, is_directory) for every object below the directory at path, depth
// first, with path holding the object's path meanwhile.
template <typename Visit>
void walk_below(char* path, u32 len, u32 depth, Visit& visit) {
  constexpr u32 kFind = 289;
  u8* find = static_cast<u8*>(kmalloc(kFind, GFP_KERNEL));
  if (!find || depth > ZAVFS_PATH / 2 || len + 2 > ZAVFS_PATH_MAX) {
    kfree(find);
    return;
  }
  memcpy(path + len, "/*", 3);
  u32 hdir = 0xFFFFFFFF, count = 1;
  int rc = QV_DOSFINDFIRST(path, &hdir, 0x16, find, kFind, &count, 2);
  path[len] = 0;
  while (rc == 0 && count) {
    u32 n = find[32];
    const char* name = reinterpret_cast<const char*>(find + 33);
    bool dots = (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.');
    u32 at = len + 1 + n;
    if (!dots && at <= ZAVFS_PATH_MAX) {
      path[len] = '/';
      memcpy(path + len + 1, name, n);
      path[at] = 0;
      u32 attr;
      memcpy(&attr, find + 24, 4);
      bool dir = attr & ZAVFS_FILE_DIRECTORY;
      visit(path, at, dir);
      if (dir) walk_below(path, at, depth + 1, visit);
      path[len] = 0;
    } else if (!dots) {
      visit(path, at, false);  // too long to name: only its length counts
    }
    count = 1;
    rc = QV_DOSFINDNEXT(hdir, find, kFind, &count);
  }
  if (hdir != 0xFFFFFFFF) QV_DOSFINDCLOSE(hdir);
  kfree(find);
}

// Whether every path below the directory from still fits when it moves to to.
bool subtree_fits(const char* from, const char* to) {
  char* path = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (!path) return false;
  u32 flen = strlcpy(path, from, ZAVFS_PATH);
  u32 longest = flen;
  auto visit = [&](const char*, u32 len, bool) {
    if (len > longest) longest = len;
  };
  walk_below(path, flen, 0, visit);
  kfree(path);
  return strnlen(to, ZAVFS_PATH) + (longest - flen) <= ZAVFS_PATH_MAX;
}

// ---- a directory's links ----

// A master's list as the drive holds it.
struct DriveList {
  u32 n, old;
  char e[kMaxNames][ZAVFS_PATH];
};

void read_drive_list(const char* master, DriveList* l) {
  l->n = l->old = 0;
  char ea[16];
  u32 len = ZAVFS_PATH - 1;
  memset(l->e[0], 0, ZAVFS_PATH);
  if (QV_EAREADSTRING(master, "QV_LC", l->e[0], &len) == 0 && len < ZAVFS_PATH) l->old = (u32)simple_strtoul(l->e[0], nullptr, 0);
  for (u32 i = 1; i <= l->old && i <= 1024; i++) {
    if (l->n == kMaxNames) break;
    snprintf(ea, sizeof ea, "QV_LB_%u", i);
    char* e = l->e[l->n];
    memset(e, 0, ZAVFS_PATH);
    len = ZAVFS_PATH;
    if (QV_EAREADSTRING(master, ea, e, &len) == 0 && len < ZAVFS_PATH && e[0]) l->n++;
  }
}

int write_drive_list(const char* master, const DriveList* l) {
  char ea[16];
  int err = 0;
  for (u32 i = 0; i < l->n && !err; i++) {
    snprintf(ea, sizeof ea, "QV_LB_%u", i + 1);
    err = write_text_ea(master, ea, l->e[i]);
  }
  if (err) return err;
  return commit_list(master, l->n, l->old);
}

// The list of the master at path gains (add) or loses a child's path: in the inode's list and
// from it when the master is cached, else on the drive.
void edit_list(super_block* sb, const char* master, const char* child, bool add) {
  inode* m = zavfs_cached_inode(sb, master);
  if (m) {
    if (add && !find_child(m, child)) {
      zavfs_linkinfo* e = zavfs_alloc_linkinfo(root_len(sb));
      if (e) {
        strlcpy(e->name, child, ZAVFS_PATH);
        list_add_tail(&e->list, &ZAVFS_I(m)->linkinfo.list);
      }
    } else if (!add) {
      drop_child(m, child);
    }
    write_list(m);
    iput(m);
    return;
  }
  auto* l = static_cast<DriveList*>(kmalloc(sizeof(DriveList), GFP_KERNEL));
  if (!l) return;
  read_drive_list(master, l);
  u32 at = 0;
  while (at < l->n && !same_path(l->e[at], child)) at++;
  if (add && at == l->n && l->n < kMaxNames) {
    strlcpy(l->e[l->n++], child, ZAVFS_PATH);
  } else if (!add && at < l->n) {
    memmove(l->e[at], l->e[at + 1], (l->n - at - 1) * ZAVFS_PATH);
    l->n--;
  }
  write_drive_list(master, l);
  kfree(l);
}

// A link relation in a moved directory: a child inside (other its master) or a master inside.
struct Relation {
  bool master;
  char path[ZAVFS_PATH];
  char other[ZAVFS_PATH];
};
constexpr u32 kRelations = 64;

struct Relations {
  u32 n;
  bool full;
  Relation r[kRelations];
};

// Every child and master below the directory at path, from the drive.
void walk_links(char* path, u32 len, Relations* out) {
  auto visit = [&](const char* p, u32 plen, bool dir) {
    if (dir || plen > ZAVFS_PATH_MAX) return;
    char* qv_lt = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
    s32 lc = 0;
    int state = qv_lt ? link_state(p, qv_lt, &lc) : -ENOMEM;
    for (int master = 0; master < 2; master++) {
      if (master ? lc <= 0 : state != 1) continue;
      if (out->n == kRelations) {
        out->full = true;
        continue;
      }
      Relation* r = &out->r[out->n++];
      r->master = master;
      strlcpy(r->path, p, ZAVFS_PATH);
      strlcpy(r->other, master ? "" : qv_lt, ZAVFS_PATH);
    }
    kfree(qv_lt);
  };
  walk_below(path, len, 0, visit);
}

// path as it reads after from moved to to, into out.
void moved_path(const char* path, const char* from, const char* to, char* out) {
  u32 flen = strnlen(from, ZAVFS_PATH);
  if (!strnicmp(path, from, flen) && path[flen] == '/')
    snprintf(out, ZAVFS_PATH, "%s%s", to, path + flen);
  else
    strlcpy(out, path, ZAVFS_PATH);
}

// Renames the directory from to to keeping every link in or across it: before the move the
// moved masters' children name the new paths by their dummy texts and the masters of moved
// children list the new paths; after it their "QV_LT" and the lists follow.
int rename_dir(super_block* sb, const char* from, const char* to) {
  auto* rel = static_cast<Relations*>(kmalloc(sizeof(Relations), GFP_KERNEL));
  auto* l = static_cast<DriveList*>(kmalloc(sizeof(DriveList), GFP_KERNEL));
  char* buf = static_cast<char*>(kmalloc(3 * ZAVFS_PATH, GFP_KERNEL));
  int err = rel && l && buf ? 0 : -ENOMEM;
  if (!err) {
    rel->n = 0;
    rel->full = false;
    u32 flen = strlcpy(buf, from, ZAVFS_PATH);
    walk_links(buf, flen, rel);
    if (rel->full) err = -EBUSY;
  }
  char *a = buf + ZAVFS_PATH, *b = a + ZAVFS_PATH;
  for (u32 i = 0; !err && i < rel->n; i++) {
    Relation* r = &rel->r[i];
    moved_path(r->path, from, to, a);
    if (r->master) {
      read_drive_list(r->path, l);
      for (u32 c = 0; c < l->n; c++) write_dummy(l->e[c], a);
    } else {
      edit_list(sb, r->other, a, true);
    }
  }
  if (!err) err = QV_ZAVFS_RENAME(from, to) ? -EBUSY : 0;
  if (!err) {
    move_cached_paths(sb, from, to);
    for (u32 i = 0; i < rel->n; i++) {
      Relation* r = &rel->r[i];
      moved_path(r->path, from, to, a);
      if (r->master) {
        read_drive_list(a, l);
        for (u32 c = 0; c < l->n; c++) {
          moved_path(l->e[c], from, to, b);
          write_text_ea(b, "QV_LT", a);
        }
      } else {
        moved_path(r->other, from, to, b);
        edit_list(sb, b, r->path, false);
      }
    }
  }
  kfree(rel);
  kfree(l);
  kfree(buf);
  return err;
}

}  // namespace

int iod_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
  inode* src = old_d->d_inode;
  inode* target = new_d->d_inode;
  char* from = static_cast<char*>(kmalloc(2 * ZAVFS_PATH, GFP_KERNEL));
  if (!from) return -ENOMEM;
  char* to = from + ZAVFS_PATH;
  int err = zavfs_build_path(from, ZAVFS_I(old_dir)->linkinfo.name, old_d->d_name.name, old_d->d_name.len);
  if (!err) err = zavfs_build_path(to, ZAVFS_I(new_dir)->linkinfo.name, new_d->d_name.name, new_d->d_name.len);
  // A directory, a master with children or an open file is never replaced (the daemon
  // refuses the last).
  if (!err && target && target != src &&
      (S_ISDIR(target->i_mode) ||
       (same_path(to, ZAVFS_I(target)->linkinfo.name) && !list_empty(&ZAVFS_I(target)->linkinfo.list))))
    err = -EBUSY;
  if (!err && S_ISDIR(src->i_mode) && !subtree_fits(from, to)) err = -ENAMETOOLONG;
  if (err) {
    kfree(from);
    return err;
  }
  zavfs_inode_info* zi = ZAVFS_I(src);
  bool own = same_path(from, zi->linkinfo.name);
  lock_kernel();
  list_head* head = &zi->linkinfo.list;
  zavfs_linkinfo* moved = nullptr;
  if (!own) {
    // A child: the list names the new path, the child moves (the commit), the old entry goes.
    moved = zavfs_alloc_linkinfo(root_len(src->i_sb));
    if (!moved) {
      err = -ENOMEM;
    } else {
      strlcpy(moved->name, to, ZAVFS_PATH);
      list_add_tail(&moved->list, head);
      err = write_list(src);
    }
  } else {
    // A master: its children's dummy texts name the new path before it moves.
    for (list_head* l = head->next; l != head; l = l->next)
      write_dummy(list_entry(l, zavfs_linkinfo, list)->name, to);
  }
  if (!err) err = S_ISDIR(src->i_mode) ? rename_dir(src->i_sb, from, to) : QV_ZAVFS_RENAME(from, to) ? -EBUSY : 0;
  if (err) {
    if (moved) {
      list_del(&moved->list);
      zavfs_free_linkinfo(moved);
      write_list(src);
    }
  } else if (!own) {
    drop_child(src, from);
    write_list(src);
  } else {
    for (list_head* l = head->next; l != head; l = l->next)
      write_text_ea(list_entry(l, zavfs_linkinfo, list)->name, "QV_LT", to);
    zavfs_set_inode_path(src, to);
  }
  if (!err && target && target != src) {
    // The replaced name is gone; a child leaves its master's list.
    if (!same_path(to, ZAVFS_I(target)->linkinfo.name)) {
      drop_child(target, to);
      write_list(target);
    }
    if (target->i_nlink) target->i_nlink--;
  }
  if (!err && S_ISDIR(src->i_mode) && old_dir != new_dir && !target) {
    if (old_dir->i_nlink > 2) old_dir->i_nlink--;
    new_dir->i_nlink++;
  }
  unlock_kernel();
  kfree(from);
  return err;
}

}  // namespace tavro
