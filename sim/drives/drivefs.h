// OS/2's services on the objects of a drive (rather than on open files): delete, move, copy,
// directories, path information, directory searches and extended attributes, with the path
// rules of OS/2 applied before any host name is touched. Objects keep their metadata (the
// side store of MetaStore) through all of these: it moves, is copied and dies with them.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/drives/eastore.h"
#include "sim/os2/files.h"

namespace sim {

namespace os2 {
enum : uint16_t {
  ERROR_CURRENT_DIRECTORY = 16,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_DISK_FULL = 112,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_LEVEL = 124,
  ERROR_INVALID_EA_NAME = 254,
};
}  // namespace os2

constexpr size_t kMaxComponent = 255;

// The path with OS/2's name rules applied: '/' and '\' both separators, trailing dots and
// blanks of each component dropped, forbidden characters (123), components longer than 255
// and paths longer than 259 (206). '*' and '?' only in the last component, and only when
// `wild_last`. The result has '\' separators and is resolved by Drives.
uint16_t os2_name(const std::string& path, bool wild_last, std::string* out);
// os2_name, then Drives::resolve.
uint16_t resolve_os2(const Drives& drives, const std::string& path, bool wild_last,
                     ResolvedPath* out);
// DosSetFileInfo/DosSetPathInfo level 1 on an object's record.
uint16_t set_meta_status(MetaStore& meta, const std::string& key, const std::string& host,
                         const FileStatus& in);
// OS/2's wildcard match ('*' any run, '?' one character), without regard to ASCII case.
bool wild_match(const std::string& pattern, const std::string& name);

// One entry of a directory search.
struct FoundEntry {
  std::string name;  // as stored
  FileStatus status;
};

class DriveFs {
 public:
  explicit DriveFs(Files& files) : files_(files), drives_(files.drives()), meta_(files.meta()) {}

  uint16_t remove(const std::string& path);                       // DosDelete
  uint16_t remove_dir(const std::string& path);                   // DosDeleteDir
  // DosCreateDir; the new directory's record gets the EAs in the same save.
  uint16_t make_dir(const std::string& path, const std::vector<Ea>& eas = {});
  // DosMove; with replace (the daemon's 0x271C) an existing file nobody holds open is replaced,
  // its record by the source's in one save of the side file.
  uint16_t move(const std::string& from, const std::string& to, bool replace = false);
  uint16_t copy(const std::string& from, const std::string& to, uint32_t option);  // DosCopy
  // Levels 1 (FILESTATUS3), 2 (FILESTATUS4) and 5 (the full name).
  uint16_t query_path_info(const std::string& path, uint32_t level, void* buf, uint32_t size);
  uint16_t set_path_info(const std::string& path, uint32_t level, const void* buf, uint32_t size);
  // FILESTATUS4 of an existing object.
  uint16_t status(const std::string& path, FileStatus* out, ResolvedPath* resolved = nullptr);

  // The entries a search for `spec` with attributes `attr` finds, in search order.
  uint16_t search(const std::string& spec, uint32_t attr, std::vector<FoundEntry>* out);
  // DosFindFirst/Next/Close with level 1 or 2 entries. `*hdir` 0xFFFFFFFF asks for a fresh
  // handle (never 0 or 1); `*count` in: most entries wanted; out: entries given.
  uint16_t find_first(const std::string& spec, uint32_t* hdir, uint32_t attr, void* buf,
                      uint32_t size, uint32_t* count, uint32_t level);
  uint16_t find_next(uint32_t hdir, void* buf, uint32_t size, uint32_t* count);
  uint16_t find_close(uint32_t hdir);

  // Extended attributes of an object by path. A missing EA reads as rc 0 and no value.
  uint16_t ea_read(const std::string& path, const std::string& name, std::string* value,
                   bool* found);
  uint16_t ea_write(const std::string& path, const std::string& name, const std::string& value);
  uint16_t ea_delete(const std::string& path, const std::string& name);
  // The EAs of an object (by path, or by handle of process `pid`).
  uint16_t ea_list(const std::string& path, std::vector<Ea>* out);
  uint16_t ea_list(uint16_t pid, uint32_t handle, std::vector<Ea>* out);

 private:
  struct Search {
    std::vector<FoundEntry> entries;
    size_t next = 0;
    uint32_t level = 0;
  };
  uint16_t fill(Search& s, void* buf, uint32_t size, uint32_t* count);
  uint16_t copy_tree(const ResolvedPath& from, const ResolvedPath& to, uint32_t option);
  uint16_t existing(const std::string& path, ResolvedPath* p, std::string* key);

  Files& files_;
  Drives& drives_;
  MetaStore& meta_;
  std::mutex lock_;
  std::map<uint32_t, Search> searches_;
  uint32_t last_hdir_ = 1;
};

}  // namespace sim
