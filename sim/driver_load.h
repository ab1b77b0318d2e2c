// The driver's data as it was loaded, for programs that link the driver's library: OS/2 loads
// the driver afresh for every boot, but such a program runs one machine after another over the
// same data and bss (dev32/linked_data.ld puts them apart from the program's). Whatever one
// machine left there (cache and pool lists, stack chains, counters, pointers into its memory)
// would meet the next.
#pragma once

namespace sim {

// The first call keeps the driver's data and bss as they are (nothing but the program's
// start-up has run yet); each later call puts them back. The test programs call it before
// each test. Nothing when the program was linked without the script.
void fresh_driver_data();
// For a new machine, before anything else: the same, unless no machine has used the data
// since it was last put back (the test may have set some of it for the machine it makes).
void driver_data_for_machine();

}  // namespace sim
