/*
 * Keeps a table of metadata records per drive in memory and mirrors each one to a text file beside
 * the drive's root. A call takes the store's lock, gets the table through table(), which loads it
 * when needed, copies it, changes it and hands the copy to commit(), which saves the table or puts
 * the copy back. Objects without a record get defaults from the host's stat data, and these become
 * a stored record only when a change is made to them. The private helpers expect the lock to be
 * held already and must not take it again.
 */
#include "sim/drives/eastore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "sim/cpu/clock.h"
#include "sim/drives/drivefs.h"
#include "sim/machine.h"

namespace sim {
namespace {

// OS/2 folds ASCII letters only; bytes from 0x80 compare exactly.
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(std::string s) {
  for (char& c : s) c = fold(c);
  return s;
}

// Sets one EA of a record, replacing a value of the same name.
void set_ea(Meta& m, const std::string& name, const std::string& value) {
  for (Ea& ea : m.eas)
    if (folded(ea.name) == folded(name)) {
      ea.value = value;
      return;
    }
  m.eas.push_back({name, value});
}

// The added backslash keeps siblings apart: "C:\AB" is not below "C:\A", but "C:\A\B" is. A drive
// root already ends in one and gets no second. The parent itself is not below itself.
bool below(const std::string& key, const std::string& parent) {
  std::string p = parent;
  if (p.empty() || p.back() != '\\') p += '\\';
  return key.size() > p.size() && key.compare(0, p.size(), p) == 0;
}

// Fields of the side file are split at blanks, so names and values, which may hold blanks or line
// ends, are written as hex. An empty string becomes "-", since an empty field would vanish on
// reading and shift those after it.
std::string hex(const std::string& s) {
  if (s.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hex() and relies on its lower case digits. An odd length is refused, which makes
// table() drop the line.
bool unhex(const std::string& h, std::string* out) {
  out->clear();
  if (h == "-") return true;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    auto nib = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    out->push_back(static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return true;
}

}  // namespace

// The date packs years since 1980 in 7 bits, month in 4 and day in 5; the time packs hours,
// minutes and half seconds. 5 March 2024, 13:45:31 gives 44<<9 | 3<<5 | 5 = 22629 and 13<<11 |
// 45<<5 | 15 = 28079. The odd second is lost, so os2_seconds() answers 13:45:30.
void os2_stamp(int64_t seconds, uint16_t* date, uint16_t* time) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  // The year has to fit its 7 bits: years before 1980 show as 1980 and years after 2107 as 2107.
  int year = tm.tm_year + 1900 - 1980;
  if (year < 0) year = 0;
  if (year > 127) year = 127;
  *date = static_cast<uint16_t>(year << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

int64_t os2_seconds(uint16_t date, uint16_t time) {
  struct tm tm = {};
  tm.tm_year = (date >> 9) + 80;
  // struct tm counts months from 0, the date word from 1. A zero date word gives month -1 and day
  // 0, which timegm normalises to 30 November 1979 rather than refusing.
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  return static_cast<int64_t>(timegm(&tm));
}

int64_t os2_now() {
  if (Machine* m = Machine::current()) return m->clock().wall_ms() / 1000;
  return ::time(nullptr);
}

std::string MetaStore::key_of(const ResolvedPath& p) { return folded(p.os2); }

std::string MetaStore::side_file(const std::string& host_root) {
  return host_root + ".tavro-meta";
}

// The reference stays valid while other drives' tables are loaded, because std::map does not move
// its elements; move() and copy() depend on this when they hold two tables.
MetaStore::Table& MetaStore::table(char drive) {
  auto it = tables_.find(drive);
  std::string root = drives_.host_root(drive);
  std::string file = root.empty() ? std::string() : side_file(root);
  // A drive mapped elsewhere since the load has other objects.
  if (it != tables_.end() && files_[drive] == file) return it->second;
  Table& t = tables_[drive];
  t.clear();
  files_[drive] = file;
  if (file.empty()) return t;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key_hex, key;
    Meta m;
    size_t count = 0;
    ls >> key_hex >> m.attr;
    for (uint16_t& s : m.stamps) ls >> s;
    ls >> count;
    // A line whose fixed fields cannot be read is skipped by itself; the records on the other
    // lines still load.
    if (!ls || !unhex(key_hex, &key)) continue;
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
      std::string n, v;
      ls >> n >> v;
      Ea ea;
      // A record with a broken EA is dropped whole, so an object never shows only part of its
      // stored EAs.
      ok = ls && unhex(n, &ea.name) && unhex(v, &ea.value);
      if (ok) m.eas.push_back(ea);
    }
    if (ok) t[key] = m;
  }
  return t;
}

namespace {

// Writes the whole text into a fresh file, every write and the close checked, and syncs it.
uint16_t write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return os2::ERROR_ACCESS_DENIED;
  uint64_t limit = file_size_limit();
  size_t at = 0;
  uint16_t rc = os2::NO_ERROR;
  while (at < text.size() && rc == os2::NO_ERROR) {
    size_t n = std::min<size_t>(text.size() - at, 64 * 1024);
    // Cuts the write at the machine's limit. With a limit of 100000 and 150000 bytes of text, the
    // writes are 65536 and 34464 bytes; then n is 0 and the result is ERROR_DISK_FULL.
    if (limit && at + n > limit) n = at < limit ? limit - at : 0;
    ssize_t w = n ? ::write(fd, text.data() + at, n) : -1;
    if (w > 0) {
      at += static_cast<size_t>(w);
    } else {
      bool full = n == 0 || errno == ENOSPC || errno == EFBIG || errno == EDQUOT;
      rc = full ? uint16_t(os2::ERROR_DISK_FULL) : uint16_t(os2::ERROR_ACCESS_DENIED);
    }
  }
  if (rc == os2::NO_ERROR && ::fsync(fd) != 0) rc = os2::ERROR_ACCESS_DENIED;
  // The descriptor is closed after a failure too, but a failed close does not hide the earlier
  // error.
  if (::close(fd) != 0 && rc == os2::NO_ERROR) rc = os2::ERROR_ACCESS_DENIED;
  return rc;
}

void sync_directory_of(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  // The new file is in place either way; only how soon it is on the disk is at stake.
  if (fd < 0 || ::fsync(fd) != 0) std::fprintf(stderr, "sim: cannot sync the directory of %s\n", path.c_str());
  if (fd >= 0) ::close(fd);
}

}  // namespace

uint16_t MetaStore::save(char drive) {
  const std::string& file = files_[drive];
  if (file.empty()) return os2::NO_ERROR;  // a drive not mapped keeps nothing
  std::ostringstream out;
  for (const auto& [key, m] : tables_[drive]) {
    out << hex(key) << ' ' << m.attr;
    for (uint16_t s : m.stamps) out << ' ' << s;
    out << ' ' << m.eas.size();
    for (const Ea& ea : m.eas) out << ' ' << hex(ea.name) << ' ' << hex(ea.value);
    out << '\n';
  }
  // The temporary file lies in the same directory as the side file, so the rename stays on one
  // file system and replaces the old file in one step.
  std::string tmp = file + ".new";
  uint16_t rc = write_file(tmp, out.str());
  if (rc == os2::NO_ERROR && std::rename(tmp.c_str(), file.c_str()) != 0) rc = os2::ERROR_ACCESS_DENIED;
  if (rc != os2::NO_ERROR) {
    ::unlink(tmp.c_str());
    std::fprintf(stderr, "sim: cannot save %s (OS/2 error %u); it keeps what it held\n", file.c_str(), rc);
    return rc;
  }
  sync_directory_of(file);
  return os2::NO_ERROR;
}

// `before` must be copied before the first change to the table, since it is all that a failed save
// can be undone from.
uint16_t MetaStore::commit(char drive, Table before) {
  uint16_t rc = save(drive);
  if (rc) tables_[drive] = std::move(before);
  return rc;
}

uint16_t MetaStore::commit(char a, Table before_a, char b, Table before_b) {
  // With one drive both copies were taken from the same unchanged table, so either serves for
  // putting it back.
  if (a == b) return commit(a, std::move(before_a));
  uint16_t rc = save(a);
  if (rc == os2::NO_ERROR) rc = save(b);
  if (rc == os2::NO_ERROR) return rc;
  // If b fails, a is already on disk with the change. Both tables go back and a is written again,
  // so that the files do not show half of a move.
  tables_[a] = std::move(before_a);
  tables_[b] = std::move(before_b);
  save(a);  // the first may have been saved already
  return rc;
}

bool MetaStore::get(const std::string& key, Meta* out) {
  if (key.empty()) return false;
  std::lock_guard g(lock_);
  Table& t = table(key[0]);
  auto it = t.find(key);
  if (it == t.end()) return false;
  *out = it->second;
  return true;
}

uint16_t MetaStore::put(const std::string& key, const Meta& meta) {
  if (key.empty()) return os2::NO_ERROR;
  std::lock_guard g(lock_);
  Table& t = table(key[0]);
  Table before = t;
  t[key] = meta;
  return commit(key[0], std::move(before));
}

uint16_t MetaStore::erase(const std::string& key) {
  if (key.empty()) return os2::NO_ERROR;
  std::lock_guard g(lock_);
  Table& t = table(key[0]);
  Table before = t;
  bool changed = false;
  for (auto it = t.begin(); it != t.end();) {
    if (it->first == key || below(it->first, key)) {
      it = t.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Without a match the side file is not rewritten.
  return changed ? commit(key[0], std::move(before)) : uint16_t(os2::NO_ERROR);
}

uint16_t MetaStore::move(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return os2::NO_ERROR;
  std::lock_guard g(lock_);
  Table& src = table(from[0]);
  Table& dst = table(to[0]);
  Table before_src = src, before_dst = dst;
  // Source and target may be the same table, so the renamed records wait here until the old ones
  // at the target are gone; inserted earlier, they would be erased with them. Moving "C:\A" to
  // "C:\B" turns "C:\A\X" into "C:\B" plus "\X".
  Table moved;
  for (auto it = src.begin(); it != src.end();) {
    if (it->first == from || below(it->first, from)) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = src.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = dst.begin(); it != dst.end();)
    it = it->first == to || below(it->first, to) ? dst.erase(it) : std::next(it);
  for (auto& [k, m] : moved) dst[k] = m;
  return commit(from[0], std::move(before_src), to[0], std::move(before_dst));
}

// Copies the record of this one object, not of those below it. If the source has no record, the
// target's is dropped, so that the target falls back to its host defaults instead of keeping old
// metadata.
uint16_t MetaStore::copy(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return os2::NO_ERROR;
  std::lock_guard g(lock_);
  Table& src = table(from[0]);
  auto it = src.find(from);
  std::optional<Meta> m;
  if (it != src.end()) m = it->second;
  Table& dst = table(to[0]);
  Table before = dst;
  if (m) dst[to] = *m;
  else dst.erase(to);
  return commit(to[0], std::move(before));
}

// `change` works on a copy, so answering false discards whatever it did. It runs with the lock
// held and must not call back into the store, because the mutex is not recursive.
uint16_t MetaStore::update(const std::string& key, const std::string& host,
                           const std::function<bool(Meta&)>& change) {
  if (key.empty()) return os2::NO_ERROR;
  std::lock_guard g(lock_);
  Meta m = record_locked(key, host);
  if (!change(m)) return os2::NO_ERROR;
  Table& t = table(key[0]);
  Table before = t;
  t[key] = std::move(m);
  return commit(key[0], std::move(before));
}

uint16_t MetaStore::created(const std::string& key, uint32_t attr, const std::vector<Ea>& eas) {
  if (key.empty()) return os2::NO_ERROR;
  Meta m;
  m.attr = attr;
  // Going through set_ea means that of two given EAs whose names differ only in ASCII case, the
  // later value wins.
  for (const Ea& ea : eas) set_ea(m, ea.name, ea.value);
  int64_t now = os2_now();
  for (int i = 0; i < 3; i++) os2_stamp(now, &m.stamps[2 * i], &m.stamps[2 * i + 1]);
  std::lock_guard g(lock_);
  Table& t = table(key[0]);
  Table before = t;
  for (auto it = t.begin(); it != t.end();)
    it = it->first == key || below(it->first, key) ? t.erase(it) : std::next(it);
  t[key] = m;
  return commit(key[0], std::move(before));
}

Meta MetaStore::record(const std::string& key, const std::string& host) {
  std::lock_guard g(lock_);
  return record_locked(key, host);
}

// Stored record first, host defaults second. All three stamps then come from the host's
// modification time. If the host object is missing too, the result is an empty record with
// attribute 0.
Meta MetaStore::record_locked(const std::string& key, const std::string& host) {
  Meta m;
  if (!key.empty()) {
    Table& t = table(key[0]);
    auto it = t.find(key);
    if (it != t.end()) return it->second;
  }
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return m;
  m.attr = S_ISDIR(st.st_mode) ? FILE_DIRECTORY : FILE_ARCHIVED;
  for (int i = 0; i < 3; i++) os2_stamp(st.st_mtime, &m.stamps[2 * i], &m.stamps[2 * i + 1]);
  return m;
}

uint16_t MetaStore::written(const std::string& key, const std::string& host, const std::vector<Ea>& eas) {
  uint16_t d, t;
  os2_stamp(os2_now(), &d, &t);
  return update(key, host, [&](Meta& m) {
    for (const Ea& ea : eas) set_ea(m, ea.name, ea.value);
    // Stamps have two-second steps, so a run of small writes would often store the same record
    // again; this skips the save. Writes at seconds 30 and 31 both give 15. Given EAs always force
    // a save.
    if (eas.empty() && m.stamps[4] == d && m.stamps[5] == t && (m.attr & FILE_ARCHIVED)) return false;
    m.stamps[4] = d;
    m.stamps[5] = t;
    m.attr |= FILE_ARCHIVED;
    return true;
  });
}

bool MetaStore::status(const std::string& key, const std::string& host, FileStatus* out) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return false;
  Meta m = record(key, host);
  FileStatus fs = {};
  fs.cdate = m.stamps[0];
  fs.ctime = m.stamps[1];
  fs.adate = m.stamps[2];
  fs.atime = m.stamps[3];
  fs.wdate = m.stamps[4];
  fs.wtime = m.stamps[5];
  bool dir = S_ISDIR(st.st_mode);
  fs.cbFile = dir ? 0 : static_cast<uint32_t>(st.st_size);
  // Rounds up to whole 4096-byte units: 5000 bytes give 8192, 4096 stay 4096 and 0 stays 0.
  fs.cbFileAlloc = (fs.cbFile + 4095) & ~4095u;
  // The directory bit comes from the host whatever the record says, so a stored attribute cannot
  // turn a file into a directory or back.
  fs.attrFile = (m.attr & ~FILE_DIRECTORY) | (dir ? FILE_DIRECTORY : 0);
  fs.cbList = ea_list_size(m);
  *out = fs;
  return true;
}

// Each entry has 9 bytes besides name and value and is rounded up to a multiple of 4. A 3-byte
// name with a 5-byte value makes 17, rounded to 20, so the list is 24; without EAs it is 4.
uint32_t MetaStore::ea_list_size(const Meta& m) {
  uint32_t n = 4;
  for (const Ea& ea : m.eas)
    n += (4 + 1 + 1 + 2 + static_cast<uint32_t>(ea.name.size()) + 1 +
          static_cast<uint32_t>(ea.value.size()) + 3) & ~3u;
  return n;
}

bool MetaStore::ea_get(const std::string& key, const std::string& name, std::string* value) {
  Meta m;
  if (!get(key, &m)) return false;
  for (const Ea& ea : m.eas)
    if (folded(ea.name) == folded(name)) {
      *value = ea.value;
      return true;
    }
  return false;
}

// The host path matters when the object has no record yet: the new one then starts from the host's
// attribute and times instead of zeros.
uint16_t MetaStore::ea_set(const std::string& key, const std::string& host, const std::string& name,
                           const std::string& value) {
  return update(key, host, [&](Meta& m) {
    set_ea(m, name, value);
    return true;
  });
}

uint16_t MetaStore::ea_delete(const std::string& key, const std::string& name) {
  // An object without a record has no EAs: nothing to store.
  return update(key, std::string(), [&](Meta& m) {
    // With the empty host path, an object without a record arrives here as an empty Meta. The
    // count stays the same, the answer is false, and no record of zeros is stored.
    size_t before = m.eas.size();
    std::erase_if(m.eas, [&](const Ea& ea) { return folded(ea.name) == folded(name); });
    return m.eas.size() != before;
  });
}

// The error_code forms do not throw on file system errors, and the code is not looked at: removal
// is best effort, and the side file is tried even if the directory could not be removed.
void remove_drive_root(const std::string& host_root) {
  std::error_code ec;
  std::filesystem::remove_all(host_root, ec);
  std::filesystem::remove(MetaStore::side_file(host_root), ec);
}

}  // namespace sim
