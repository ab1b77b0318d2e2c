// The multi-phase initialisation, 32-bit side.
#pragma once
#include "linux/types.h"
#include "os2/reqpkt.h"

namespace tavro {

// The replayed INIT packet of the main device: runs the phase INIT_COUNT names; 0x0100.
u32 QV_StratInit(QV_RP* rp);

}  // namespace tavro
