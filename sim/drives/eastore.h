// What OS/2 keeps about a file or directory besides its data: the attribute word, the three
// date/time pairs and the extended attributes. Host file systems cannot hold these faithfully
// (no OS/2 attributes, unreliable xattrs, atime at the mercy of mount options), so the machine
// keeps them in a side file per drive, next to the drive's host directory and never inside it:
// a directory search cannot see it, and it outlives the machine.
//
// The three stamps are the machine's own: creation and last write are stamped when an object
// is made, last write again whenever its data or size change; last access only moves by
// DosSetFileInfo/DosSetPathInfo (reads leave it, so a search never changes what it shows).
//
// Objects are named by key: their resolved OS/2 path in upper case ("C:\DIR\NAME"). An object
// without a record has defaults taken from the host (see status()).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/drives/drives.h"

namespace sim {

// OS/2 attribute bits.
constexpr uint32_t FILE_READONLY = 0x01;
constexpr uint32_t FILE_HIDDEN = 0x02;
constexpr uint32_t FILE_SYSTEM = 0x04;
constexpr uint32_t FILE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ARCHIVED = 0x20;

// FILESTATUS4; its first 24 bytes are FILESTATUS3.
struct FileStatus {
  uint16_t cdate, ctime, adate, atime, wdate, wtime;
  uint32_t cbFile, cbFileAlloc, attrFile, cbList;
} __attribute__((packed));
static_assert(sizeof(FileStatus) == 28);
constexpr uint32_t kFileStatus3Size = 24;

struct Ea {
  std::string name;   // as written; compared without regard to ASCII case
  std::string value;  // raw bytes
};

struct Meta {
  uint32_t attr = 0;
  uint16_t stamps[6] = {};  // cdate, ctime, adate, atime, wdate, wtime
  std::vector<Ea> eas;
};

// FDATE and FTIME words of a time in seconds since 1970 (UTC is the machine's local time).
void os2_stamp(int64_t seconds, uint16_t* date, uint16_t* time);
// The seconds since 1970 of FDATE and FTIME words.
int64_t os2_seconds(uint16_t date, uint16_t time);
// The machine's time of day in seconds since 1970.
int64_t os2_now();

// Every change is saved before it is answered: the side file is written whole to a fresh
// file, synced and renamed over the old one, so that a save that fails (a full disk, the
// machine's size limit) leaves the old file and the tables as they were, and the OS/2 call
// that caused it gets the error. A read, change and store of one record happens under one
// hold of the store's lock, so concurrent changes of one object are never lost.
class MetaStore {
 public:
  explicit MetaStore(Drives& drives) : drives_(drives) {}
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  // The key of a resolved path.
  static std::string key_of(const ResolvedPath& p);
  // The side file of a drive's host directory.
  static std::string side_file(const std::string& host_root);

  // The changes below answer 0 or the OS/2 error of the failed save (nothing changed then).

  // The record of an object; false when it has none.
  bool get(const std::string& key, Meta* out);
  uint16_t put(const std::string& key, const Meta& meta);
  // Drops the record of an object and of everything below it.
  uint16_t erase(const std::string& key);
  // Renames the records of an object and of everything below it (a record already at the
  // new name is replaced).
  uint16_t move(const std::string& from, const std::string& to);
  uint16_t copy(const std::string& from, const std::string& to);
  // Changes the record of an object (or, without one, the defaults record() shows); `change`
  // answers whether there is anything to store.
  uint16_t update(const std::string& key, const std::string& host,
                  const std::function<bool(Meta&)>& change);

  // A fresh object: attribute and all three stamps now; the EAs given (none by default). A
  // record left behind by an object that vanished from the host outside the machine, and
  // everything below it, goes.
  uint16_t created(const std::string& key, uint32_t attr, const std::vector<Ea>& eas = {});
  // Last write is now (data or size changed); the EAs given are set (replacing those of the
  // same names), in the same save.
  uint16_t written(const std::string& key, const std::string& host, const std::vector<Ea>& eas = {});

  // FILESTATUS4 of an existing object: sizes from the host, the rest from the record or,
  // without one, the host's modification time and 0x20 (0x10 for a directory).
  bool status(const std::string& key, const std::string& host, FileStatus* out);
  // The record of an object, or the defaults status() would show.
  Meta record(const std::string& key, const std::string& host);

  // Extended attributes; names compared without regard to ASCII case.
  bool ea_get(const std::string& key, const std::string& name, std::string* value);
  uint16_t ea_set(const std::string& key, const std::string& host, const std::string& name,
                  const std::string& value);
  uint16_t ea_delete(const std::string& key, const std::string& name);
  // Size of the object's EA list as OS/2 counts it (4 bytes and one entry per EA).
  static uint32_t ea_list_size(const Meta& m);

 private:
  using Table = std::map<std::string, Meta>;
  Table& table(char drive);  // loaded on first use; lock_ held
  Meta record_locked(const std::string& key, const std::string& host);
  uint16_t save(char drive);  // lock_ held
  // Saves the drives' tables after a change; on failure puts the copies taken before it back.
  uint16_t commit(char drive, Table before);
  uint16_t commit(char a, Table before_a, char b, Table before_b);

  Drives& drives_;
  std::mutex lock_;
  std::map<char, Table> tables_;
  std::map<char, std::string> files_;  // drive -> side file it was loaded from
};

// Removes a host directory that served as a drive's root, and the side file beside it that
// holds the drive's metadata: what a temporary drive leaves behind is nothing.
void remove_drive_root(const std::string& host_root);

}  // namespace sim
