/*
 * Turns the OS/2 file calls into host calls on file descriptors, or into opens and closes of
 * simulated devices, and maps the failures to OS/2 error codes. open() acquires the file or device
 * first and enters it in the process's table last, undoing the acquisition if the table is full.
 * The other calls copy the entry out under lock_ and work on the copy without the lock, so a slow
 * host call does not stop other threads. The file position lives in the host descriptor, not in
 * the entry, so copies share it.
 */
#include "sim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

Files::Files(Drives& drives, Devices& devices) : drives_(drives), devices_(devices) {}

// Takes no lock, so no other thread may still be using the object.
Files::~Files() {
  for (auto& [pid, table] : tables_)
    for (auto& [h, e] : table)
      if (!e.is_device && e.fd >= 0) ::close(e.fd);
}

// Gives the lowest free number: with 3 and 5 in use the next handle is 4. On failure nothing is
// stored, and the caller still owns the descriptor or device instance.
uint16_t Files::insert(uint16_t pid, const Entry& e, uint32_t* handle) {
  std::lock_guard g(lock_);
  auto& table = tables_[pid];
  if (table.size() >= kMaxHandles) return os2::ERROR_TOO_MANY_OPEN_FILES;
  uint32_t h = kFirstHandle;
  while (table.count(h)) h++;
  table[h] = e;
  *handle = h;
  return os2::NO_ERROR;
}

bool Files::lookup(uint16_t pid, uint32_t handle, Entry* out) {
  std::lock_guard g(lock_);
  auto t = tables_.find(pid);
  if (t == tables_.end()) return false;
  auto it = t->second.find(handle);
  if (it == t->second.end()) return false;
  *out = it->second;
  return true;
}

// Finding and removing under one lock lets just one of two racing closes get the entry, so a
// descriptor is not closed twice.
bool Files::take(uint16_t pid, uint32_t handle, Entry* out) {
  std::lock_guard g(lock_);
  auto t = tables_.find(pid);
  if (t == tables_.end()) return false;
  auto it = t->second.find(handle);
  if (it == t->second.end()) return false;
  *out = it->second;
  t->second.erase(it);
  return true;
}

// The handle pointer is required, the action pointer optional. On an error *action is not written.
uint16_t Files::open(uint16_t pid, const std::string& name, uint32_t* handle, uint32_t* action,
                     uint32_t size, uint32_t /*attribute*/, uint32_t flags, uint32_t mode) {
  if (!handle) return os2::ERROR_INVALID_PARAMETER;
  // Device names come before the drives, as on OS/2.
  Device dev;
  if (devices_.find(name, &dev)) {
    Entry e;
    e.is_device = true;
    e.device = dev;
    // For a device, the open flags, mode and size are not looked at.
    if (uint16_t rc = devices_.open(dev, &e.file_id)) return rc;
    if (uint16_t rc = insert(pid, e, handle)) {
      // Without a handle nobody could close this instance later.
      devices_.close(dev, e.file_id);
      return rc;
    }
    if (action) *action = FILE_EXISTED;
    return os2::NO_ERROR;
  }

  // Flags 0x12 split into if_exists 2 (replace) and if_new 1 (create). Both parts zero would fail
  // whether or not the file exists, so that is refused as a bad parameter.
  uint32_t if_exists = flags & 0x0F, if_new = (flags >> 4) & 0x0F;
  if (if_exists > 2 || if_new > 1 || (flags & ~0xFFu) || (if_exists == 0 && if_new == 0))
    return os2::ERROR_INVALID_PARAMETER;
  uint32_t access = mode & 7;
  if (access > OPEN_ACCESS_READWRITE) return os2::ERROR_INVALID_ACCESS;

  ResolvedPath p;
  if (uint16_t rc = drives_.resolve(name, &p)) return rc;
  if (p.directory) return os2::ERROR_ACCESS_DENIED;
  int oflags = access == OPEN_ACCESS_READONLY ? O_RDONLY
               : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY : O_RDWR;
  uint32_t done;
  if (p.exists) {
    if (if_exists == 0) return os2::ERROR_OPEN_FAILED;
    done = if_exists == 2 ? FILE_TRUNCATED : FILE_EXISTED;
  } else {
    if (if_new == 0) return os2::ERROR_FILE_NOT_FOUND;
    // O_EXCL makes the open fail if the file has appeared since resolve() looked, so FILE_CREATED
    // is reported only for a file made here.
    oflags |= O_CREAT | O_EXCL;
    done = FILE_CREATED;
  }
  // Replacing or creating needs to write the file, whatever access the handle gets.
  int fd = ::open(p.host.c_str(), done == FILE_EXISTED ? oflags : (oflags & ~O_ACCMODE) | O_RDWR, 0644);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EISDIR) return os2::ERROR_ACCESS_DENIED;
    // When creating, ENOENT means that a directory on the path is missing; otherwise the file
    // itself has gone since resolve() found it.
    if (errno == ENOENT) return done == FILE_CREATED ? os2::ERROR_PATH_NOT_FOUND : os2::ERROR_FILE_NOT_FOUND;
    return done == FILE_CREATED ? os2::ERROR_CANNOT_MAKE : os2::ERROR_OPEN_FAILED;
  }
  // The size argument counts only for a created or replaced file; a plain open leaves the length
  // alone.
  if (done != FILE_EXISTED && ftruncate(fd, size) != 0) {
    ::close(fd);
    return os2::ERROR_CANNOT_MAKE;
  }
  if (done != FILE_EXISTED && access != OPEN_ACCESS_READWRITE) {
    // Reopen with the access the caller asked for.
    ::close(fd);
    // The file exists by now, so O_CREAT and O_EXCL must go: together they would make this open
    // fail.
    fd = ::open(p.host.c_str(), oflags & ~(O_CREAT | O_EXCL));
    if (fd < 0) return os2::ERROR_ACCESS_DENIED;
  }
  Entry e;
  e.fd = fd;
  e.access = access;
  if (uint16_t rc = insert(pid, e, handle)) {
    ::close(fd);
    return rc;
  }
  if (action) *action = done;
  return os2::NO_ERROR;
}

