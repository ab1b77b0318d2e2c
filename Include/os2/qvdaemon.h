// The daemon channel to TAVROD.EXE and the daemon's commands.
#pragma once
#include "linux/types.h"

namespace tavro {

extern u16 qv_daemon_pid;  // OS/2 process id of the attached daemon; 0 while none is attached

// The daemon's process has closed its device: the channel ends.
void QV_daemon_closed(void);
// OS/2's INIT COMPLETE, as the channel sees it.
void QV_InitComplete_Daemon(void);

// DosQuerySysInfo of items first to last into size bytes of buf, by the daemon; answers its rc.
// May block until the daemon answers.
int QV_DOSQUERYSYSINFO(u32 first, u32 last, void* buf, u32 size);

}  // namespace tavro
