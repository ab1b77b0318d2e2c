// Hard links, renames and directories of the drive file system, checked on the host's tree and
// the side file's EAs: a master's list and its children's dummy texts and "QV_LT", what
// lookup makes of the drive when its caches are gone (children named by a master that lists
// them, nothing else), promotion of the last child when a master goes, renames onto files,
// of children, masters and directories, and directories made, changed and removed.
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
#include "linux/namei.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/qvdaemon.h"

namespace {

using namespace tavro;

struct Row {
  std::string label;
  long got, expect;
};
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
}

std::string dummy(const std::string& master) {
  return "# This is a dummy file representing a link. Do not edit contents or EAs!\n# S:" + master + "\n";
}
const std::string kRoot = "C:/TAVRO";

class ZavfsLinks : public zavfs::ZavfsMachine {
 protected:
  void SetUp() override {
    ZavfsMachine::SetUp();
    std::filesystem::create_directories(host("home/sub"));
    write_host("home/a", "the data of a");
    // The daemon performs a list's EA deletions, which nobody waits for, only when the next
    // command comes: each call that rewrites a list (a link, unlink, rename or sync) answers
    // only once they are done, and the side file read straight after it shows the new list.
    os2_.daemon_holds_ea_deletions = true;
  }
  // An EA's text without its terminating zero, "(none)" when missing.
  std::string eat(const std::string& rel, const std::string& name) {
    std::string v;
    if (!ea(rel, name, &v)) return "(none)";
    while (!v.empty() && v.back() == 0) v.pop_back();
    return v;
  }
  long call(const std::function<long(names::KernelNames&)>& body) {
    return kernel([&]() -> long {
      names::KernelNames k;
      return body(k);
    });
  }
  long link(const std::string& a, const std::string& b) {
    return call([&](names::KernelNames& k) { return sys_link(k(a.c_str()), k(b.c_str())); });
  }
  long unlink(const std::string& a) {
    return call([&](names::KernelNames& k) { return sys_unlink(k(a.c_str())); });
  }
  long rename(const std::string& a, const std::string& b) {
    return call([&](names::KernelNames& k) { return sys_rename(k(a.c_str()), k(b.c_str())); });
  }
  // The inode numbers and link counts of paths (0 for one that does not resolve), looked up in
  // one task holding each until the last: the shrinkers may drop an unused name between two
  // tasks, and a name looked up again gets a new number.
  std::vector<std::pair<u32, u32>> inodes(const std::vector<std::string>& paths) {
    constexpr size_t kMax = 16;
    u32 ino[kMax] = {}, nlink[kMax] = {};
    size_t n = paths.size() < kMax ? paths.size() : kMax;
    run([&] {
      nameidata held[kMax];
      bool got[kMax] = {};
      for (size_t i = 0; i < n; i++) {
        if (path_lookup(paths[i].c_str(), ND_FOLLOW, &held[i])) continue;
        got[i] = true;
        ino[i] = held[i].dentry->d_inode->i_ino;
        nlink[i] = held[i].dentry->d_inode->i_nlink;
      }
      for (size_t i = 0; i < n; i++)
        if (got[i]) path_release(&held[i]);
    });
    std::vector<std::pair<u32, u32>> out;
    for (size_t i = 0; i < n; i++) out.push_back({ino[i], nlink[i]});
    return out;
  }
  std::pair<u32, u32> inode_of(const std::string& path) { return inodes({path})[0]; }
  // Whether the paths name one inode, with that link count.
  void same_inode(const std::vector<std::string>& paths, u32 nlink) {
    auto seen = inodes(paths);
    for (size_t i = 0; i < seen.size(); i++) {
      EXPECT_NE(seen[i].first, 0u) << paths[i];
      EXPECT_EQ(seen[i].first, seen[0].first) << paths[i];
      EXPECT_EQ(seen[i].second, nlink) << paths[i];
    }
  }
  // The instance's unused dentries and inodes dropped, as after a boot: lookups read the drive.
  void forget() {
    run([&] {
      shrink_dcache_sb(sb_);
      invalidate_inodes(sb_);
    });
  }
  // A file's bytes read through the kernel (at most 256).
  std::string read_k(const std::string& path) {
    static char bytes[256];
    long got = 0;
    run([&] {
      names::KernelNames k;
      long fd = sys_open(k(path.c_str()), FILE_FL_RDONLY, 0);
      if (fd < 0) return;
      char* buf = static_cast<char*>(kmalloc(256, GFP_KERNEL));
      got = sys_read((unsigned)fd, buf, 256);
      if (got > 0) tavro::memcpy(bytes, buf, (size_t)got);
      kfree(buf);
      sys_close((unsigned)fd);
    });
    return got > 0 ? std::string(bytes, (size_t)got) : std::string();
  }
};

