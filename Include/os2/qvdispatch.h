// The strategy dispatch tables, their request handlers, the inter-driver record and the
// reading of OS/2's system values. Every handler takes the request packet and answers the
// status word the 16-bit stub stores into it.
#pragma once
#include "linux/types.h"
#include "os2/reqpkt.h"

namespace tavro {

typedef u32 (*QV_StratHandler)(QV_RP* rp);

constexpr u32 QV_STRAT_COMMANDS = 32;  // command codes 0x00 to 0x1F
extern QV_StratHandler const qv_StratDispatch[QV_STRAT_COMMANDS];   // TAVRO32$, TAVROD$, TAVROH$
extern QV_StratHandler const qv_UStratDispatch[QV_STRAT_COMMANDS];  // TAVROUT$

u32 QV_StratOpen(QV_RP* rp);          // records the open instance; 0x0100, 0x810C without memory
u32 QV_StratClose(QV_RP* rp);         // drops it, ends the daemon channel for the daemon; 0x0100
u32 QV_StratWrite(QV_RP* rp);         // 0x8100
u32 QV_StratError(QV_RP* rp);         // 0x8103
u32 QV_StratDeinstall(QV_RP* rp);     // 0x8103: the driver cannot be taken out while it runs
u32 QV_StratShutdown(QV_RP* rp);      // both calls of OS/2's shutdown; 0x0100
u32 QV_StratInitComplete(QV_RP* rp);  // 0x0100
u32 QV_UStratOk(QV_RP* rp);           // 0x0100
u32 QV_UStratError(QV_RP* rp);        // 0x8103

// Inter-driver functions.
enum : u32 { QVIDC_GETTHUNKAPI = 0 };
constexpr u32 QVIDC_VERSION = 9;

// The record of QVIDC_GETTHUNKAPI. The caller names the version it needs; a granted caller
// gets the version and the routines of the flat-stack interface.
struct _QVIDC_GETTHUNKAPI {
  u32 required_version;  // in
  u32 actual_version;    // out
  void (*ZAV_FixSelDPL)(void);
  void (*ZAV_RestoreSelDPL)(void);
  u32 (*ZAV_StackAlloc)(void);
  u32 (*ZAV_StackFree)(u32 top);
  u32 (*ZAV_IrqStackAlloc)(void);
  u32 (*ZAV_IrqStackFree)(u32 top);
} __packed;
static_assert(sizeof(_QVIDC_GETTHUNKAPI) == 32);
static_assert(__builtin_offsetof(_QVIDC_GETTHUNKAPI, ZAV_FixSelDPL) == 8);
static_assert(__builtin_offsetof(_QVIDC_GETTHUNKAPI, ZAV_IrqStackFree) == 28);

// Reads DosQuerySysInfo items 1 to 25 through the daemon into qv_sysvars and derives the
// memory sizes. Answers 0, or non-zero with every value left as it was when the daemon gave
// no answer.
int QV_init_sysvars(void);
// The memory sizes from a set of the 25 system values (also stores them in qv_sysvars).
void QV_set_sysvars(const u32 values[25]);

}  // namespace tavro
