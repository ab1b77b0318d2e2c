/*
 * Fetch verifies a packet, turns its 16:16 address into a flat one and copies its head; store
 * verifies the 16:16 address again before it writes through that same flat one.
 */
#include "dev32/qvpacket.h"

#include "linux/string.h"
#include "os2/devhlp.h"

namespace tavro {

namespace {

bool accessible(const qv_packet& p) {
  return DevHlp_VerifyAccessOf(far16_sel(p.far16), far16_off(p.far16), p.length,
                               VERIFY_READWRITE) == 0;
}

}  // namespace

bool qv_packet_fetch(u32 far16, u32 length, qv_packet* p, void* local, u32 size) {
  // Set before the check because accessible() reads both; linear is set only once the check has
  // passed.
  p->far16 = far16;
  p->length = length;
  if (!far16 || length < size || !accessible(*p)) return false;
  u32 linear = 0;
  if (DevHlp_VirtToLinear(far16, &linear)) return false;
  p->linear = reinterpret_cast<u8*>(linear);
  memcpy(local, p->linear, size);
  return true;
}

void qv_packet_store(const qv_packet& p, u32 offset, const void* src, u32 n) {
  if (accessible(p)) memcpy(p.linear + offset, src, n);
}

}  // namespace tavro
