// The NMI watchdog, which long loops of the kernel keep quiet.
#pragma once

namespace tavro {

// Tells the watchdog the CPU is not stuck.
void touch_nmi_watchdog(void);

}  // namespace tavro
