// The kernel log file TAVRO32.LOG and the small ring-0 file layer the boot script and the
// start-up check read text files with. Files go through the security-services helpers while
// qv_use_sec_helpers is set, otherwise through the daemon.
#pragma once
#include "linux/list.h"
#include "linux/types.h"
#include "os2/qvinit.h"  // the boot-screen writers QV_WriteString, QV_Verbose

namespace tavro {

constexpr u32 QV_LOG_PATH_SIZE = 272;
extern char qv_log_path[QV_LOG_PATH_SIZE];       // the log directory, ending in '\'
extern char qv_log_file_name[QV_LOG_PATH_SIZE];  // qv_log_path + "TAVRO32.LOG"

// Chooses the log's directory: a '\' is added only when dir does not end in one. 0, or
// -ENAMETOOLONG (and the names unchanged) when the file name would not fit.
int QV_set_log_dir(const char* dir);

// Appends text (no new line added): one open, seek to the end, write and close per call.
// 0 or the OS/2 error; the text is lost on failure. May block.
u32 QV_write_log(const char* text);

// An open file of the file layer.
struct qv_sio_handle {
  list_head list;
  u32 handle;  // the OS/2 file handle
  s32 type;    // QV_SIO_SECHLP or QV_SIO_DAEMON
} __packed;
static_assert(sizeof(qv_sio_handle) == 16);

enum : s32 { QV_SIO_SECHLP = 1, QV_SIO_DAEMON = 2 };

extern list_head qv_sio_handles;

// 0 or an OS/2 error, -ENOMEM without a record; the handle is written only on success.
int QV_si_open(const char* name, u32* handle, u32 open_flag, u32 open_mode);
int QV_si_close(u32 handle);                      // -2 for a handle not open here
int QV_si_read(u32 handle, u32* count, void* buf);  // -2 for a handle not open here
// One line without its line end, cut at *size - 1 characters (the rest is the next line);
// *size gets the length. The buffer, or null at the end, on a read error or a bad handle.
char* QV_si_linein(u32 handle, u32* size, char* buf);
qv_sio_handle* QV_si_get_handle(u32 handle);


}  // namespace tavro
