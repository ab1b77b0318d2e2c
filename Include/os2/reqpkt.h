// The OS/2 strategy request packet, as OS/2 builds it and the driver reads it.
#pragma once
#include "linux/types.h"

namespace tavro {

// Command codes.
enum : u8 {
  CMDInit = 0x00,
  CMDMediaCheck = 0x01,
  CMDBuildBPB = 0x02,
  CMDINPUT = 0x04,
  CMDOUTPUT = 0x08,        // WRITE
  CMDOpen = 0x0D,
  CMDClose = 0x0E,
  CMDGenIOCTL = 0x10,
  CMDDeInstall = 0x14,
  CMDShutdown = 0x1C,
  CMDInitComplete = 0x1F,
};

// Status words.
enum : u16 {
  STDON = 0x0100,          // done
  STERR = 0x8000,          // error bit
  RPERR_WRITE = 0x8100,    // error, done, code 0
  RPERR_COMMAND = 0x8103,  // error, done, unknown command
  RPERR_GENFAIL = 0x810C,  // error, done, general failure
  RPERR_NOSTACK = 0xFFFF,  // no flat stack could be had
};

struct RPINITIN {
  u8 Reserved;
  u32 DevHlp;  // 16:16 DevHlp entry
  u32 Args;    // 16:16 DEVICE= argument text
  u8 Drive;
} __packed;

struct RPINITOUT {
  u8 Units;
  u16 FinalCS;
  u16 FinalDS;
  u32 Bpb;
} __packed;

struct RPOPENCLOSE {
  u16 FileID;  // system file number of the open instance
} __packed;

struct RPIOCTL {
  u8 Category;
  u8 Function;
  u32 ParmPacket;  // 16:16
  u32 DataPacket;  // 16:16
  u16 FileID;
  u16 ParmLength;
  u16 DataLength;
} __packed;

struct RPSHUTDOWN {
  u8 Function;  // 0 shutdown begins, 1 shutdown ends
  u32 Reserved;
} __packed;

struct QV_RP {
  u8 Length;
  u8 Unit;
  u8 Command;
  u16 Status;
  u8 Flags;
  u8 Reserved[3];
  u32 Link;
  union {
    RPINITIN InitIn;
    RPINITOUT InitOut;
    RPOPENCLOSE OpenClose;
    RPIOCTL IOCtl;
    RPSHUTDOWN Shutdown;
    u8 raw[16];
  } __packed;
} __packed;

static_assert(sizeof(QV_RP) == 29);
static_assert(__builtin_offsetof(QV_RP, Status) == 3);
static_assert(__builtin_offsetof(QV_RP, Link) == 9);
static_assert(__builtin_offsetof(QV_RP, InitIn.DevHlp) == 14);
static_assert(__builtin_offsetof(QV_RP, InitIn.Args) == 18);
static_assert(__builtin_offsetof(QV_RP, InitIn.Drive) == 22);
static_assert(__builtin_offsetof(QV_RP, InitOut.FinalCS) == 14);
static_assert(__builtin_offsetof(QV_RP, InitOut.FinalDS) == 16);
static_assert(__builtin_offsetof(QV_RP, InitOut.Bpb) == 18);
static_assert(__builtin_offsetof(QV_RP, OpenClose.FileID) == 13);
static_assert(__builtin_offsetof(QV_RP, IOCtl.ParmPacket) == 15);
static_assert(__builtin_offsetof(QV_RP, IOCtl.DataPacket) == 19);
static_assert(__builtin_offsetof(QV_RP, IOCtl.FileID) == 23);
static_assert(__builtin_offsetof(QV_RP, IOCtl.ParmLength) == 25);
static_assert(__builtin_offsetof(QV_RP, IOCtl.DataLength) == 27);
static_assert(__builtin_offsetof(QV_RP, Shutdown.Reserved) == 14);

// A level-3 device header, 30 bytes, at the start of the 16-bit data object.
struct os2_devhdr {
  u32 next;         // 16:16 of the next header as offset word then selector word; -1 ends
  u16 attribute;
  u16 strategy;     // offset in the 16-bit code object
  u16 idc;          // offset of the inter-driver entry, 0 for none
  char name[8];     // blank-padded
  u16 prot_cs, prot_ds, real_cs, real_ds;
  u32 capabilities;
} __packed;
static_assert(sizeof(os2_devhdr) == 30);

enum : u16 {
  DEV_CHAR = 0x8000,
  DEV_IDC = 0x4000,
  DEV_SHARE = 0x1000,
  DEV_OPEN_CLOSE = 0x0800,
  DEV_LEVEL3 = 0x0180,
};
enum : u32 {
  DEVCAP_IOCTL2_SHUTDOWN = 0x01,
  DEVCAP_16MB = 0x02,
  DEVCAP_INITCOMPLETE = 0x10,
};

}  // namespace tavro
