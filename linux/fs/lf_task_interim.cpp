// Stand-ins for the file layer's services that fork, exec and exit call, until their code
// exists. Each body does the least its callers rely on.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/aio.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/mount.h"
#include "linux/namespace.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/vmalloc.h"
#include "os2/qv_host_services.h"

namespace tavro {

// No program can be started before program execution exists. The names asked for are kept,
// the last QV_EXEC_NAMES of them, for tests to read.
char qv_exec_names[QV_EXEC_NAMES][QV_EXEC_NAME_SIZE];
u32 qv_exec_name_count;

int do_execve(char* filename, char**, char**, pt_regs*) {
  strlcpy(qv_exec_names[qv_exec_name_count % QV_EXEC_NAMES], filename, QV_EXEC_NAME_SIZE);
  qv_exec_name_count++;
  return -ENOSYS;
}
EXPORT_SYMBOL(do_execve);


}  // namespace tavro
