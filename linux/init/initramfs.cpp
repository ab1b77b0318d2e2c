// li_initramfs: rootfs filled from the built-in archive before the initcalls run.
#include "linux/init.h"

#include "linux/kernel.h"

namespace tavro {

// The unpacker's message is text, not a format: a '%' in it is printed as it stands.
void populate_rootfs(void) {
  const char* message = unpack_to_rootfs(__initramfs_start, (unsigned)(__initramfs_end - __initramfs_start), 0);
  if (message) panic("%s", message);
}

}  // namespace tavro
