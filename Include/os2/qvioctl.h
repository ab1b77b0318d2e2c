// The generic-IOCTL handlers of the devices, and the packets of the main device's IOCTLs
// ("in"/"out" from the caller's view).
#pragma once
#include "linux/types.h"
#include "os2/reqpkt.h"

namespace tavro {

u32 QV_StratIOCtl(QV_RP* rp);   // TAVRO32$ and TAVROD$: status word
u32 QV_UStratIOCtl(QV_RP* rp);  // TAVROUT$: status word
// TAVROUT$'s CLOSE: a captured program's thread leaves its capture; 0x0100.
u32 QV_UStratClose(QV_RP* rp);
u32 QV_UStratOpen(QV_RP* rp);

// ---- the utility device TAVROUT$ ----

enum : u8 {
  QV_IOCTL_UTL = 0xA0,  // the init program's functions
  QV_IOCTL_SYS = 0xA1,  // the system-call door
};
enum : u8 {
  QV_UTL_QUERY_SYSTEM_STATE = 1,
  QV_UTL_SET_STATE_BIT = 2,  // sets QV_SYS_UTIL_BIT; no packet
  QV_UTL_INIT_FINISHED = 3,
  QV_UTL_OS2PATHTOQV = 4,
  QV_SYS_CALL = 1,
};

struct _QVIOCPA_SYS_CALL {
  s32 result;      // out
  u32 sysstate;    // out: qv_sysstate after the call
  u32 retflags;    // bit 0 set while the call runs
  u32 syscallnum;  // in
  u32 argc;        // in: 0 to 5
  u32 arg1, arg2, arg3, arg4, arg5, arg6;  // in; arg6 is never passed
} __packed;
static_assert(sizeof(_QVIOCPA_SYS_CALL) == 44);
static_assert(__builtin_offsetof(_QVIOCPA_SYS_CALL, syscallnum) == 12);
static_assert(__builtin_offsetof(_QVIOCPA_SYS_CALL, arg1) == 20);
enum : u32 { QV_SYSCALL_RUNNING = 0x1 };  // retflags

struct _QVIOCPA_UTL_QUERY_SYSTEM_STATE {
  s32 rc;
  u32 sysstate;
} __packed;
static_assert(sizeof(_QVIOCPA_UTL_QUERY_SYSTEM_STATE) == 8);

struct _QVIOCPA_UTL_INIT_FINISHED {
  s32 rc;          // out: 0 at the end of OS/2's shutdown, 0x55 when start-up was let go already
  u32 exit_flags;  // in: QV_INIT_FINISHED_*
  u32 exit_code;   // not read
} __packed;
static_assert(sizeof(_QVIOCPA_UTL_INIT_FINISHED) == 12);
enum : u32 {
  QV_INIT_FINISHED_MEMSTAT = 0x01,      // the memory statistics at the end
  QV_INIT_FINISHED_WAIT_STABLE = 0x02,  // wait for stable memory statistics
  QV_INIT_FINISHED_SIZES = 0x20,        // the code and data sizes first
  QV_INIT_FINISHED_SYNC = 0x40,         // flush the file systems
};
constexpr s32 QV_INIT_FINISHED_AGAIN = 0x55;

constexpr u32 QV_PATH_BYTES = 260;
struct _QVIOCPA_LFS_OS2PATHTOQV {
  s32 rc;                       // out: 0, or -2 when no drive file system covers the path
  char os2path[QV_PATH_BYTES];  // in, zero-terminated
  char qvpath[QV_PATH_BYTES];   // out
} __packed;
static_assert(sizeof(_QVIOCPA_LFS_OS2PATHTOQV) == 524);

// A Linux system call through the gate as the running task, with 0 to 5 arguments; its result.
extern "C" {
long QV_SYSCALL0(u32 nr);
long QV_SYSCALL1(u32 nr, u32 a1);
long QV_SYSCALL2(u32 nr, u32 a1, u32 a2);
long QV_SYSCALL3(u32 nr, u32 a1, u32 a2, u32 a3);
long QV_SYSCALL4(u32 nr, u32 a1, u32 a2, u32 a3, u32 a4);
long QV_SYSCALL5(u32 nr, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5);
}

// A packet missing, inaccessible or shorter than its record.
constexpr u32 QV_RPERR_PARAMETER = 0x8113;
// A blocked request ended by a signal to its thread.
constexpr u32 RPERR_INTERRUPTED = 0x8111;

enum : u8 {
  QV_IOCTL_DEVHLP = 0xA0,
  QV_IOCTL_GLOBAL = 0xA1,
  QV_IOCTL_EMPTY_A2 = 0xA2,
  QV_IOCTL_MEMORY = 0xA5,
  QV_IOCTL_EMPTY_B0 = 0xB0,
  QV_IOCTL_DAEMON = 0xF0,
};

struct _QVIOCPA_DEH_ALLOCPHYS {
  s32 rc;
  u32 size;
  u32 high_or_low;  // low byte: 0 above 1 MB, 1 below
  u32 pMem;         // out: physical address
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_ALLOCPHYS) == 16);

