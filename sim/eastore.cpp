/*
 * Keeps what OS/2 knows about a file or directory and this code does not keep in the host's file
 * system: attributes, date and time stamps and extended attributes. Each drive has one table of
 * records, loaded on first use from a text file beside the drive's host root and rewritten whole
 * after a change. A key is the folded full path, and its first character picks the drive. The
 * methods that touch a table directly take lock_, then call table() and, after a change, save();
 * the others build on get(), put() and record(). Where no record exists, record() derives one from
 * the host object without storing it.
 */
#include "sim/eastore.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/clock.h"
#include "sim/machine.h"

namespace sim {
namespace {

// OS/2 folds ASCII letters only; bytes from 0x80 compare exactly.
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(std::string s) {
  for (char& c : s) c = fold(c);
  return s;
}

bool below(const std::string& key, const std::string& parent) {
  std::string p = parent;
  if (p.empty() || p.back() != '\\') p += '\\';
  return key.size() > p.size() && key.compare(0, p.size(), p) == 0;
}

// An empty string is written as "-", because an empty field would vanish between the spaces of a
// line and shift the fields after it.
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

// Reverses hex() and expects the lower-case digits it writes: "4a" gives 4 << 4 | 10, the letter
// J. An odd number of digits is refused.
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

// The date holds the years since 1980 from bit 9, the month from bit 5 and the day below; the time
// holds hours, minutes and two-second units. In UTC, 7 March 1995 gives 15 << 9 | 3 << 5 | 7 =
// 0x1E67.
void os2_stamp(int64_t seconds, uint16_t* date, uint16_t* time) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900 - 1980;
  // The year has seven bits, so it is held to 1980 through 2107; a larger value would not fit the
  // 16-bit date.
  if (year < 0) year = 0;
  if (year > 127) year = 127;
  *date = static_cast<uint16_t>(year << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

int64_t os2_now() {
  if (Machine* m = Machine::current()) return m->clock().wall_ms() / 1000;
  return ::time(nullptr);
}

std::string MetaStore::key_of(const ResolvedPath& p) { return folded(p.os2); }

std::string MetaStore::side_file(const std::string& host_root) {
  return host_root + ".tavro-meta";
}

// The caller holds lock_. A drive without a host root gets a table with an empty file name, which
// lives in memory only.
MetaStore::Table& MetaStore::table(char drive) {
  auto it = tables_.find(drive);
  std::string root = drives_.host_root(drive);
  std::string file = root.empty() ? std::string() : side_file(root);
  // A drive mapped elsewhere since the load has other objects.
  if (it != tables_.end() && files_[drive] == file) return it->second;
  Table& t = tables_[drive];
  // The table is emptied and its file name noted before reading, so a missing file leaves an empty
  // table that counts as loaded.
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
    // A line whose leading fields do not parse is skipped alone; the records after it still load.
    if (!ls || !unhex(key_hex, &key)) continue;
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
      std::string n, v;
      ls >> n >> v;
      Ea ea;
      // With fewer name and value pairs than the count says, or bad hex, the whole record is
      // dropped rather than kept with part of its attributes.
      ok = ls && unhex(n, &ea.name) && unhex(v, &ea.value);
      if (ok) m.eas.push_back(ea);
    }
    if (ok) t[key] = m;
  }
  return t;
}

// The caller holds lock_ and has called table() for this drive, which sets the file name used
// here.
void MetaStore::save(char drive) {
  const std::string& file = files_[drive];
  if (file.empty()) return;  // a drive not mapped keeps nothing
  // The new text goes to a second file that replaces the old one by rename, so a failed write seen
  // here leaves the old file in place.
  std::string tmp = file + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [key, m] : tables_[drive]) {
      // For C:\A with attribute 32 the line starts "433a5c41 32", then come the stamps, then "1 4e
      // 56" for one attribute N with value V.
      out << hex(key) << ' ' << m.attr;
      for (uint16_t s : m.stamps) out << ' ' << s;
      out << ' ' << m.eas.size();
      for (const Ea& ea : m.eas) out << ' ' << hex(ea.name) << ' ' << hex(ea.value);
      out << '\n';
    }
    if (!out) {
      std::fprintf(stderr, "sim: cannot write %s\n", tmp.c_str());
      return;
    }
  }
  std::rename(tmp.c_str(), file.c_str());
}

// On false *out stays as it was.
bool MetaStore::get(const std::string& key, Meta* out) {
  if (key.empty()) return false;
  std::lock_guard g(lock_);
  Table& t = table(key[0]);
  auto it = t.find(key);
  if (it == t.end()) return false;
  *out = it->second;
  return true;
}

void MetaStore::put(const std::string& key, const Meta& meta) {
  if (key.empty()) return;
  std::lock_guard g(lock_);
  table(key[0])[key] = meta;
  save(key[0]);
}

