// The local APIC. OS/2 owns the interrupt controllers; the kernel's calls of it report that
// they are not provided.
#pragma once

namespace tavro {

void disable_local_APIC(void);

}  // namespace tavro