TEST_F(ZavfsLinks, ALinkIsADummyFileNamingItsMasterWhichListsIt) {
  ASSERT_EQ(link("/home/a", "/home/b"), 0);
  EXPECT_EQ(read_host("home/b"), dummy(kRoot + "/home/a"));
  EXPECT_EQ(dummy(kRoot + "/home/a").size(), 93u);
  EXPECT_EQ(eat("home/b", "QV_LT"), kRoot + "/home/a");
  EXPECT_EQ(eat("home/a", "QV_LC"), "1") << "the list is written at once";
  EXPECT_EQ(eat("home/a", "QV_LB_1"), kRoot + "/home/b");
  same_inode({"/home/a", "/home/b"}, 2);
  EXPECT_EQ(read_k("/home/b"), "the data of a") << "every name reads the master's bytes";
  // Into another directory, with a 30-byte name.
  std::string longname(30, 'n');
  ASSERT_EQ(link("/home/b", "/home/sub/" + longname), 0);
  EXPECT_EQ(eat("home/a", "QV_LC"), "2");
  EXPECT_EQ(eat("home/a", "QV_LB_2"), kRoot + "/home/sub/" + longname);
  EXPECT_EQ(eat("home/sub/" + longname, "QV_LT"), kRoot + "/home/a") << "a link of a child names the master";
  EXPECT_EQ(inode_of("/home/a").second, 3u);
  // Up to 16 names; the 17th is refused.
  for (int i = 3; i < 16; i++) ASSERT_EQ(link("/home/a", "/home/l" + std::to_string(i)), 0) << i;
  EXPECT_EQ(inode_of("/home/a").second, 16u);
  EXPECT_EQ(link("/home/a", "/home/l16"), -EMLINK);
  EXPECT_FALSE(std::filesystem::exists(host("home/l16")));
}

TEST_F(ZavfsLinks, LinkNamesOs2WouldReadAsPathsNeverReachIt) {
  std::string before = host_tree();
  clear_traces();
  expect_rows({{"x\\..\\..\\y", link("/home/a", "/home/x\\..\\..\\y"), -EINVAL},
               {"c:y", link("/home/a", "/home/c:y"), -EINVAL},
               {"rename to c:y", rename("/home/a", "/home/c:y"), -EINVAL},
               {"rename to x\\y", rename("/home/a", "/home/x\\y"), -EINVAL}});
  EXPECT_EQ(host_tree(), before);
  for (uint32_t c : commands()) EXPECT_NE(c, (uint32_t)QV_DMN_CMD_ZAVFS_RENAME);
  EXPECT_EQ(eat("home/a", "QV_LC"), "(none)");
}

