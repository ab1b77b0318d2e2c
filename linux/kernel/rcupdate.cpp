// Read-copy-update's global control block and per-CPU records.
#include "linux/rcupdate.h"

namespace tavro {

struct rcu_ctrlblk rcu_ctrlblk = {SPIN_LOCK_UNLOCKED, 1, 1, 0};
DEFINE_PER_CPU(rcu_data, rcu_data, 0, 0, 0, LIST_HEAD_INIT(per_cpu__rcu_data.nxtlist),
               LIST_HEAD_INIT(per_cpu__rcu_data.curlist));

}  // namespace tavro
