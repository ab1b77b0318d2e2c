// The /proc text handlers of the sysctl tables. There is no /proc here: only the binary
// interface works, and the text handlers answer -ENOSYS.
#pragma once
#include "linux/types.h"

namespace tavro {

struct ctl_table;
struct file;

int proc_dointvec(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);

}  // namespace tavro