TEST_F(ZavfsLinks, UnlinkingAChildOrAMasterKeepsTheDataUnderTheOtherNames) {
  ASSERT_EQ(link("/home/a", "/home/b"), 0);
  ASSERT_EQ(link("/home/a", "/home/c"), 0);
  ASSERT_EQ(link("/home/a", "/home/d"), 0);
  // A child goes: its file and its entry.
  ASSERT_EQ(unlink("/home/d"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("home/d")));
  EXPECT_EQ(eat("home/a", "QV_LC"), "2");
  EXPECT_EQ(eat("home/a", "QV_LB_3"), "(none)");
  EXPECT_EQ(inode_of("/home/a").second, 3u);
  // The master goes: the last child, c, takes the data.
  ASSERT_EQ(unlink("/home/a"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("home/a")));
  EXPECT_EQ(read_host("home/c"), "the data of a");
  EXPECT_EQ(eat("home/c", "QV_LT"), "(none)");
  EXPECT_EQ(eat("home/c", "QV_LC"), "1");
  EXPECT_EQ(eat("home/c", "QV_LB_1"), kRoot + "/home/b");
  EXPECT_EQ(eat("home/c", "QV_LB_2"), "(none)");
  EXPECT_EQ(read_host("home/b"), dummy(kRoot + "/home/c"));
  EXPECT_EQ(eat("home/b", "QV_LT"), kRoot + "/home/c");
  same_inode({"/home/b", "/home/c"}, 2);
  EXPECT_EQ(read_k("/home/b"), "the data of a");
  // After the caches are gone, the drive says the same.
  forget();
  same_inode({"/home/b", "/home/c"}, 2);
  EXPECT_EQ(read_k("/home/b"), "the data of a");
  // A master without children goes as a file does.
  write_host("home/p", "p");
  EXPECT_EQ(unlink("/home/p"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("home/p")));
}

TEST_F(ZavfsLinks, AMasterOs2RefusesToMoveOrDeleteStaysWithItsChildren) {
  ASSERT_EQ(link("/home/a", "/home/b"), 0);
  ASSERT_EQ(link("/home/a", "/home/c"), 0);
  os2_.daemon_refusals().refuse(QV_DMN_CMD_ZAVFS_RENAME, 5);
  EXPECT_EQ(unlink("/home/a"), -EACCES);
  os2_.daemon_refusals().clear();
  EXPECT_EQ(read_host("home/a"), "the data of a");
  EXPECT_EQ(read_host("home/c"), dummy(kRoot + "/home/a"));
  forget();
  same_inode({"/home/a", "/home/b", "/home/c"}, 3);
  // A master held open by an OS/2 program cannot go.
  uint32_t h = 0;
  ASSERT_EQ(os2_open("home/a", 1, 0x40, &h), 0);
  write_host("home/o", "o");
  uint32_t h2 = 0;
  ASSERT_EQ(os2_open("home/o", 1, 0x40, &h2), 0);
  EXPECT_EQ(unlink("/home/o"), -EACCES) << "a file open anywhere";
  os2_close(h2);
  os2_close(h);
}

TEST_F(ZavfsLinks, LookupAfterABootTrustsOnlyChildrenTheirMasterLists) {
  ASSERT_EQ(link("/home/a", "/home/b"), 0);
  ASSERT_EQ(link("/home/a", "/home/c"), 0);
  ASSERT_EQ(link("/home/a", "/home/d"), 0);
  forget();
  // A child looked up first finds the master and its count.
  same_inode({"/home/b", "/home/a"}, 4);
  // A child's file deleted on the host leaves the list at the next write-back.
  std::filesystem::remove(host("home/d"));
  // A listed child replaced on the host by a data file is no child.
  replace_host("home/c", "own data");
  forget();
  auto seen = inodes({"/home/a", "/home/c"});
  EXPECT_EQ(seen[0].second, 2u);
  EXPECT_NE(seen[1].first, seen[0].first);
  // The write-back at the sync deletes the entries past the new end.
  EXPECT_EQ(kernel([] { return sys_sync(); }), 0);
  EXPECT_EQ(eat("home/a", "QV_LC"), "1");
  EXPECT_EQ(eat("home/a", "QV_LB_1"), kRoot + "/home/b");
  EXPECT_EQ(eat("home/a", "QV_LB_2"), "(none)");
  ASSERT_EQ(unlink("/home/a"), 0);
  EXPECT_EQ(read_host("home/c"), "own data") << "only a went, its data to b";
  EXPECT_EQ(read_host("home/b"), "the data of a");
  // A master deleted on the host: its child does not resolve and stays as it is.
  write_host("home/m", "m");
  ASSERT_EQ(link("/home/m", "/home/n"), 0);
  forget();
  std::filesystem::remove(host("home/m"));
  std::string child = read_host("home/n");
  EXPECT_EQ(inode_of("/home/n").first, 0u);
  EXPECT_TRUE(printed(kRoot + "/home's link master not found!"));
  EXPECT_EQ(read_host("home/n"), child);
  EXPECT_EQ(eat("home/n", "QV_LT"), kRoot + "/home/m");
}

