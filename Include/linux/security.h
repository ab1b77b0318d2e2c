// The security checks the memory layers call, in their capability form.
#pragma once

namespace tavro {

// Whether pages more may be committed: they are charged first; 0, or -ENOMEM with the charge
// taken back.
int cap_vm_enough_memory(long pages);

}  // namespace tavro
