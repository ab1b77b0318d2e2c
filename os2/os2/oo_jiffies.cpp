// The tick count's storage. Only the interrupt entry writes it.
#include "linux/jiffies.h"

namespace tavro {

u64 jiffies_64 = 0;
// The same eight bytes under the name of their low word.
extern unsigned long volatile jiffies __attribute__((alias("_ZN5tavro10jiffies_64E")));

}  // namespace tavro
