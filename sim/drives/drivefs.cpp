/*
 * Carries out OS/2 file calls on host directories, with attributes, time stamps and extended
 * attributes taken from a metadata store beside them. A path is normalised by os2_name, resolved
 * by the drives to a host path, and turned into a key that names the object both in the metadata
 * store and in the table of open files. Changes check that table before they touch the host, and
 * keep host object and records in step by a fixed order of the two updates. Directory searches
 * take a sorted snapshot first, then hand it out in pieces through handles kept in a table guarded
 * by lock_.
 */
#include "sim/drives/drivefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// Folds ASCII letters only; bytes above 0x7F stay as they are, so accented letters that differ in
// case count as different.
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool less_folded(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    // Compared as unsigned, so that bytes above 0x7F sort after the ASCII letters whatever the
    // signedness of char.
    unsigned char x = static_cast<unsigned char>(fold(a[i])), y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool forbidden(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*:<>?|", c) != nullptr;
}

// A host name OS/2 could have made; others are not shown.
bool os2_visible(const std::string& name) {
  if (name.empty() || name.size() > kMaxComponent || name == "." || name == "..") return false;
  // os2_name strips trailing dots and spaces, so a host file with such a name could be listed but
  // never opened by that name.
  if (name.back() == '.' || name.back() == ' ') return false;
  for (char c : name)
    if (forbidden(c) || c == '\\') return false;
  return true;
}

std::string parent_of(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(0, at);
}

std::string last_of(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A resolved root is just drive letter, colon and backslash, three characters.
bool is_root(const ResolvedPath& p) { return p.os2.size() == 3; }

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// Splits at either slash, drops empty parts and joins the rest with backslashes: "c:/a//b. " has
// the parts "a" and "b. " and becomes "c:\a\b". Case is kept, and *out is written only on success.
uint16_t os2_name(const std::string& path, bool wild_last, std::string* out) {
  if (path.size() > Drives::kMaxPath) return os2::ERROR_FILENAME_EXCED_RANGE;
  std::string prefix, rest = path;
  if (rest.size() >= 2 && rest[1] == ':') {
    prefix = rest.substr(0, 2);
    rest = rest.substr(2);
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i <= rest.size();) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) parts.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  std::string result = prefix;
  for (size_t k = 0; k < parts.size(); k++) {
    std::string c = parts[k];
    // Parts "." and ".." are passed on whole for the drives to resolve; stripping their dots would
    // leave nothing and fail them as invalid names.
    if (c != "." && c != "..") {
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
      // A part made only of dots and spaces, such as "...", ends up empty here and is refused.
      if (c.empty()) return os2::ERROR_INVALID_NAME;
      bool last = k + 1 == parts.size();
      for (char ch : c) {
        // Wildcards are accepted only in the last part and only when the caller asks for them, so
        // a search never has to expand a directory name.
        if ((ch == '*' || ch == '?') && wild_last && last) continue;
        if (forbidden(ch)) return os2::ERROR_INVALID_NAME;
      }
      if (c.size() > kMaxComponent) return os2::ERROR_FILENAME_EXCED_RANGE;
    }
    result += "\\" + c;
  }
  // A bare drive, an empty path or a lone slash has no parts and means the root directory.
  if (parts.empty()) result += "\\";
  *out = result;
  return os2::NO_ERROR;
}

// Success does not mean the object exists: callers that create things need the resolved path of a
// missing one, so they test out->exists themselves.
uint16_t resolve_os2(const Drives& drives, const std::string& path, bool wild_last,
                     ResolvedPath* out) {
  std::string name;
  if (uint16_t rc = os2_name(path, wild_last, &name)) return rc;
  return drives.resolve(name, out);
}

// A date and time pair that is wholly zero leaves that stamp unchanged; if either half is set,
// both are stored. The directory bit comes from the record and not from the caller, so no call can
// turn a file into a directory or back.
uint16_t set_meta_status(MetaStore& meta, const std::string& key, const std::string& host,
                         const FileStatus& in) {
  const uint16_t given[6] = {in.cdate, in.ctime, in.adate, in.atime, in.wdate, in.wtime};
  return meta.update(key, host, [&](Meta& m) {
    for (int i = 0; i < 3; i++)
      if (given[2 * i] || given[2 * i + 1]) {
        m.stamps[2 * i] = given[2 * i];
        m.stamps[2 * i + 1] = given[2 * i + 1];
      }
    m.attr = (m.attr & FILE_DIRECTORY) |
             (in.attrFile & (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED));
    return true;
  });
}

// Matches without recursion by remembering the last star and letting it swallow one more character
// at each mismatch. For "*AB" against "AAB", the star first takes nothing, B fails against the
// second A, then the star takes one A and the rest matches.
bool wild_match(const std::string& pattern, const std::string& name) {
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      p++;
      n++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      // Only the latest star needs retrying, since whatever an earlier star could absorb the later
      // one can absorb too.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

// The common first step of calls that need an object to be there. The key is set only on success,
// and a resolve error is passed on ahead of "not found".
uint16_t DriveFs::existing(const std::string& path, ResolvedPath* p, std::string* key) {
  if (uint16_t rc = resolve_os2(drives_, path, false, p)) return rc;
  if (!p->exists) return os2::ERROR_FILE_NOT_FOUND;
  *key = MetaStore::key_of(*p);
  return os2::NO_ERROR;
}

uint16_t DriveFs::status(const std::string& path, FileStatus* out, ResolvedPath* resolved) {
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  if (!meta_.status(key, p.host, out)) return os2::ERROR_FILE_NOT_FOUND;
  if (resolved) *resolved = p;
  return os2::NO_ERROR;
}

uint16_t DriveFs::remove(const std::string& path) {
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  if (p.directory) return os2::ERROR_ACCESS_DENIED;
  // The read-only bit lives in the metadata record, not in the host's permissions, so unlink would
  // not enforce it.
  if (meta_.record(key, p.host).attr & FILE_READONLY) return os2::ERROR_ACCESS_DENIED;
  if (files_.is_open(key)) return os2::ERROR_SHARING_VIOLATION;
  if (::unlink(p.host.c_str()) != 0) return os2::ERROR_ACCESS_DENIED;
  // The record goes only after the host file is gone, so a failed unlink leaves the file with its
  // attributes and EAs.
  return meta_.erase(key);
}

uint16_t DriveFs::remove_dir(const std::string& path) {
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  if (!p.directory) return os2::ERROR_ACCESS_DENIED;
  // The root is every process's current directory.
  if (is_root(p)) return os2::ERROR_CURRENT_DIRECTORY;
  if (files_.is_open(key, true)) return os2::ERROR_SHARING_VIOLATION;
  // The host refuses to remove a directory that still has entries, so its contents cannot be lost
  // here; each host failure is reported as access denied.
  if (::rmdir(p.host.c_str()) != 0) return os2::ERROR_ACCESS_DENIED;
  return meta_.erase(key);
}

uint16_t DriveFs::make_dir(const std::string& path, const std::vector<Ea>& eas) {
  ResolvedPath p;
  if (uint16_t rc = resolve_os2(drives_, path, false, &p)) return rc;
  if (p.exists) return os2::ERROR_ACCESS_DENIED;
  // ENOENT from mkdir means that a parent directory is missing, which OS/2 reports with a code of
  // its own.
  if (::mkdir(p.host.c_str(), 0755) != 0)
    return errno == ENOENT ? os2::ERROR_PATH_NOT_FOUND : os2::ERROR_ACCESS_DENIED;
  // If the record cannot be stored, the new directory is taken away again, so a failed call leaves
  // no directory without its EAs.
  if (uint16_t rc = meta_.created(MetaStore::key_of(p), FILE_DIRECTORY, eas)) {
    ::rmdir(p.host.c_str());
    return rc;
  }
  return os2::NO_ERROR;
}

uint16_t DriveFs::move(const std::string& from, const std::string& to, bool replace) {
  ResolvedPath a, b;
  std::string key_a;
  if (uint16_t rc = existing(from, &a, &key_a)) return rc;
  // The normalised name is kept because it holds the spelling the caller typed, which a case-only
  // rename needs below.
  std::string to_name;
  if (uint16_t rc = os2_name(to, false, &to_name)) return rc;
  if (uint16_t rc = drives_.resolve(to_name, &b)) return rc;
  if (a.drive != b.drive) return os2::ERROR_NOT_SAME_DEVICE;
  if (is_root(a) || is_root(b)) return os2::ERROR_ACCESS_DENIED;
  std::string key_b = MetaStore::key_of(b);
  // Two spellings of one name resolve to the same host path; that is a rename of the object onto
  // itself, not a collision with another.
  bool same_object = b.exists && b.host == a.host;
  if (b.exists && !same_object) {
    // The drive file system's rename replaces a file nobody holds open, in one step.
    if (!replace || b.directory) return os2::ERROR_ACCESS_DENIED;
    if (files_.is_open(key_b)) return os2::ERROR_SHARING_VIOLATION;
  }
  // Refuses to move a directory below itself. The separator is part of the comparison, so C:\A may
  // become C:\AB but not C:\A\B.
  if (a.directory && key_b.compare(0, key_a.size() + 1, key_a + "\\") == 0)
    return os2::ERROR_ACCESS_DENIED;
  if (files_.is_open(key_a, a.directory)) return os2::ERROR_SHARING_VIOLATION;
  // A case-only rename keeps the object and takes the new spelling.
  std::string target = same_object ? parent_of(a.host) + "/" + last_of(to_name) : b.host;
  // Source and target are spelled alike, so there is nothing to do, and the records are left
  // untouched.
  if (target == a.host) return os2::NO_ERROR;
  // The records move first: an object never reaches its new name without them.
  if (uint16_t rc = meta_.move(key_a, key_b)) return rc;
  if (::rename(a.host.c_str(), target.c_str()) != 0) {
    meta_.move(key_b, key_a);
    return os2::ERROR_ACCESS_DENIED;
  }
  return os2::NO_ERROR;
}

uint16_t DriveFs::copy(const std::string& from, const std::string& to, uint32_t option) {
  constexpr uint32_t kReplace = 1, kAppend = 2, kFailEas = 4;
  if (option & ~(kReplace | kAppend | kFailEas)) return os2::ERROR_INVALID_PARAMETER;
  ResolvedPath a, b;
  std::string key_a;
  if (uint16_t rc = existing(from, &a, &key_a)) return rc;
  if (uint16_t rc = resolve_os2(drives_, to, false, &b)) return rc;
  // Directories leave here before the file checks; copy_tree calls back into copy for each entry,
  // so the two recurse together.
  if (a.directory) return copy_tree(a, b, option);
  if (b.exists && b.host == a.host) return os2::ERROR_ACCESS_DENIED;
  // An existing file is accepted as target only with the replace or the append option, an existing
  // directory never.
  if (b.exists && (b.directory || !(option & (kReplace | kAppend)))) return os2::ERROR_ACCESS_DENIED;
  std::string key_b = MetaStore::key_of(b);
  if (b.exists && files_.is_open(key_b)) return os2::ERROR_SHARING_VIOLATION;

  // Both ends are opened as OS/2 would, so the share rules hold for the copy too.
  const uint16_t pid = Files::kSystemFiles;
  uint32_t src = 0, dst = 0, action = 0;
  if (uint16_t rc = files_.open(pid, a.os2, &src, &action, 0, 0, 0x01, OPEN_SHARE_DENYWRITE))
    return rc;
  uint32_t flags = option & kAppend ? 0x11 : 0x12;
  if (uint16_t rc = files_.open(pid, b.os2, &dst, &action, 0, 0, flags,
                                OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY)) {
    // The source is already open at this point and must be closed, or its share mode would go on
    // blocking others.
    files_.close(pid, src);
    return rc;
  }
  uint16_t rc = os2::NO_ERROR;
  if (option & kAppend) {
    uint32_t end = 0;
    files_.seek(pid, dst, 0, FILE_END, &end);
  }
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    uint32_t got = 0, put = 0;
    rc = files_.read(pid, src, chunk.data(), static_cast<uint32_t>(chunk.size()), &got);
    // A read of zero bytes without an error is the end of the file. With full reads, 150000 bytes
    // go over as 65536, 65536 and 18928.
    if (rc || got == 0) break;
    rc = files_.write(pid, dst, chunk.data(), got, &put);
    // A write that succeeds but takes fewer bytes than offered is reported as a full disk.
    if (!rc && put != got) rc = os2::ERROR_DISK_FULL;
    if (rc) break;
  }
  // Both handles are closed before the result is looked at, so the error path releases them too.
  files_.close(pid, src);
  files_.close(pid, dst);
  if (rc) return rc;
  // A new or replaced file takes over the source's record, with its attributes and EAs; a target
  // that was appended to keeps its own.
  if (!(option & kAppend)) return meta_.put(key_b, meta_.record(key_a, a.host));
  return os2::NO_ERROR;
}

// A directory is copied with everything in it; existing files inside the target are
// replaced or appended to as the option says.
uint16_t DriveFs::copy_tree(const ResolvedPath& a, const ResolvedPath& b, uint32_t option) {
  std::string key_a = MetaStore::key_of(a), key_b = MetaStore::key_of(b);
  // A root key already ends in a backslash, so a second one is not added; otherwise the prefix
  // test below would miss targets under the root.
  std::string inside = key_a.back() == '\\' ? key_a : key_a + "\\";
  // A target inside the source would be listed as one of the source's own entries after it is
  // created, and the recursion would never end.
  if (is_root(b) || key_b == key_a || key_b.compare(0, inside.size(), inside) == 0)
    return os2::ERROR_ACCESS_DENIED;
  if (b.exists && !b.directory) return os2::ERROR_ACCESS_DENIED;
  if (!b.exists) {
    if (uint16_t rc = make_dir(b.os2)) return rc;
    if (uint16_t rc = meta_.put(key_b, meta_.record(key_a, a.host))) return rc;
  }
  std::vector<FoundEntry> entries;
  // The list is complete before the first copy starts. The attribute bits ask for hidden, system
  // and directory entries too, which search would otherwise leave out; a doubled backslash after a
  // root is harmless, as os2_name drops empty parts.
  if (uint16_t rc = search(a.os2 + "\\*", FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM, &entries))
    return rc;
  for (const FoundEntry& e : entries) {
    // Following these two would copy the directory into itself and its parent.
    if (e.name == "." || e.name == "..") continue;
    if (uint16_t rc = copy(a.os2 + "\\" + e.name, b.os2 + "\\" + e.name, option)) return rc;
  }
  return os2::NO_ERROR;
}

// Level 5 gives the full resolved name and works for objects that do not exist; levels 1 and 2
// need the object and copy its status.
uint16_t DriveFs::query_path_info(const std::string& path, uint32_t level, void* buf,
                                  uint32_t size) {
  if (level != 1 && level != 2 && level != 5) return os2::ERROR_INVALID_LEVEL;
  if (!buf) return os2::ERROR_INVALID_PARAMETER;
  FileStatus fs;
  ResolvedPath p;
  if (level == 5) {
    if (uint16_t rc = resolve_os2(drives_, path, false, &p)) return rc;
    // The terminating zero counts: "C:\A" needs 5 bytes.
    if (size < p.os2.size() + 1) return os2::ERROR_BUFFER_OVERFLOW;
    std::memcpy(buf, p.os2.c_str(), p.os2.size() + 1);
    return os2::NO_ERROR;
  }
  if (uint16_t rc = status(path, &fs, &p)) return rc;
  // Level 1 is the leading part of FileStatus and level 2 the whole, so the order of that
  // structure's fields must not change.
  uint32_t want = level == 1 ? kFileStatus3Size : sizeof fs;
  if (size < want) return os2::ERROR_BUFFER_OVERFLOW;
  std::memcpy(buf, &fs, want);
  return os2::NO_ERROR;
}

uint16_t DriveFs::set_path_info(const std::string& path, uint32_t level, const void* buf,
                                uint32_t size) {
  if (level != 1) return os2::ERROR_INVALID_LEVEL;
  if (!buf) return os2::ERROR_INVALID_PARAMETER;
  if (size < kFileStatus3Size) return os2::ERROR_INSUFFICIENT_BUFFER;
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  FileStatus fs = {};
  std::memcpy(&fs, buf, kFileStatus3Size);
  return set_meta_status(meta_, key, p.host, fs);
}

// Lists the entries that match the last part of spec. Without a wildcard it is a lookup of one
// object, and an object shut out by attr gives an empty list, not an error.
uint16_t DriveFs::search(const std::string& spec, uint32_t attr, std::vector<FoundEntry>* out) {
  out->clear();
  std::string name;
  if (uint16_t rc = os2_name(spec, true, &name)) return rc;
  std::string pattern = last_of(name);
  auto wanted = [&](const FileStatus& fs) {
    // attr only lets entries in: each hidden, system or directory bit an entry has must also be in
    // attr. A hidden directory needs both bits, while an ordinary or read-only file passes with
    // attr 0.
    return (fs.attrFile & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY) & ~attr) == 0;
  };
  if (pattern.find_first_of("*?") == std::string::npos) {
    FoundEntry e;
    ResolvedPath p;
    uint16_t rc = status(name, &e.status, &p);
    // A search for a missing file reports "no more files", as a wildcard search without matches
    // does.
    if (rc == os2::ERROR_FILE_NOT_FOUND) return os2::ERROR_NO_MORE_FILES;
    if (rc) return rc;
    e.name = is_root(p) ? p.os2 : last_of(p.os2);
    if (wanted(e.status)) out->push_back(e);
    return os2::NO_ERROR;
  }
  ResolvedPath dir;
  if (uint16_t rc = drives_.resolve(parent_of(name), &dir)) return rc;
  if (!dir.exists || !dir.directory) return os2::ERROR_PATH_NOT_FOUND;
  std::string dir_key = MetaStore::key_of(dir);
  std::vector<FoundEntry> found;
  // A root has no parent and so lists neither "." nor "..".
  if (!is_root(dir)) {
    ResolvedPath up;
    drives_.resolve(dir.os2 + "\\..", &up);
    FoundEntry dot{".", {}}, dotdot{"..", {}};
    if (meta_.status(dir_key, dir.host, &dot.status) &&
        meta_.status(MetaStore::key_of(up), up.host, &dotdot.status)) {
      for (FoundEntry* e : {&dot, &dotdot})
        if (wild_match(pattern, e->name) && wanted(e->status)) out->push_back(*e);
    }
  }
  if (DIR* d = opendir(dir.host.c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (!os2_visible(n) || !wild_match(pattern, n)) continue;
      FoundEntry e;
      e.name = n;
      // Builds the key from the directory's key and the folded name, which saves resolving each
      // entry; it must agree with what MetaStore::key_of gives for the same object.
      std::string key = dir_key + (is_root(dir) ? "" : "\\");
      for (char c : n) key += fold(c);
      if (!meta_.status(key, dir.host + "/" + n, &e.status) || !wanted(e.status)) continue;
      found.push_back(e);
    }
    closedir(d);
  }
  // readdir returns names in no fixed order. Sorting makes the listing repeatable, and "." and
  // ".." stay in front because they are already in out.
  std::sort(found.begin(), found.end(),
            [](const FoundEntry& x, const FoundEntry& y) { return less_folded(x.name, y.name); });
  out->insert(out->end(), found.begin(), found.end());
  return os2::NO_ERROR;
}

