// li_do_mounts: the boot options that name the root file system and how to mount it.
#include "linux/mount_root.h"

#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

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

}  // namespace tavro
