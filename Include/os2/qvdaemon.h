// The daemon channel to TAVROD.EXE and the daemon's commands.
#pragma once
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

// The IOCTL parameter packet between driver and daemon.
struct _QVIOCPA_DMN_CMDPARMPACKET {
  u32 rc;            // daemon -> driver: the OS/2 result, the requester's result
  u32 cbMaxDataLen;  // daemon -> driver (fetch): size of its data buffer
  u32 cmd;           // driver -> daemon: command code; QV_DMN_RETRY asks for a larger buffer
  u32 hcmd;          // command handle, never 0 (0 in a retry answer)
  u32 cmdBlockID;    // requester's block for a synchronous command, 0 for an asynchronous one
  u32 cbCmdDataLen;  // command data length; in a result the result length; in a retry the
                     // length the buffer must have
} __packed;
static_assert(sizeof(_QVIOCPA_DMN_CMDPARMPACKET) == 24);
static_assert(__builtin_offsetof(_QVIOCPA_DMN_CMDPARMPACKET, cmdBlockID) == 16);

// One queued command, one kmalloc block; an asynchronous command's data follow it. A
// synchronous command's entry lives from queueing until its requester collects the result,
// so filing a result never needs memory.
struct qv_command_list_entry {
  list_head list;
  _QVIOCPA_DMN_CMDPARMPACKET parmPacket;
  u32 state;  // QV_CMD_*
  u32 reserved[5];
} __packed;
static_assert(sizeof(qv_command_list_entry) == 56);
static_assert(__builtin_offsetof(qv_command_list_entry, parmPacket) == 8);

enum : u32 { QV_CMD_WAITING = 1, QV_CMD_IN_FLIGHT = 2, QV_CMD_DONE = 3 };

// Channel states.
enum : u32 { QV_DMN_LOADED = 0, QV_DMN_ATTACHED = 2, QV_DMN_CLOSED = 3 };

// Command codes of the channel itself.
enum : u32 {
  QV_DMN_STOP = 0x2711,
  QV_DMN_RETRY = 0x2712,
  QV_DMN_CMD_SETLOGNAME = 0x2714,
  QV_DMN_CMD_LOG = 0x2715,
  QV_DMN_CMD_QUERYSYSINFO = 0x2716,
  QV_DMN_CMD_EADELETE = 0x2718,
  QV_DMN_CMD_EAREADSTRING = 0x2719,
  QV_DMN_CMD_EAWRITESTRING = 0x271A,
  QV_DMN_CMD_GETFILEINFO = 0x271B,
  QV_DMN_CMD_ZAVFS_RENAME = 0x271C,
};

// What a requester gets when the channel ends under it (OS/2's "pipe not connected").
constexpr u32 QV_DMN_RC_CLOSED = 228;
// The daemon's IOCTL data length is a 16-bit word: no longer command can ever reach it.
constexpr u32 QV_DMN_MAX_DATA = 0xFFFF;

extern u16 qv_daemon_pid;          // OS/2 process id of the attached daemon; 0 while none is
extern u32 qv_daemon_state;        // QV_DMN_*
extern u32 qv_daemon_cmdhandle;    // the last handle given out
extern u32 delayed_log;            // log lines go to the daemon asynchronously [1]
extern list_head qv_waiting_command_list;  // not yet fetched, oldest first
extern list_head qv_inflight_command_list; // fetched, not yet answered
extern list_head qv_done_command_list;     // answered (or ended), not yet collected

// Queues a command. Synchronous: data is the requester's block of length bytes, which the
// daemon's result overwrites; blocks until the result is there and answers its rc.
// Asynchronous (or synchronous without a block): the data are copied, answers 0 at once.
// No daemon attached: 0, nothing queued, packet untouched. -ENOMEM without an entry; -E2BIG
// for a command longer than any daemon buffer can be. A daemon gone while the entry was being
// allocated: nothing queued, a synchronous requester gets 228 (also in the packet's rc).
int QV_dmn_add_command(u32 cmd, int synchronous, _QVIOCPA_DMN_CMDPARMPACKET* packet,
                       void* data, u32 length);
// For tests: called, when set, right after a command's entry is allocated, where an
// allocation that sleeps lets other threads run.
extern void (*qv_dmn_after_alloc_hook)(void);
// 0 once a daemon has attached, -2 when none does within 10 s or the channel was closed.
// Blocks.
int QV_wait_for_daemon(void);
// The daemon's process has closed its device: the channel ends.
void QV_daemon_closed(void);
// Asks the daemon to stop and waits up to 2 s for its close; 0. Blocks.
int QV_daemon_shutdown(void);
// OS/2's INIT COMPLETE, as the channel sees it: nothing.
void QV_InitComplete_Daemon(void);

