// li_main: the kernel's start-up.
#include "linux/init.h"

#include "linux/percpu.h"
#include "linux/string.h"

namespace tavro {

void copy_per_cpu_images(const qv_percpu_row* start, const qv_percpu_row* end) {
  for (const qv_percpu_row* row = start; row < end; row++) memcpy(row->live, row->image, *row->size);
}

}  // namespace tavro
