// The Dos* calls the daemon makes for the kernel: one wrapper per command, which packs its
// arguments into the command's request block, queues it and unpacks the results.
//
// Every synchronous wrapper presets the packet's rc to 228: a command that no daemon took
// (none attached) then reads as the failure it is, not as success with unfilled results.
// Outside text and outside counts never overrun a fixed field or the caller's buffer.
#include "asm/errno.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/qvdaemon.h"

namespace tavro {

namespace {

// The value goes unchanged into the packet's cmd, which the daemon receives with the request
// block, so a number here can't be changed on the kernel side alone. Commands named QV_DMN_CMD_*
// take their numbers from the header instead.
enum : u32 {
  CMD_DELETE = 60,
  CMD_MOVE = 67,
  CMD_DELETEDIR = 80,
  CMD_SETFILEINFO = 83,
  CMD_SETPATHINFO = 104,
  CMD_EXECPGM = 144,
  CMD_COPY = 201,
  CMD_ENUMATTRIBUTE = 204,
  CMD_QUERYPATHINFO = 223,
  CMD_SCANENV = 227,
  CMD_SETFILEPTR = 256,
  CMD_CLOSE = 257,
  CMD_FINDCLOSE = 263,
  CMD_FINDFIRST = 264,
  CMD_FINDNEXT = 265,
  CMD_CREATEDIR = 270,
  CMD_SETFILESIZE = 272,
  CMD_OPEN = 273,
  CMD_QUERYCURRENTDISK = 275,
  CMD_QUERYFILEINFO = 279,
  CMD_READ = 281,
  CMD_WRITE = 282,
  CMD_BEEP = 286,
};

// Codes for requests refused here before anything is queued. They are positive like the daemon's
// own rc, so a caller can't tell the two apart; negative results are -errno.
enum : int { RC_INVALID_PARAMETER = 87, RC_NAME_TOO_LONG = 206 };

// The size of a name field with its terminating zero. The sizes asserted below hold only for 260,
// so the longest name is 259 characters.
constexpr u32 N = QV_NAME_LEN;
// One block carries the name out and the value back, so a value has at most 1999 characters and
// its zero.
constexpr u32 kScanEnvLen = 2000;

// The request blocks are copied to the daemon and back as raw bytes, so their layout is an
// interface: packed, with the sizes pinned by the asserts. A field that is moved or resized must
// change in the daemon as well.
struct _QVTWONAMESTRUCT {
  char name1[N];
  char name2[N];
} __packed;
static_assert(sizeof(_QVTWONAMESTRUCT) == 520);

struct _QVDOSBEEPSTRUCT {
  u32 frequency, duration;
} __packed;
static_assert(sizeof(_QVDOSBEEPSTRUCT) == 8);

struct _QVDOSCOPYSTRUCT {
  char sourceFile[N];
  char targetFile[N];
  u32 option;
} __packed;
static_assert(sizeof(_QVDOSCOPYSTRUCT) == 524);

// The wrapper fills only eaop2[0], with the byte length of the attribute list that follows the
// struct in the same block; the other two words go out as zero.
struct _QVDOSCREATEDIRSTRUCT {
  char dirName[N];
  u32 eaop2[3];
} __packed;
static_assert(sizeof(_QVDOSCREATEDIRSTRUCT) == 272);

// vFile holds either a path or, in its first four bytes, a file handle; ulRefType says which. The
// result buffer of cbBuf bytes follows the struct.
struct _QVDOSENUMATTRIBUTESTRUCT {
  u32 ulRefType;
  char vFile[N];
  u32 ulEntry, cbBuf, ulCount, ulInfoLevel;
} __packed;
static_assert(sizeof(_QVDOSENUMATTRIBUTESTRUCT) == 280);

// Request and results share this block: objname, cbObjname and res are read back after the call.
// The arglen argument bytes follow the struct, and then the envlen environment bytes.
struct _QVDOSEXECPGMSTRUCT {
  char objname[N];
  s32 cbObjname;
  u32 execFlag;
  RESULTCODES res;
  char name[N];
  s32 arglen, envlen;
} __packed;
static_assert(sizeof(_QVDOSEXECPGMSTRUCT) == 544);
// 260 bytes of objname and two words of four put res at 268; its eight bytes put name at 276.
static_assert(__builtin_offsetof(_QVDOSEXECPGMSTRUCT, res) == 268);
static_assert(__builtin_offsetof(_QVDOSEXECPGMSTRUCT, name) == 276);

struct _QVDOSFINDFIRSTSTRUCT {
  u32 hDir, cbBuf, cFileNames, flAttribute;
  char fileSpec[N];
  u32 ulInfoLevel;
} __packed;
static_assert(sizeof(_QVDOSFINDFIRSTSTRUCT) == 280);
// 569 - 280 = 289 bytes, allocated behind the buffer but not counted in the length that is sent.
constexpr u32 kFindBlockExtra = 569 - sizeof(_QVDOSFINDFIRSTSTRUCT);  // as allocated by OS/2 callers

struct _QVDOSOPENSTRUCT {
  char fileName[N];
  u32 hFile, ulAction, cbFile, ulAttribute, fsOpenFlags, fsOpenMode;
  u32 eaop2[3];
} __packed;
static_assert(sizeof(_QVDOSOPENSTRUCT) == 296);

struct _QVDOSQUERYCURRENTDISKSTRUCT {
  u32 diskNum, driveMap;
} __packed;

// Serves both setting and querying, so filestatus carries data out in one case and back in the
// other. Its 28 bytes are the limit on size in both wrappers.
struct _QVDOSQUERYFILEINFOSTRUCT {
  u32 hFile, ulInfoLevel;
  u8 filestatus[28];
  u32 cbInfoBuf;
} __packed;
static_assert(sizeof(_QVDOSQUERYFILEINFOSTRUCT) == 40);

struct _QVDOSQUERYPATHINFOSTRUCT {
  char pathName[N];
  u32 ulInfoLevel, cbInfoBuf;
  u8 info[260];
} __packed;
static_assert(sizeof(_QVDOSQUERYPATHINFOSTRUCT) == 528);

struct _QVDOSQUERYSYSINFOSTRUCT {
  u32 iStart, iLast, cbBuf;
} __packed;
static_assert(sizeof(_QVDOSQUERYSYSINFOSTRUCT) == 12);

// Shared by read and write: the data starts right behind these 12 bytes, and cbActual comes back
// from the daemon.
struct _QVDOSREADWRITESTRUCT {
  u32 hFile, cbReadWrite, cbActual;
} __packed;
static_assert(sizeof(_QVDOSREADWRITESTRUCT) == 12);

struct _QVDOSSETFILEPTRSTRUCT {
  u32 hFile;
  s32 ib;
  u32 method, ibActual;
} __packed;
static_assert(sizeof(_QVDOSSETFILEPTRSTRUCT) == 16);

struct _QVDOSSETFILESIZESTRUCT {
  u32 hFile, cbSize;
} __packed;

struct _QVDOSSETPATHINFOSTRUCT {
  char pathName[N];
  u32 ulInfoLevel, cbInfoBuf, flOptions;
  u8 info[24];
} __packed;
static_assert(sizeof(_QVDOSSETPATHINFOSTRUCT) == 296);

struct _QVEASTRINGSTRUCT {
  char fileName[N];
  u32 eaValLen;
  char eaName[N];
} __packed;
static_assert(sizeof(_QVEASTRINGSTRUCT) == 524);

// QV_GETFILEINFO sends the caller's own record as the block, so this length is also the least size
// that record may have.
static_assert(QV_GETFILEINFO_LEN == 584);

// A name into its field, terminated; false when it does not fit with its zero.
bool put_name(char* field, const char* name, u32 room) {
  // strnlen looks at no more than room bytes, so an unterminated name is not read past that. With
  // room 260, 259 characters fit and 260 are refused. A null name is stored as an empty one.
  u32 len = name ? strnlen(name, room) : 0;
  if (len >= room) return false;
  memcpy(field, name, len);
  field[len] = 0;
  return true;
}

// The command with the block; the daemon's rc, 228 when nobody answered, or -errno.
int call(u32 cmd, void* block, u32 length) {
  // QV_dmn_add_command returns 0 without touching the packet when no daemon is attached, so the
  // preset rc survives. Otherwise it clears rc, sleeps until the entry is done and leaves the
  // answer's rc here. The results are written into block itself, and the wait has no overall time
  // limit, so block may live on the caller's stack but the caller must be able to sleep.
  _QVIOCPA_DMN_CMDPARMPACKET p = {};
  p.rc = QV_DMN_RC_CLOSED;
  int r = QV_dmn_add_command(cmd, 1, &p, block, length);
  // r alone is not enough: with no daemon it is 0 while p.rc still holds the preset failure.
  return r < 0 ? r : (int)p.rc;
}

// The zeroing matters in both directions: fields and tails a wrapper does not fill go out as zero
// instead of old heap contents, and result fields a short answer does not reach still read as
// zero. The caller frees the block.
void* block_of(u32 size) {
  void* b = kmalloc(size, GFP_KERNEL);
  if (b) memset(b, 0, size);
  return b;
}

// The block is one bare name field, sent at its full N bytes however short the path is.
int one_name(u32 cmd, const char* path) {
  auto* b = static_cast<char*>(block_of(N));
  if (!b) return -ENOMEM;
  int rc = put_name(b, path, N) ? call(cmd, b, N) : RC_NAME_TOO_LONG;
  kfree(b);
  return rc;
}

// Both names must fit before anything is queued; a refusal of either ends in the same code, and
// the block is freed on both ways out.
int two_names(u32 cmd, const char* a, const char* b) {
  auto* s = static_cast<_QVTWONAMESTRUCT*>(block_of(sizeof(_QVTWONAMESTRUCT)));
  if (!s) return -ENOMEM;
  int rc = put_name(s->name1, a, N) && put_name(s->name2, b, N) ? call(cmd, s, sizeof *s)
                                                                  : RC_NAME_TOO_LONG;
  kfree(s);
  return rc;
}

// The daemon's answer is written back over the block, so a local copy of the handle is sent.
int one_handle(u32 cmd, u32 handle) {
  u32 b = handle;
  return call(cmd, &b, sizeof b);
}

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// An FEA2LIST's length: its first word; 0 without one.
u32 ea_list_length(const void* eas) {
  // The word is copied bytewise, so eas needs no alignment. The length is the list's own claim;
  // callers must check it against QV_DMN_MAX_DATA before they allocate or copy by it.
  u32 cb = 0;
  if (eas) memcpy(&cb, eas, sizeof cb);
  return cb;
}

}  // namespace

int QV_DOSDELETE(const char* path) { return one_name(CMD_DELETE, path); }
int QV_DOSDELETEDIR(const char* path) { return one_name(CMD_DELETEDIR, path); }
int QV_DOSMOVE(const char* o, const char* n) { return two_names(CMD_MOVE, o, n); }
int QV_ZAVFS_RENAME(const char* o, const char* n) { return two_names(QV_DMN_CMD_ZAVFS_RENAME, o, n); }
int QV_DOSCLOSE(u32 hFile) { return one_handle(CMD_CLOSE, hFile); }
int QV_DOSFINDCLOSE(u32 hDir) { return one_handle(CMD_FINDCLOSE, hDir); }

int QV_DOSSETFILEINFO(u32 hFile, u32 level, const void* info, u32 size) {
  _QVDOSQUERYFILEINFOSTRUCT s = {};
  // Must come before the copy below, which would otherwise run past the 28-byte field. The whole
  // 40-byte struct is sent for any accepted size.
  if (size > sizeof s.filestatus) return RC_INVALID_PARAMETER;
  s.hFile = hFile;
  s.ulInfoLevel = level;
  if (size) memcpy(s.filestatus, info, size);
  s.cbInfoBuf = size;
  return call(CMD_SETFILEINFO, &s, sizeof s);
}

int QV_DOSQUERYFILEINFO(u32 hFile, u32 level, void* buf, u32 size) {
  _QVDOSQUERYFILEINFOSTRUCT s = {};
  if (size > sizeof s.filestatus) return RC_INVALID_PARAMETER;
  s.hFile = hFile;
  s.ulInfoLevel = level;
  s.cbInfoBuf = size;
  int rc = call(CMD_QUERYFILEINFO, &s, sizeof s);
  // buf is written only on success, and then with all size bytes; what the daemon left unfilled
  // arrives as zeros.
  if (rc == 0 && size) memcpy(buf, s.filestatus, size);
  return rc;
}

int QV_DOSSETPATHINFO(const char* path, u32 level, const void* info, u32 size, u32 options) {
  auto* s = static_cast<_QVDOSSETPATHINFOSTRUCT*>(block_of(sizeof(_QVDOSSETPATHINFOSTRUCT)));
  if (!s) return -ENOMEM;
  // rc is set ahead of each test to the code that holds if the test fails, so every path reaches
  // the single kfree. Size is tested first: a call wrong in both size and name gets 87.
  int rc = RC_INVALID_PARAMETER;
  if (size <= sizeof s->info) {
    rc = RC_NAME_TOO_LONG;
    if (put_name(s->pathName, path, N)) {
      s->ulInfoLevel = level;
      s->cbInfoBuf = size;
      s->flOptions = options;
      if (size) memcpy(s->info, info, size);
      rc = call(CMD_SETPATHINFO, s, sizeof *s);
    }
  }
  kfree(s);
  return rc;
}

int QV_DOSQUERYPATHINFO(const char* path, u32 level, void* buf, u32 size) {
  auto* s = static_cast<_QVDOSQUERYPATHINFOSTRUCT*>(block_of(sizeof(_QVDOSQUERYPATHINFOSTRUCT)));
  if (!s) return -ENOMEM;
  int rc = RC_INVALID_PARAMETER;
  // Here up to 260 bytes of info are accepted, against 24 in the set call, because the two structs
  // differ.
  if (size <= sizeof s->info) {
    rc = RC_NAME_TOO_LONG;
    if (put_name(s->pathName, path, N)) {
      s->ulInfoLevel = level;
      s->cbInfoBuf = size;
      rc = call(CMD_QUERYPATHINFO, s, sizeof *s);
      if (rc == 0 && size) memcpy(buf, s->info, size);
    }
  }
  kfree(s);
  return rc;
}

int QV_DOSEXECPGM(char* objname, s32 cbObjname, u32 execFlag, const void* args, s32 arglen,
                  const void* env, s32 envlen, RESULTCODES* res, const char* program) {
  // The lengths are signed and must be known not to be negative before the casts to u32 below. A
  // null pointer is accepted only with length 0.
  if (arglen < 0 || envlen < 0 || (arglen && !args) || (envlen && !env))
    return RC_INVALID_PARAMETER;
  // The two extra bytes stay zero behind the environment. With arglen 10 and envlen 20, len is 544
  // + 30 + 2 = 576, with the arguments at 544 and the environment at 554.
  u32 len = sizeof(_QVDOSEXECPGMSTRUCT) + (u32)arglen + (u32)envlen + 2;
  // Each length is tested alone because the sum can wrap: two lengths of 0x7FFFFFFF would give a
  // len of only 544.
  if ((u32)arglen > QV_DMN_MAX_DATA || (u32)envlen > QV_DMN_MAX_DATA || len > QV_DMN_MAX_DATA)
    return -E2BIG;
  auto* s = static_cast<_QVDOSEXECPGMSTRUCT*>(block_of(len));
  if (!s) return -ENOMEM;
  int rc = RC_NAME_TOO_LONG;
  if (put_name(s->name, program, N)) {
    // The daemon is told no more room than the block's field has.
    s->cbObjname = cbObjname < 0 ? 0 : (s32)min_u32((u32)cbObjname, N);
    s->execFlag = execFlag;
    s->arglen = arglen;
    s->envlen = envlen;
    u8* tail = reinterpret_cast<u8*>(s + 1);
    if (arglen) memcpy(tail, args, (u32)arglen);
    if (envlen) memcpy(tail + arglen, env, (u32)envlen);
    rc = call(CMD_EXECPGM, s, len);
    // The object name and the result codes are handed back whatever the rc, so after a failure
    // they may be just the block's zeros. If the program name did not fit, neither is touched.
    if (objname && cbObjname > 0) {
      // cbObjname may come back changed by the daemon, so three limits apply: the caller's buffer,
      // the field, and the returned count, with a negative one taken as 0.
      u32 n = min_u32(min_u32((u32)cbObjname, N), s->cbObjname < 0 ? 0u : (u32)s->cbObjname);
      memcpy(objname, s->objname, n);
    }
    if (res) *res = s->res;
  }
  kfree(s);
  return rc;
}

int QV_DOSCOPY(const char* source, const char* target, u32 option) {
  auto* s = static_cast<_QVDOSCOPYSTRUCT*>(block_of(sizeof(_QVDOSCOPYSTRUCT)));
  if (!s) return -ENOMEM;
  int rc = RC_NAME_TOO_LONG;
  if (put_name(s->sourceFile, source, N) && put_name(s->targetFile, target, N)) {
    s->option = option;
    rc = call(CMD_COPY, s, sizeof *s);
  }
  kfree(s);
  return rc;
}

int QV_DOSENUMATTRIBUTE(u32 refType, const void* file, u32 entry, void* buf, u32 size,
                        u32* count, u32 level) {
  u32 len = sizeof(_QVDOSENUMATTRIBUTESTRUCT) + size;
  // size is tested alone because len can wrap: a size of 0xFFFFFFF0 would give 280 - 16 = 264.
  if (size > QV_DMN_MAX_DATA || len > QV_DMN_MAX_DATA) return -E2BIG;
  auto* s = static_cast<_QVDOSENUMATTRIBUTESTRUCT*>(block_of(len));
  if (!s) return -ENOMEM;
  int rc = RC_NAME_TOO_LONG;
  bool named = true;
  // For refType 0, file points to a 32-bit handle, not to text, and must not be null; put_name
  // would stop at the first zero byte of the handle.
  if (refType != 0)
    named = put_name(s->vFile, static_cast<const char*>(file), N);
  else
    memcpy(s->vFile, file, sizeof(u32));
  if (named) {
    s->ulEntry = entry;
    s->cbBuf = size;
    // count goes both ways: the number asked for on entry, and the daemon's number on success. buf
    // receives all size bytes regardless of that number.
    s->ulCount = count ? *count : 0;
    s->ulInfoLevel = level;
    rc = call(CMD_ENUMATTRIBUTE, s, len);
    if (rc == 0) {
      if (size) memcpy(buf, s + 1, size);
      if (count) *count = s->ulCount;
    }
  }
  kfree(s);
  return rc;
}

int QV_DOSSCANENV(const char* name, char* value, u32 size) {
  auto* b = static_cast<char*>(block_of(kScanEnvLen));
  if (!b) return -ENOMEM;
  int rc = RC_NAME_TOO_LONG;
  // The answer overwrites the name in this same block, so the name can't be used after the call.
  if (put_name(b, name, kScanEnvLen)) {
    rc = call(CMD_SCANENV, b, kScanEnvLen);
    if (rc == 0) {
      // An unterminated answer is cut at the block's end.
      b[kScanEnvLen - 1] = 0;
      u32 len = strlen(b);
      // The value must fit with its zero: 10 characters need a size of 11. One that does not fit
      // is refused whole, and value stays as it was.
      if (!value || len >= size)
        rc = RC_INVALID_PARAMETER;
      else
        memcpy(value, b, len + 1);
    }
  }
  kfree(b);
  return rc;
}

int QV_DOSSETFILEPTR(u32 hFile, s32 ib, u32 method, u32* ibActual) {
  _QVDOSSETFILEPTRSTRUCT s = {hFile, ib, method, 0};
  // The local s is sent and receives the new position, so *ibActual is left alone on failure.
  int rc = call(CMD_SETFILEPTR, &s, sizeof s);
  if (rc == 0 && ibActual) *ibActual = s.ibActual;
  return rc;
}

namespace {

// Does the work for both find calls. The caller's header and buffer are copied into one block,
// sent, and copied back only on success; on failure buf, *count and head->hDir keep their values.
// A size of 100 sends 380 bytes out of an allocation of 669.
int find(u32 cmd, _QVDOSFINDFIRSTSTRUCT* head, void* buf, u32 size, u32* count) {
  u32 len = sizeof *head + size;
  // The limit is applied to the allocation, including the extra room, although only len bytes are
  // sent.
  if (size > QV_DMN_MAX_DATA || len + kFindBlockExtra > QV_DMN_MAX_DATA) return -E2BIG;
  // Room as OS/2 callers allocate it; the daemon sees the header and the buffer.
  auto* s = static_cast<_QVDOSFINDFIRSTSTRUCT*>(block_of(len + kFindBlockExtra));
  if (!s) return -ENOMEM;
  *s = *head;
  s->cbBuf = size;
  s->cFileNames = count ? *count : 0;
  // The buffer's present contents are sent too, so it must be readable for size bytes, not just
  // writable.
  if (size) memcpy(s + 1, buf, size);
  int rc = call(cmd, s, len);
  if (rc == 0) {
    if (size) memcpy(buf, s + 1, size);
    head->hDir = s->hDir;
    if (count) *count = s->cFileNames;
  }
  kfree(s);
  return rc;
}

}  // namespace

int QV_DOSFINDFIRST(const char* spec, u32* hDir, u32 attr, void* buf, u32 size, u32* count,
                    u32 level) {
  _QVDOSFINDFIRSTSTRUCT h = {};
  if (!put_name(h.fileSpec, spec, N)) return RC_NAME_TOO_LONG;
  // The handle goes both ways: the caller's value is sent, and the daemon's replaces it on
  // success.
  h.hDir = hDir ? *hDir : 0;
  h.flAttribute = attr;
  h.ulInfoLevel = level;
  int rc = find(CMD_FINDFIRST, &h, buf, size, count);
  if (rc == 0 && hDir) *hDir = h.hDir;
  return rc;
}

int QV_DOSFINDNEXT(u32 hDir, void* buf, u32 size, u32* count) {
  // The file spec, attribute and level go out as zero; the search is identified by hDir alone.
  _QVDOSFINDFIRSTSTRUCT h = {};
  h.hDir = hDir;
  return find(CMD_FINDNEXT, &h, buf, size, count);
}

int QV_DOSCREATEDIR(const char* path, const void* eas) {
  u32 cb = ea_list_length(eas);
  // The struct's size is subtracted from the limit instead of added to cb, so a huge claimed
  // length can't wrap past the test. Only after it may cb be used as a size.
  if (cb > QV_DMN_MAX_DATA - sizeof(_QVDOSCREATEDIRSTRUCT)) return RC_INVALID_PARAMETER;
  auto* s = static_cast<_QVDOSCREATEDIRSTRUCT*>(block_of(sizeof(_QVDOSCREATEDIRSTRUCT) + cb));
  if (!s) return -ENOMEM;
  int rc = RC_NAME_TOO_LONG;
  if (put_name(s->dirName, path, N)) {
    s->eaop2[0] = cb;
    // cb counts from the list's start, so its first word is copied again here. A list of 50 bytes
    // makes a block of 272 + 50 = 322.
    if (cb) memcpy(s + 1, eas, cb);
    rc = call(CMD_CREATEDIR, s, sizeof *s + cb);
  }
  kfree(s);
  return rc;
}

int QV_DOSSETFILESIZE(u32 hFile, u32 size) {
  _QVDOSSETFILESIZESTRUCT s = {hFile, size};
  return call(CMD_SETFILESIZE, &s, sizeof s);
}

int QV_DOSOPEN(const char* name, u32* hFile, u32* action, u32 size, u32 attribute, u32 flags,
               u32 mode, const void* eas) {
  u32 cb = ea_list_length(eas);
  // The same bound as in QV_DOSCREATEDIR, also by subtraction, before cb sizes the allocation and
  // the copy.
  if (cb > QV_DMN_MAX_DATA - sizeof(_QVDOSOPENSTRUCT)) return RC_INVALID_PARAMETER;
  auto* s = static_cast<_QVDOSOPENSTRUCT*>(block_of(sizeof(_QVDOSOPENSTRUCT) + cb));
  if (!s) return -ENOMEM;
  int rc = RC_NAME_TOO_LONG;
  if (put_name(s->fileName, name, N)) {
    s->cbFile = size;
    s->ulAttribute = attribute;
    s->fsOpenFlags = flags;
    s->fsOpenMode = mode;
    s->eaop2[0] = cb;
    if (cb) memcpy(s + 1, eas, cb);
    rc = call(CMD_OPEN, s, sizeof *s + cb);
    // The handle and the action are results only: their old values are not sent, and a failed open
    // leaves them unchanged.
    if (rc == 0) {
      if (hFile) *hFile = s->hFile;
      if (action) *action = s->ulAction;
    }
  }
  kfree(s);
  return rc;
}

int QV_DOSQUERYCURRENTDISK(u32* disk, u32* driveMap) {
  _QVDOSQUERYCURRENTDISKSTRUCT s = {};
  int rc = call(CMD_QUERYCURRENTDISK, &s, sizeof s);
  if (rc == 0) {
    if (disk) *disk = s.diskNum;
    if (driveMap) *driveMap = s.driveMap;
  }
  return rc;
}

int QV_DOSREAD(u32 hFile, void* buf, u32 size, u32* actual) {
  u32 len = sizeof(_QVDOSREADWRITESTRUCT) + size + 1;
  if (size > QV_DMN_MAX_DATA || len > QV_DMN_MAX_DATA) return -E2BIG;
  auto* s = static_cast<_QVDOSREADWRITESTRUCT*>(block_of(len));
  if (!s) return -ENOMEM;
  s->hFile = hFile;
  s->cbReadWrite = size;
  int rc = call(CMD_READ, s, len);
  if (rc == 0) {
    // The daemon's count is cut to size, which bounds the copy into buf. On a short read the bytes
    // of buf after n are not touched.
    u32 n = min_u32(s->cbActual, size);
    if (n) memcpy(buf, s + 1, n);
    if (actual) *actual = n;
  }
  kfree(s);
  return rc;
}

int QV_DOSWRITE(u32 hFile, const void* buf, u32 size, u32* actual) {
  u32 len = sizeof(_QVDOSREADWRITESTRUCT) + size + 1;
  if (size > QV_DMN_MAX_DATA || len > QV_DMN_MAX_DATA) return -E2BIG;
  auto* s = static_cast<_QVDOSREADWRITESTRUCT*>(block_of(len));
  if (!s) return -ENOMEM;
  s->hFile = hFile;
  s->cbReadWrite = size;
  if (size) memcpy(s + 1, buf, size);
  int rc = call(CMD_WRITE, s, len);
  // The count is capped too, so a caller that advances by *actual can't step beyond its own data.
  if (rc == 0 && actual) *actual = min_u32(s->cbActual, size);
  kfree(s);
  return rc;
}

int QV_DOSBEEP(int synchronous, u32 frequency, u32 duration) {
  _QVDOSBEEPSTRUCT s = {frequency, duration};
  if (synchronous) return call(CMD_BEEP, &s, sizeof s);
  _QVIOCPA_DMN_CMDPARMPACKET p = {};
  // Without waiting, QV_dmn_add_command copies s behind the queue entry, so s may go out of scope
  // at once. The result tells only whether queueing failed; with no daemon attached it is 0, and
  // the daemon's rc is not seen.
  int r = QV_dmn_add_command(CMD_BEEP, 0, &p, &s, sizeof s);
  return r < 0 ? r : 0;
}

int QV_DOSQUERYSYSINFO(u32 first, u32 last, void* buf, u32 size) {
  u32 len = sizeof(_QVDOSQUERYSYSINFOSTRUCT) + size;
  if (size > QV_DMN_MAX_DATA || len > QV_DMN_MAX_DATA) return -E2BIG;
  auto* s = static_cast<_QVDOSQUERYSYSINFOSTRUCT*>(block_of(len));
  if (!s) return -ENOMEM;
  s->iStart = first;
  s->iLast = last;
  s->cbBuf = size;
  // The block has 12 bytes more than size, so the header and a buffer of any accepted size both
  // fit. Since buf is overwritten even after a failure, callers must test rc before using the
  // values.
  int rc = call(QV_DMN_CMD_QUERYSYSINFO, s, len);
  // The values are written over the header, and come back whatever the rc.
  if (size) memcpy(buf, s, size);
  kfree(s);
  return rc;
}

int QV_DMN_CHAR_CMD(const char* text, u32 cmd) {
  u32 len = strnlen(text, QV_DMN_MAX_DATA) + 1;
  // len includes the terminating zero. Text that is too long is dropped without an error, as are
  // the other failures here: the result is 0 in every case.
  if (len > QV_DMN_MAX_DATA) return 0;
  _QVIOCPA_DMN_CMDPARMPACKET p = {};
  // Nonzero delayed_log queues a copy of the text and returns; zero waits until the daemon has
  // answered or closed, so the line has been handed over before the caller goes on.
  if (delayed_log) {
    QV_dmn_add_command(cmd, 0, &p, const_cast<char*>(text), len);
    return 0;
  }
  // The daemon's answer may be written back into a synchronous command's block, so the caller's
  // const text is copied first.
  auto* b = static_cast<char*>(block_of(len));
  if (!b) return 0;
  memcpy(b, text, len);
  QV_dmn_add_command(cmd, 1, &p, b, len);
  kfree(b);
  return 0;
}

int QV_DMN_LOG(const char* text) { return QV_DMN_CHAR_CMD(text, QV_DMN_CMD_LOG); }

// Waits for the answer whatever delayed_log says, and reports it: the daemon's rc, the preset
// failure when none is attached, or -errno.
int QV_DMN_SETLOGNAME(const char* name) {
  u32 len = strnlen(name, QV_DMN_MAX_DATA) + 1;
  if (len > QV_DMN_MAX_DATA) return -E2BIG;
  auto* b = static_cast<char*>(block_of(len));
  if (!b) return -ENOMEM;
  memcpy(b, name, len);
  _QVIOCPA_DMN_CMDPARMPACKET p = {};
  p.rc = QV_DMN_RC_CLOSED;
  int r = QV_dmn_add_command(QV_DMN_CMD_SETLOGNAME, 1, &p, b, len);
  kfree(b);
  return r < 0 ? r : (int)p.rc;
}

// Queued without waiting; s is copied into the queue entry before the return. The result is null
// in every case, so a name that does not fit or a failed deletion is not reported.
void* QV_EADELETE(const char* file, const char* ea_name) {
  _QVTWONAMESTRUCT s;
  memset(&s, 0, sizeof s);
  if (put_name(s.name1, file, N) && put_name(s.name2, ea_name, N)) {
    _QVIOCPA_DMN_CMDPARMPACKET p = {};
    QV_dmn_add_command(QV_DMN_CMD_EADELETE, 0, &p, &s, sizeof s);
  }
  return nullptr;
}

// Commands are appended at the queue's tail and fetched from its head. When this one has been
// answered with 0, each command queued before it has therefore been fetched, though one sent
// without waiting need not have finished.
int QV_dmn_caught_up(void) {
  // The cheapest command with an answer, and no effect on any drive.
  u32 disk = 0, map = 0;
  return QV_DOSQUERYCURRENTDISK(&disk, &map);
}

namespace {

// Builds a zeroed block with both names set and length bytes of room for the value behind it. On
// success the caller owns the block and *rc is untouched; on failure *rc holds the reason and
// nothing stays allocated.
_QVEASTRINGSTRUCT* ea_block(const char* file, const char* ea_name, u32 length, int* rc) {
  u32 len = sizeof(_QVEASTRINGSTRUCT) + length;
  if (length > QV_DMN_MAX_DATA || len > QV_DMN_MAX_DATA) {
    *rc = -E2BIG;
    return nullptr;
  }
  auto* s = static_cast<_QVEASTRINGSTRUCT*>(block_of(len));
  if (!s) {
    *rc = -ENOMEM;
    return nullptr;
  }
  if (!put_name(s->fileName, file, N) || !put_name(s->eaName, ea_name, N)) {
    kfree(s);
    *rc = RC_NAME_TOO_LONG;
    return nullptr;
  }
  s->eaValLen = length;
  return s;
}

}  // namespace

int QV_EAREADSTRING(const char* file, const char* ea_name, char* buf, u32* length) {
  // *length is the room in buf on entry and the daemon's eaValLen on success. A null length means
  // no room, and buf is then not written.
  u32 want = length ? *length : 0;
  int rc = 0;
  _QVEASTRINGSTRUCT* s = ea_block(file, ea_name, want, &rc);
  if (!s) return rc;
  rc = call(QV_DMN_CMD_EAREADSTRING, s, sizeof *s + want);
  if (rc == 0) {
    // A bounded string copy: an absent value (length 0) leaves an empty string, which the
    // drive file system reads as "no such attribute".
    if (want) strncpy(buf, reinterpret_cast<const char*>(s + 1), want);
    if (length) *length = s->eaValLen;
  }
  kfree(s);
  return rc;
}

int QV_EAWRITESTRING(const char* file, const char* ea_name, const char* value, u32 length) {
  int rc = 0;
  _QVEASTRINGSTRUCT* s = ea_block(file, ea_name, length, &rc);
  if (!s) return rc;
  // Copying stops at the value's first zero and the rest is filled with zeros, while eaValLen
  // stays at length: "abc" with length 8 sends three characters and five zeros.
  if (length) strncpy(reinterpret_cast<char*>(s + 1), value, length);
  rc = call(QV_DMN_CMD_EAWRITESTRING, s, sizeof *s + length);
  kfree(s);
  return rc;
}

// The record is the request block itself: the path goes into its first N bytes, the rest is sent
// as it stands, and the answer is written over it in place. It must stay valid until the call
// returns.
int QV_GETFILEINFO(const char* path, void* record) {
  auto* r = static_cast<char*>(record);
  if (!put_name(r, path, N)) return RC_NAME_TOO_LONG;
  return call(QV_DMN_CMD_GETFILEINFO, r, QV_GETFILEINFO_LEN);
}

}  // namespace tavro
