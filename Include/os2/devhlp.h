// OS/2 device helper services (DevHlp), by function code. The driver calls the DevHlp entry
// whose 16:16 address arrives in every INIT packet, with the function code and a register
// block; the service answers in the same block and sets the carry flag on failure.
// "NB": never blocks and never gives up the processor (callable with interrupts disabled).
#pragma once
#include "linux/types.h"

namespace tavro {

struct devhlp_regs {
  u32 fn;                 // function code (the DL register of the real interface)
  u32 eax, ebx, ecx, edx, esi, edi;
  u32 flags;              // out: bit 0 = carry (failure)
} __packed;
static_assert(sizeof(devhlp_regs) == 32);

enum : u32 {
  DevHlp_ProcBlock = 0x04,        // ebx event id, edi time-out ms (-1 none), ecx interruptible
                                  //   -> al 0 woken by ProcRun, al PB_TIMEOUT + CF. Blocks.
  DevHlp_ProcRun = 0x05,          // ebx event id -> eax threads made ready. NB
  DevHlp_Lock = 0x13,             // eax selector, ebx lock type -> eax lock handle; CF
  DevHlp_Unlock = 0x14,           // eax lock handle; CF
  DevHlp_AllocPhys = 0x18,        // ecx size, eax 0 above / 1 below 1 MB -> eax physical; CF
  DevHlp_FreePhys = 0x19,         // eax physical; CF
  DevHlp_SetIRQ = 0x1B,           // ebx line 1-15, eax 16:16 stub, ecx 1 = shared; CF
  DevHlp_UnSetIRQ = 0x1C,         // ebx line; CF
  DevHlp_SetTimer = 0x1D,         // eax 16:16 timer stub; CF
  DevHlp_GetDOSVar = 0x24,        // eax item -> eax 16:16 pointer to the variable; CF
  DevHlp_VerifyAccess = 0x27,     // eax selector, edi offset, ecx length, ebx type; CF
  DevHlp_AttachDD = 0x2A,         // ebx name (8 bytes, blank-padded), edi IDC table; CF
  DevHlp_AllocGDTSelector = 0x2D, // edi selector array, ecx count; CF
  DevHlp_EOI = 0x31,              // eax line. NB
  DevHlp_Security = 0x44,         // eax request code, edi destination; CF
  DevHlp_PhysToGDTSel = 0x54,     // eax physical, ecx length (<= 65535), esi selector, ebx type
  DevHlp_VMLock = 0x55,           // eax flags, ebx linear, ecx length, edi page list or -1,
                                  //   esi lock handle (12 bytes), edx page-count word; CF
  DevHlp_VMUnlock = 0x56,         // esi lock handle; CF
  DevHlp_VMAlloc = 0x57,          // eax flags, ecx size, edi physical (-1 any) -> eax linear. NB
  DevHlp_VMFree = 0x58,           // eax linear; CF for an unknown address. NB
  DevHlp_VMProcessToGlobal = 0x59,// eax flags, ebx linear, ecx size -> eax linear; CF
  DevHlp_VMGlobalToProcess = 0x5A,// eax flags, ebx linear, ecx size -> eax linear; CF
  DevHlp_VirtToLin = 0x5B,        // eax 16:16 -> eax linear; CF for a bad selector. NB
  DevHlp_LinToPageList = 0x5E,    // ebx linear, ecx size, edi list of {phys, size}, edx room
                                  //   in entries -> eax entry count; CF. NB
};

// ProcBlock answers (low byte of eax).
enum : u8 { PB_WOKEN = 0, PB_TIMEOUT = 1, PB_INTERRUPTED = 2 };

// VMAlloc flags.
enum : u32 {
  VMDHA_16M = 0x0001,       // below 16 MB
  VMDHA_FIXED = 0x0002,
  VMDHA_SWAP = 0x0004,
  VMDHA_CONTIG = 0x0008,
  VMDHA_PHYS = 0x0010,      // map the given physical address
  VMDHA_PROCESS = 0x0020,   // into the calling process
  VMDHA_SGSCONT = 0x0040,
  VMDHA_RESERVE = 0x0100,
  VMDHA_USEHIGHMEM = 0x0800, // above 16 MB preferred
  VMDHA_ALIGN64K = 0x1000,
  VMDHA_2000 = 0x2000,      // passed through by the driver
};

// VMLock flags. A verify-only lock takes no lock: it checks that the range is reachable, for
// the access asked, in the caller's context.
enum : u32 { VMDHL_WRITE = 0x0008, VMDHL_LONG = 0x0010, VMDHL_VERIFY = 0x0020 };

// VMProcessToGlobal and VMGlobalToProcess flags.
enum : u32 { VMDHGP_WRITE = 0x0001 };

// VerifyAccess types.
enum : u32 { VERIFY_READONLY = 0, VERIFY_READWRITE = 1 };

// GetDOSVar items.
enum : u32 {
  DHGETDOSV_SYSINFOSEG = 1,
  DHGETDOSV_LOCINFOSEG = 2,
  DHGETDOSV_DOSTABLES = 9,
  DHGETDOSV_PROCESSORCOUNT = 0x11,
  DHGETDOSV_SMPACTIVE = 0x12,
};

// OS/2 error codes the services answer.
enum : u16 {
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_ACCESS = 12,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INTERRUPT = 95,
  ERROR_TIMEOUT = 640,
  ERROR_INVALID_ADDRESS = 487,
  ERROR_BAD_PHYS = 65000,
};

struct page_list_entry {
  u32 phys;
  u32 size;
} __packed;

// Register images of 16:16 far pointers.
inline constexpr u32 make_far16(u16 sel, u16 off) { return (u32)sel << 16 | off; }
inline constexpr u16 far16_sel(u32 p) { return (u16)(p >> 16); }
inline constexpr u16 far16_off(u32 p) { return (u16)p; }

// 16:16 address of OS/2's DevHlp entry, copied from every INIT packet.
extern u32 DevHelpFnPtr;

// The one way 32-bit code calls a DevHlp service; answers the carry flag (0 or 1).
int DevHlp(devhlp_regs* r);

// Typed calls. Each answers 0 or the OS/2 error code of a failed service.
u8 DevHlp_ProcBlockWait(u32 event, u32 timeout_ms, u32 interruptible);  // PB_ status
u32 DevHlp_ProcRunWake(u32 event);                                       // threads made ready
u16 DevHlp_VMAllocate(u32 flags, u32 size, u32 phys, u32* linear);
u16 DevHlp_VMFreeBlock(u32 linear);
u16 DevHlp_VMLockRange(u32 flags, u32 linear, u32 size, void* pagelist, void* handle, u32* pages);
u16 DevHlp_VMUnlockRange(void* handle);
// A verify-only VMLock: [linear, linear + size) is reachable in the caller's context, for
// writing too when write is set; nothing is locked or written.
u16 DevHlp_VMVerifyRange(u32 linear, u32 size, bool write);
u16 DevHlp_VirtToLinear(u32 far16, u32* linear);
// Long-term, waiting lock of the segment a selector describes, and its release.
u16 DevHlp_LockSegment(u16 sel, u32* handle);
u16 DevHlp_UnlockSegment(u32 handle);
u16 DevHlp_VerifyAccessOf(u16 sel, u32 offset, u32 length, u32 type);  // VERIFY_ type
u16 DevHlp_LinToPages(u32 linear, u32 size, page_list_entry* list, u32 room, u32* count);
u16 DevHlp_GetDOSVariable(u32 item, u32* far16);
u16 DevHlp_EndOfInterrupt(u32 line);
u16 DevHlp_PhysToGDTSelector(u32 phys, u32 length, u16 sel, u32 type);
// The same pages at an address of the calling process; VMFree releases that mapping.
u16 DevHlp_VMGlobalToProcessRange(u32 flags, u32 linear, u32 size, u32* process);

}  // namespace tavro
