// The generic-IOCTL handlers of the devices.
#pragma once
#include "linux/types.h"
#include "os2/reqpkt.h"

namespace tavro {

u32 QV_StratIOCtl(QV_RP* rp);   // TAVRO32$ and TAVROD$: status word
u32 QV_UStratIOCtl(QV_RP* rp);  // TAVROUT$: status word

}  // namespace tavro
