// The system calls this kernel does not serve: each reports itself and fails.
#include "asm/errno.h"
#include "os2/qv_host_services.h"
#include "os2/qv_syscall_stubs.h"

namespace tavro {

#define QV_SYSCALL_STUB_DEFINE(nr, name, result, params) \
  long name params {                                     \
    QV_not_implemented(#name, "oo_syscall");             \
    return result;                                       \
  }
QV_SYSCALL_STUBS(QV_SYSCALL_STUB_DEFINE)
#undef QV_SYSCALL_STUB_DEFINE

#define QV_SYSCALL_STUB_ROW(nr, name, result, params) \
  {nr, #name, reinterpret_cast<qv_syscall_entry>(&name)},
const qv_syscall_stub qv_syscall_stubs[qv_syscall_stub_count] = {
    QV_SYSCALL_STUBS(QV_SYSCALL_STUB_ROW)};
#undef QV_SYSCALL_STUB_ROW

}  // namespace tavro
