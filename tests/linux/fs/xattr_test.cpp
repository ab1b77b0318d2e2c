// The extended-attribute calls at the kernel's level, on a file of the test file system whose
// attribute operations record what they are asked (and whether i_sem was held), and on ramfs,
// which has none: the limits of names, values and flags in their order, the sizes the reading
// calls ask for, the "security." rule, and the descriptor forms' bad descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/fcntl.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/file.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;

// What the recording operations were asked last, and what they answer.
struct Asked {
  // Still 0 after a reset and a call when the kernel refused the call before it reached the file
  // system.
  u32 calls;
  char op;            // 's', 'g', 'l', 'r'
  char name[300];
  unsigned int size;
  int flags;
  bool had_value;
  bool sem_held;
  dentry* on;         // the dentry asked about
  int answer;         // 0: the value's length ("abc", 3) for the reading ones
};
Asked asked;

// A free i_sem counts 1; taking it makes 0 and waiters lower it further, so 0 or less means held.
// It does not tell by whom, which is enough while a single task makes the calls.
bool sem_held(dentry* d) { return d->d_inode->i_sem.count.counter <= 0; }

void note(char op, dentry* d, const char* name, unsigned int size, int flags, const void* value) {
  asked.calls++;
  asked.op = op;
  // Copies at most 299 bytes. strncpy adds no terminator when it fills that space; the last byte
  // is then the zero left by the reset. The longest name the kernel lets through, 255 bytes, fits.
  std::strncpy(asked.name, name ? name : "", sizeof asked.name - 1);
  asked.size = size;
  asked.flags = flags;
  asked.had_value = value != nullptr;
  asked.sem_held = sem_held(d);
  asked.on = d;
}

int rec_set(dentry* d, const char* name, const void* value, unsigned int size, int flags) {
  note('s', d, name, size, flags, value);
  return asked.answer;
}
int rec_get(dentry* d, const char* name, void* value, unsigned int size) {
  note('g', d, name, size, 0, value);
  if (asked.answer) return asked.answer;
  // Size 0 asks for the length alone and comes with a null value, so nothing may be copied; the
  // answer is 3 either way.
  if (size) std::memcpy(value, "abc", 3);
  return 3;
}
int rec_list(dentry* d, char* list, unsigned int size) {
  note('l', d, nullptr, size, 0, list);
  if (asked.answer) return asked.answer;
  // Two names, each ended by a zero: 'a', 0, 'b', 0. The fourth byte is the literal's own
  // terminator, hence 4 and not 3.
  if (size) std::memcpy(list, "a\0b", 4);
  return 4;
}
int rec_remove(dentry* d, const char* name) {
  note('r', d, name, 0, 0, nullptr);
  return asked.answer;
}

// Operations not named here stay null. An inode keeps a pointer to this table and not a copy, so
// the table has to outlive the inodes that use it.
const inode_operations recording_iops = [] {
  inode_operations o = {};
  o.setxattr = rec_set;
  o.getxattr = rec_get;
  o.listxattr = rec_list;
  o.removexattr = rec_remove;
  return o;
}();

class Xattr : public files::FilesMachine {
 protected:
  // Driver code: a descriptor of a test-file-system file with the recording operations.
  int open_recording() {
    dentry* d = test_file("x", nullptr);
    d->d_inode->i_op = &recording_iops;
    int fd = install(open_on(d, test_, FILE_FL_RDWR));
    // The open file holds its own reference to the dentry. Without this dput the dentry would stay
    // pinned after the descriptor is closed.
    dput(d);
    return fd;
  }
};

// A name of n bytes: the prefix, then 'n's.
std::string name_of(size_t n, const char* prefix = "") {
  // n includes the prefix: name_of(9, "user.") gives "user.nnnn". A prefix longer than n comes
  // back uncut.
  std::string s(prefix);
  if (s.size() < n) s.append(n - s.size(), 'n');
  return s;
}

