// li_do_mounts: the boot options that name the root file system, and its mount: the device
// named through sysfs, its node /dev/root, a mount on /root with each candidate type, moved
// onto "/" and made the root.
#include "linux/mount_root.h"

#include "asm/errno.h"
#include "asm/page.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/init.h"
#include "linux/kdev_t.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/fs_struct.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace tavro {

char root_option_text[ROOT_OPTION_SIZE];
const char* root_device_name;
u32 ROOT_DEV;
EXPORT_SYMBOL(ROOT_DEV);
u32 root_mountflags = MS_RDONLY | MS_VERBOSE;
const char* root_mount_options;
const char* root_fs_types;
int rd_doload;

namespace {

int root_dev_setup(char* str) {
  strlcpy(root_option_text, str, sizeof root_option_text);
  return 1;
}

int root_data_setup(char* str) {
  root_mount_options = str;
  return 1;
}

int fs_names_setup(char* str) {
  root_fs_types = str;
  return 1;
}

// "ro" and "rw" alone: a longer word that begins with them ("rootflags=") is not theirs.
int readonly(char* str) {
  if (*str) return 0;
  root_mountflags |= MS_RDONLY;
  return 1;
}

int readwrite(char* str) {
  if (*str) return 0;
  root_mountflags &= ~MS_RDONLY;
  return 1;
}

int load_ramdisk(char* str) {
  rd_doload = (int)simple_strtol(str, nullptr, 0) & 3;
  return 1;
}

}  // namespace

__setup("root=", root_dev_setup);
__setup("rootflags=", root_data_setup);
__setup("rootfstype=", fs_names_setup);
__setup("ro", readonly);
__setup("rw", readwrite);
__setup("load_ramdisk=", load_ramdisk);

// The system calls take their names as user memory, which a kernel caller's stack always is
// and the driver's constant data need not be: names passed here are copies on the stack.
namespace {

constexpr u32 kSysRead = 32;

// "%u:%u", or one hexadecimal number in the encoded form followed by nothing; 0 when neither.
u32 decode_dev(const char* text) {
  unsigned int maj = 0, min = 0;
  char dummy;
  if (sscanf(text, "%u:%u%c", &maj, &min, &dummy) == 2) {
    if (maj >= (1u << 12) || min >= (1u << MINORBITS)) return 0;
    return MKDEV(maj, min);
  }
  char* end = nullptr;
  u32 encoded = (u32)simple_strtoul(text, &end, 16);
  if (!*text || *end) return 0;
  return new_decode_dev(encoded);
}

// At most 32 bytes of a sysfs file, ended by its new line, into buf: its length without the new
// line, or 0 (none, all 32, or no new line at the end).
int read_sys_line(const char* path, char* buf) {
  long fd = sys_open(path, 0, 0);
  if (fd < 0) return 0;
  long n = sys_read((unsigned)fd, buf, kSysRead);
  sys_close((unsigned)fd);
  if (n <= 0 || n == (long)kSysRead || buf[n - 1] != '\n') return 0;
  buf[n - 1] = 0;
  return (int)n - 1;
}

u32 try_block_name(const char* name, int part) {
  char path[64], text[kSysRead + 1];
  snprintf(path, sizeof path, "/sys/block/%s/dev", name);
  if (!read_sys_line(path, text)) return 0;
  u32 dev = decode_dev(text);
  if (!dev || !part) return dev;
  snprintf(path, sizeof path, "/sys/block/%s/range", name);
  if (!read_sys_line(path, text)) return 0;
  char* end = nullptr;
  unsigned long range = simple_strtoul(text, &end, 10);
  if (*end) return 0;
  return (unsigned long)part < range ? dev + (u32)part : 0;
}

u32 name_to_dev_in_sys(const char* name) {
  if (strncmp(name, "/dev/", 5) != 0) return decode_dev(name);
  name += 5;
  if (!strcmp(name, "nfs")) return MKDEV(0, 255);
  if (!strcmp(name, "ram")) return MKDEV(1, 0);
  if (strlen(name) > 31) return 0;
  char s[32];
  strcpy(s, name);
  for (char* p = s; *p; p++)
    if (*p == '/') *p = '!';
  if (u32 dev = try_block_name(s, 0)) return dev;
  char* p = s + strlen(s);
  while (p > s && p[-1] >= '0' && p[-1] <= '9') p--;
  if (p == s || !*p || *p == '0') return 0;
  int part = (int)simple_strtoul(p, nullptr, 10);
  *p = 0;
  if (u32 dev = try_block_name(s, part)) return dev;
  if (p < s + 2 || p[-1] != 'p' || p[-2] < '0' || p[-2] > '9') return 0;
  p[-1] = 0;
  return try_block_name(s, part);
}

// The types to try, each ended by a NUL, the list by an empty name.
void collect_fs_names(char* page) {
  if (root_fs_types) {
    strlcpy(page, root_fs_types, PAGE_SIZE - 1);
    page[strlen(page) + 1] = 0;
    for (char* p = page; *p; p++)
      if (*p == ',') *p = 0;
    return;
  }
  char* list = page + PAGE_SIZE / 2;
  int len = get_filesystem_list(list);
  list[len < (int)(PAGE_SIZE / 2) ? len : PAGE_SIZE / 2 - 1] = 0;
  char* out = page;
  for (char* line = list; *line;) {
    char* next = strchr(line, '\n');
    if (next) *next++ = 0;
    if (*line == '\t') {
      u32 n = strlen(line + 1);
      memmove(out, line + 1, n + 1);
      out += n + 1;
    }
    if (!next) break;
    line = next;
  }
  *out = 0;
}

[[noreturn]] void cannot_mount(void) {
  char b[DISK_NAME_LEN + 16];
  printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_name, __bdevname(ROOT_DEV, b));
  printk("Please append a correct \"root=\" boot option\n");
  panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
}

}  // namespace

