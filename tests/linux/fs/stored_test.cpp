// Attributes that reach the drive: a small drive-backed type whose inode n stands for the file
// C:\INODEn.REC, its write_inode writing mode, owner, group and modification time into it
// through the ring-0 file helpers and its read_inode reading them back. Changes made through
// notify_change land in the file after a sync, or by themselves through the periodic pass 30
// to 35 seconds after the inode was dirtied; a second machine over the same drive directory
// reads them back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "sim/drives/eastore.h"
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/jiffies.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/writeback.h"
#include "os2/qvsechlp.h"

extern "C" int QVRX_INITCALL_6pdflush_init(void);

namespace {

using namespace tavro;
using vfs::VfsMachine;

constexpr unsigned long kIno = 7;
constexpr u32 kOpenExisting = 0x01, kOpenOrCreate = 0x11;
constexpr u32 kReadOnly = 0x40, kReadWrite = 0x42;  // both deny nothing

// What the file holds, byte for byte.
struct Record {
  u16 mode;
  u32 uid, gid;
  s32 mtime_sec, mtime_nsec;
} __packed;
static_assert(sizeof(Record) == 18);

struct DriveCalls {
  u32 read, written, refused;
  u32 written_at;          // jiffies at the last write
  volatile u32 passes;     // write_super calls: periodic passes over a dirty instance
  volatile u32 passed_at;  // jiffies at the last
  u32 passed_before;       // and at the one before it
  u32 pass_of_write, pass_before_write;  // passed_at and passed_before at the last write
} drive_calls;

void path_of(const inode* i, char* path) { tavro::snprintf(path, 32, "C:\\INODE%lu.REC", (unsigned long)i->i_ino); }

void drive_write_inode(inode* i, int) {
  char path[32];
  path_of(i, path);
  Record r = {i->i_mode, i->i_uid, i->i_gid, i->i_mtime.tv_sec, i->i_mtime.tv_nsec};
  u32 sfn = 0, count = sizeof r;
  if (SecHlpOpen(path, &sfn, kOpenOrCreate, kReadWrite)) {
    drive_calls.refused++;
    return;
  }
  if (SecHlpWrite(sfn, &count, &r, 0, 0) || count != sizeof r) drive_calls.refused++;
  SecHlpClose(sfn);
  drive_calls.written++;
  drive_calls.written_at = jiffies;
  drive_calls.pass_of_write = drive_calls.passed_at;
  drive_calls.pass_before_write = drive_calls.passed_before;
}

// A file that cannot be read makes the bad inode.
void drive_read_inode(inode* i) {
  char path[32];
  path_of(i, path);
  Record r = {};
  u32 sfn = 0, count = sizeof r;
  drive_calls.read++;
  if (SecHlpOpen(path, &sfn, kOpenExisting, kReadOnly)) {
    make_bad_inode(i);
    return;
  }
  u16 rc = SecHlpRead(sfn, &count, &r, 0, 0);
  SecHlpClose(sfn);
  if (rc || count != sizeof r) {
    make_bad_inode(i);
    return;
  }
  i->i_mode = r.mode;
  i->i_uid = r.uid;
  i->i_gid = r.gid;
  i->i_mtime = {r.mtime_sec, r.mtime_nsec};
}

// Keeps the instance dirty, so that every periodic pass shows.
void drive_write_super(super_block*) {
  drive_calls.passes++;
  drive_calls.passed_before = drive_calls.passed_at;
  drive_calls.passed_at = jiffies;
}

const super_operations drive_sops = {.alloc_inode = nullptr, .destroy_inode = nullptr,
                                     .read_inode = drive_read_inode, .dirty_inode = nullptr,
                                     .write_inode = drive_write_inode, .put_inode = nullptr,
                                     .drop_inode = nullptr, .delete_inode = nullptr,
                                     .put_super = nullptr, .write_super = drive_write_super};

int drive_fill_super(super_block* sb, void*, int) {
  sb->s_op = &drive_sops;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  inode* root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_mode = S_IFDIR | 0755;
  sb->s_root = d_alloc_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

super_block* drive_get_sb(file_system_type* type, int flags, const char*, void* data) {
  return get_sb_nodev(type, flags, data, drive_fill_super);
}

file_system_type drive_type = {"testdrive", 0, drive_get_sb, kill_anon_super, nullptr, nullptr, {nullptr, nullptr}};

// Driver code: the instance mounted, and the dentry of inode kIno read from the drive.
dentry* mount_and_read(vfsmount** mnt) {
  drive_type.next = nullptr;
  register_filesystem(&drive_type);
  *mnt = do_kern_mount("testdrive", 0, "testdrive", nullptr);
  if (IS_ERR(*mnt)) return nullptr;
  inode* i = iget_locked((*mnt)->mnt_sb, kIno);
  if (!i) return nullptr;
  if (i->i_state & INODE_NEW) {
    i->i_sb->s_op->read_inode(i);
    unlock_new_inode(i);
  }
  qstr q = vfs::name_of("f");
  dentry* d = d_alloc((*mnt)->mnt_root, &q);
  if (d) d_instantiate(d, i);
  return d;
}

// chmod, chown and utime, as their calls make them.
int change(dentry* d) {
  iattr a = {};
  a.ia_valid = IA_MODE;
  a.ia_mode = S_IFREG | 0600;
  int err = notify_change(d, &a);
  a = {};
  a.ia_valid = IA_UID | IA_GID;
  a.ia_uid = 42;
  a.ia_gid = 43;
  if (!err) err = notify_change(d, &a);
  a = {};
  a.ia_valid = IA_ATIME | IA_MTIME | IA_ATIME_SET | IA_MTIME_SET;
  a.ia_atime = {1000, 0};
  a.ia_mtime = {123456, 789};
  if (!err) err = notify_change(d, &a);
  return err;
}

const Record kBefore = {S_IFREG | 0644, 500, 100, 1, 0};
const Record kAfter = {S_IFREG | 0600, 42, 43, 123456, 789};

std::string bytes_of(const Record& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The drive as VfsMachine::drive_state shows it, but the record file's line and the side
// file's entry for it: a side file that holds nothing else reads as no side file, whether or
// not the record's write made one.
std::string without_record(const std::string& state) {
  std::stringstream in(state), out;
  std::string line;
  bool side = false;
  while (std::getline(in, line)) {
    if (line.rfind("side: ", 0) == 0) {
      side = true;
      line = line.substr(6);
    }
    if (!side && line.rfind("INODE7.REC=", 0) == 0) continue;
    if (side && (line.empty() || line == "(none)")) continue;
    if (side) {
      // A side-file entry starts with its object's name in hexadecimal.
      std::string key = line.substr(0, line.find(' ')), name;
      for (size_t i = 0; i + 1 < key.size(); i += 2) name += (char)std::strtol(key.substr(i, 2).c_str(), nullptr, 16);
      if (name.find("INODE7.REC") != std::string::npos) continue;
    }
    out << line << "\n";
  }
  return out.str();
}

class Stored : public VfsMachine {
 protected:
  explicit Stored(bool tick = false, const door::DriveDir& drive = {})
      : VfsMachine(config(20.0), tick, drive) {
    drive_calls = {};
  }
  void SetUp() override {
    std::ofstream(drive_root() / "INODE7.REC", std::ios::binary) << bytes_of(kBefore);
    boot();
  }
  std::string record() { return contents(drive_root() / "INODE7.REC"); }
};

TEST_F(Stored, ChangesThroughNotifyChangeReachTheFileAtASyncAndNothingElseMoves) {
  vfsmount* mnt = nullptr;
  dentry* d = nullptr;
  run([&] { d = mount_and_read(&mnt); });
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(drive_calls.read, 1u);
  EXPECT_EQ(d->d_inode->i_uid, 500u) << "the record was read";
  std::string before = drive_state();
  int answer = -1;
  run([&] { answer = change(d); });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(drive_calls.written, 0u) << "nothing is written before the sync";
  EXPECT_EQ(record(), bytes_of(kBefore));
  run([] { sync_inodes(1); });
  EXPECT_EQ(drive_calls.written, 1u);
  EXPECT_EQ(drive_calls.refused, 0u);
  EXPECT_EQ(record(), bytes_of(kAfter));
  EXPECT_EQ(without_record(drive_state()), without_record(before));
}

TEST_F(Stored, AnUnreadableRecordMakesTheBadInode) {
  std::filesystem::remove(drive_root() / "INODE7.REC");
  vfsmount* mnt = nullptr;
  dentry* d = nullptr;
  bool bad = false;
  run([&] {
    d = mount_and_read(&mnt);
    bad = d && is_bad_inode(d->d_inode);
  });
  EXPECT_TRUE(bad);
  run([&] {
    mark_inode_dirty_sync(d->d_inode);
    sync_inodes(1);
  });
  EXPECT_EQ(drive_calls.written, 0u);
  EXPECT_FALSE(std::filesystem::exists(drive_root() / "INODE7.REC"));
}

class StoredPeriodically : public Stored {
 protected:
  StoredPeriodically() : Stored(true) {}
};

// The tick, the write-back timer and the pdflush pool, as pdflush_test starts them. A pass
// (one every 1550 ticks) writes the instance's super block first and then the inodes older
// than 30 s: the inode is written by the first pass that finds it that old, 30 to 35 s after
// it was dirtied when the passes come on time; a busy host may bring a pass late, and the age
// at the write is then the host's.
TEST_F(StoredPeriodically, ThePeriodicPassWritesTheInodeAtTheFirstPassAfterItTurnedThirtySecondsOld) {
  vfsmount* mnt = nullptr;
  dentry* d = nullptr;
  ASSERT_EQ(initcall(QVRX_INITCALL_6pdflush_init), 0);
  run([&] {
    page_writeback_init();
    d = mount_and_read(&mnt);
  });
  ASSERT_NE(d, nullptr);
  // Dirtied halfway between two passes (one every 1550 ticks), so that the age at the pass
  // that writes it is far from both ends of the window.
  mnt->mnt_sb->s_dirt = 1;
  ASSERT_TRUE(wait_until([] { return drive_calls.passes != 0; }, 60000));
  u32 pass = drive_calls.passed_at;
  ASSERT_TRUE(wait_until([pass] { return (s32)(jiffies - pass) >= 775; }, 60000));
  u32 dirtied = 0;
  run([&] {
    change(d);
    dirtied = d->d_inode->dirtied_when;
  });
  ASSERT_TRUE(wait_until([] { return drive_calls.written != 0; }, 60000)) << "never written";
  u32 age = drive_calls.written_at - dirtied;
  EXPECT_GE(age, 30u * 310);
  // The pass before the writing one began while the inode was younger than 30 s.
  EXPECT_LE((s32)(drive_calls.pass_before_write - dirtied), (s32)(30u * 310)) << age;
  EXPECT_GE(drive_calls.written_at, drive_calls.pass_of_write);
  EXPECT_EQ(record(), bytes_of(kAfter));
}

// ---- across two machines ----

// The second machine boots over the drive directory, reads the inode back and answers its
// record.
class SecondMachine : public VfsMachine {
 public:
  explicit SecondMachine(const std::filesystem::path& dir) : VfsMachine(config(20.0), false, {dir, true}) {}
  void TestBody() override {}
  Record read_back() {
    Record r = {};
    boot();
    vfsmount* mnt = nullptr;
    run([&] {
      dentry* d = mount_and_read(&mnt);
      if (d && !is_bad_inode(d->d_inode))
        r = {d->d_inode->i_mode, d->d_inode->i_uid, d->d_inode->i_gid, d->d_inode->i_mtime.tv_sec,
             d->d_inode->i_mtime.tv_nsec};
    });
    return r;
  }
};

class StoredAcrossMachines : public Stored {
 public:
  static void SetUpTestSuite() {
    door::second_machine::fork_child([](const std::filesystem::path& dir) {
      Record r = SecondMachine(dir).read_back();
      return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    });
  }

 protected:
  StoredAcrossMachines() : Stored(false, {{}, true}) {}
};

TEST_F(StoredAcrossMachines, ASecondMachineOverTheSameDriveReadsTheAttributesBack) {
  vfsmount* mnt = nullptr;
  dentry* d = nullptr;
  run([&] {
    d = mount_and_read(&mnt);
    change(d);
    sync_inodes(1);
  });
  ASSERT_EQ(record(), bytes_of(kAfter));
  shutdown(0);
  shutdown(1);
  bool ended_well = false;
  std::string answer = door::second_machine::ask(drive_root(), &ended_well);
  sim::remove_drive_root(drive_root().string());
  ASSERT_EQ(answer.size(), sizeof(Record)) << "the second machine answered nothing";
  EXPECT_TRUE(ended_well);
  Record got;
  std::memcpy(&got, answer.data(), sizeof got);
  EXPECT_EQ(bytes_of(got), bytes_of(kAfter));
}

}  // namespace
