// The Linux `current` of an OS/2 thread that calls into the driver.
#pragma once
#include "linux/types.h"

namespace tavro {

// Around every request of the main, daemon and helper devices and every inter-driver call.
void QV_enter_current(void);
void QV_leave_current(void);
// Around every request of the utility device; flags is QV_UTL_CLOSE for a CLOSE request.
void QV_enter_utl_current(void);
void QV_leave_utl_current(u32 flags);
enum : u32 { QV_UTL_CLOSE = 2 };

}  // namespace tavro
