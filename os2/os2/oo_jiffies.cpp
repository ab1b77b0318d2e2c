// The tick count's storage. Only the interrupt entry writes it.
#include "linux/jiffies.h"
#include "linux/module.h"

namespace tavro {

u64 jiffies_64 = 0;
// The same eight bytes under the name of their low word. The alias names the mangled
// symbol of jiffies_64; should that name change, the compiler refuses the dangling alias.
extern unsigned long volatile jiffies __attribute__((alias("_ZN5tavro10jiffies_64E")));
EXPORT_SYMBOL(jiffies);

}  // namespace tavro