// Packs entries from s.next onwards until the count, the buffer or the list runs out. Each starts
// with the offset to the next one; the last keeps 0. At level 1, "A.TXT" takes 29 + 5 + 1 = 35
// bytes, so the next entry starts at 36.
uint16_t DriveFs::fill(Search& s, void* buf, uint32_t size, uint32_t* count) {
  uint32_t want = *count, given = 0, at = 0, previous = UINT32_MAX;
  // Four bytes of link, the status and one byte of name length; level 2 adds the four bytes of EA
  // size before the length.
  const uint32_t header = s.level == 1 ? 29 : 33;
  auto* out = static_cast<uint8_t*>(buf);
  while (given < want && s.next < s.entries.size()) {
    const FoundEntry& e = s.entries[s.next];
    uint32_t need = header + static_cast<uint32_t>(e.name.size()) + 1;
    if (at + need > size) break;
    uint8_t* p = out + at;
    std::memset(p, 0, need);
    std::memcpy(p + 4, &e.status, kFileStatus3Size);
    if (s.level == 2) put32(p + 28, e.status.cbList);
    p[header - 1] = static_cast<uint8_t>(e.name.size());
    std::memcpy(p + header, e.name.c_str(), e.name.size() + 1);
    // The link can be written only now, when it is known that another entry follows.
    if (previous != UINT32_MAX) put32(out + previous, at - previous);
    previous = at;
    at = (at + need + 3) & ~3u;
    given++;
    s.next++;
  }
  *count = given;
  if (given) return os2::NO_ERROR;
  // Nothing was stored although entries remain, so the buffer is too small for even one. s.next
  // has not moved, and a larger buffer can retry.
  if (s.next < s.entries.size()) return os2::ERROR_BUFFER_OVERFLOW;
  return os2::ERROR_NO_MORE_FILES;
}

