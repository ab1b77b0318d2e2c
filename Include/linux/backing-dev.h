// The device behind a mapping, as the page cache sees it: how far to read ahead, whether its
// pages are ever written back, and whether it is congested.
#pragma once
#include "linux/types.h"

namespace tavro {

// state bits.
enum : u32 {
  BDI_pdflush = 0,          // a write-back of the device is running
  BDI_write_congested = 1,
  BDI_read_congested = 2,
};

struct backing_dev_info {
  u32 ra_pages;             // the largest read-ahead window, in pages
  u32 state;
  u32 memory_backed;        // non-zero: its pages are never written back
  int (*congested_fn)(void* data, int bdi_bits);  // answers the congested bits of bdi_bits
  void* congested_data;
  void (*unplug_io_fn)(backing_dev_info* bdi);    // starts queued I/O
  void* unplug_io_data;
} __packed;
static_assert(sizeof(backing_dev_info) == 28);
static_assert(__builtin_offsetof(backing_dev_info, congested_fn) == 12);
static_assert(__builtin_offsetof(backing_dev_info, unplug_io_data) == 24);

// Mappings without a block device, and block devices that are not open: 32 pages of
// read-ahead, written back, never congested.
extern backing_dev_info default_backing_dev_info;
// Does nothing: no device queues I/O behind such a mapping.
void default_unplug_io_fn(backing_dev_info* bdi);

// Which of bdi_bits (1 << BDI_*) the device is congested on: its routine's answer, else the
// bits of its state.
inline int bdi_congested(backing_dev_info* bdi, int bdi_bits) {
  if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, bdi_bits);
  return (int)(bdi->state & (u32)bdi_bits);
}
inline int bdi_read_congested(backing_dev_info* bdi) {
  return bdi_congested(bdi, 1 << BDI_read_congested);
}
inline int bdi_write_congested(backing_dev_info* bdi) {
  return bdi_congested(bdi, 1 << BDI_write_congested);
}

}  // namespace tavro
