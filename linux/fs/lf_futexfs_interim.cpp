// Stand-ins for the file-layer services futexfs and FUTEX_FD call, until the file layer
// exists: no type is registered and nothing mounts, no descriptor or file can be had (so
// FUTEX_FD answers -ENFILE), and what would release them has nothing to release.
#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/module.h"

namespace tavro {

int register_filesystem(file_system_type*) { return -ENOSYS; }
EXPORT_SYMBOL(register_filesystem);
vfsmount* kern_mount(file_system_type*) { return ERR_PTR<vfsmount>(-ENOSYS); }
EXPORT_SYMBOL(kern_mount);
super_block* get_sb_pseudo(file_system_type*, const char*, const super_operations*, u32) {
  return ERR_PTR<super_block>(-ENOSYS);
}
void kill_anon_super(super_block*) {}
EXPORT_SYMBOL(kill_anon_super);
int get_unused_fd(void) { return -EMFILE; }
EXPORT_SYMBOL(get_unused_fd);
void put_unused_fd(unsigned int) {}
EXPORT_SYMBOL(put_unused_fd);
void fd_install(unsigned int, file*) {}
EXPORT_SYMBOL(fd_install);
int f_setown(file*, unsigned long, int) { return -ENOSYS; }
EXPORT_SYMBOL(f_setown);
void send_sigio(fown_struct*, int, int) {}

}  // namespace tavro
