/*
 * Turns OS/2 paths into host paths through a table of drive roots. resolve() picks the drive,
 * reduces the path to a list of components by text alone, then walks that list down from the root,
 * matching each name against the entries of the host directory reached so far. A letter needs a
 * root from map() before resolve() accepts it. One mutex guards the table and the default letter;
 * it is taken for each access, not held across a whole resolve().
 */
#include "sim/drives/drives.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/machine.h"

namespace sim {
namespace {

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool same_name(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool is_directory(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The control character test also catches a zero byte, which strchr would otherwise match as the
// end of its list. Bytes from 0x80 pass.
bool valid_component(const std::string& c) {
  for (char ch : c)
    if (static_cast<unsigned char>(ch) < 0x20 || std::strchr("<>:\"|?*", ch)) return false;
  return true;
}

// The entry of `dir` whose name matches `name` without regard to case: the exact name wins.
bool find_entry(const std::string& dir, const std::string& name, std::string* found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (!same_name(name, e->d_name)) continue;
    *found = e->d_name;
    any = true;
    if (name == e->d_name) break;
  }
  closedir(d);
  return any;
}

}  // namespace

uint32_t file_size_limit() {
  Machine* m = Machine::current();
  return m ? m->config().file_size_limit : 0;
}

bool Drives::overlap(const std::string& a, const std::string& b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  // realpath removes links and ".." first, so two spellings of one directory compare equal. A
  // directory that cannot be resolved counts as not overlapping.
  if (!realpath(a.c_str(), ra) || !realpath(b.c_str(), rb)) return false;
  std::string x = ra, y = rb;
  // The closing slash makes the prefix test stop at a component: "/d/c/" is no prefix of "/d/cd/",
  // while "/d/c" would be one of "/d/cd".
  if (x.back() != '/') x += '/';
  if (y.back() != '/') y += '/';
  return x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0;
}

bool Drives::map(char letter, const std::string& host_dir) {
  letter = upper(letter);
  if (letter < 'A' || letter > 'Z' || !is_directory(host_dir)) return false;
  // MetaStore::side_file appends a suffix to the root, so a trailing slash left here would put the
  // side file inside the drive.
  std::string root = host_dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard g(lock_);
  // The letter's own old root is skipped, so a letter can be mapped again, even to a directory
  // inside its former one.
  for (const auto& [other, dir] : roots_)
    if (other != letter && overlap(dir, root)) return false;
  roots_[letter] = root;
  return true;
}

std::string Drives::host_root(char letter) const {
  std::lock_guard g(lock_);
  auto it = roots_.find(upper(letter));
  return it == roots_.end() ? std::string() : it->second;
}

void Drives::set_default_drive(char letter) {
  std::lock_guard g(lock_);
  default_ = upper(letter);
}

char Drives::default_drive() const {
  std::lock_guard g(lock_);
  return default_;
}

uint16_t Drives::resolve(const std::string& path, ResolvedPath* out) const {
  if (path.size() > kMaxPath) return os2::ERROR_FILENAME_EXCED_RANGE;
  std::string rest = path;
  char letter = default_drive();
  if (rest.size() >= 2 && rest[1] == ':') {
    letter = upper(rest[0]);
    rest = rest.substr(2);
    if (letter < 'A' || letter > 'Z') return os2::ERROR_INVALID_DRIVE;
  }
  std::string root = host_root(letter);
  if (root.empty()) return os2::ERROR_INVALID_DRIVE;

  // Components after "." and ".." are applied; the root is the floor.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string::npos) j = rest.size();
    std::string c = rest.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    // Applied to the text before any lookup: "C:\A\..\B" becomes just B and succeeds even when A
    // does not exist.
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (!valid_component(c)) return os2::ERROR_INVALID_NAME;
    parts.push_back(c);
  }

  ResolvedPath r;
  r.drive = letter;
  r.os2 = std::string(1, letter) + ":";
  r.host = root;
  r.exists = true;
  r.directory = true;
  for (size_t k = 0; k < parts.size(); k++) {
    bool last = k + 1 == parts.size();
    std::string found;
    if (!find_entry(r.host, parts[k], &found)) {
      if (!last) return os2::ERROR_PATH_NOT_FOUND;
      r.os2 += "\\" + parts[k];
      r.host += "/" + parts[k];
      r.exists = false;
      r.directory = false;
      break;
    }
    r.os2 += "\\" + found;
    r.host += "/" + found;
    r.directory = is_directory(r.host);
    if (!last && !r.directory) return os2::ERROR_PATH_NOT_FOUND;
  }
  // The root alone keeps its backslash, "C:\", where other paths have none at the end; below() in
  // the metadata store allows for both forms.
  if (parts.empty()) r.os2 += "\\";
  *out = r;
  return os2::NO_ERROR;
}

}  // namespace sim
