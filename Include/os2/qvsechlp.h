// OS/2's security-services helpers: ring-0 file access by system file number. Each helper
// takes 32-bit words, answers 0 or an OS/2 error code, and may block (it is file I/O).
#pragma once
#include "linux/types.h"

namespace tavro {

// The helper table as OS/2 fills it; all zeros until fetched.
struct qv_sechlp_table {
  u16 SecHlpVersionMajor;
  u16 SecHlpVersionMinor;
  u32 entry[10];  // by QV_SECHLP_* index
} __packed;
static_assert(sizeof(qv_sechlp_table) == 44);
static_assert(__builtin_offsetof(qv_sechlp_table, entry) == 4);

enum : u32 {
  QV_SECHLP_READ = 0,
  QV_SECHLP_WRITE = 1,
  QV_SECHLP_OPEN = 2,
  QV_SECHLP_CLOSE = 3,
  QV_SECHLP_QFILESIZE = 4,
  QV_SECHLP_CHGFILEPTR = 5,
  QV_SECHLP_SFFROMSFN = 6,
  QV_SECHLP_FINDNEXT = 7,
  QV_SECHLP_PATHFROMSFN = 8,
  QV_SECHLP_APDEMSVC = 9,  // never called
  QV_SECHLP_COUNT = 11,    // SecHlpPushDWORDS entries
};

constexpr u32 QV_SECHLP_EXPORT_REQUEST = 0x48A78DF8;  // DevHlp_Security: fetch the table
constexpr u32 QV_SECHLP_PATH_MAX = 299;               // longest path SecHlpOpen passes on
constexpr u32 QV_SECHLP_CURRENT_POSITION = 0xFFFFFFFF;

extern qv_sechlp_table qv_sechlp;
extern const u8 SecHlpPushDWORDS[QV_SECHLP_COUNT];  // argument words by index; 255: not callable

// Fetches the table through DevHlp_Security; 0, or the OS/2 error (the table stays zeros).
u16 SecGetSecPtr(void);
// Calls helper `index` with its SecHlpPushDWORDS words from args, on the kernel stack; its
// 16-bit result, or 1 (invalid function) when the table cannot be had or the index is not
// callable.
u16 _SecHlpCall(u32 index, const u32* args);

u16 SecHlpRead(u32 sfn, u32* count, void* buf, u32 reserved, u32 position);
u16 SecHlpWrite(u32 sfn, u32* count, const void* buf, u32 reserved, u32 position);
u16 _SecHlpOpen(const char* path, u32* sfn, u32 flags, u32 mode);
// path of at most QV_SECHLP_PATH_MAX characters, else 206 and nothing opened.
u16 SecHlpOpen(const char* path, u32* sfn, u32 flags, u32 mode);
u16 SecHlpClose(u32 sfn);
u16 SecHlpQFileSize(u32 sfn, u32* size);
u16 SecHlpChgFilePtr(u32 sfn, s32 distance, u32 method, u32* position);
u16 SecHlpSFFromSFN(u32 sfn);
u16 SecHlpFindNext(u32 word);
u16 SecHlpPathFromSFN(u32 sfn);

}  // namespace tavro
