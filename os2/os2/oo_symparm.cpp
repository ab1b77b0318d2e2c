// Obsolete module parameters of segments linked in beside the kernel.
#include "linux/module.h"
#include "linux/string.h"
#include "os2/qv_host_services.h"

namespace tavro {

LIST_HEAD(SYMPARM_segments);
spinlock_t SYMPARM_lock = SPIN_LOCK_UNLOCKED;

namespace {
// A name fills its 64 bytes without a terminator when it is 64 characters long.
bool name_is(const obsolete_modparm* parm, const char* text, size_t text_len) {
  return strnlen(parm->name, sizeof parm->name) == text_len &&
         strncmp(parm->name, text, text_len) == 0;
}

bool name_begins_with(const obsolete_modparm* parm, const char* prefix, size_t prefix_len) {
  return prefix_len <= sizeof parm->name && strncmp(parm->name, prefix, prefix_len) == 0;
}
}  // namespace

// The list is walked without SYMPARM_lock: segments are only ever added, before any module
// looks a parameter up.
obsolete_modparm* _QV_find_modparm(const char* name, const char* after, int exact) {
  size_t name_len = strlen(name);
  size_t after_len = after ? strlen(after) : 0;
  list_head* pos;
  list_for_each(pos, &SYMPARM_segments) {
    qv_SYMPARM_segment* seg = list_entry(pos, qv_SYMPARM_segment, list);
    for (s32 i = 0; i < seg->modparm_count; i++) {
      obsolete_modparm* parm = &seg->modparms[i];
      if (after) {
        // A continued search starts behind the entry it ended on.
        if (name_is(parm, after, after_len)) after = nullptr;
        continue;
      }
      if (exact ? name_is(parm, name, name_len) : name_begins_with(parm, name, name_len))
        return parm;
    }
  }
  return nullptr;
}
EXPORT_SYMBOL(_QV_find_modparm);

}  // namespace tavro
