// Listing the drive file system's directories: the listing taken at open, sorted byte by byte,
// numbered as lookup numbers, cut at the count OS/2 gave before its search, entries gone since
// skipped, positions and rewinding, and a drive's empty root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/namei.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/qvinit.h"
#include "sim/drives/daemon.h"

namespace {

using namespace tavro;

// What a listing gave, kept in fixed records: the bodies run on driver stacks, where the C
// library must not run.
struct Entry {
  char name[64];
  u64 ino, off;
  u32 type;
};
struct Entries {
  Entry e[48];
  int n = 0;
  size_t size() const { return (size_t)n; }
  const Entry& operator[](size_t i) const { return e[i]; }
  const Entry* begin() const { return e; }
  const Entry* end() const { return e + n; }
  bool empty() const { return n == 0; }
};

std::string show(const Entries& v) {
  std::string s;
  for (const Entry& e : v) s += std::string(e.name) + "#" + std::to_string(e.ino) + " ";
  return s;
}
std::vector<std::string> names_of(const Entries& v) {
  std::vector<std::string> out;
  for (const Entry& e : v) out.push_back(e.name);
  return out;
}

// Driver code: the records of getdents64 of size bytes into out; the call's answer. The
// buffer is the machine's memory, as a kernel caller's is.
long list(int fd, Entries* out, u32 size = 4096) {
  u8* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
  long n = sys_getdents64((unsigned)fd, reinterpret_cast<linux_dirent64*>(buf), size);
  for (long at = 0; at < n;) {
    u16 reclen;
    tavro::memcpy(&reclen, buf + at + 16, 2);
    if (out->n < 48) {
      Entry* e = &out->e[out->n++];
      tavro::memcpy(&e->ino, buf + at, 8);
      tavro::memcpy(&e->off, buf + at + 8, 8);
      e->type = buf[at + 18];
      tavro::strlcpy(e->name, reinterpret_cast<char*>(buf + at + 19), sizeof e->name);
    }
    at += reclen;
  }
  kfree(buf);
  return n;
}

// Driver code: every entry from the position on, in calls of size bytes.
long list_all(int fd, Entries* out, u32 size = 4096) {
  long n;
  while ((n = list(fd, out, size)) > 0) {
  }
  return n;
}

int open_dir(const char* path) {
  names::KernelNames k;
  return (int)sys_open(k(path), FILE_FL_RDONLY | FILE_FL_DIRECTORY, 0);
}

// Driver code: the inode number of a path, 0 when it does not resolve. With keep, the walk
// keeps its references (released by release_kept): a number lasts while its inode is cached.
nameidata kept[16];
int kept_n = 0;
u32 ino_of(const char* path, bool keep = false) {
  nameidata nd;
  if (path_lookup(path, ND_FOLLOW, &nd)) return 0;
  u32 ino = nd.dentry->d_inode->i_ino;
  if (keep && kept_n < 16)
    kept[kept_n++] = nd;
  else
    path_release(&nd);
  return ino;
}
void release_kept() {
  while (kept_n) path_release(&kept[--kept_n]);
}

class ZavfsDir : public zavfs::ZavfsMachine {
 protected:
  void SetUp() override {
    ZavfsMachine::SetUp();
    std::filesystem::create_directories(host("home/l/D"));
    for (const char* n : {"a", "B", "c", "zz"}) write_host(std::string("home/l/") + n, n);
  }
};

TEST_F(ZavfsDir, AListingIsSortedByteByByteAndNumberedAsLookupNumbers) {
  Entries first, again, small;
  static const char* const kLooked[][2] = {{"B", "/home/l/B"}, {"D", "/home/l/D"}, {"a", "/home/l/a"}, {"c", "/home/l/c"},
                                           {"zz", "/home/l/zz"}, {".", "/home/l"},     {"..", "/home"}};
  u32 looked_ino[7] = {};
  long fsynced = 1, end = 1, past = 1, rewound = -1, seek_cur = 0, beyond = 0, set = -1;
  Entries from_set;
  run([&] {
    // Looked up first and held: a number lasts while its inode is cached (a name looked up
    // again after its inode went gets a new one).
    for (int i = 0; i < 7; i++) looked_ino[i] = ino_of(kLooked[i][1], true);
    int fd = open_dir("/home/l");
    list_all(fd, &first);
    fsynced = sys_fsync((unsigned)fd);
    list_all(fd, &again);
    // A small buffer: one record a call, each call going on where the last stopped.
    sys_lseek((unsigned)fd, 0, 0);
    end = list_all(fd, &small, 24);
    rewound = sys_lseek((unsigned)fd, 0, 0);
    seek_cur = sys_lseek((unsigned)fd, 0, 1);
    beyond = sys_lseek((unsigned)fd, 8, 0);
    set = sys_lseek((unsigned)fd, 5, 0);
    list_all(fd, &from_set);
    file* f = fget((unsigned)fd);
    f->f_pos = 65537;
    fput(f);
    Entries none;
    past = list(fd, &none);
    sys_close((unsigned)fd);
    release_kept();
  });
  std::vector<std::pair<std::string, u32>> looked;
  for (int i = 0; i < 7; i++) looked.push_back({kLooked[i][0], looked_ino[i]});
  EXPECT_EQ(names_of(first), (std::vector<std::string>{".", "..", "B", "D", "a", "c", "zz"})) << "\"B\" before \"a\"";
  for (size_t i = 0; i < first.size(); i++) {
    for (auto& [name, ino] : looked)
      if (name == first[i].name) EXPECT_EQ(first[i].ino, ino) << name;
    EXPECT_NE(first[i].ino, 0u) << first[i].name;
    EXPECT_EQ(first[i].type, std::string(first[i].name) == "D" || first[i].name[0] == '.' ? 4u : 8u) << first[i].name;
    EXPECT_EQ(first[i].off, i + 1) << first[i].name;
  }
  EXPECT_EQ(fsynced, 0);
  EXPECT_EQ(show(again), show(first)) << "fsync took the listing again";
  EXPECT_EQ(show(small), show(first));
  EXPECT_EQ(end, 0);
  EXPECT_EQ(rewound, 0);
  EXPECT_EQ(seek_cur, -EINVAL);
  EXPECT_EQ(beyond, -EINVAL) << "past the listing's 7 entries";
  EXPECT_EQ(set, 5);
  ASSERT_EQ(from_set.size(), 2u);
  EXPECT_EQ(std::string(from_set[0].name), "c");
  EXPECT_EQ(past, 0) << "nothing past position 65536";
}

TEST_F(ZavfsDir, EntriesGoneSinceTheListingAreSkippedAndNamesAddedDuringItAreCut) {
  Entries seen, cut;
  // B goes once the open's search is done (the daemon's thread removes it).
  os2_.on_daemon_command = [this](uint32_t cmd) {
    if (cmd == sim::DMN_DOSFINDCLOSE) std::filesystem::remove(host("home/l/B"));
  };
  run([&] {
    int fd = open_dir("/home/l");
    list_all(fd, &seen);
    sys_close((unsigned)fd);
  });
  os2_.on_daemon_command = nullptr;
  EXPECT_EQ(names_of(seen), (std::vector<std::string>{".", "..", "D", "a", "c", "zz"})) << "B was deleted after the open";
  // Between the open's count and its search three names come: the listing holds as many
  // entries as were counted, the first the search gave, sorted.
  os2_.on_daemon_command = [this](uint32_t cmd) {
    if (cmd == sim::DMN_DOSFINDFIRST)
      for (const char* n : {"b1", "b2", "b3"}) write_host(std::string("home/l/") + n, "x");
  };
  run([&] {
    int fd = open_dir("/home/l");
    list_all(fd, &cut);
    sys_close((unsigned)fd);
  });
  os2_.on_daemon_command = nullptr;
  EXPECT_EQ(cut.size(), 6u) << show(cut);
}

TEST_F(ZavfsDir, ALinkChildIsListedWithItsMastersNumber) {
  Entries seen;
  u32 master = 0;
  long linked = 1;
  run([&] {
    names::KernelNames k;
    linked = sys_link(k("/home/l/a"), k("/home/l/link"));
    master = ino_of("/home/l/a", true);
    int fd = open_dir("/home/l");
    list_all(fd, &seen);
    sys_close((unsigned)fd);
    release_kept();
  });
  ASSERT_EQ(linked, 0);
  bool found = false;
  for (const Entry& e : seen)
    if (std::string(e.name) == "link") {
      found = true;
      EXPECT_EQ(e.ino, master);
      EXPECT_EQ(e.type, 8u);
    }
  EXPECT_TRUE(found) << show(seen);
}

TEST_F(ZavfsDir, ListingsOfAFileOrThroughReadAreRefused) {
  long not_dir = 0, read = 0;
  run([&] {
    names::KernelNames k;
    int f = (int)sys_open(k("/home/l/a"), FILE_FL_RDONLY, 0);
    Entries none;
    not_dir = list(f, &none);
    sys_close((unsigned)f);
    int d = open_dir("/home/l");
    char* buf = static_cast<char*>(kmalloc(8, GFP_KERNEL));
    read = sys_read((unsigned)d, buf, 8);
    kfree(buf);
    sys_close((unsigned)d);
  });
  EXPECT_EQ(not_dir, -ENOTDIR);
  EXPECT_EQ(read, -EISDIR);
}

class ZavfsDirUnmounted : public zavfs::ZavfsMachine {
 protected:
  void SetUp() override { prepare(); }
  void TearDown() override {}
};

TEST_F(ZavfsDirUnmounted, AnEmptyDriveRootListsEmpty) {
  char tmpl[] = "/tmp/tavro-zavfs-d-XXXXXX";
  std::string d = mkdtemp(tmpl);
  ASSERT_TRUE(os2_.drives().map('D', d));
  tavro::strlcpy(qv_root_path, "D:\\", sizeof qv_root_path);
  ASSERT_EQ(mount_root(), 0);
  static long n, opened;
  static Entries seen;
  rootfs([] {
    opened = open_dir("/root");
    n = list_all((int)opened, &seen);
    sys_close((unsigned)opened);
    char dir[] = "/root";
    return sys_umount(dir, 0);
  });
  EXPECT_GE(opened, 0);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(seen.empty()) << show(seen);
  sim::remove_drive_root(d);
}

}  // namespace
