/*
 * Keeps a table of open handles for each process and serves file calls on them through host file
 * descriptors. An open tries the devices first, then resolves the name to a host path, reserves a
 * handle under the share check, and only then touches the host file. Later calls copy the entry
 * out under the lock and work on the copy, so host I/O does not hold up other processes. Writes
 * and size changes are also reported to the metadata store. Device handles share the tables, but
 * the file operations refuse them.
 */
#include "sim/os2/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sim/drives/drivefs.h"

namespace sim {

Files::Files(Drives& drives, Devices& devices) : drives_(drives), devices_(devices) {}

// Closes host files only. Device handles get no CLOSE request here, so close_all has to run first
// if a driver is to see one.
Files::~Files() {
  for (auto& [pid, table] : tables_)
    for (auto& [h, e] : table)
      if (!e.is_device && e.fd >= 0) ::close(e.fd);
}

// Tests both directions, since either open may shut out the other. If A reads and denies writing,
// a B that asks for reading and writing conflicts, while a B that only reads and denies nothing
// does not.
bool Files::conflicts(uint32_t access_a, uint32_t share_a, uint32_t access_b, uint32_t share_b) {
  // Read-write access counts as reading and as writing, because each test excludes only the
  // opposite single access.
  auto reads = [](uint32_t access) { return access != OPEN_ACCESS_WRITEONLY; };
  auto writes = [](uint32_t access) { return access != OPEN_ACCESS_READONLY; };
  auto denies_read = [](uint32_t share) {
    return share == OPEN_SHARE_DENYREADWRITE || share == OPEN_SHARE_DENYREAD;
  };
  auto denies_write = [](uint32_t share) {
    return share == OPEN_SHARE_DENYREADWRITE || share == OPEN_SHARE_DENYWRITE;
  };
  return (denies_read(share_a) && reads(access_b)) || (denies_write(share_a) && writes(access_b)) ||
         (denies_read(share_b) && reads(access_a)) || (denies_write(share_b) && writes(access_a));
}

bool Files::is_open(const std::string& key, bool or_below) {
  // The added separator keeps a sibling from matching: DIR covers DIR\X but not DIR2\X.
  std::string prefix = key.empty() || key.back() == '\\' ? key : key + "\\";
  std::lock_guard g(lock_);
  for (auto& [pid, table] : tables_)
    for (auto& [h, e] : table) {
      if (e.is_device) continue;
      if (e.key == key) return true;
      if (or_below && e.key.compare(0, prefix.size(), prefix) == 0) return true;
    }
  return false;
}

// Checks sharing against the files of all processes, the caller's own included, and then takes the
// lowest free number from kFirstHandle up. With the first, second and fourth numbers in use, it
// gives out the third. *handle is written only on success.
uint16_t Files::insert(uint16_t pid, const Entry& e, uint32_t* handle) {
  std::lock_guard g(lock_);
  // The share check and the entry go together, so two racing opens cannot both pass it.
  if (!e.is_device)
    for (auto& [other_pid, table] : tables_)
      for (auto& [h, o] : table)
        if (!o.is_device && o.key == e.key && conflicts(o.access, o.share, e.access, e.share))
          return os2::ERROR_SHARING_VIOLATION;
  // The first open of a process creates its table here.
  auto& table = tables_[pid];
  if (table.size() >= kMaxHandles) return os2::ERROR_TOO_MANY_OPEN_FILES;
  uint32_t h = kFirstHandle;
  while (table.count(h)) h++;
  table[h] = e;
  *handle = h;
  return os2::NO_ERROR;
}

// Hands out a copy, because the entry in the table may be changed or erased by another thread once
// the lock is dropped.
bool Files::lookup(uint16_t pid, uint32_t handle, Entry* out) {
  std::lock_guard g(lock_);
  auto t = tables_.find(pid);
  if (t == tables_.end()) return false;
  auto it = t->second.find(handle);
  if (it == t->second.end()) return false;
  *out = it->second;
  return true;
}

// Finds and removes in one locked step, so of two racing closes only one gets the entry and its
// descriptor is closed once.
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

uint16_t Files::open(uint16_t pid, const std::string& name, uint32_t* handle, uint32_t* action,
                     uint32_t size, uint32_t attribute, uint32_t flags, uint32_t mode,
                     const std::vector<Ea>& eas) {
  if (!handle) return os2::ERROR_INVALID_PARAMETER;
  // Device names come before the drives, as on OS/2.
  Device dev;
  if (devices_.find(name, &dev)) {
    Entry e;
    e.is_device = true;
    e.device = dev;
    if (uint16_t rc = devices_.open(dev, &e.file_id)) return rc;
    // The driver has already accepted the open here, so a full handle table must be followed by a
    // CLOSE to it.
    if (uint16_t rc = insert(pid, e, handle)) {
      devices_.close(dev, e.file_id);
      return rc;
    }
    if (action) *action = FILE_EXISTED;
    return os2::NO_ERROR;
  }

  // The low four bits say what to do with an existing file, the next four with a missing one.
  // Flags 0x12 give 2 and 1: replace the file if it exists, create it if not. When both are 0 no
  // open could succeed, so that is refused at once.
  uint32_t if_exists = flags & 0x0F, if_new = (flags >> 4) & 0x0F;
  if (if_exists > 2 || if_new > 1 || (flags & ~0xFFu) || (if_exists == 0 && if_new == 0))
    return os2::ERROR_INVALID_PARAMETER;
  uint32_t access = mode & 7;
  if (access > OPEN_ACCESS_READWRITE) return os2::ERROR_INVALID_ACCESS;
  // Mode 0x42 splits into access 2, read and write, and share 0x40, deny none. A mode without
  // share bits gives 0 here and is refused; bits outside these two fields are ignored.
  uint32_t share = mode & 0x70;
  if (share < OPEN_SHARE_DENYREADWRITE || share > OPEN_SHARE_DENYNONE)
    return os2::ERROR_INVALID_PARAMETER;

  ResolvedPath p;
  if (uint16_t rc = resolve_os2(drives_, name, false, &p)) return rc;
  if (p.directory) return os2::ERROR_ACCESS_DENIED;
  std::string key = MetaStore::key_of(p);
  int oflags = access == OPEN_ACCESS_READONLY ? O_RDONLY
               : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY : O_RDWR;
  uint32_t done;
  if (p.exists) {
    if (if_exists == 0) return os2::ERROR_OPEN_FAILED;
    done = if_exists == 2 ? FILE_TRUNCATED : FILE_EXISTED;
    Meta m = meta_.record(key, p.host);
    // The read-only attribute also stops a replace through a handle that would itself only read.
    if ((m.attr & FILE_READONLY) && (access != OPEN_ACCESS_READONLY || done == FILE_TRUNCATED))
      return os2::ERROR_ACCESS_DENIED;
  } else {
    if (if_new == 0) return os2::ERROR_OPEN_FAILED;
    // With O_EXCL the open fails if the file has appeared since the name was resolved, so a file
    // made by someone else is not taken over.
    oflags |= O_CREAT | O_EXCL;
    done = FILE_CREATED;
  }
  // The share check comes before the file is touched: a refused replace truncates nothing.
  Entry e;
  e.access = access;
  e.share = share;
  e.key = key;
  e.host = p.host;
  uint32_t reserved = 0;
  // The entry goes in before there is a descriptor, which holds both the handle number and the
  // share claim while the host file is opened. The caller learns the number only at the end.
  if (uint16_t rc = insert(pid, e, &reserved)) return rc;
  // Each failure from here on has to call this, or the file would stay claimed and the handle used
  // up.
  auto unreserve = [&] {
    std::lock_guard g(lock_);
    tables_[pid].erase(reserved);
  };
  // Replacing or creating needs to write the file, whatever access the handle gets.
  int fd = ::open(p.host.c_str(), done == FILE_EXISTED ? oflags : (oflags & ~O_ACCMODE) | O_RDWR, 0644);
  if (fd < 0) {
    unreserve();
    if (errno == EACCES || errno == EPERM || errno == EISDIR) return os2::ERROR_ACCESS_DENIED;
    if (errno == ENOENT) return done == FILE_CREATED ? os2::ERROR_PATH_NOT_FOUND : os2::ERROR_FILE_NOT_FOUND;
    return done == FILE_CREATED ? os2::ERROR_CANNOT_MAKE : os2::ERROR_OPEN_FAILED;
  }
  // The requested size applies only to a created or replaced file; one that is merely opened keeps
  // its length.
  if (done != FILE_EXISTED && ftruncate(fd, size) != 0) {
    ::close(fd);
    unreserve();
    return os2::ERROR_CANNOT_MAKE;
  }
  if (done != FILE_EXISTED && access != OPEN_ACCESS_READWRITE) {
    // Reopen with the access the caller asked for.
    ::close(fd);
    // The file exists by now, so O_CREAT and O_EXCL must go or this open would fail.
    fd = ::open(p.host.c_str(), oflags & ~(O_CREAT | O_EXCL));
    if (fd < 0) {
      unreserve();
      return os2::ERROR_ACCESS_DENIED;
    }
  }
  uint16_t meta_rc = os2::NO_ERROR;
  // Opening an existing file leaves its metadata alone. A new one gets the archive bit and, of the
  // caller's attributes, just the read-only, hidden and system bits.
  if (done == FILE_CREATED)
    meta_rc = meta_.created(key, FILE_ARCHIVED | (attribute & (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM)), eas);
  else if (done == FILE_TRUNCATED)
    meta_rc = meta_.written(key, p.host, eas);
  if (meta_rc) {
    ::close(fd);
    // Only a file made by this call is removed again; a replaced one stays, already resized.
    if (done == FILE_CREATED) ::unlink(p.host.c_str());
    unreserve();
    return meta_rc;
  }
  {
    std::lock_guard g(lock_);
    tables_[pid][reserved].fd = fd;
  }
  *handle = reserved;
  if (action) *action = done;
  return os2::NO_ERROR;
}

uint16_t Files::release(const Entry& e) {
  if (e.is_device) {
    // The driver's answer is not passed on, since the handle is gone in either case.
    devices_.close(e.device, e.file_id);
    return os2::NO_ERROR;
  }
  if (e.fd >= 0) ::close(e.fd);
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
    // The whole table is moved out under the lock and its entries are released without it, because
    // closing a device runs driver code.
    table.swap(t->second);
    tables_.erase(t);
  }
  for (auto& [h, e] : table) release(e);
}