// Driver code: a copy of s in kernel memory (a caller's buffer the machine can check), for
// kfree.
char* kcopy(const std::string& s) {
  auto* p = static_cast<char*>(kmalloc(s.size() + 1, GFP_KERNEL));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

TEST_F(Xattr, NamesValuesAndFlagsAreCheckedInTheirOrderBeforeTheFileSystemIsAsked) {
  struct Row {
    const char* label;
    size_t name_len;
    size_t size;
    int flags;
    long expect;
    bool reaches;
  };
  // Names and values sit on both sides of their limits. The row with flags 4 also has a name of
  // length 0, which by itself gives -ERANGE; its -EINVAL shows that the flags are looked at first.
  const Row rows[] = {{"a name of 255 bytes", 255, 3, 0, 0, true},
                      {"a name of 256 bytes", 256, 3, 0, -ERANGE, false},
                      {"an empty name", 0, 3, 0, -ERANGE, false},
                      {"a value of 65,536 bytes", 4, 65536, 0, 0, true},
                      {"a value of 65,537 bytes", 4, 65537, 0, -E2BIG, false},
                      {"flags 3", 4, 3, 3, 0, true},
                      {"flags 4, before the name", 0, 3, 4, -EINVAL, false},
                      {"size 0 passes no value", 4, 0, 0, 0, true}};
  std::string names[std::size(rows)];
  for (size_t i = 0; i < std::size(rows); i++) names[i] = name_of(rows[i].name_len);
  long got[std::size(rows)] = {};
  Asked seen[std::size(rows)] = {};
  run([&] {
    int fd = open_recording();
    // As large as the largest size asked for, so the refusal of 65,537 comes from the limit and
    // not from a short buffer.
    char* value = static_cast<char*>(kmalloc(65537, GFP_KERNEL));
    for (size_t i = 0; i < std::size(rows); i++) {
      asked = {};
      char* name = kcopy(names[i]);
      got[i] = sys_fsetxattr(fd, name, value, rows[i].size, rows[i].flags);
      kfree(name);
      seen[i] = asked;
    }
    kfree(value);
    sys_close((unsigned)fd);
  });
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_EQ(got[i], rows[i].expect) << rows[i].label;
    EXPECT_EQ(seen[i].calls, rows[i].reaches ? 1u : 0u) << rows[i].label;
    if (!rows[i].reaches) continue;
    EXPECT_EQ(seen[i].size, rows[i].size) << rows[i].label;
    EXPECT_EQ(seen[i].flags, rows[i].flags) << rows[i].label;
    // Each row passes the same buffer; with size 0 the kernel hands the file system a null pointer
    // in its place.
    EXPECT_EQ(seen[i].had_value, rows[i].size != 0) << rows[i].label;
    EXPECT_TRUE(seen[i].sem_held) << rows[i].label << ": set under i_sem";
    EXPECT_EQ(std::string(seen[i].name), names[i]) << rows[i].label;
  }
}

