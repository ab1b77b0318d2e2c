// The kernel log file, and the ring-0 file layer that reads text files line by line. Both
// reach files through the security-services helpers when they can be used, else through
// the daemon.
#include "asm/errno.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/qvdaemon.h"
#include "os2/qvlog.h"
#include "os2/qvsechlp.h"
#include "os2/qvvars.h"

namespace tavro {

char qv_log_path[QV_LOG_PATH_SIZE];
char qv_log_file_name[QV_LOG_PATH_SIZE];
list_head qv_sio_handles = {&qv_sio_handles, &qv_sio_handles};

namespace {

enum : u32 {
  kOpenIfExistsCreateIfNot = 0x11,
  // write-through, fail on error, no cache, random-sequential, deny none, read-write
  kLogOpenMode = 0x7342,
  kFileEnd = 2,
};
constexpr u32 kErrorFileNotFound = 2, kErrorDiskFull = 112;

constexpr char kLogName[] = "TAVRO32.LOG";

}  // namespace

int QV_set_log_dir(const char* dir) {
  u32 len = strnlen(dir, QV_LOG_PATH_SIZE);
  bool slash = len > 0 && dir[len - 1] == '\\';
  u32 path_len = len + (slash ? 0 : 1);
  if (path_len + sizeof kLogName > QV_LOG_PATH_SIZE) return -ENAMETOOLONG;
  memcpy(qv_log_path, dir, len);
  if (!slash) qv_log_path[len] = '\\';
  qv_log_path[path_len] = 0;
  memcpy(qv_log_file_name, qv_log_path, path_len);
  memcpy(qv_log_file_name + path_len, kLogName, sizeof kLogName);
  return 0;
}

u32 QV_write_log(const char* text) {
  // Until the log's directory is chosen there is no file to append to.
  if (!qv_log_file_name[0]) return kErrorFileNotFound;
  if (!qv_use_sec_helpers) return (u32)QV_DMN_LOG(text);
  u32 sfn = 0;
  u32 rc = SecHlpOpen(qv_log_file_name, &sfn, kOpenIfExistsCreateIfNot, kLogOpenMode);
  if (rc) return rc;
  u32 position = 0;
  rc = SecHlpChgFilePtr(sfn, 0, kFileEnd, &position);
  if (rc == 0) {
    u32 length = strlen(text), count = length;
    rc = SecHlpWrite(sfn, &count, text, 0, QV_SECHLP_CURRENT_POSITION);
    // A full disk takes only part of the line: that is a failed write too.
    if (rc == 0 && count != length) rc = kErrorDiskFull;
  }
  SecHlpClose(sfn);
  return rc;
}

// ---- file layer ----

qv_sio_handle* QV_si_get_handle(u32 handle) {
  list_head* pos;
  list_for_each(pos, &qv_sio_handles) {
    qv_sio_handle* h = list_entry(pos, qv_sio_handle, list);
    if (h->handle == handle) return h;
  }
  return nullptr;
}

int QV_si_open(const char* name, u32* handle, u32 open_flag, u32 open_mode) {
  auto* h = static_cast<qv_sio_handle*>(kmalloc(sizeof(qv_sio_handle), GFP_KERNEL));
  if (!h) return -ENOMEM;
  u32 file = 0;
  int rc;
  if (qv_use_sec_helpers) {
    rc = SecHlpOpen(name, &file, open_flag, open_mode);
    h->type = QV_SIO_SECHLP;
  } else {
    u32 action = 0;
    rc = QV_DOSOPEN(name, &file, &action, 0, 0, open_flag, open_mode);
    h->type = QV_SIO_DAEMON;
  }
  if (rc) {
    kfree(h);
    return rc;
  }
  h->handle = file;
  list_add(&h->list, &qv_sio_handles);
  *handle = file;
  return 0;
}

int QV_si_close(u32 handle) {
  qv_sio_handle* h = QV_si_get_handle(handle);
  if (!h) return -ENOENT;
  int rc = h->type == QV_SIO_SECHLP ? SecHlpClose(handle) : QV_DOSCLOSE(handle);
  list_del(&h->list);
  kfree(h);
  return rc;
}

int QV_si_read(u32 handle, u32* count, void* buf) {
  qv_sio_handle* h = QV_si_get_handle(handle);
  if (!h) return -ENOENT;
  if (h->type == QV_SIO_SECHLP) return SecHlpRead(handle, count, buf, 0, QV_SECHLP_CURRENT_POSITION);
  u32 actual = 0;
  int rc = QV_DOSREAD(handle, buf, *count, &actual);
  *count = actual;
  return rc;
}

char* QV_si_linein(u32 handle, u32* size, char* buf) {
  if (!QV_si_get_handle(handle) || *size == 0) return nullptr;
  memset(buf, 0, *size);
  u32 len = 0;
  bool ended = false;
  while (len + 1 < *size) {
    char c;
    u32 n = 1;
    if (QV_si_read(handle, &n, &c) != 0) return nullptr;
    if (n == 0) break;
    if (c == '\n') {
      ended = true;
      if (len && buf[len - 1] == '\r') buf[--len] = 0;
      break;
    }
    buf[len++] = c;
  }
  *size = len;
  if (!ended && len == 0) return nullptr;
  return buf;
}

}  // namespace tavro