// Works on an entry already taken out of its table and runs without lock_, so closing a device
// does not hold up other handles.
uint16_t Files::release(const Entry& e) {
  if (e.is_device) {
    devices_.close(e.device, e.file_id);
    return os2::NO_ERROR;
  }
  ::close(e.fd);
  return os2::NO_ERROR;
}

uint16_t Files::close(uint16_t pid, uint32_t handle) {
  Entry e;
  if (!take(pid, handle, &e)) return os2::ERROR_INVALID_HANDLE;
  return release(e);
}

void Files::close_all(uint16_t pid) {
  std::map<uint32_t, Entry> table;
  {
    std::lock_guard g(lock_);
    auto t = tables_.find(pid);
    if (t == tables_.end()) return;
    // The whole table is taken out under the lock and released after it, so a late call with one
    // of these handles finds nothing.
    table.swap(t->second);
    tables_.erase(t);
  }
  for (auto& [h, e] : table) release(e);
}

uint16_t Files::read(uint16_t pid, uint32_t handle, void* buf, uint32_t length, uint32_t* actual) {
  Entry e;
  if (!lookup(pid, handle, &e)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  if (e.access == OPEN_ACCESS_WRITEONLY) return os2::ERROR_ACCESS_DENIED;
  ssize_t n = ::read(e.fd, buf, length);
  if (n < 0) return os2::ERROR_ACCESS_DENIED;
  // The end of the file is no error: the call succeeds with a count of 0. A short read likewise
  // shows only in the count.
  if (actual) *actual = static_cast<uint32_t>(n);
  return os2::NO_ERROR;
}

uint16_t Files::write(uint16_t pid, uint32_t handle, const void* buf, uint32_t length,
                      uint32_t* actual) {
  Entry e;
  if (!lookup(pid, handle, &e)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  if (e.access == OPEN_ACCESS_READONLY) return os2::ERROR_ACCESS_DENIED;
  ssize_t n = ::write(e.fd, buf, length);
  if (n < 0) return os2::ERROR_ACCESS_DENIED;
  // The host may take fewer bytes than asked; the caller learns that from the count alone.
  if (actual) *actual = static_cast<uint32_t>(n);
  return os2::NO_ERROR;
}

// The target is worked out and checked before the position moves, so a refused seek leaves it
// where it was. In a file of 100 bytes, -30 from the end gives 70, while -130 gives -30 and
// ERROR_NEGATIVE_SEEK.
uint16_t Files::seek(uint16_t pid, uint32_t handle, int32_t distance, uint32_t method,
                     uint32_t* position) {
  Entry e;
  if (!lookup(pid, handle, &e)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  if (method > FILE_END) return os2::ERROR_INVALID_FUNCTION;
  off_t base = 0;
  if (method == FILE_CURRENT) base = lseek(e.fd, 0, SEEK_CUR);
  if (method == FILE_END) {
    struct stat st;
    if (fstat(e.fd, &st) != 0) return os2::ERROR_INVALID_HANDLE;
    base = st.st_size;
  }
  // The sum is made in 64 bits, so a large base plus a large distance cannot wrap before the range
  // checks. A target beyond the end of the file is allowed.
  int64_t target = int64_t(base) + distance;
  if (target < 0) return os2::ERROR_NEGATIVE_SEEK;
  if (target > 0x7FFFFFFF) return os2::ERROR_INVALID_PARAMETER;
  if (lseek(e.fd, static_cast<off_t>(target), SEEK_SET) < 0) return os2::ERROR_INVALID_PARAMETER;
  if (position) *position = static_cast<uint32_t>(target);
  return os2::NO_ERROR;
}

uint16_t Files::size(uint16_t pid, uint32_t handle, uint32_t* bytes) {
  Entry e;
  if (!lookup(pid, handle, &e)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  struct stat st;
  if (fstat(e.fd, &st) != 0) return os2::ERROR_INVALID_HANDLE;
  *bytes = static_cast<uint32_t>(st.st_size);
  return os2::NO_ERROR;
}

// The outputs are written only when the result is true.
bool Files::device_of(uint16_t pid, uint32_t handle, Device* device, uint16_t* file_id) {
  Entry e;
  if (!lookup(pid, handle, &e) || !e.is_device) return false;
  *device = e.device;
  *file_id = e.file_id;
  return true;
}

}  // namespace sim
