// The 32-bit side of the driver's initialisation: the phases the helper device replays the
// main device's INIT into, the DEVICE= options, the global variables and the boot-screen
// writers the phases use.
#include "os2/qvinit.h"

#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "os2/qvdaemon.h"
#include "os2/qvlog.h"
#include "os2/qvmemobj.h"
#include "os2/qvresmgr.h"
#include "os2/qvscrio.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

// Bounds of the 32-bit code and data objects, placed by the image's linker script. Absent
// (as in a hosted build) they read as 0 and nothing is locked.
extern "C" char __qv_text32_start[] __attribute__((weak));
extern "C" char __qv_text32_end[] __attribute__((weak));
extern "C" char __qv_data32_start[] __attribute__((weak));
extern "C" char __qv_data32_end[] __attribute__((weak));

namespace tavro {

u32 qv_verbose_modulelist;
u32 doqvdevtree;
char qv_drv_homepath[QV_HOMEPATH_SIZE];
const char* drvparams = "";
static char drvparams_text[QV_PARAMS_SIZE];

qv_lock_handle csLock[QV_NUM_LOCKS];
qv_lock_handle dsLock[QV_NUM_LOCKS];
u32 numCSLock, numDSLock;

const char* const parmList[] = {"/3", "/VM", "/V", "/NOSTARTCHECK"};
const u32 numParms = sizeof parmList / sizeof parmList[0];

namespace {

constexpr u16 kEndOfCode = 0x842;
constexpr u16 kEndOfData = 0x8B2;
constexpr u32 kTokenSize = 256;
constexpr u32 kTokenMax = kTokenSize - 1;

const char kStars[] =
    "*******************************************************************************\n";
static_assert(sizeof kStars == 79 + 2);

bool find_init_count() {
  // INIT_COUNT_PTR's selector half is 0 until the loader has placed the 16-bit data object.
  if (!P_INIT_COUNT && far16_sel(INIT_COUNT_PTR) != 0) {
    u32 linear = 0;
    if (DevHlp_VirtToLinear(INIT_COUNT_PTR, &linear) == 0) P_INIT_COUNT = reinterpret_cast<u16*>(linear);
  }
  return P_INIT_COUNT != nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

u32 object_size(const char* start, const char* end) {
  return start && end && end > start ? (u32)(end - start) : 0;
}

// 0 or the lock's error; an empty object (no bounds known) needs no lock.
int lock_object(const char* start, u32 size, u32 flags, qv_lock_handle* handles, u32* count) {
  *count = 0;
  if (!size) return 0;
  return QV_lock_mem(reinterpret_cast<u32>(start), size, flags, handles, count);
}

void phase_lock() {
  qv_kernel_ds_size = object_size(__qv_data32_start, __qv_data32_end);
  qv_kernel_cs_size = object_size(__qv_text32_start, __qv_text32_end);
  int rc = lock_object(__qv_data32_start, qv_kernel_ds_size, VMDHL_WRITE | VMDHL_LONG, dsLock, &numDSLock);
  if (rc) {
    QV_writeLockErr("DATA32.", rc);
    QV_set_continue_startup();
    return;
  }
  rc = lock_object(__qv_text32_start, qv_kernel_cs_size, VMDHL_LONG, csLock, &numCSLock);
  if (rc) {
    QV_writeLockErr("CODE32.", rc);
    QV_set_continue_startup();
    return;
  }
  QV_Verbose("Initializing global variables\n");
}

void phase_globals() {
  if (QV_InitVars() != 0) {
    QV_set_continue_startup();
    return;
  }
  // Phase 6 waits for this thread to start the init thread: without it the wait never ends.
  if (ZAV_start_service_thread(&zav_service_thread_id) == 0 || zav_service_thread_id == 0) {
    QV_WriteString("ERROR: ");
    QV_WriteString("Unable to start service thread, exiting...\n");
    QV_set_continue_startup();
    return;
  }
  QV_Verbose("Waiting for daemon\n");
}

void choose_log_dir() {
  static char value[QV_LOG_PATH_SIZE];
  const char* const names[] = {"LOGFILES", "TMP"};
  for (const char* name : names) {
    // A value too long for the log's name is treated as absent (87 from the daemon).
    if (QV_DOSSCANENV(name, value, sizeof value) == 0 && value[0] && QV_set_log_dir(value) == 0) return;
  }
  QV_set_log_dir(qv_drv_homepath);
}

void phase_log() {
  if (QV_wait_for_daemon() != 0) {
    // Always on the screen: a boot that stops here must leave a trace even without /V.
    QV_WriteString("Unable to start TAVROD daemon, exiting...\n");
    QV_set_continue_startup();
    return;
  }
  choose_log_dir();
  QV_DMN_SETLOGNAME(qv_log_file_name);
  char line[64 + QV_PARAMS_SIZE];
  QV_write_log(kStars);
  snprintf(line, sizeof line, "Command line parameters:%s\n", drvparams);
  QV_write_log(line);
  const os2_gis* g = qv_InfoSegGDTPtr;
  if (g) {
    snprintf(line, sizeof line, "TAVRO32 Logging started:%04d.%02d.%02d %02d:%02d:%02d\n", g->SIS_YrsDate,
             g->SIS_MonDate, g->SIS_DayDate, g->SIS_HrsTime, g->SIS_MinTime, g->SIS_SecTime);
    QV_write_log(line);
  }
  QV_write_log(kStars);
  QV_Verbose("Initializing resource manager\n");
}

}  // namespace

int QV_load_module(void) { return 0; }

int QV_parseArg(const char* word) {
  for (u32 i = 0; i < numParms; i++) {
    if (strncmp(word, parmList[i], strlen(parmList[i])) != 0) continue;
    switch (i) {
      case 1:
        qv_verbose_modulelist = 1;
        qv_verbose = 1;
        break;
      case 2:
        qv_verbose = 1;
        break;
      case 3:
        qv_do_last_startup_check = 0;
        break;
      default:
        break;
    }
    return 0;
  }
  QV_WriteString("TAVRO32: Unknown parameter: ");
  QV_WriteString(word);
  QV_WriteString("\r\n");
  return 1;
}

void QV_parseArgs(QV_RP* rp) {
  char* token = static_cast<char*>(kmalloc(kTokenSize, GFP_KERNEL));
  if (!token) {
    QV_WriteString("TAVRO32: Memory allocation error\r\n");
    return;
  }
  u32 linear = 0;
  if (DevHlp_VirtToLinear(rp->InitIn.Args, &linear) != 0 || !linear) {
    kfree(token);
    return;
  }
  const char* p = reinterpret_cast<const char*>(linear);
  while (is_blank(*p)) p++;
  // The driver's own path: its directory is where the log and the script go without a
  // better place. A path too long for the field keeps nothing of it.
  const char* path = p;
  while (*p && !is_blank(*p)) p++;
  u32 path_len = (u32)(p - path);
  u32 dir_len = 0;
  for (u32 i = 0; i < path_len; i++)
    if (path[i] == '\\') dir_len = i + 1;
  if (!dir_len) dir_len = path_len;
  if (dir_len < QV_HOMEPATH_SIZE) {
    memcpy(qv_drv_homepath, path, dir_len);
    qv_drv_homepath[dir_len] = 0;
  } else {
    qv_drv_homepath[0] = 0;
  }
  // The packet's text belongs to OS/2: the log's header line is written phases later.
  strlcpy(drvparams_text, p, sizeof drvparams_text);
  drvparams = drvparams_text;

  while (*p) {
    while (is_blank(*p)) p++;
    u32 n = 0;
    while (p[n] && !is_blank(p[n]) && n < kTokenMax) n++;
    memcpy(token, p, n);
    token[n] = 0;
    p += n;
    if (n == kTokenMax) {
      QV_WriteString("TAVRO32: Parameter to long: ");
      QV_WriteString(token);
      QV_WriteString("\r\n");
      continue;
    }
    if (n && QV_parseArg(token) != 0) break;
  }
  kfree(token);
}

int QV_InitVars(void) {
  u32 far16 = 0, linear = 0;
  u16 rc = DevHlp_GetDOSVariable(DHGETDOSV_SYSINFOSEG, &far16);
  if (!rc) rc = DevHlp_VirtToLinear(far16, &linear);
  if (!rc) {
    u16 sel = *reinterpret_cast<const u16*>(linear);
    rc = DevHlp_VirtToLinear((u32)sel << 16, &linear);
    if (!rc) qv_InfoSegGDTPtr = reinterpret_cast<os2_gis*>(linear);
  }
  if (!rc) rc = DevHlp_GetDOSVariable(DHGETDOSV_LOCINFOSEG, &far16);
  if (!rc) rc = DevHlp_VirtToLinear(far16, &linear);
  if (!rc) {
    u32 lis = *reinterpret_cast<const u32*>(linear);
    rc = DevHlp_VirtToLinear(lis, &linear);
    if (!rc) qv_InfoSegLDTPtr = reinterpret_cast<os2_lis*>(linear);
  }
  if (rc) {
    QV_WriteString("ERROR: ");
    QV_WriteString("Unable to get DOSVar, exiting...\n");
    return rc;
  }
  qv_is_smp = 0;
  if (DevHlp_GetDOSVariable(DHGETDOSV_SMPACTIVE, &far16) == 0 && DevHlp_VirtToLinear(far16, &linear) == 0 &&
      *reinterpret_cast<const u32*>(linear) != 0) {
    qv_is_smp = 1;
    if (DevHlp_GetDOSVariable(DHGETDOSV_PROCESSORCOUNT, &far16) == 0 &&
        DevHlp_VirtToLinear(far16, &linear) == 0) {
      u32 count = *reinterpret_cast<const u16*>(linear);
      qv_num_cpus = count > 64 ? 1 : count;
    }
  }
  QV_ReInit_Stacks(4);
  return QV_init_init_task();
}

u32 QV_StratInit(QV_RP* rp) {
  rp->InitOut.FinalCS = 0;
  rp->InitOut.FinalDS = 0;
  u16 phase = find_init_count() ? *P_INIT_COUNT : 0;
  switch (phase) {
    case 1:
      // The screen first: the option messages must be visible.
      QV_open_screen();
      QV_parseArgs(rp);
      {
        char banner[64];
        snprintf(banner, sizeof banner, "TAVRO support driver V%d.%d Build %d linux(2.6.5)\n", 0, 9, 3200);
        QV_Verbose(banner);
      }
      QV_Verbose("Locking segments\n");
      break;
    case 2:
      phase_lock();
      break;
    case 3:
      phase_globals();
      break;
    case 4:
      phase_log();
      break;
    case 5:
      QV_initResourceManager();
      QV_Verbose("Starting init thread\n");
      break;
    case 6:
      QV_start_init_thread();
      break;
    case 7:
      *P_INIT_COUNT = 0xFF;
      break;
    default:
      break;
  }
  rp->InitOut.FinalCS = kEndOfCode;
  rp->InitOut.FinalDS = kEndOfData;
  doqvdevtree = 1;
  return STDON;
}

}  // namespace tavro
