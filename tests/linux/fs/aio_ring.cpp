/*
 * Lends page-allocator pages to the kernel's ring setup: setup fills the static array and installs
 * pin_ring to hand the pages out, and destroy or a failed setup takes hook and pages back. The one
 * array serves one context at a time.
 */
#include "tests/linux/fs/aio_ring.h"

#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "os2/qvvars.h"

namespace aio_ring {

using namespace tavro;

namespace {

page* ring[4];

int pin_ring(task_struct*, mm_struct*, unsigned long, int len, int, int, page** out, vm_area_struct**) {
  int n = len < 4 ? len : 4;
  for (int i = 0; i < n; i++) {
    // The pinner gets a reference of its own, so the page stays until give_back drops ours.
    get_page(ring[i]);
    out[i] = ring[i];
  }
  return n;
}

void give_back() {
  qv_get_user_pages_hook = nullptr;
  for (page*& p : ring) {
    if (p) __free_page(p);
    p = nullptr;
  }
}

}  // namespace

long setup(unsigned nr, aio_context_t* id) {
  for (page*& p : ring) p = alloc_page(GFP_KERNEL);
  qv_get_user_pages_hook = pin_ring;
  // The id is stored through the caller's pointer as a program's would be.
  auto* at = static_cast<aio_context_t*>(kmalloc(sizeof(aio_context_t), GFP_KERNEL));
  *at = 0;
  long err = sys_io_setup(nr, at);
  *id = *at;
  kfree(at);
  if (err) give_back();
  return err;
}

void destroy(aio_context_t id) {
  sys_io_destroy(id);
  give_back();
}

}  // namespace aio_ring