uint16_t DriveFs::find_first(const std::string& spec, uint32_t* hdir, uint32_t attr, void* buf,
                             uint32_t size, uint32_t* count, uint32_t level) {
  if (!hdir || !count || !buf) return os2::ERROR_INVALID_PARAMETER;
  if (level != 1 && level != 2) return os2::ERROR_INVALID_LEVEL;
  if (*count == 0) return os2::ERROR_INVALID_PARAMETER;
  Search s;
  s.level = level;
  if (uint16_t rc = search(spec, attr, &s.entries)) {
    *count = 0;
    return rc;
  }
  // The first entries are packed before a handle is given out, so a search that finds nothing or
  // does not fit leaves no handle to close.
  uint16_t rc = fill(s, buf, size, count);
  if (rc) return rc;
  std::lock_guard g(lock_);
  uint32_t h = *hdir;
  if (h == 0xFFFFFFFF) {
    // Counts on from the last handle, skips those in use, and goes back to 2 when the counter
    // wraps, since 0 is not used and 1 is the system handle.
    do h = ++last_hdir_ < 2 ? (last_hdir_ = 2) : last_hdir_;
    while (searches_.count(h));
  } else if (h != 1 && !searches_.count(h)) {
    // Only the system handle and handles given out before may be named again.
    return os2::ERROR_INVALID_HANDLE;
  }
  // Naming a handle that is already in use drops its old search and starts the new one in its
  // place.
  searches_[h] = std::move(s);
  *hdir = h;
  return os2::NO_ERROR;
}