TEST_F(Xattr, ReadingCallsAskAtMost64KbAndMapItsRangeErrorToE2big) {
  long length = 0, got = 0, listed = 0, big = 0, big_list = 0, small_range = 0;
  Asked length_asked{}, got_asked{}, big_asked{};
  char out[8] = {};
  const std::string user_name = name_of(9, "user.");
  run([&] {
    int fd = open_recording();
    char* name = kcopy(user_name);
    char* buf = static_cast<char*>(kmalloc(100000, GFP_KERNEL));
    asked = {};
    length = sys_fgetxattr(fd, name, nullptr, 0);
    length_asked = asked;
    got = sys_fgetxattr(fd, name, buf, 10);
    got_asked = asked;
    // Three bytes go into a zeroed array of 8, so out is terminated and compares as a string.
    std::memcpy(out, buf, 3);
    listed = sys_flistxattr(fd, buf, 10);
    // From here on both reading operations answer like a file system whose attribute does not fit
    // the buffer.
    asked.answer = -ERANGE;
    // The size is cut from 100000 to 65536. If the attribute does not fit even that, no larger
    // buffer can help, so the caller gets -E2BIG.
    big = sys_fgetxattr(fd, name, buf, 100000);
    big_asked = asked;
    big_list = sys_flistxattr(fd, buf, 100000);
    // 10 is below the limit, so a retry with a larger buffer could still succeed and -ERANGE
    // passes unchanged.
    small_range = sys_fgetxattr(fd, name, buf, 10);
    asked.answer = 0;
    kfree(name);
    kfree(buf);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(length, 3) << "size 0 answers the length";
  EXPECT_FALSE(length_asked.had_value);
  EXPECT_FALSE(length_asked.sem_held) << "reading takes no lock";
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(out), "abc");
  EXPECT_EQ(got_asked.size, 10u);
  EXPECT_EQ(listed, 4);
  EXPECT_EQ(big_asked.size, 65536u);
  EXPECT_EQ(big, -E2BIG);
  EXPECT_EQ(big_list, -E2BIG);
  EXPECT_EQ(small_range, -ERANGE);
}

TEST_F(Xattr, SecurityNamesNeedTheAdministrationCapability) {
  // Each starts at a value its check refuses: 0 where -EPERM is expected, 1 where 0 is.
  long set = 0, removed = 0, user_set = 1, with_cap = 1;
  u32 reached = 0;
  const std::string sec_name = name_of(12, "security."), user_name = name_of(8, "user.");
  run([&] {
    int fd = open_recording();
    char* sec = kcopy(sec_name);
    char* user = kcopy(user_name);
    u32 caps = current->cap_effective;
    current->cap_effective = caps & ~(1u << CAP_SYS_ADMIN);
    asked = {};
    set = sys_fsetxattr(fd, sec, nullptr, 0, 0);
    removed = sys_fremovexattr(fd, sec);
    // Read before the "user." call, which does reach the file system and would raise the count to
    // 1.
    reached = asked.calls;
    user_set = sys_fsetxattr(fd, user, nullptr, 0, 0);
    current->cap_effective = caps | (1u << CAP_SYS_ADMIN);
    with_cap = sys_fremovexattr(fd, sec);
    current->cap_effective = caps;
    kfree(sec);
    kfree(user);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(set, -EPERM);
  EXPECT_EQ(removed, -EPERM);
  EXPECT_EQ(reached, 0u);
  EXPECT_EQ(user_set, 0);
  EXPECT_EQ(with_cap, 0);
  // asked still describes the last call, the removal made with the capability.
  EXPECT_TRUE(asked.sem_held) << "removal under i_sem";
}

TEST_F(Xattr, RamfsHasNoAttributesAndAClosedDescriptorIsBad) {
  long answers[8] = {};
  const std::string user_name = name_of(9, "user.");
  run([&] {
    int fd = install(open_on(ram_file("r"), ram_, FILE_FL_RDWR));
    char* n = kcopy(user_name);
    char* empty = kcopy("");
    char* buf = static_cast<char*>(kmalloc(16, GFP_KERNEL));
    answers[0] = sys_fsetxattr(fd, n, buf, 1, 0);
    answers[1] = sys_fgetxattr(fd, n, buf, 16);
    answers[2] = sys_flistxattr(fd, buf, 16);
    answers[3] = sys_fremovexattr(fd, n);
    answers[4] = sys_fgetxattr(fd, empty, buf, 16);
    sys_close((unsigned)fd);
    // The same number was valid until the close, so -EBADF here comes from the closed descriptor;
    // name and buffer are unchanged.
    answers[5] = sys_fsetxattr(fd, n, buf, 1, 0);
    answers[6] = sys_fgetxattr(fd, n, buf, 16);
    answers[7] = sys_flistxattr(fd, buf, 16);
    kfree(n);
    kfree(empty);
    kfree(buf);
  });
  EXPECT_EQ(std::vector<long>(answers, answers + 8),
            (std::vector<long>{-EOPNOTSUPP, -EOPNOTSUPP, -EOPNOTSUPP, -EOPNOTSUPP, -ERANGE, -EBADF, -EBADF, -EBADF}))
      << "the name's check comes before the missing operation";
}

// A link on ramfs at /t and the file it names both record what they are asked: the path forms
// ask the file, the "l" forms the link itself.
TEST_F(Xattr, TheLinkFormsAskTheLinkAndNotItsTarget) {
  struct Row {
    const char* label;
    bool of_link;  // asks the link's dentry
  };
  const Row rows[] = {{"setxattr", false}, {"lsetxattr", true}, {"getxattr", false}, {"lgetxattr", true},
                      {"listxattr", false}, {"llistxattr", true}, {"removexattr", false}, {"lremovexattr", true}};
  long got[std::size(rows)] = {};
  bool on_link[std::size(rows)] = {}, on_file[std::size(rows)] = {};
  char ops[std::size(rows)] = {};
  run([&] {
    names::KernelNames k;
    sys_mkdir(k("/t"), 0755);
    sys_mount(k("ramfs"), k("/t"), k("ramfs"), 0, nullptr);
    int fd = (int)sys_open(k("/t/x"), FILE_FL_CREAT | FILE_FL_RDWR, 0644);
    sys_symlink(k("x"), k("/t/l"));
    dentry* file_d = current->files->fd[fd]->f_dentry;
    nameidata nd;
    // Stops at the link instead of following it. nd holds references to the link's dentry and
    // mount until path_release.
    user_path_walk_link(k("/t/l"), &nd);
    dentry* link_d = nd.dentry;
    // The link keeps its own operations (following it needs them) with the recording ones.
    static inode_operations link_ops;
    inode_operations const* link_had = link_d->d_inode->i_op;
    inode_operations const* file_had = file_d->d_inode->i_op;
    link_ops = *link_had;
    link_ops.setxattr = rec_set;
    link_ops.getxattr = rec_get;
    link_ops.listxattr = rec_list;
    link_ops.removexattr = rec_remove;
    link_d->d_inode->i_op = &link_ops;
    file_d->d_inode->i_op = &recording_iops;
    char* link = k("/t/l");
    char* name = k("user.a");
    char* buf = k("0123456789");
    // The same path, /t/l, goes into all eight calls; what differs is whether the link at its end
    // is followed.
    for (size_t i = 0; i < std::size(rows); i++) {
      asked = {};
      switch (i) {
        case 0: got[i] = sys_setxattr(link, name, buf, 1, 0); break;
        case 1: got[i] = sys_lsetxattr(link, name, buf, 1, 0); break;
        case 2: got[i] = sys_getxattr(link, name, buf, 10); break;
        case 3: got[i] = sys_lgetxattr(link, name, buf, 10); break;
        case 4: got[i] = sys_listxattr(link, buf, 10); break;
        case 5: got[i] = sys_llistxattr(link, buf, 10); break;
        case 6: got[i] = sys_removexattr(link, name); break;
        default: got[i] = sys_lremovexattr(link, name); break;
      }
      on_link[i] = asked.on == link_d;
      on_file[i] = asked.on == file_d;
      ops[i] = asked.op;
    }
    // Both inodes get their own tables back before the names are unlinked, so the removal runs on
    // the operations ramfs gave them.
    link_d->d_inode->i_op = link_had;
    file_d->d_inode->i_op = file_had;
    path_release(&nd);
    sys_close((unsigned)fd);
    sys_unlink(k("/t/l"));
    sys_unlink(k("/t/x"));
    sys_umount(k("/t"), MNT_DETACH);
    sys_rmdir(k("/t"));
  });
  // In pairs, as both forms answer alike: 0 for setting and removing, 3 for the length of "abc", 4
  // for the list of two names.
  const long answers[] = {0, 0, 3, 3, 4, 4, 0, 0};
  const char kinds[] = "ssggllrr";
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_EQ(got[i], answers[i]) << rows[i].label;
    EXPECT_EQ(ops[i], kinds[i]) << rows[i].label;
    EXPECT_EQ(on_link[i], rows[i].of_link) << rows[i].label;
    EXPECT_EQ(on_file[i], !rows[i].of_link) << rows[i].label;
  }
}

}  // namespace
