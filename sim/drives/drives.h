// The machine's drives: letters mapped to host directories, and OS/2's path rules over them.
// Names are case-insensitive and case-preserving: every component of a path is looked up in
// its host directory without regard to case, so "c:\tavro\tavro32.sys" finds TAVRO32.SYS.
// A path never leaves its drive: ".." at the root stays at the root.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sim {

// OS/2 error codes of the file, device and program services.
namespace os2 {
enum : uint16_t {
  NO_ERROR = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_ACCESS = 12,
  ERROR_INVALID_DRIVE = 15,
  ERROR_WRITE_PROTECT = 19,   // device errors 0x00-0x0C follow from here
  ERROR_BAD_COMMAND = 22,
  ERROR_GEN_FAILURE = 31,
  ERROR_CANNOT_MAKE = 82,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INTERRUPT = 95,
  ERROR_OPEN_FAILED = 110,
  ERROR_BUFFER_OVERFLOW = 111,
  ERROR_INVALID_NAME = 123,
  ERROR_INVALID_THREADID = 309,
  ERROR_INVALID_ADDRESS = 487,
  ERROR_NEGATIVE_SEEK = 131,
  ERROR_INVALID_EXE_SIGNATURE = 191,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_ENVVAR_NOT_FOUND = 203,
  ERROR_FILENAME_EXCED_RANGE = 206,
};
}  // namespace os2

// A path as the drives understand it.
struct ResolvedPath {
  char drive = 0;          // 'A'..'Z'
  std::string os2;         // "C:\DIR\NAME", in the case the names have on the drive
  std::string host;        // the host path (the last component as given when it is missing)
  bool exists = false;
  bool directory = false;
};

// The machine's limit on the size of a file of the drives (MachineConfig::file_size_limit);
// 0 for none, or without a machine.
uint32_t file_size_limit();

class Drives {
 public:
  static constexpr size_t kMaxPath = 259;  // characters, drive and root included

  // Maps a letter to an existing host directory; false when it is none, the letter is bad, or
  // the directory overlaps another letter's.
  bool map(char letter, const std::string& host_dir);
  // True when two host directories are one, or one lies inside the other: two letters over
  // them would keep two metadata tables of the same objects, and the inner drive's side file
  // would show as a plain file of the outer one.
  static bool overlap(const std::string& a, const std::string& b);
  // The host directory of a drive, or empty.
  std::string host_root(char letter) const;

  // Paths without a drive are on this drive, from its root.
  void set_default_drive(char letter);
  char default_drive() const;

  // Resolves an OS/2 path. Answers 0, or 15 (no such drive), 3 (a directory on the way is
  // missing or is a file), 206 (longer than 259 characters) or 123 (a character no OS/2
  // name may hold). A missing last component is not an error: `exists` tells.
  uint16_t resolve(const std::string& path, ResolvedPath* out) const;

 private:
  mutable std::mutex lock_;
  std::map<char, std::string> roots_;
  char default_ = 'C';
};

}  // namespace sim