void mount_block_root(const char* name, u32 flags) {
  char root[] = "/root";
  auto* fs_names = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!fs_names) panic("VFS: Unable to mount root fs on %s", name);
  collect_fs_names(fs_names);
  // A type that refuses a writable mount gets one read-only round; a refusal after that is
  // final (a type that refuses read-only mounts as well would loop here for ever).
  bool read_only_round = false;
retry:
  for (char* p = fs_names; *p; p += strlen(p) + 1) {
    long err = sys_mount(const_cast<char*>(name), root, p, flags, const_cast<char*>(root_mount_options));
    if (err == 0) {
      sys_chdir(root);
      super_block* sb = current->fs->pwdmnt->mnt_sb;
      ROOT_DEV = sb->s_dev;
      printk("VFS: Mounted root (%s filesystem)%s.\n", current->fs->pwdmnt->mnt_sb->s_type->name,
             (sb->s_flags & MS_RDONLY) ? " readonly" : "");
      kmem_cache_free(names_cachep, fs_names);
      return;
    }
    if (err == -EACCES && !read_only_round) {
      flags |= MS_RDONLY;
      read_only_round = true;
      goto retry;
    }
    if (err == -EINVAL) continue;
    cannot_mount();
  }
  char b[DISK_NAME_LEN + 16];
  panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
}

namespace {

void mount_root(void) {
  char dev_root[] = "/dev/root";
  sys_unlink(dev_root);
  sys_mknod(dev_root, (int)(S_IFBLK | 0600), new_encode_dev(ROOT_DEV));
  mount_block_root(dev_root, root_mountflags);
}

}  // namespace

u32 name_to_dev_t(const char* name) {
  char sys[] = "/sys", sysfs[] = "sysfs";
  sys_mkdir(sys, 0700);
  u32 res = 0;
  if (sys_mount(sysfs, sys, sysfs, 0, nullptr) == 0) {
    res = name_to_dev_in_sys(name);
    sys_umount(sys, 0);
  }
  sys_rmdir(sys);
  return res;
}

void prepare_namespace(void) {
  if (root_option_text[0]) {
    root_device_name = root_option_text;
    ROOT_DEV = name_to_dev_t(root_option_text);
    if (!strncmp(root_option_text, "/dev/", 5)) root_device_name = root_option_text + 5;
  }
  mount_root();
  char dot[] = ".", slash[] = "/";
  sys_mount(dot, slash, nullptr, MS_MOVE, nullptr);
  sys_chroot(dot);
}

}  // namespace tavro
