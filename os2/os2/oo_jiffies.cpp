// The tick count's storage, and its refresh from OS/2's millisecond counter. Only the interrupt
// entry writes it, and the start-up of the wheel and the wall clock with interrupts off.
#include "asm/param.h"
#include "linux/jiffies.h"
#include "linux/module.h"
#include "os2/infoseg.h"
#include "os2/qvthread.h"
#include "os2/qv_host_services.h"
#include "os2/qvvars.h"

namespace tavro {

u64 jiffies_64 = 0;
// The same eight bytes under the name of their low word. The alias names the mangled
// symbol of jiffies_64; should that name change, the compiler refuses the dangling alias.
extern unsigned long volatile jiffies __attribute__((alias("_ZN5tavro10jiffies_64E")));
EXPORT_SYMBOL(jiffies);

namespace {

// OS/2's counter wraps after 49 days; the high word carries on across the wrap.
u32 ms_high, ms_last;

}  // namespace

// jiffies counts HZ ticks: the millisecond counter scaled, so that every conversion of the
// kernel by HZ holds. jiffies is the low word of jiffies_64, so one store updates both.
void qv_update_jiffies(void) {
  u32 ms = qv_InfoSegGDTPtr ? qv_InfoSegGDTPtr->SIS_MsCount : 0;
  if (ms < ms_last) ms_high++;
  ms_last = ms;
  u64 total = (u64)ms_high << 32 | ms;
  // total * 310 does not overflow 64 bits for 1.9 million years of uptime.
  jiffies_64 = total * HZ / 1000;
}

u64 QV_ms_count(void) {
  u32 high, low;
  do {
    high = __atomic_load_n(&ms_high, __ATOMIC_SEQ_CST);
    low = __atomic_load_n(&ms_last, __ATOMIC_SEQ_CST);
  } while (high != __atomic_load_n(&ms_high, __ATOMIC_SEQ_CST));
  return (u64)high << 32 | low;
}

}  // namespace tavro
