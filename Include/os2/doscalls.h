// The 16-bit DOSCALLS services the driver's 16-bit code calls during INIT (ring 3, on the
// thread that loads drivers). Pointers are 16:16 far pointers, as the 16-bit API takes them.
#pragma once
#include "os2/cpu.h"

namespace tavro {

extern os2_import qvimp_dos_open16, qvimp_dos_close16, qvimp_dos_execpgm16;

// DosOpen (70): opens a file or a device (device names are matched blank-padded and
// case-insensitively); answers 0 or an OS/2 error.
inline u16 DosOpen16(u32 name, u32 phandle, u32 paction, u32 size, u16 attribute,
                     u16 openflag, u16 openmode, u32 reserved) {
  return (u16)os2_entry<u32 (*)(u32, u32, u32, u32, u32, u32, u32, u32)>(qvimp_dos_open16)(
      name, phandle, paction, size, attribute, openflag, openmode, reserved);
}

// DosClose (59).
inline u16 DosClose16(u16 handle) {
  return (u16)os2_entry<u32 (*)(u32)>(qvimp_dos_close16)(handle);
}

// Result codes of DosExecPgm.
struct os2_resultcodes {
  u16 codeTerminate;  // asynchronous start: the new process id
  u16 codeResult;
} __packed;

enum : u16 { EXEC_SYNC = 0, EXEC_ASYNC = 1, EXEC_ASYNCRESULT = 2, EXEC_TRACE = 3, EXEC_BACKGROUND = 4 };

// DosExecPgm (144): starts a program; failname may be 0 (no buffer).
inline u16 DosExecPgm16(u32 failname, u16 faillen, u16 execflag, u32 args, u32 env,
                        u32 resultcodes, u32 pgmname) {
  return (u16)os2_entry<u32 (*)(u32, u32, u32, u32, u32, u32, u32)>(qvimp_dos_execpgm16)(
      failname, faillen, execflag, args, env, resultcodes, pgmname);
}

}  // namespace tavro
