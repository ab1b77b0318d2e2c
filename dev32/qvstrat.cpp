// Strategy dispatch of the driver's devices, the request handlers that are not IOCTL or
// INIT, the inter-driver entry and the reading of OS/2's system values.
#include "dev32/qvstrat.h"

#include "asm/errno.h"
#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/syscalls.h"
#include "linux/wait.h"
#include "os2/infoseg.h"
#include "os2/qvcurrent.h"
#include "os2/qvdaemon.h"
#include "os2/qvdevlist.h"
#include "os2/qvdispatch.h"
#include "os2/qvinit.h"
#include "os2/qvioctl.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"

namespace tavro {

#define E QV_StratError
QV_StratHandler const qv_StratDispatch[QV_STRAT_COMMANDS] = {
    QV_StratInit, E, E, E, E, E, E, E,                                  // 0x00-0x07
    QV_StratWrite, E, E, E, E, QV_StratOpen, QV_StratClose, E,          // 0x08-0x0F
    QV_StratIOCtl, E, E, E, QV_StratDeinstall, E, E, E,                 // 0x10-0x17
    E, E, E, E, QV_StratShutdown, E, E, QV_StratInitComplete,           // 0x18-0x1F
};
#undef E

#define E QV_UStratError
#define K QV_UStratOk
QV_StratHandler const qv_UStratDispatch[QV_STRAT_COMMANDS] = {
    K, E, E, E, E, E, E, E,              // 0x00-0x07
    E, E, E, E, E, QV_UStratOpen, QV_UStratClose, E, // 0x08-0x0F
    QV_UStratIOCtl, E, E, E, K, E, E, E, // 0x10-0x17
    E, E, E, E, K, E, E, K,              // 0x18-0x1F
};
#undef K
#undef E

namespace {
// After a panic at interrupt level nothing may enter Linux, and every request would.
bool linux_dead() { return __atomic_load_n(&qv_linux_dead, __ATOMIC_SEQ_CST) != 0; }
}  // namespace

u32 QV_Strategy(QV_RP* rp) {
  if (rp->Command >= QV_STRAT_COMMANDS) return RPERR_COMMAND;
  if (linux_dead()) return RPERR_GENFAIL;
  QV_enter_current();
  u32 status = qv_StratDispatch[rp->Command](rp);
  QV_leave_current();
  return status;
}

u32 QV_UStrategy(QV_RP* rp) {
  u8 command = rp->Command;
  if (command >= QV_STRAT_COMMANDS) return RPERR_COMMAND;
  if (linux_dead()) return RPERR_GENFAIL;
  QV_enter_utl_current();
  u32 status = qv_UStratDispatch[command](rp);
  QV_leave_utl_current(command == CMDClose ? (u32)QV_UTL_CLOSE : 0u);
  return status;
}

// An open that cannot be recorded is refused: OS/2 then hands out no handle and sends no
// CLOSE, so the count and the list stay in step.
u32 QV_StratOpen(QV_RP* rp) {
  if (QV_open_device_called(rp->OpenClose.FileID, devFileName) != 0) return RPERR_GENFAIL;
  numOS2Opens++;
  return STDON;
}

static u16 caller_pid() {
  if (qv_is_smp) return _qv_current_pid();
  return qv_InfoSegLDTPtr ? qv_InfoSegLDTPtr->LIS_CurProcID : 0;
}

u32 QV_StratClose(QV_RP* rp) {
  numOS2Opens--;
  // The channel ends while the daemon's record is still listed.
  if (qv_daemon_pid != 0 && qv_daemon_pid == caller_pid()) QV_daemon_closed();
  // What the open got through the memory IOCTLs is given back: only it could have, and a
  // later open with the same file number must not own it.
  QV_ioctl_close_file(rp->OpenClose.FileID);
  QV_close_device_called(rp->OpenClose.FileID);
  return STDON;
}

u32 QV_StratWrite(QV_RP*) { return RPERR_WRITE; }
u32 QV_StratError(QV_RP*) { return RPERR_COMMAND; }
u32 QV_UStratOk(QV_RP*) { return STDON; }
u32 QV_UStratError(QV_RP*) { return RPERR_COMMAND; }

// Ring-0 threads, interrupt registrations and memory objects of the driver stay live as long
// as it runs and nothing takes them down: answering "done" would let OS/2 unload the code
// under them. The request is refused and nothing changes.
u32 QV_StratDeinstall(QV_RP*) { return RPERR_COMMAND; }

u32 QV_StratShutdown(QV_RP* rp) {
  if (rp->Shutdown.Function == 0) {
    zav_shutdown_level = 1;
    sys_sync();
    qv_exit_kernel = 1;
    // The init program parked in the utility device goes on and sees the exit flag.
    if (qv_startup_ok) wake_up_all(&qv_shutdown_wq);
  } else {
    zav_shutdown_level = 2;
    if (qv_startup_ok) {
      wake_up_all(&qv_shutdown_wq);
      ZAV_DisableIrqs();
    }
  }
  return STDON;
}

u32 QV_StratInitComplete(QV_RP*) {
  if (qv_startup_ok && (qv_sysstate & QV_SYS_KTHREAD_READY)) {
    QV_InitComplete_Memory();
    QV_InitComplete_Daemon();
  }
  // The next boot's start-up check looks for this line in this boot's log.
  printk("OS2: InitComplete reached\n");
  return STDON;
}

u32 IDCEntry(u32 function, void* record) {
  // The answer needs no Linux task; after a panic at interrupt level none is made for it.
  bool with_task = !linux_dead();
  if (with_task) QV_enter_current();
  u32 result = 0;
  if (function == QVIDC_GETTHUNKAPI) {
    auto* api = static_cast<_QVIDC_GETTHUNKAPI*>(record);
    if (!api || api->required_version > QVIDC_VERSION) {
      result = 1;
    } else {
      // A caller granted the version relies on the routines its record has room for.
      api->actual_version = QVIDC_VERSION;
      api->ZAV_FixSelDPL = ZAV_FixSelDPL;
      api->ZAV_RestoreSelDPL = ZAV_RestoreSelDPL;
      api->ZAV_StackAlloc = ZAV_StackAlloc;
      api->ZAV_StackFree = ZAV_StackFree;
      api->ZAV_IrqStackAlloc = ZAV_IrqStackAlloc;
      api->ZAV_IrqStackFree = ZAV_IrqStackFree;
    }
  }
  if (with_task) QV_leave_current();
  return result;
}

enum : u32 { SYSVAR_TOTPHYSMEM = 17, SYSVAR_TOTAVAILMEM = 19 };

void QV_set_sysvars(const u32 values[25]) {
  for (u32 i = 0; i < 25; i++) qv_sysvars[i] = values[i];
  u32 phys = qv_sysvars[SYSVAR_TOTPHYSMEM - 1] / qv_mem_divisor;
  u32 avail = qv_sysvars[SYSVAR_TOTAVAILMEM - 1] / qv_mem_divisor;
  num_physpages = totalram_pages = phys >> 12;
  max_pfn = (avail >> 20) << 8;
  // On a small machine the driver's own objects can exceed the share: nothing is left, not
  // a wrapped count of nearly four billion pages.
  u32 own = qv_kernel_ds_size + qv_kernel_cs_size;
  qv_totavail_pages = phys > own ? (phys - own) >> 12 : 0;
}

int QV_init_sysvars(void) {
  // Without an attached daemon the command would be dropped and read back as it was sent.
  if (qv_daemon_pid == 0) return -ENODEV;
  // Read into a scratch block: an unanswered call must leave the values as they were.
  u32 values[25] = {};
  int rc = QV_DOSQUERYSYSINFO(1, 25, values, sizeof values);
  if (rc != 0) return rc;
  // A daemon that never answered leaves the block as it was sent; no machine has no memory.
  if (values[SYSVAR_TOTPHYSMEM - 1] == 0) return -EIO;
  QV_set_sysvars(values);
  return 0;
}

}  // namespace tavro
