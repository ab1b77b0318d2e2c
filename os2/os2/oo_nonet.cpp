// The kernel has no networking: the socket layer is only its announcement and a refusal.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "os2/qv_host_services.h"

namespace tavro {

void sock_init(void) { printk(KERN_INFO "Linux NoNET1.0 for Linux 2.6\n"); }

int sock_no_open(struct inode*, struct file*) { return -ENXIO; }

// What a socket node opens with: the refusal.
file_operations bad_sock_fops = fops_with_open(sock_no_open);

}  // namespace tavro
