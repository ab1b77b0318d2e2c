// OS/2's information segments, as the driver reads them. The machine keeps them current:
// the global one from its clock, the local one for the thread that holds the processor.
#pragma once
#include "linux/types.h"

namespace tavro {

struct os2_gis {           // global information segment
  u32 SIS_BigTime;         // seconds since 1970-01-01 00:00 UTC
  u32 SIS_MsCount;         // milliseconds since the machine started
  u8 SIS_HrsTime;
  u8 SIS_MinTime;
  u8 SIS_SecTime;
  u8 SIS_HunTime;          // hundredths of a second
  u16 SIS_TimeZone;        // minutes from UTC
  u16 SIS_ClkIntrvl;       // clock interval in tenths of a millisecond
  u8 SIS_DayDate;
  u8 SIS_MonDate;
  u16 SIS_YrsDate;
  u8 SIS_DOWDate;          // 0 = Sunday
} __packed;
static_assert(sizeof(os2_gis) == 21);
static_assert(__builtin_offsetof(os2_gis, SIS_MsCount) == 4);
static_assert(__builtin_offsetof(os2_gis, SIS_HunTime) == 11);
static_assert(__builtin_offsetof(os2_gis, SIS_DayDate) == 16);
static_assert(__builtin_offsetof(os2_gis, SIS_YrsDate) == 18);

struct os2_lis {           // local information segment of the running thread
  u16 LIS_CurProcID;
  u16 LIS_ParProcID;
  u16 LIS_CurThrdPri;
  u16 LIS_CurThrdID;
} __packed;
static_assert(sizeof(os2_lis) == 8);

}  // namespace tavro
