// Stand-in for the archive unpacker until it is built: it puts nothing in rootfs and reports
// no error. The archive comes with its unpacker.
#include "linux/init.h"

extern "C" const char __initramfs_start[] = "";
extern "C" const char __initramfs_end[] __attribute__((alias("__initramfs_start")));

namespace tavro {

// For tests: the message the stand-in answers (null: success).
const char* qv_unpack_to_rootfs_message;

const char* unpack_to_rootfs(const char*, unsigned, int) { return qv_unpack_to_rootfs_message; }

}  // namespace tavro
