// Files and device handles of OS/2 processes: DosOpen, DosClose, DosRead, DosWrite,
// DosSetFilePtr, DosSetFileSize, DosQueryFileInfo and DosSetFileInfo. Each process has its own
// handle table; a handle names a file on a drive or an open instance of a device. The system
// file numbers of the security-services helpers are one more table (kSystemFiles) over the
// same files, so one share check covers every open of a file, whoever made it.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/drives/drives.h"
#include "sim/drives/eastore.h"
#include "sim/os2/devices.h"

namespace sim {

// Open flags (the low nibble when the file exists, the high one when it does not).
enum : uint32_t {
  OPEN_ACTION_FAIL_IF_EXISTS = 0x00,
  OPEN_ACTION_OPEN_IF_EXISTS = 0x01,
  OPEN_ACTION_REPLACE_IF_EXISTS = 0x02,
  OPEN_ACTION_FAIL_IF_NEW = 0x00,
  OPEN_ACTION_CREATE_IF_NEW = 0x10,
};
// Open mode: the access in the low three bits, the sharing in 0x70; the other flags accepted.
enum : uint32_t { OPEN_ACCESS_READONLY = 0, OPEN_ACCESS_WRITEONLY = 1, OPEN_ACCESS_READWRITE = 2 };
constexpr uint32_t OPEN_SHARE_DENYREADWRITE = 0x10;
constexpr uint32_t OPEN_SHARE_DENYWRITE = 0x20;
constexpr uint32_t OPEN_SHARE_DENYREAD = 0x30;
constexpr uint32_t OPEN_SHARE_DENYNONE = 0x40;
// Actions DosOpen reports.
enum : uint32_t { FILE_EXISTED = 1, FILE_CREATED = 2, FILE_TRUNCATED = 3 };
// DosSetFilePtr methods.
enum : uint32_t { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

class Files {
 public:
  static constexpr uint16_t kFirstHandle = 3;  // 0-2 are the standard handles
  static constexpr size_t kMaxHandles = 256;
  // The table of the security-services helpers' system file numbers (no process has pid 0).
  static constexpr uint16_t kSystemFiles = 0;
  // Position argument of read_at/write_at: the handle's own file pointer.
  static constexpr uint32_t kCurrent = 0xFFFFFFFF;

  Files(Drives& drives, Devices& devices);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // With eas, a file created or replaced gets them in the same save of its record.
  uint16_t open(uint16_t pid, const std::string& name, uint32_t* handle, uint32_t* action,
                uint32_t size, uint32_t attribute, uint32_t flags, uint32_t mode,
                const std::vector<Ea>& eas = {});
  uint16_t close(uint16_t pid, uint32_t handle);
  uint16_t read(uint16_t pid, uint32_t handle, void* buf, uint32_t length, uint32_t* actual);
  uint16_t write(uint16_t pid, uint32_t handle, const void* buf, uint32_t length,
                 uint32_t* actual);
  uint16_t seek(uint16_t pid, uint32_t handle, int32_t distance, uint32_t method,
                uint32_t* position);
  uint16_t size(uint16_t pid, uint32_t handle, uint32_t* bytes);
  // Reads or writes at an absolute position (the file pointer stays), or at kCurrent.
  uint16_t read_at(uint16_t pid, uint32_t handle, void* buf, uint32_t length, uint32_t position,
                   uint32_t* actual);
  uint16_t write_at(uint16_t pid, uint32_t handle, const void* buf, uint32_t length,
                    uint32_t position, uint32_t* actual);
  // Grows (with zeros) or cuts the file; the handle must be open for writing.
  uint16_t set_size(uint16_t pid, uint32_t handle, uint32_t bytes);
  // FILESTATUS4 of the file behind a handle.
  uint16_t status(uint16_t pid, uint32_t handle, FileStatus* out);
  // Level 1: the date/time pairs that are not zero and the attribute (less the directory
  // bit); the sizes are not set this way.
  uint16_t set_status(uint16_t pid, uint32_t handle, const FileStatus& in);
  // The metadata key and host path of the file behind a handle.
  bool object_of(uint16_t pid, uint32_t handle, std::string* key, std::string* host);
  // True when the object, or with `or_below` anything inside it, is open in any table.
  bool is_open(const std::string& key, bool or_below = false);
  // The device and system file number behind a handle; false for a file or a bad handle.
  bool device_of(uint16_t pid, uint32_t handle, Device* device, uint16_t* file_id);
  // Closes every handle of an ending process.
  void close_all(uint16_t pid);

  Drives& drives() { return drives_; }
  MetaStore& meta() { return meta_; }

 private:
  struct Entry {
    bool is_device = false;
    int fd = -1;
    uint32_t access = 0;
    uint32_t share = 0;  // the open mode's sharing field
    std::string key, host;
    Device device;
    uint16_t file_id = 0;
  };
  static bool conflicts(uint32_t access_a, uint32_t share_a, uint32_t access_b, uint32_t share_b);
  bool take(uint16_t pid, uint32_t handle, Entry* out);
  bool lookup(uint16_t pid, uint32_t handle, Entry* out);
  uint16_t insert(uint16_t pid, const Entry& e, uint32_t* handle);
  uint16_t release(const Entry& e);

  Drives& drives_;
  Devices& devices_;
  MetaStore meta_{drives_};
  std::mutex lock_;
  std::map<uint16_t, std::map<uint32_t, Entry>> tables_;  // pid -> handle -> entry
};

}  // namespace sim