uint16_t Files::read(uint16_t pid, uint32_t handle, void* buf, uint32_t length, uint32_t* actual) {
  // kCurrent as the position selects the descriptor's own file pointer.
  return read_at(pid, handle, buf, length, kCurrent, actual);
}

uint16_t Files::write(uint16_t pid, uint32_t handle, const void* buf, uint32_t length,
                      uint32_t* actual) {
  return write_at(pid, handle, buf, length, kCurrent, actual);
}

uint16_t Files::read_at(uint16_t pid, uint32_t handle, void* buf, uint32_t length,
                        uint32_t position, uint32_t* actual) {
  Entry e;
  if (!lookup(pid, handle, &e) || (!e.is_device && e.fd < 0)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  if (e.access == OPEN_ACCESS_WRITEONLY) return os2::ERROR_ACCESS_DENIED;
  if (length && !buf) return os2::ERROR_INVALID_PARAMETER;
  // read moves the file pointer and pread leaves it alone. At the end of the file both return 0,
  // which is a success with a count of 0.
  ssize_t n = position == kCurrent ? ::read(e.fd, buf, length)
                                   : ::pread(e.fd, buf, length, static_cast<off_t>(position));
  if (n < 0) return os2::ERROR_ACCESS_DENIED;
  if (actual) *actual = static_cast<uint32_t>(n);
  return os2::NO_ERROR;
}

uint16_t Files::write_at(uint16_t pid, uint32_t handle, const void* buf, uint32_t length,
                         uint32_t position, uint32_t* actual) {
  Entry e;
  if (!lookup(pid, handle, &e) || (!e.is_device && e.fd < 0)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  if (e.access == OPEN_ACCESS_READONLY) return os2::ERROR_ACCESS_DENIED;
  if (length && !buf) return os2::ERROR_INVALID_PARAMETER;
  if (uint64_t limit = file_size_limit()) {
    // A full disk takes what fits and reports the count.
    off_t at = position == kCurrent ? lseek(e.fd, 0, SEEK_CUR) : static_cast<off_t>(position);
    // With a limit of 1000, a write of 300 bytes at 900 has room for 100 and is cut to that. At or
    // past the limit the room is 0, and the call succeeds with a count of 0.
    uint64_t room = uint64_t(at) < limit ? limit - uint64_t(at) : 0;
    if (length > room) length = static_cast<uint32_t>(room);
  }
  ssize_t n = position == kCurrent ? ::write(e.fd, buf, length)
                                   : ::pwrite(e.fd, buf, length, static_cast<off_t>(position));
  if (n < 0) return errno == ENOSPC ? uint16_t(os2::ERROR_DISK_FULL) : uint16_t(os2::ERROR_ACCESS_DENIED);
  if (actual) *actual = static_cast<uint32_t>(n);
  // A write of 0 bytes does not touch the metadata.
  if (n > 0) return meta_.written(e.key, e.host);
  return os2::NO_ERROR;
}

uint16_t Files::set_size(uint16_t pid, uint32_t handle, uint32_t bytes) {
  Entry e;
  if (!lookup(pid, handle, &e) || (!e.is_device && e.fd < 0)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  if (e.access == OPEN_ACCESS_READONLY) return os2::ERROR_ACCESS_DENIED;
  if (bytes > 0x7FFFFFFF) return os2::ERROR_INVALID_PARAMETER;
  // Unlike a write, a size over the limit is refused whole and the file stays as it is. A limit of
  // 0 means none.
  if (uint32_t limit = file_size_limit(); limit && bytes > limit) return os2::ERROR_DISK_FULL;
  if (ftruncate(e.fd, bytes) != 0)
    return errno == ENOSPC || errno == EFBIG ? uint16_t(os2::ERROR_DISK_FULL) : uint16_t(os2::ERROR_ACCESS_DENIED);
  return meta_.written(e.key, e.host);
}

uint16_t Files::status(uint16_t pid, uint32_t handle, FileStatus* out) {
  Entry e;
  if (!lookup(pid, handle, &e) || (!e.is_device && e.fd < 0)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  return meta_.status(e.key, e.host, out) ? os2::NO_ERROR : os2::ERROR_FILE_NOT_FOUND;
}

uint16_t Files::set_status(uint16_t pid, uint32_t handle, const FileStatus& in) {
  Entry e;
  if (!lookup(pid, handle, &e) || (!e.is_device && e.fd < 0)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  return set_meta_status(meta_, e.key, e.host, in);
}

// Answers only for file handles with a descriptor; on false, key and host are not written.
bool Files::object_of(uint16_t pid, uint32_t handle, std::string* key, std::string* host) {
  Entry e;
  if (!lookup(pid, handle, &e) || e.is_device || e.fd < 0) return false;
  *key = e.key;
  *host = e.host;
  return true;
}

uint16_t Files::seek(uint16_t pid, uint32_t handle, int32_t distance, uint32_t method,
                     uint32_t* position) {
  Entry e;
  if (!lookup(pid, handle, &e) || (!e.is_device && e.fd < 0)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  if (method > FILE_END) return os2::ERROR_INVALID_FUNCTION;
  // Stays 0 for a seek from the beginning.
  off_t base = 0;
  if (method == FILE_CURRENT) base = lseek(e.fd, 0, SEEK_CUR);
  if (method == FILE_END) {
    struct stat st;
    if (fstat(e.fd, &st) != 0) return os2::ERROR_INVALID_HANDLE;
    base = st.st_size;
  }
  // The sum is made in 64 bits so it cannot wrap. In a file of 100 bytes, -30 from the end gives
  // 70, while -130 gives -30 and is refused. A target past the end of the file is allowed.
  int64_t target = int64_t(base) + distance;
  if (target < 0) return os2::ERROR_NEGATIVE_SEEK;
  if (target > 0x7FFFFFFF) return os2::ERROR_INVALID_PARAMETER;
  if (lseek(e.fd, static_cast<off_t>(target), SEEK_SET) < 0) return os2::ERROR_INVALID_PARAMETER;
  if (position) *position = static_cast<uint32_t>(target);
  return os2::NO_ERROR;
}

uint16_t Files::size(uint16_t pid, uint32_t handle, uint32_t* bytes) {
  Entry e;
  if (!lookup(pid, handle, &e) || (!e.is_device && e.fd < 0)) return os2::ERROR_INVALID_HANDLE;
  if (e.is_device) return os2::ERROR_INVALID_FUNCTION;
  struct stat st;
  // Asked of the host on each call, so growth through other handles shows up.
  if (fstat(e.fd, &st) != 0) return os2::ERROR_INVALID_HANDLE;
  *bytes = static_cast<uint32_t>(st.st_size);
  return os2::NO_ERROR;
}

// The counterpart of object_of for device handles: a file handle gives false and leaves both
// outputs alone.
bool Files::device_of(uint16_t pid, uint32_t handle, Device* device, uint16_t* file_id) {
  Entry e;
  if (!lookup(pid, handle, &e) || !e.is_device) return false;
  *device = e.device;
  *file_id = e.file_id;
  return true;
}

}  // namespace sim
