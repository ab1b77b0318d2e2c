// The security-services helpers: the table fetched once from OS/2, and the one call path
// that runs a helper on the kernel stack with its arguments in the caller's order.
#include "os2/qvsechlp.h"

#include "dev32/qventry.h"
#include "linux/string.h"
#include "os2/devhlp.h"

namespace tavro {

qv_sechlp_table qv_sechlp;
// Number of 32-bit arguments each helper takes, by helper index; 255 marks an index that
// _SecHlpCall refuses. Each count must match the array the wrapper builds, since call_helper reads
// that many words from it.
const u8 SecHlpPushDWORDS[QV_SECHLP_COUNT] = {5, 5, 4, 1, 2, 4, 1, 1, 1, 255, 255};

namespace {

enum : u16 { RC_INVALID_FUNCTION = 1, RC_FILENAME_EXCED_RANGE = 206 };

typedef u32 (*helper1)(u32);
typedef u32 (*helper2)(u32, u32);
typedef u32 (*helper4)(u32, u32, u32, u32);
typedef u32 (*helper5)(u32, u32, u32, u32, u32);

// Carries one call through qv_kernel_call, which hands its callback a single pointer. The record
// and the argument array live in the callers' frames.
struct Call {
  u32 entry;
  u32 words;
  const u32* args;
  u32 result;
};

// Runs under qv_kernel_call. A new count in SecHlpPushDWORDS needs its own case and function type
// here; without them the default answers RC_INVALID_FUNCTION and the helper is not called.
void call_helper(void* c) {
  auto* k = static_cast<Call*>(c);
  const u32* a = k->args;
  switch (k->words) {
    case 1:
      k->result = reinterpret_cast<helper1>(k->entry)(a[0]);
      break;
    case 2:
      k->result = reinterpret_cast<helper2>(k->entry)(a[0], a[1]);
      break;
    case 4:
      k->result = reinterpret_cast<helper4>(k->entry)(a[0], a[1], a[2], a[3]);
      break;
    case 5:
      k->result = reinterpret_cast<helper5>(k->entry)(a[0], a[1], a[2], a[3], a[4]);
      break;
    default:
      k->result = RC_INVALID_FUNCTION;
  }
}

u32 word(const void* p) { return reinterpret_cast<u32>(p); }

}  // namespace

// Returns 0 once DevHlp has accepted the address of qv_sechlp. On failure the code comes from eax,
// with 1 used when eax is zero.
u16 SecGetSecPtr(void) {
  devhlp_regs r = {};
  r.fn = DevHlp_Security;
  r.eax = QV_SECHLP_EXPORT_REQUEST;
  r.edi = word(&qv_sechlp);
  if (DevHlp(&r) == 0) return 0;
  // A half-written table must not look fetched.
  memset(&qv_sechlp, 0, sizeof qv_sechlp);
  return (u16)(r.eax ? r.eax : (u32)RC_INVALID_FUNCTION);
}

u16 _SecHlpCall(u32 index, const u32* args) {
  if (index >= QV_SECHLP_COUNT || SecHlpPushDWORDS[index] == 255) return RC_INVALID_FUNCTION;
  // The read entry stands for the whole table: while it is zero, each call tries the fetch again.
  if (qv_sechlp.entry[QV_SECHLP_READ] == 0 && SecGetSecPtr() != 0) return RC_INVALID_FUNCTION;
  Call c{qv_sechlp.entry[index], SecHlpPushDWORDS[index], args, RC_INVALID_FUNCTION};
  if (!c.entry) return RC_INVALID_FUNCTION;
  qv_kernel_call(call_helper, &c);
  return (u16)c.result;
}

u16 SecHlpRead(u32 sfn, u32* count, void* buf, u32 reserved, u32 position) {
  const u32 a[] = {sfn, word(count), word(buf), reserved, position};
  return _SecHlpCall(QV_SECHLP_READ, a);
}

u16 SecHlpWrite(u32 sfn, u32* count, const void* buf, u32 reserved, u32 position) {
  const u32 a[] = {sfn, word(count), word(buf), reserved, position};
  return _SecHlpCall(QV_SECHLP_WRITE, a);
}

u16 _SecHlpOpen(const char* path, u32* sfn, u32 flags, u32 mode) {
  const u32 a[] = {word(path), word(sfn), flags, mode};
  return _SecHlpCall(QV_SECHLP_OPEN, a);
}

u16 SecHlpOpen(const char* path, u32* sfn, u32 flags, u32 mode) {
  char copy[QV_SECHLP_PATH_MAX + 1];
  u32 len = strnlen(path, sizeof copy);
  // The scan stops at QV_SECHLP_PATH_MAX + 1 characters, so a path of exactly the maximum still
  // fits with its terminator, while a longer one is refused with *sfn untouched.
  if (len > QV_SECHLP_PATH_MAX) return RC_FILENAME_EXCED_RANGE;
  memcpy(copy, path, len);
  copy[len] = 0;
  // The file number is 16 bits held in a word: the helper may fill only its low half.
  *sfn = 0;
  return _SecHlpOpen(copy, sfn, flags, mode);
}

u16 SecHlpClose(u32 sfn) {
  const u32 a[] = {sfn};
  return _SecHlpCall(QV_SECHLP_CLOSE, a);
}

u16 SecHlpQFileSize(u32 sfn, u32* size) {
  const u32 a[] = {sfn, word(size)};
  return _SecHlpCall(QV_SECHLP_QFILESIZE, a);
}

u16 SecHlpChgFilePtr(u32 sfn, s32 distance, u32 method, u32* position) {
  // The cast keeps the bits of a negative distance: -1 is passed as 0xFFFFFFFF.
  const u32 a[] = {sfn, (u32)distance, method, word(position)};
  return _SecHlpCall(QV_SECHLP_CHGFILEPTR, a);
}

u16 SecHlpSFFromSFN(u32 sfn) {
  const u32 a[] = {sfn};
  return _SecHlpCall(QV_SECHLP_SFFROMSFN, a);
}

u16 SecHlpFindNext(u32 w) {
  const u32 a[] = {w};
  return _SecHlpCall(QV_SECHLP_FINDNEXT, a);
}

u16 SecHlpPathFromSFN(u32 sfn) {
  // One word is enough only while this helper's count is 1 or 255; a larger one would read past
  // the array.
  const u32 a[] = {sfn};
  return _SecHlpCall(QV_SECHLP_PATHFROMSFN, a);
}

}  // namespace tavro
