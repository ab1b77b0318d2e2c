// Dirty-page write-back.
#pragma once

namespace tavro {

// Asks the write-back threads to write nr_pages pages (0: all that are dirty); -1 when no
// write-back thread could take the work.
int wakeup_bdflush(long nr_pages);

}  // namespace tavro