TEST_F(ZavfsLinks, RenamesOfFilesChildrenAndMasters) {
  write_host("home/f", "f");
  write_host("home/README", "r");
  write_host("home/t", "t");
  std::vector<Row> rows = {
      {"a plain file", rename("/home/f", "/home/g"), 0},
      // One name to the VFS, whose case the drive keeps.
      {"README to readme", rename("/home/README", "/home/readme"), 0},
      {"onto a plain file", rename("/home/g", "/home/t"), 0},
  };
  expect_rows(rows);
  EXPECT_FALSE(std::filesystem::exists(host("home/f")));
  EXPECT_EQ(read_host("home/t"), "f") << "replaced";
  EXPECT_EQ(read_host("home/README"), "r");
  // Children and masters.
  ASSERT_EQ(link("/home/a", "/home/b"), 0);
  ASSERT_EQ(link("/home/a", "/home/c"), 0);
  EXPECT_EQ(rename("/home/b", "/home/sub/b2"), 0);
  EXPECT_EQ(read_host("home/sub/b2"), dummy(kRoot + "/home/a"));
  EXPECT_EQ(eat("home/sub/b2", "QV_LT"), kRoot + "/home/a");
  EXPECT_EQ(eat("home/a", "QV_LC"), "2");
  EXPECT_EQ(eat("home/a", "QV_LB_1"), kRoot + "/home/c");
  EXPECT_EQ(eat("home/a", "QV_LB_2"), kRoot + "/home/sub/b2");
  EXPECT_EQ(read_k("/home/sub/b2"), "the data of a");
  EXPECT_EQ(read_k("/home/a"), "the data of a") << "the master stayed where it was";
  EXPECT_EQ(rename("/home/a", "/home/sub/d"), 0);
  EXPECT_EQ(read_host("home/sub/d"), "the data of a");
  for (const char* ch : {"home/c", "home/sub/b2"}) {
    EXPECT_EQ(read_host(ch), dummy(kRoot + "/home/sub/d")) << ch;
    EXPECT_EQ(eat(ch, "QV_LT"), kRoot + "/home/sub/d") << ch;
  }
  forget();
  same_inode({"/home/c", "/home/sub/d", "/home/sub/b2"}, 3);
  EXPECT_EQ(read_k("/home/c"), "the data of a");
  // Onto another master's child: that master loses it.
  write_host("home/m", "m");
  ASSERT_EQ(link("/home/m", "/home/mc"), 0);
  write_host("home/x", "x");
  EXPECT_EQ(rename("/home/x", "/home/mc"), 0);
  EXPECT_EQ(read_host("home/mc"), "x");
  EXPECT_EQ(eat("home/m", "QV_LC"), "(none)");
  EXPECT_EQ(inode_of("/home/m").second, 1u);
  // Never onto a directory, a master with children or an open file.
  write_host("home/y", "y");
  uint32_t h = 0;
  write_host("home/open", "o");
  ASSERT_EQ(os2_open("home/open", 1, 0x40, &h), 0);
  expect_rows({{"onto a directory", rename("/home/y", "/home/sub"), -EISDIR},
               {"onto a master with children", rename("/home/y", "/home/sub/d"), -EBUSY},
               {"onto an open file", rename("/home/y", "/home/open"), -EBUSY}});
  os2_close(h);
  EXPECT_EQ(read_host("home/y"), "y");
  EXPECT_EQ(read_host("home/open"), "o");
}

