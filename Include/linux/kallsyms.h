// Kernel symbols for traces.
#pragma once

namespace tavro {

// Prints fmt with the name of the code at address as its one "%s" (the number when no name
// is known).
void __print_symbol(const char* fmt, unsigned long address);

}  // namespace tavro