struct _QVIOCPA_DEH_FREEPHYS {
  s32 rc;
  u32 pMem;
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_FREEPHYS) == 8);

struct _QVIOCPA_DEH_VMALLOC {
  s32 rc;
  u32 flags;
  u32 size;
  u32 pPhysAddr;  // address of the physical address to map (0xFFFFFFFF: any memory)
  u32 pMem;       // out: linear address
  u16 sel;        // not used
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_VMALLOC) == 22);

struct _QVIOCPA_DEH_VMFREE {
  s32 rc;
  u32 pMem;
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_VMFREE) == 8);

struct _QVIOCPA_DEH_VMGLOBALTOPROCESS {
  s32 rc;
  u32 flags;
  u32 pLinearAddr;
  u32 size;
  u32 pMem;  // out
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_VMGLOBALTOPROCESS) == 20);
typedef _QVIOCPA_DEH_VMGLOBALTOPROCESS _QVIOCPA_DEH_VMPROCESSTOGLOBAL;

struct _QVIOCPA_DEH_VMLOCK {
  s32 rc;
  u32 flags;
  u32 pLinearAddr;
  u32 size;
  u32 lock;          // address of the caller's 12-byte lock handle
  u32 pagelistSize;  // out: page count
  u32 pPageList;     // no page list is asked for
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_VMLOCK) == 28);

struct _QVIOCPA_DEH_VMUNLOCK {
  s32 rc;
  u32 lock;  // address of the lock handle
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_VMUNLOCK) == 8);

struct _QVIOCPA_DEH_VDHALLOCPAGES {
  u32 ObjectAddress, StartingAddress, NumPages, OptionFlag;
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_VDHALLOCPAGES) == 16);

struct _QVIOCPA_DEH_VDHFREEPAGES {
  u32 ObjectAddress;
} __packed;
static_assert(sizeof(_QVIOCPA_DEH_VDHFREEPAGES) == 4);

struct _QVIOCDP_GLO_GETDRIVERINFO {
  u32 ulVersionMajor, ulVersionMinor, ulBuildLevel;
  char vendor[32];
  u32 ulNumModules, ulV4LXNumDevices;
} __packed;
static_assert(sizeof(_QVIOCDP_GLO_GETDRIVERINFO) == 52);

struct _QVIOCDP_GLO_GETSYSFILENUM {
  u32 ulSysFileNum;
} __packed;
static_assert(sizeof(_QVIOCDP_GLO_GETSYSFILENUM) == 4);

struct _QVIOCPA_MEM_VMALLOC {
  s32 rc;
  u32 size;
  u32 autofree_flags;
} __packed;
static_assert(sizeof(_QVIOCPA_MEM_VMALLOC) == 12);

struct _QVIOCDP_MEM_VMALLOC {
  u32 kernelMem, physMem, virtMem;
} __packed;
static_assert(sizeof(_QVIOCDP_MEM_VMALLOC) == 12);

struct _QVIOCPA_MEM_VFREE {
  s32 rc;
  u32 kernelMem;
} __packed;
static_assert(sizeof(_QVIOCPA_MEM_VFREE) == 8);

struct _QVIOCPA_MEM_ALLOCPHYS {
  s32 rc;
  u32 size;
} __packed;
static_assert(sizeof(_QVIOCPA_MEM_ALLOCPHYS) == 8);

struct _QVIOCDP_MEM_ALLOCPHYS {
  u32 physMem;
} __packed;
static_assert(sizeof(_QVIOCDP_MEM_ALLOCPHYS) == 4);

struct _QVIOCPA_MEM_FREEPHYS {
  s32 rc;
  u32 physMem;
} __packed;
static_assert(sizeof(_QVIOCPA_MEM_FREEPHYS) == 8);

constexpr u32 QV_DRIVER_VERSION_MAJOR = 0, QV_DRIVER_VERSION_MINOR = 9, QV_DRIVER_BUILD = 3200;

// What an open instance got through the memory IOCTLs, which only it may give back: at its
// CLOSE whatever it still holds is given back, the newest first (unmapped, unlocked, freed).
void QV_ioctl_close_file(u16 fileId);

}  // namespace tavro
