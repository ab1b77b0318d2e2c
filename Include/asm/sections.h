// Bounds of the kernel's own parts, as symbols: its code, the range of initialisation code
// (an 8-byte dummy in data: nothing is discarded after start-up) and its exception table.
#pragma once
#include "linux/extable.h"

extern "C" {
// The driver's 32-bit code, both ends counted as code.
extern char _text[], _etext[];
extern char _sinittext[], _einittext[];
extern tavro::exception_table_entry __start___ex_table[], __stop___ex_table[];
}
