// Stand-ins for the host layer's services that are not built yet: the utility device's
// IOCTLs. Each notes its calls in qv_interim.
#include "dev32/qventry.h"
#include "dev32/qvinterim.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"
#include "os2/qvioctl.h"
#include "os2/qvvars.h"

namespace tavro {

qv_interim_trace qv_interim;

u32 QV_UStratIOCtl(QV_RP*) { return RPERR_COMMAND; }

}  // namespace tavro
