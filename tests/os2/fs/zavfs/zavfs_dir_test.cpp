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

struct Entry {
  std::string name;
  u64 ino, off;
  u32 type;
  bool operator==(const Entry& o) const { return name == o.name && ino == o.ino && off == o.off && type == o.type; }
};

std::string show(const std::vector<Entry>& v) {
  std::string s;
  for (const Entry& e : v) s += e.name + "#" + std::to_string(e.ino) + " ";
  return s;
}

// Driver code: the records of getdents64 of size bytes into out; the call's answer. The
// buffer is the machine's memory, as a kernel caller's is.
long list(int fd, std::vector<Entry>* out, u32 size = 4096) {
  u8* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
  long n = sys_getdents64((unsigned)fd, reinterpret_cast<linux_dirent64*>(buf), size);
  for (long at = 0; at < n;) {
    u64 ino, off;
    u16 reclen;
    std::memcpy(&ino, buf + at, 8);
    std::memcpy(&off, buf + at + 8, 8);
    std::memcpy(&reclen, buf + at + 16, 2);
    out->push_back({reinterpret_cast<char*>(buf + at + 19), ino, off, buf[at + 18]});
    at += reclen;
  }
  kfree(buf);
  return n;
}

// Driver code: every entry from the position on, in calls of size bytes.
long list_all(int fd, std::vector<Entry>* out, u32 size = 4096) {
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
std::vector<nameidata> kept;
u32 ino_of(const std::string& path, bool keep = false) {
  nameidata nd;
  if (path_lookup(path.c_str(), ND_FOLLOW, &nd)) return 0;
  u32 ino = nd.dentry->d_inode->i_ino;
  if (keep)
    kept.push_back(nd);
  else
    path_release(&nd);
  return ino;
}
void release_kept() {
  for (nameidata& nd : kept) path_release(&nd);
  kept.clear();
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
  std::vector<Entry> first, again, small;
  std::vector<std::pair<std::string, u32>> looked;
  long fsynced = 1, end = 1, past = 1, rewound = -1, seek_cur = 0, beyond = 0, set = -1;
  std::vector<Entry> from_set;
  run([&] {
    // Looked up first and held: a number lasts while its inode is cached (a name looked up
    // again after its inode went gets a new one).
    for (const char* n : {"B", "D", "a", "c", "zz"}) looked.push_back({n, ino_of(std::string("/home/l/") + n, true)});
    looked.push_back({".", ino_of("/home/l", true)});
    looked.push_back({"..", ino_of("/home", true)});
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
    std::vector<Entry> none;
    past = list(fd, &none);
    sys_close((unsigned)fd);
    release_kept();
  });
  std::vector<std::string> names;
  for (const Entry& e : first) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B", "D", "a", "c", "zz"})) << "\"B\" before \"a\"";
  for (size_t i = 0; i < first.size(); i++) {
    for (auto& [name, ino] : looked)
      if (name == first[i].name) EXPECT_EQ(first[i].ino, ino) << name;
    EXPECT_NE(first[i].ino, 0u) << first[i].name;
    EXPECT_EQ(first[i].type, first[i].name == "D" || first[i].name[0] == '.' ? 4u : 8u) << first[i].name;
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
  EXPECT_EQ(from_set[0].name, "c");
  EXPECT_EQ(past, 0) << "nothing past position 65536";
}

TEST_F(ZavfsDir, EntriesGoneSinceTheListingAreSkippedAndNamesAddedDuringItAreCut) {
  std::vector<Entry> seen, cut;
  run([&] {
    int fd = open_dir("/home/l");
    std::filesystem::remove(host("home/l/B"));
    list_all(fd, &seen);
    sys_close((unsigned)fd);
  });
  std::vector<std::string> names;
  for (const Entry& e : seen) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "D", "a", "c", "zz"})) << "B was deleted after the open";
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
  std::vector<Entry> seen;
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
    if (e.name == "link") {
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
    std::vector<Entry> none;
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
  static std::vector<Entry> seen;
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