// Removes the object's record and, for a directory, those of everything below it. The file is
// rewritten only if something went.
void MetaStore::erase(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard g(lock_);
  Table& t = table(key[0]);
  bool changed = false;
  for (auto it = t.begin(); it != t.end();) {
    if (it->first == key || below(it->first, key)) {
      it = t.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) save(key[0]);
}

void MetaStore::move(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return;
  std::lock_guard g(lock_);
  Table& src = table(from[0]);
  // The records leave the source before the target is cleared. Both may be the same table, where
  // clearing the target first could delete records still to be moved.
  Table moved;
  for (auto it = src.begin(); it != src.end();) {
    if (it->first == from || below(it->first, from)) {
      // Only the leading path changes: moving C:\A to D:\B turns C:\A\X into D:\B plus \X.
      moved[to + it->first.substr(from.size())] = it->second;
      it = src.erase(it);
    } else {
      ++it;
    }
  }
  Table& dst = table(to[0]);
  for (auto it = dst.begin(); it != dst.end();)
    it = it->first == to || below(it->first, to) ? dst.erase(it) : std::next(it);
  for (auto& [k, m] : moved) dst[k] = m;
  save(from[0]);
  if (to[0] != from[0]) save(to[0]);
}

// Copies one record, not those below it. If the source has none, the target's goes too, so that
// the target is described from its host file.
void MetaStore::copy(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return;
  std::lock_guard g(lock_);
  Table& src = table(from[0]);
  auto it = src.find(from);
  Table& dst = table(to[0]);
  if (it == src.end()) dst.erase(to);
  else dst[to] = it->second;
  save(to[0]);
}

void MetaStore::created(const std::string& key, uint32_t attr) {
  Meta m;
  m.attr = attr;
  int64_t now = os2_now();
  for (int i = 0; i < 3; i++) os2_stamp(now, &m.stamps[2 * i], &m.stamps[2 * i + 1]);
  // A record left behind by an object that vanished from the host outside the machine,
  // and everything below it, is not this object's.
  erase(key);
  put(key, m);
}

// A stored record wins over the host. Without one, the host's modification time fills all three
// stamps; if the host object is missing too, the result is a default Meta.
Meta MetaStore::record(const std::string& key, const std::string& host) {
  Meta m;
  if (get(key, &m)) return m;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return m;
  m.attr = S_ISDIR(st.st_mode) ? FILE_DIRECTORY : FILE_ARCHIVED;
  for (int i = 0; i < 3; i++) os2_stamp(st.st_mtime, &m.stamps[2 * i], &m.stamps[2 * i + 1]);
  return m;
}

void MetaStore::written(const std::string& key, const std::string& host) {
  uint16_t d, t;
  os2_stamp(os2_now(), &d, &t);
  Meta m;
  // Stamps move in two-second steps, so a run of writes within one step rewrites the side file
  // once at most, as long as the archive bit stays set.
  if (get(key, &m) && m.stamps[4] == d && m.stamps[5] == t && (m.attr & FILE_ARCHIVED)) return;
  m = record(key, host);
  m.stamps[4] = d;
  m.stamps[5] = t;
  m.attr |= FILE_ARCHIVED;
  put(key, m);
}

// Existence, size and the directory bit come from the host on each call; the record supplies the
// stamps, the other attributes and the extended attributes.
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
  // Rounds up to whole 4096-byte units: 1 byte counts as 4096, and 0 stays 0.
  fs.cbFileAlloc = (fs.cbFile + 4095) & ~4095u;
  fs.attrFile = (m.attr & ~FILE_DIRECTORY) | (dir ? FILE_DIRECTORY : 0);
  fs.cbList = ea_list_size(m);
  *out = fs;
  return true;
}

// Counts the list as OS/2 lays it out: a 4-byte length, then entries of an 8-byte head, the name
// with its zero and the value, each rounded up to 4. Name A with value xyz takes 13, so 16, and
// the list 20.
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

void MetaStore::ea_set(const std::string& key, const std::string& host, const std::string& name,
                       const std::string& value) {
  // Starting from record() means that the first attribute set on an object without a record also
  // stores its current attribute and stamps, which from then on no longer follow the host.
  Meta m = record(key, host);
  bool found = false;
  for (Ea& ea : m.eas)
    if (folded(ea.name) == folded(name)) {
      // An existing attribute keeps its place and the spelling of its name; only the value
      // changes.
      ea.value = value;
      found = true;
    }
  if (!found) m.eas.push_back({name, value});
  put(key, m);
}

void MetaStore::ea_delete(const std::string& key, const std::string& name) {
  Meta m;
  if (!get(key, &m)) return;
  size_t before = m.eas.size();
  std::erase_if(m.eas, [&](const Ea& ea) { return folded(ea.name) == folded(name); });
  if (m.eas.size() != before) put(key, m);
}

}  // namespace sim
