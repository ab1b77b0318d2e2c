// Files and device handles of OS/2 processes: DosOpen, DosClose, DosRead, DosWrite,
// DosSetFilePtr and the size of DosQueryFileInfo. Each process has its own handle table;
// a handle names a file on a drive or an open instance of a device.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sim/devices.h"
#include "sim/drives.h"

namespace sim {

// Open flags (the low nibble when the file exists, the high one when it does not).
enum : uint32_t {
  OPEN_ACTION_FAIL_IF_EXISTS = 0x00,
  OPEN_ACTION_OPEN_IF_EXISTS = 0x01,
  OPEN_ACTION_REPLACE_IF_EXISTS = 0x02,
  OPEN_ACTION_FAIL_IF_NEW = 0x00,
  OPEN_ACTION_CREATE_IF_NEW = 0x10,
};
// Open mode: the access in the low three bits; sharing (0x70) and the other flags accepted.
enum : uint32_t { OPEN_ACCESS_READONLY = 0, OPEN_ACCESS_WRITEONLY = 1, OPEN_ACCESS_READWRITE = 2 };
// Actions DosOpen reports.
enum : uint32_t { FILE_EXISTED = 1, FILE_CREATED = 2, FILE_TRUNCATED = 3 };
// DosSetFilePtr methods.
enum : uint32_t { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

class Files {
 public:
  static constexpr uint16_t kFirstHandle = 3;  // 0-2 are the standard handles
  static constexpr size_t kMaxHandles = 256;

  Files(Drives& drives, Devices& devices);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  uint16_t open(uint16_t pid, const std::string& name, uint32_t* handle, uint32_t* action,
                uint32_t size, uint32_t attribute, uint32_t flags, uint32_t mode);
  uint16_t close(uint16_t pid, uint32_t handle);
  uint16_t read(uint16_t pid, uint32_t handle, void* buf, uint32_t length, uint32_t* actual);
  uint16_t write(uint16_t pid, uint32_t handle, const void* buf, uint32_t length,
                 uint32_t* actual);
  uint16_t seek(uint16_t pid, uint32_t handle, int32_t distance, uint32_t method,
                uint32_t* position);
  uint16_t size(uint16_t pid, uint32_t handle, uint32_t* bytes);
  // The device and system file number behind a handle; false for a file or a bad handle.
  bool device_of(uint16_t pid, uint32_t handle, Device* device, uint16_t* file_id);
  // Closes every handle of an ending process.
  void close_all(uint16_t pid);

 private:
  struct Entry {
    bool is_device = false;
    int fd = -1;
    uint32_t access = 0;
    Device device;
    uint16_t file_id = 0;
  };
  bool take(uint16_t pid, uint32_t handle, Entry* out);
  bool lookup(uint16_t pid, uint32_t handle, Entry* out);
  uint16_t insert(uint16_t pid, const Entry& e, uint32_t* handle);
  uint16_t release(const Entry& e);

  Drives& drives_;
  Devices& devices_;
  std::mutex lock_;
  std::map<uint16_t, std::map<uint32_t, Entry>> tables_;  // pid -> handle -> entry
};

}  // namespace sim
