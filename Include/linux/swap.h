// Reclaim.
#pragma once

namespace tavro {

// Asks the memory nodes and then the shrinkers for up to nr_pages pages; answers the pages
// the nodes freed.
int shrink_all_memory(int nr_pages);

}  // namespace tavro
