// Sending signals from the kernel.
#pragma once
#include "linux/types.h"

// Signal numbers of the i386 kernel interface (the host's own headers give them the same).
#define SIGXFSZ 25

namespace tavro {

struct task_struct;

// Sends sig to the task; priv marks a signal sent by the kernel itself. 0 or a negative errno.
int send_sig(int sig, task_struct* p, int priv);

}  // namespace tavro
