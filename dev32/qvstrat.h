// The request dispatchers the 32-bit entries call on a flat stack.
#pragma once
#include "linux/types.h"
#include "os2/reqpkt.h"

namespace tavro {

u32 QV_Strategy(QV_RP* rp);   // TAVRO32$, TAVROD$, TAVROH$: status word
u32 QV_UStrategy(QV_RP* rp);  // TAVROUT$: status word
u32 IDCEntry(u32 function, void* record);
u32 QV_IRQEntry(u32 line);    // bits QV_IRQ_CLAIMED, QV_IRQ_EOI and the line in the low byte

}  // namespace tavro