// The daemon's IOCTLs (category 0xF0) with both packets verified and converted: parm is
// null when missing, parm_len/data_len the lengths the request carries. Status word. The
// fetch blocks until a command is queued; another thread of the daemon may free its packets
// meanwhile, so once the wait has ended still_there(arg) (when given) says whether they are
// still the caller's, and a fetch whose packets are gone takes nothing (0x8113).
u32 QV_ioctl_dmn(u32 function, u16 caller_pid, void* parm, u32 parm_len, void* data,
                 u32 data_len, bool (*still_there)(void*) = nullptr, void* arg = nullptr);

// ---- the commands (Dos* calls the daemon makes for the kernel) ----
// Each answers the daemon's OS/2 result (228 when no daemon answered), 206 for a name that
// does not fit its field, 87 for a size that does not fit its area, or a negative errno
// (-ENOMEM, -E2BIG). Each may block until the daemon answers.

struct RESULTCODES {
  u32 codeTerminate;  // asynchronous start: the new process id in its low 16 bits
  u32 codeResult;
} __packed;
static_assert(sizeof(RESULTCODES) == 8);

constexpr u32 QV_NAME_LEN = 260;
constexpr u32 QV_GETFILEINFO_LEN = 584;

int QV_DOSDELETE(const char* path);
int QV_DOSMOVE(const char* old_name, const char* new_name);
int QV_DOSDELETEDIR(const char* path);
int QV_DOSSETFILEINFO(u32 hFile, u32 level, const void* info, u32 size);  // size <= 28
int QV_DOSSETPATHINFO(const char* path, u32 level, const void* info, u32 size,
                      u32 options);  // size <= 24
// objname/cbObjname and res are filled whatever the rc.
int QV_DOSEXECPGM(char* objname, s32 cbObjname, u32 execFlag, const void* args, s32 arglen,
                  const void* env, s32 envlen, RESULTCODES* res, const char* program);
int QV_DOSCOPY(const char* source, const char* target, u32 option);
// file: the path when refType is not 0, else points to the handle.
int QV_DOSENUMATTRIBUTE(u32 refType, const void* file, u32 entry, void* buf, u32 size,
                        u32* count, u32 level);
int QV_DOSQUERYPATHINFO(const char* path, u32 level, void* buf, u32 size);  // size <= 260
// The value, terminated, into size bytes of value; 87 when it does not fit.
int QV_DOSSCANENV(const char* name, char* value, u32 size);
int QV_DOSSETFILEPTR(u32 hFile, s32 ib, u32 method, u32* ibActual);
int QV_DOSCLOSE(u32 hFile);
int QV_DOSFINDCLOSE(u32 hDir);
int QV_DOSFINDFIRST(const char* spec, u32* hDir, u32 attr, void* buf, u32 size, u32* count,
                    u32 level);
int QV_DOSFINDNEXT(u32 hDir, void* buf, u32 size, u32* count);
// eas: null, or an FEA2LIST (its length its first word) that the new object gets in the same
// call; the list follows the command's block, its length in the block's eaop2 word.
int QV_DOSCREATEDIR(const char* path, const void* eas);
int QV_DOSSETFILESIZE(u32 hFile, u32 size);
int QV_DOSOPEN(const char* name, u32* hFile, u32* action, u32 size, u32 attribute, u32 flags,
               u32 mode, const void* eas = nullptr);
int QV_DOSQUERYCURRENTDISK(u32* disk, u32* driveMap);
int QV_DOSQUERYFILEINFO(u32 hFile, u32 level, void* buf, u32 size);  // size <= 28
int QV_DOSREAD(u32 hFile, void* buf, u32 size, u32* actual);
int QV_DOSWRITE(u32 hFile, const void* buf, u32 size, u32* actual);
int QV_DOSBEEP(int synchronous, u32 frequency, u32 duration);  // 0 when asynchronous
// size bytes from the block's start into buf, whatever the rc.
int QV_DOSQUERYSYSINFO(u32 first, u32 last, void* buf, u32 size);
int QV_DMN_CHAR_CMD(const char* text, u32 cmd);  // 0
int QV_DMN_LOG(const char* text);                // 0
int QV_DMN_SETLOGNAME(const char* name);         // the queueing's result
void* QV_EADELETE(const char* file, const char* ea_name);  // null
// Returns once the daemon has performed every command queued before, also those nobody waits
// for (an EA deletion): it performs them one at a time in order, and answers this one last.
int QV_dmn_caught_up(void);  // the answer's rc
// At most *length bytes of the value into buf; *length = the value's length.
int QV_EAREADSTRING(const char* file, const char* ea_name, char* buf, u32* length);
int QV_EAWRITESTRING(const char* file, const char* ea_name, const char* value, u32 length);
// record: QV_GETFILEINFO_LEN bytes, left as the daemon wrote them.
int QV_GETFILEINFO(const char* path, void* record);
int QV_ZAVFS_RENAME(const char* old_name, const char* new_name);

}  // namespace tavro
