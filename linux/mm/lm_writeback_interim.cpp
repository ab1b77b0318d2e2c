// Stand-in for write-back's start-up until its code exists: no pdflush thread is started
// (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {
int pdflush_init(void) { return -ENOSYS; }
}  // namespace

__initcall(pdflush_init);

}  // namespace tavro
