// The header at the image's load address (see os2/image.h).
#include "os2/image.h"

// Fixes at link time the addresses that bound the image's 16-bit data, 16-bit text, import and
// fixup ranges, plus its end; as arrays, the symbols' names yield those addresses themselves.
extern "C" char __qv_data16_start[], __qv_data16_end[], __qv_text16_start[], __qv_text16_end[],
    __qv_imports_start[], __qv_imports_end[], __qv_fixups_start[], __qv_fixups_end[],
    __qv_image_end[];

namespace tavro {

// Nothing here refers to the header by name, so `used` stops the compiler from dropping it.
extern "C" __attribute__((section(".qvheader"), used)) const qv_image_header qv_image_header_start = {
    {'T', 'A', 'V', 'R', 'O', '3', '2', 0},
    sizeof(qv_image_header),
    (u32)__qv_data16_start, (u32)__qv_data16_end,
    (u32)__qv_text16_start, (u32)__qv_text16_end,
    (u32)__qv_imports_start, (u32)__qv_imports_end,
    (u32)__qv_fixups_start, (u32)__qv_fixups_end,
    (u32)__qv_image_end,
};

}  // namespace tavro