// The lock is held while packing, because fill moves the position of a search that other threads
// can reach through the same handle.
uint16_t DriveFs::find_next(uint32_t hdir, void* buf, uint32_t size, uint32_t* count) {
  if (!count || !buf) return os2::ERROR_INVALID_PARAMETER;
  std::lock_guard g(lock_);
  auto it = searches_.find(hdir);
  if (it == searches_.end()) return os2::ERROR_INVALID_HANDLE;
  if (*count == 0) return os2::ERROR_INVALID_PARAMETER;
  return fill(it->second, buf, size, count);
}

uint16_t DriveFs::find_close(uint32_t hdir) {
  std::lock_guard g(lock_);
  return searches_.erase(hdir) ? os2::NO_ERROR : os2::ERROR_INVALID_HANDLE;
}

// A missing EA is not an error: the call succeeds with *found false, and the value is cleared
// first so nothing from an earlier call shows through.
uint16_t DriveFs::ea_read(const std::string& path, const std::string& name, std::string* value,
                          bool* found) {
  if (name.empty() || name.size() > kMaxComponent) return os2::ERROR_INVALID_EA_NAME;
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  value->clear();
  *found = meta_.ea_get(key, name, value);
  return os2::NO_ERROR;
}

uint16_t DriveFs::ea_write(const std::string& path, const std::string& name,
                           const std::string& value) {
  if (name.empty() || name.size() > kMaxComponent) return os2::ERROR_INVALID_EA_NAME;
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  // As on OS/2, writing an empty value removes the EA.
  return value.empty() ? meta_.ea_delete(key, name) : meta_.ea_set(key, p.host, name, value);
}

uint16_t DriveFs::ea_delete(const std::string& path, const std::string& name) {
  if (name.empty() || name.size() > kMaxComponent) return os2::ERROR_INVALID_EA_NAME;
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  return meta_.ea_delete(key, name);
}

uint16_t DriveFs::ea_list(const std::string& path, std::vector<Ea>* out) {
  ResolvedPath p;
  std::string key;
  if (uint16_t rc = existing(path, &p, &key)) return rc;
  *out = meta_.record(key, p.host).eas;
  return os2::NO_ERROR;
}

// Finds the object through its open handle instead of a path, so no name has to be resolved.
uint16_t DriveFs::ea_list(uint16_t pid, uint32_t handle, std::vector<Ea>* out) {
  std::string key, host;
  if (!files_.object_of(pid, handle, &key, &host)) return os2::ERROR_INVALID_HANDLE;
  *out = meta_.record(key, host).eas;
  return os2::NO_ERROR;
}

}  // namespace sim
