// Stand-ins for the file-layer services futexfs and FUTEX_FD call, until their layers exist:
// no pseudo file system can be made (so futexfs does not mount and FUTEX_FD answers -ENFILE),
// no descriptor can be had, and no owner is recorded for a file's signal.
#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/module.h"

namespace tavro {

super_block* get_sb_pseudo(file_system_type*, const char*, const super_operations*, u32) {
  return ERR_PTR<super_block>(-ENOSYS);
}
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
