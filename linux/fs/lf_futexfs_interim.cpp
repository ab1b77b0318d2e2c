// Stand-ins for the file-layer services FUTEX_FD calls, until their layers exist: no
// descriptor can be had (so FUTEX_FD answers -EMFILE), and no owner is recorded for a file's
// signal.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/module.h"

namespace tavro {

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