TEST_F(ZavfsLinks, ADirectoryRenameMovesTheCachedPathsBelowItOnly) {
  std::filesystem::create_directories(host("home/x/ab/in"));
  std::filesystem::create_directories(host("home/x/abc"));
  write_host("home/x/ab/in/f", "f");
  write_host("home/x/abc/g", "g");
  EXPECT_EQ(read_k("/home/x/ab/in/f"), "f");
  EXPECT_EQ(read_k("/home/x/abc/g"), "g");
  static char f_path[ZAVFS_PATH], g_path[ZAVFS_PATH];
  EXPECT_EQ(rename("/home/x/ab", "/home/x/zz"), 0);
  run([&] {
    nameidata nd;
    if (!path_lookup("/home/x/zz/in/f", 0, &nd)) {
      tavro::strlcpy(f_path, ZAVFS_I(nd.dentry->d_inode)->linkinfo.name, ZAVFS_PATH);
      path_release(&nd);
    }
    if (!path_lookup("/home/x/abc/g", 0, &nd)) {
      tavro::strlcpy(g_path, ZAVFS_I(nd.dentry->d_inode)->linkinfo.name, ZAVFS_PATH);
      path_release(&nd);
    }
  });
  EXPECT_EQ(std::string(f_path), kRoot + "/home/x/zz/in/f");
  EXPECT_EQ(std::string(g_path), kRoot + "/home/x/abc/g");
  EXPECT_EQ(read_k("/home/x/zz/in/f"), "f");
  // A rename whose moved paths would pass 259 characters moves nothing.
  std::string deep = "home/x/zz/in/" + std::string(200, 'q');
  write_host(deep, "d");
  EXPECT_EQ(read_k("/" + deep), "d");
  EXPECT_EQ(rename("/home/x/zz", "/home/x/" + std::string(60, 'w')), -ENAMETOOLONG);
  EXPECT_TRUE(std::filesystem::exists(host(deep)));
}

TEST_F(ZavfsLinks, ADirectoryRenameKeepsTheLinksInAndAcrossIt) {
  std::filesystem::create_directories(host("home/x"));
  write_host("home/x/m", "m's data");
  ASSERT_EQ(link("/home/x/m", "/home/x/mc"), 0);
  ASSERT_EQ(link("/home/x/m", "/home/mo"), 0);
  ASSERT_EQ(link("/home/a", "/home/x/ac"), 0);
  for (bool cached : {true, false}) {
    std::string from = cached ? "x" : "z", to = cached ? "z" : "x";
    if (!cached) forget();
    ASSERT_EQ(rename("/home/" + from, "/home/" + to), 0) << cached;
    std::string m = kRoot + "/home/" + to + "/m";
    EXPECT_EQ(eat("home/" + to + "/mc", "QV_LT"), m);
    EXPECT_EQ(read_host("home/" + to + "/mc"), dummy(m));
    EXPECT_EQ(eat("home/mo", "QV_LT"), m);
    EXPECT_EQ(read_host("home/mo"), dummy(m));
    EXPECT_EQ(eat("home/" + to + "/ac", "QV_LT"), kRoot + "/home/a");
    EXPECT_EQ(eat("home/a", "QV_LB_1"), kRoot + "/home/" + to + "/ac");
    EXPECT_EQ(eat("home/a", "QV_LC"), "1");
    EXPECT_EQ(eat("home/" + to + "/m", "QV_LC"), "2");
    same_inode({"/home/" + to + "/m", "/home/" + to + "/mc", "/home/mo"}, 3);
    same_inode({"/home/a", "/home/" + to + "/ac"}, 2);
    EXPECT_EQ(read_k("/home/" + to + "/ac"), "the data of a");
    forget();
    same_inode({"/home/mo", "/home/" + to + "/mc", "/home/" + to + "/m"}, 3);
    same_inode({"/home/" + to + "/ac", "/home/a"}, 2);
  }
}

