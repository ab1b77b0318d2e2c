// The host allocator's own bookkeeping of its records: where they live (pages of record
// slots, so that a record does not cost a memory object of its own) and how they are found
// by address (two trees, by virtual and by physical address, so that a look-up does not walk
// every record). The records themselves and the memobjs list are as qvmemobj.h describes.
#pragma once
#include "os2/qvmemobj.h"

namespace tavro {

// A zeroed record, not linked; null when OS/2 has no memory for a page of slots. Any thread,
// any lock held.
qv_memobj* qv_record_alloc(void);
// Gives a record back; it must not be indexed.
void qv_record_free(qv_memobj* m);
// From now on records come from pages allocated with the allocation flags of now; the pages
// of the records held go back once they are all free.
void qv_records_renew_pages(void);

// The index, under memlist_lock. A record is indexed when it is linked (newest first, as on
// the list) and unindexed when it is unlinked; it is found by physical address only once its
// physAddr is set (qv_record_set_phys).
void qv_record_index(qv_memobj* m);
void qv_record_unindex(qv_memobj* m);
void qv_record_set_phys(qv_memobj* m, u32 phys);
// fresh, a copy of the indexed old, takes old's place (old is unindexed).
void qv_record_replace(qv_memobj* old, qv_memobj* fresh);
// The newest record with the address as physAddr (by_phys) or virtAddr; null when none.
qv_memobj* qv_record_find(u32 address, int by_phys);
// Records with virtAddr in [from, to), in address order: the first, and the one after m.
qv_memobj* qv_record_first_in(u32 from, u32 to);
qv_memobj* qv_record_next_in(qv_memobj* m, u32 to);

}  // namespace tavro
