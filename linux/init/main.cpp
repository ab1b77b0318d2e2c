// li_main: the kernel's start-up.
#include "linux/init.h"

#include "linux/delay.h"
#include "linux/module.h"
#include "linux/percpu.h"
#include "linux/string.h"

namespace tavro {

// Until calibrate_delay measures it.
unsigned long loops_per_jiffy = 4096;
EXPORT_SYMBOL(loops_per_jiffy);

void copy_per_cpu_images(const qv_percpu_row* start, const qv_percpu_row* end) {
  for (const qv_percpu_row* row = start; row < end; row++) memcpy(row->live, row->image, *row->size);
}

}  // namespace tavro
