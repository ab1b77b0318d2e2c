// Stand-ins for capabilities, until their code exists. Each answers -ENOSYS, so that its row of the
// system-call table fails as an unserved number does; the code that builds the call replaces its
// definition here. The user cache and the root user are not set up either (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_capget(cap_user_header_t, cap_user_data_t) { return -ENOSYS; }
long sys_capset(cap_user_header_t, const cap_user_data_t) { return -ENOSYS; }

namespace {
int uid_cache_init(void) { return -ENOSYS; }
}  // namespace
__initcall(uid_cache_init);

}  // namespace tavro
