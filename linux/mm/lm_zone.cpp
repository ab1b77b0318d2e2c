// The one zone record behind every page: its LRU lists and the page wait table. Both are
// built by the compiler, so that the page cache works before any start-up step has run.
#include "linux/mmzone.h"

namespace tavro {

namespace {

extern wait_queue_head_t page_wait_table[PAGE_WAIT_TABLE_SIZE];

#define QV_WAIT_HEAD(i) __WAIT_QUEUE_HEAD_INITIALIZER(page_wait_table[i])
#define QV_WAIT_HEADS4(i) QV_WAIT_HEAD(i), QV_WAIT_HEAD(i + 1), QV_WAIT_HEAD(i + 2), QV_WAIT_HEAD(i + 3)
#define QV_WAIT_HEADS16(i) \
  QV_WAIT_HEADS4(i), QV_WAIT_HEADS4(i + 4), QV_WAIT_HEADS4(i + 8), QV_WAIT_HEADS4(i + 12)
#define QV_WAIT_HEADS64(i) \
  QV_WAIT_HEADS16(i), QV_WAIT_HEADS16(i + 16), QV_WAIT_HEADS16(i + 32), QV_WAIT_HEADS16(i + 48)

static_assert(PAGE_WAIT_TABLE_SIZE == 256, "the initializer below writes 256 heads");
// Heads are 12 bytes from a 64-byte boundary: no head's lock word straddles a cache line.
wait_queue_head_t page_wait_table[PAGE_WAIT_TABLE_SIZE] __qv_aligned(64) = {
    QV_WAIT_HEADS64(0), QV_WAIT_HEADS64(64), QV_WAIT_HEADS64(128), QV_WAIT_HEADS64(192)};

#undef QV_WAIT_HEADS64
#undef QV_WAIT_HEADS16
#undef QV_WAIT_HEADS4
#undef QV_WAIT_HEAD

}  // namespace

zone qv_zone __qv_aligned(64) = {
    SPIN_LOCK_UNLOCKED,
    LIST_HEAD_INIT(qv_zone.active_list),
    LIST_HEAD_INIT(qv_zone.inactive_list),
    0, 0, 0, 0, 0, 0,
    page_wait_table,
    PAGE_WAIT_TABLE_SIZE,
    PAGE_WAIT_TABLE_BITS,
};

}  // namespace tavro
