/*
 * Looks up sysfs entries by path and lists, opens, reads and writes them from inside the kernel.
 * Every path helper starts from sysfs_find, which returns a counted dentry that the caller must
 * drop; an open file keeps it until sysfs_close. The SysfsMachine methods run these helpers on a
 * task and turn the fixed records they fill into strings once the task is done.
 */
#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"

namespace vfs {

// Walks the path one component at a time through the dentry cache, holding the child before it
// lets the parent go. A trailing slash changes nothing, as "a/" ends the loop right after "a".
dentry* sysfs_find(const char* path) {
  if (!sysfs_mount) return nullptr;
  dentry* d = dget(sysfs_mount->mnt_root);
  const char* at = path;
  while (d && *at) {
    const char* end = at;
    while (*end && *end != '/') end++;
    qstr q;
    q.name = reinterpret_cast<const unsigned char*>(at);
    q.len = (u32)(end - at);
    q.hash = full_name_hash(q.name, q.len);
    dentry* child = d_lookup(d, &q);
    dput(d);
    d = child;
    // A negative dentry records that a name does not exist, so it counts as missing.
    if (d && !d->d_inode) {
      dput(d);
      d = nullptr;
    }
    at = *end ? end + 1 : end;
  }
  return d;
}

Stat sysfs_stat(const char* path) {
  dentry* d = sysfs_find(path);
  if (!d) return {false, 0, 0, 0};
  Stat st = {true, d->d_inode->i_mode, d->d_inode->i_nlink, i_size_read(d->d_inode)};
  dput(d);
  return st;
}

namespace {

int collect(void* buf, const char* name, int namlen, loff_t, tavro::ino_t, unsigned int type) {
  auto* l = static_cast<Listing*>(buf);
  bool dot = namlen == 1 && name[0] == '.';
  bool dotdot = namlen == 2 && name[0] == '.' && name[1] == '.';
  if (dot || dotdot) return 0;
  // A name of 31 characters still leaves room for its terminator. Longer names and entries past
  // the 64th are skipped, and the 0 returned keeps the listing going.
  if (l->n < 64 && namlen < 32) {
    tavro::memcpy(l->names[l->n], name, (u32)namlen);
    l->names[l->n][namlen] = 0;
    l->types[l->n] = type;
    l->n++;
  }
  return 0;
}

}  // namespace

void sysfs_list(const char* path, Listing* l) {
  l->n = 0;
  dentry* d = sysfs_find(path);
  if (!d) return;
  file f;
  if (open_private_file(&f, d, 0) == 0) {
    dcache_readdir(&f, l, collect);
    close_private_file(&f);
  }
  dput(d);
}

int sysfs_open(const char* path, int flags, file* f) {
  dentry* d = sysfs_find(path);
  if (!d) return -ENOENT;
  int err = open_private_file(f, d, flags);
  // On success the reference stays with the file and sysfs_close drops it through f_dentry.
  if (err) dput(d);
  return err;
}

void sysfs_close(file* f) {
  close_private_file(f);
  dput(f->f_dentry);
}

void sysfs_read(file* f, Text* t, u32 count) {
  auto* buf = static_cast<char*>(kmalloc(count ? count : 1, GFP_KERNEL));
  t->n = f->f_op->read(f, buf, count, &f->f_pos);
  if (t->n > 0) tavro::memcpy(t->bytes, buf, (u32)t->n < sizeof t->bytes ? (u32)t->n : sizeof t->bytes);
  kfree(buf);
}

int sysfs_write(file* f, const char* text, u32 len) {
  auto* buf = static_cast<char*>(kmalloc(len ? len : 1, GFP_KERNEL));
  tavro::memcpy(buf, text, len);
  int n = f->f_op->write(f, buf, len, &f->f_pos);
  kfree(buf);
  return n;
}

Counts sysfs_counts() { return {dentry_stat.nr_dentry, inodes_stat.nr_inodes}; }

std::vector<std::string> names_of(const Listing& l) {
  std::vector<std::string> names;
  for (u32 i = 0; i < l.n; i++) names.emplace_back(l.names[i]);
  return names;
}

void SysfsMachine::SetUp() {
  boot();
  ASSERT_NE(sysfs_mount, nullptr) << "the caches' start mounts sysfs";
}

void SysfsMachine::driver_init() {
  run([] { tavro::driver_init(); });
}

bool SysfsMachine::exists(const char* path) {
  bool found = false;
  run([&] {
    dentry* d = sysfs_find(path);
    found = d != nullptr;
    dput(d);
  });
  return found;
}

Stat SysfsMachine::stat(const char* path) {
  Stat st{};
  run([&] { st = sysfs_stat(path); });
  return st;
}

std::string SysfsMachine::cat(const char* path) {
  static Text t;
  run([&] {
    file f;
    // n holds the open's error first and the read's count later, so a missing path gives "(error
    // -2)".
    t.n = sysfs_open(path, 0, &f);
    if (t.n) return;
    sysfs_read(&f, &t);
    sysfs_close(&f);
  });
  return t.n < 0 ? "(error " + std::to_string(t.n) + ")" : text_of(t);
}

std::vector<std::string> SysfsMachine::list(const char* path) {
  static Listing l;
  run([&] { sysfs_list(path, &l); });
  return names_of(l);
}

}  // namespace vfs

namespace vfs {

std::string SysfsMachine::link_text(const char* path) {
  static char text[4097];
  // The buffer is static and would otherwise show the previous link's text when this one is not
  // found.
  text[0] = 0;
  run([&] {
    dentry* d = sysfs_find(path);
    if (!d) return;
    page* p = find_get_page(d->d_inode->i_mapping, 0);
    if (p) {
      tavro::strlcpy(text, static_cast<char*>(page_address(p)), sizeof text);
      page_cache_release(p);
    }
    dput(d);
  });
  return text;
}

}  // namespace vfs
