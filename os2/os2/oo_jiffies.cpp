// The tick count's storage, and its refresh from OS/2's millisecond counter: by every interrupt
// entry, and by whatever counts a time from now (a time-out, a timer's expiry, a clock read),
// always with interrupts off. The interrupt entry alone leaves it up to an OS/2 tick behind,
// and an expiry counted from that would come early.
#include "asm/param.h"
#include "linux/jiffies.h"
#include "linux/module.h"
#include "os2/cpu.h"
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
  // Without the segment there is nothing to learn; a count of 0 would read as a wrap.
  if (!qv_InfoSegGDTPtr) return;
  u32 ms = qv_InfoSegGDTPtr->SIS_MsCount;
  if (ms < ms_last) ms_high++;
  ms_last = ms;
  u64 total = (u64)ms_high << 32 | ms;
  // total * 310 does not overflow 64 bits for 1.9 million years of uptime.
  jiffies_64 = total * HZ / 1000;
}

namespace {

// What `read` takes of the count once brought up to date, all with interrupts off.
template <typename Read>
auto refreshed(Read read) {
  u32 flags = cpu_save_flags();
  cpu_cli();
  qv_update_jiffies();
  auto value = read();
  cpu_restore_flags(flags);
  return value;
}

}  // namespace

unsigned long qv_jiffies_now(void) {
  return refreshed([] { return (unsigned long)jiffies; });
}

u64 QV_ms_count(void) {
  return refreshed([] { return (u64)ms_high << 32 | ms_last; });
}

}  // namespace tavro