TEST_F(ZavfsLinks, DirectoriesAreMadeWithTheirModeChangedAndRemoved) {
  u32 parent_before = inode_of("/home").second;
  u32 nlink = 0, mode = 0;
  loff_t size = 0;
  ASSERT_EQ(call([&](names::KernelNames& k) {
              long err = sys_mkdir(k("/home/nd"), 0750);
              nameidata nd;
              if (err || (err = path_lookup("/home/nd", 0, &nd))) return err;
              nlink = nd.dentry->d_inode->i_nlink;
              mode = nd.dentry->d_inode->i_mode;
              size = nd.dentry->d_inode->i_size;
              path_release(&nd);
              return 0L;
            }),
            0);
  EXPECT_TRUE(std::filesystem::is_directory(host("home/nd")));
  EXPECT_EQ(eat("home/nd", "QV_MODE"), "16872");
  EXPECT_EQ(nlink, 2u);
  EXPECT_EQ(mode, 040750u);
  EXPECT_EQ(size, 2048);
  EXPECT_EQ(inode_of("/home").second, parent_before + 1);
  // A mode and times of a directory reach the side file; its attribute stays.
  sim::Meta before;
  ASSERT_TRUE(record("home/nd", &before));
  long changed = kernel([]() -> long {
    nameidata nd;
    long err = path_lookup("/home/nd", 0, &nd);
    if (err) return err;
    iattr a = {};
    a.ia_valid = IA_MODE | IA_MTIME | IA_MTIME_SET;
    a.ia_mode = 0700;
    a.ia_mtime = {1000000000, 0};
    down(&nd.dentry->d_inode->i_sem);
    err = notify_change(nd.dentry, &a);
    up(&nd.dentry->d_inode->i_sem);
    path_release(&nd);
    return err;
  });
  EXPECT_EQ(changed, 0);
  sim::Meta after;
  ASSERT_TRUE(record("home/nd", &after));
  EXPECT_EQ(eat("home/nd", "QV_MODE"), std::to_string(040700));
  EXPECT_EQ(seconds_of(after.stamps[4], after.stamps[5]), 1000000000);
  EXPECT_EQ(after.attr, before.attr);
  // Removed: the parent's count goes back; a directory with something in it stays.
  EXPECT_EQ(call([](names::KernelNames& k) { return sys_rmdir(k("/home/nd")); }), 0);
  EXPECT_FALSE(std::filesystem::exists(host("home/nd")));
  EXPECT_EQ(inode_of("/home").second, parent_before);
  EXPECT_EQ(call([](names::KernelNames& k) { return sys_rmdir(k("/home/sub")); }), 0);
  std::filesystem::create_directories(host("home/full/x"));
  EXPECT_EQ(call([](names::KernelNames& k) { return sys_rmdir(k("/home/full")); }), -EACCES);
  // What the drive does not serve.
  EXPECT_EQ(call([](names::KernelNames& k) { return sys_symlink(k("a"), k("/home/s")); }), -ENOENT);
  EXPECT_EQ(call([](names::KernelNames& k) { return sys_mknod(k("/home/fifo"), S_IFIFO | 0600, 0); }), -ENOENT);
  EXPECT_TRUE(printed("Function iod_symlink{oofl_dir} entered"));
  EXPECT_TRUE(printed("Function iod_mknod{oofl_dir} entered"));
}

}  // namespace
