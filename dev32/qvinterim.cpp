// Stand-ins for the host layer's services that are not built yet: the initialisation phases
// and the utility device's IOCTLs. Each notes its calls in qv_interim.
#include "dev32/qventry.h"
#include "dev32/qvinterim.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"
#include "os2/qvioctl.h"
#include "os2/qvvars.h"

namespace tavro {

qv_interim_trace qv_interim;

// Runs no phase of its own: it only walks INIT_COUNT through to "all phases done", so that
// the 16-bit loop sees the sequence it expects.
u32 QV_StratInit(QV_RP*) {
  // INIT_COUNT_PTR's selector half is 0 until the loader has placed the 16-bit data object.
  if (!P_INIT_COUNT && far16_sel(INIT_COUNT_PTR) != 0) {
    u32 linear = 0;
    if (DevHlp_VirtToLinear(INIT_COUNT_PTR, &linear) == 0) P_INIT_COUNT = reinterpret_cast<u16*>(linear);
  }
  if (!P_INIT_COUNT) return STDON;
  u16 phase = *P_INIT_COUNT;
  if (phase >= 1 && phase <= 7) {
    qv_interim.init_phases |= 1u << phase;
    if (phase == 7) *P_INIT_COUNT = 0xFF;
  }
  return STDON;
}

u32 QV_UStratIOCtl(QV_RP*) { return RPERR_COMMAND; }

}  // namespace tavro
