// Stand-in for direct I/O, until its engine exists: a transfer fails at once, reaching no
// device.
#include "asm/errno.h"
#include "linux/buffer_head.h"
#include "linux/module.h"

namespace tavro {

ssize_t __blockdev_direct_IO(int, kiocb*, inode*, block_device*, const iovec*, loff_t, unsigned long, get_blocks_t*,
                             dio_iodone_t*, int) {
  return -EIO;
}
EXPORT_SYMBOL(__blockdev_direct_IO);

}  // namespace tavro
