// The shared records of the file system as loadable modules are compiled against them: every
// field at the offset its predecessors' widths give, and no locked word of a real object
// across a 64-byte line.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "linux/err.h"
#include "linux/mount.h"

namespace {

using namespace tavro;

// Hand-written widths are checked here against the offsets and sizes the compiler gives, then the
// addresses of live objects are checked against 64-byte lines. records() builds one Record per
// structure, each holding its Fields in declaration order, and the first test walks those lists
// with a running sum. Two short tests need no machine: one pins the range of error pointers, the
// other the initial value of static locks. The LockedWords tests boot a machine, allocate inside
// run(), and inspect the addresses afterwards from the test's own side.
struct Field {
  const char* name;
  u32 offset;
  // Typed in by hand, not taken with sizeof, so a member whose type changes width shows up as a
  // wrong offset in the field after it.
  u32 width;
};

// The stringized member name becomes the label in failure messages. Only the offset comes from the
// compiler; the width stays the caller's independent claim.
#define FIELD(type, member, width) Field{#member, (u32)offsetof(type, member), width}

struct Record {
  const char* name;
  u32 size;
  // Must list every member in declaration order: a member left out makes the next offset larger
  // than the running sum.
  std::vector<Field> fields;
};

// The widths imply packed layouts. In inode, i_mode takes 2 bytes at 32, so i_nlink must sit at
// 34, where natural alignment would move it to 36. When a member is added, removed or resized,
// change its entry here and the total in the size table of the test below.
std::vector<Record> records() {
  return {
      {"inode", sizeof(inode),
       {FIELD(inode, i_hash, 8), FIELD(inode, i_list, 8), FIELD(inode, i_dentry, 8), FIELD(inode, i_ino, 4),
        FIELD(inode, i_count, 4), FIELD(inode, i_mode, 2), FIELD(inode, i_nlink, 4), FIELD(inode, i_uid, 4),
        FIELD(inode, i_gid, 4), FIELD(inode, i_rdev, 4), FIELD(inode, i_size, 8), FIELD(inode, i_atime, 8),
        FIELD(inode, i_mtime, 8), FIELD(inode, i_ctime, 8), FIELD(inode, i_blkbits, 4), FIELD(inode, i_blksize, 4),
        FIELD(inode, i_version, 4), FIELD(inode, i_blocks, 4), FIELD(inode, i_bytes, 2), FIELD(inode, i_lock, 4),
        FIELD(inode, i_sem, 20), FIELD(inode, i_alloc_sem, 16), FIELD(inode, i_op, 4), FIELD(inode, i_fop, 4),
        FIELD(inode, i_sb, 4), FIELD(inode, i_flock, 4), FIELD(inode, i_mapping, 4), FIELD(inode, i_data, 96),
        FIELD(inode, i_devices, 8), FIELD(inode, i_pipe, 4), FIELD(inode, i_bdev, 4), FIELD(inode, i_cdev, 4),
        FIELD(inode, i_cindex, 4), FIELD(inode, i_dnotify_mask, 4), FIELD(inode, i_dnotify, 4),
        FIELD(inode, i_state, 4), FIELD(inode, dirtied_when, 4), FIELD(inode, i_flags, 4), FIELD(inode, i_sock, 1),
        FIELD(inode, i_writecount, 4), FIELD(inode, i_security, 4), FIELD(inode, i_generation, 4),
        FIELD(inode, u, 4), FIELD(inode, i_size_seqcount, 4)}},
      {"address_space", sizeof(address_space),
       {FIELD(address_space, host, 4), FIELD(address_space, page_tree, 12), FIELD(address_space, tree_lock, 4),
        FIELD(address_space, nrpages, 4), FIELD(address_space, writeback_index, 4), FIELD(address_space, a_ops, 4),
        FIELD(address_space, i_mmap, 8), FIELD(address_space, i_mmap_shared, 8),
        FIELD(address_space, i_shared_sem, 20), FIELD(address_space, truncate_count, 4),
        FIELD(address_space, flags, 4), FIELD(address_space, backing_dev_info, 4),
        FIELD(address_space, private_lock, 4), FIELD(address_space, private_list, 8),
        FIELD(address_space, assoc_mapping, 4)}},
      {"qstr", sizeof(qstr), {FIELD(qstr, name, 4), FIELD(qstr, len, 4), FIELD(qstr, hash, 4)}},
      {"dentry", sizeof(dentry),
       {FIELD(dentry, d_count, 4), FIELD(dentry, d_lock, 4), FIELD(dentry, d_vfs_flags, 4), FIELD(dentry, d_inode, 4),
        FIELD(dentry, d_lru, 8), FIELD(dentry, d_child, 8), FIELD(dentry, d_subdirs, 8), FIELD(dentry, d_alias, 8),
        FIELD(dentry, d_time, 4), FIELD(dentry, d_op, 4), FIELD(dentry, d_sb, 4), FIELD(dentry, d_flags, 4),
        FIELD(dentry, d_mounted, 4), FIELD(dentry, d_fsdata, 4), FIELD(dentry, d_rcu, 16), FIELD(dentry, d_cookie, 4),
        FIELD(dentry, d_move_count, 4), FIELD(dentry, d_qstr, 4), FIELD(dentry, d_parent, 4),
        FIELD(dentry, d_name, 12), FIELD(dentry, d_hash, 8), FIELD(dentry, d_bucket, 4), FIELD(dentry, d_iname, 24)}},
      {"file", sizeof(file),
       {FIELD(file, f_list, 8), FIELD(file, f_dentry, 4), FIELD(file, f_vfsmnt, 4), FIELD(file, f_op, 4),
        FIELD(file, f_count, 4), FIELD(file, f_flags, 4), FIELD(file, f_mode, 2), FIELD(file, f_pos, 8),
        FIELD(file, f_owner, 24), FIELD(file, f_uid, 4), FIELD(file, f_gid, 4), FIELD(file, f_error, 4),
        FIELD(file, f_ra, 44), FIELD(file, f_version, 4), FIELD(file, f_security, 4), FIELD(file, private_data, 4),
        FIELD(file, f_mapping, 4)}},
      {"fown_struct", sizeof(fown_struct),
       {FIELD(fown_struct, lock, 4), FIELD(fown_struct, pid, 4), FIELD(fown_struct, uid, 4),
        FIELD(fown_struct, euid, 4), FIELD(fown_struct, signum, 4), FIELD(fown_struct, security, 4)}},
      {"super_block", sizeof(super_block),
       {FIELD(super_block, s_list, 8), FIELD(super_block, s_dev, 4), FIELD(super_block, s_blocksize, 4),
        FIELD(super_block, s_old_blocksize, 4), FIELD(super_block, s_blocksize_bits, 1),
        FIELD(super_block, s_dirt, 1), FIELD(super_block, s_maxbytes, 8), FIELD(super_block, s_type, 4),
        FIELD(super_block, s_op, 4), FIELD(super_block, dq_op, 4), FIELD(super_block, s_qcop, 4),
        FIELD(super_block, s_export_op, 4), FIELD(super_block, s_flags, 4), FIELD(super_block, s_magic, 4),
        FIELD(super_block, s_root, 4), FIELD(super_block, s_umount, 16), FIELD(super_block, s_lock, 20),
        FIELD(super_block, s_count, 4), FIELD(super_block, s_syncing, 4), FIELD(super_block, s_need_sync_fs, 4),
        FIELD(super_block, s_active, 4), FIELD(super_block, s_security, 4), FIELD(super_block, s_dirty, 8),
        FIELD(super_block, s_io, 8), FIELD(super_block, s_anon, 4), FIELD(super_block, s_files, 8),
        FIELD(super_block, s_bdev, 4), FIELD(super_block, s_instances, 8), FIELD(super_block, s_dquot, 148),
        FIELD(super_block, s_frozen, 4), FIELD(super_block, s_wait_unfrozen, 12), FIELD(super_block, s_id, 32),
        FIELD(super_block, s_fs_info, 4), FIELD(super_block, s_vfs_rename_sem, 20)}},
      {"vfsmount", sizeof(vfsmount),
       {FIELD(vfsmount, mnt_hash, 8), FIELD(vfsmount, mnt_parent, 4), FIELD(vfsmount, mnt_mountpoint, 4),
        FIELD(vfsmount, mnt_root, 4), FIELD(vfsmount, mnt_sb, 4), FIELD(vfsmount, mnt_mounts, 8),
        FIELD(vfsmount, mnt_child, 8), FIELD(vfsmount, mnt_count, 4), FIELD(vfsmount, mnt_flags, 4),
        FIELD(vfsmount, mnt_devname, 4), FIELD(vfsmount, mnt_list, 8)}},
      {"file_system_type", sizeof(file_system_type),
       {FIELD(file_system_type, name, 4), FIELD(file_system_type, fs_flags, 4), FIELD(file_system_type, get_sb, 4),
        FIELD(file_system_type, kill_sb, 4), FIELD(file_system_type, owner, 4), FIELD(file_system_type, next, 4),
        FIELD(file_system_type, fs_supers, 8)}},
      {"kstatfs", sizeof(kstatfs),
       {FIELD(kstatfs, f_type, 4), FIELD(kstatfs, f_bsize, 4), FIELD(kstatfs, f_blocks, 4), FIELD(kstatfs, f_bfree, 4),
        FIELD(kstatfs, f_bavail, 4), FIELD(kstatfs, f_files, 4), FIELD(kstatfs, f_ffree, 4), FIELD(kstatfs, f_fsid, 8),
        FIELD(kstatfs, f_namelen, 4), FIELD(kstatfs, f_frsize, 4), FIELD(kstatfs, f_spare, 20)}},
      {"ustat", sizeof(ustat),
       {FIELD(ustat, f_tfree, 4), FIELD(ustat, f_tinode, 4), FIELD(ustat, f_fname, 6), FIELD(ustat, f_fpack, 6)}},
      {"block_device", sizeof(block_device),
       {FIELD(block_device, bd_dev, 4), FIELD(block_device, bd_inode, 4), FIELD(block_device, bd_openers, 4),
        FIELD(block_device, bd_sem, 20), FIELD(block_device, bd_mount_sem, 20), FIELD(block_device, bd_inodes, 8),
        FIELD(block_device, bd_holder, 4), FIELD(block_device, bd_holders, 4), FIELD(block_device, bd_contains, 4),
        FIELD(block_device, bd_block_size, 4), FIELD(block_device, bd_part, 4), FIELD(block_device, bd_part_count, 4),
        FIELD(block_device, bd_invalidated, 4), FIELD(block_device, bd_disk, 4), FIELD(block_device, bd_list, 8),
        FIELD(block_device, bd_private, 4)}},
  };
}

TEST(Records, EveryFieldFollowsThePreviousOneWithoutAGap) {
  // Totals stated separately from the widths, in the same order as records(). For qstr, 4 + 4 + 4
  // = 12.
  const std::pair<const char*, u32> sizes[] = {{"inode", 321}, {"address_space", 96}, {"qstr", 12},
                                               {"dentry", 152}, {"file", 134}, {"fown_struct", 24},
                                               {"super_block", 378}, {"vfsmount", 60}, {"file_system_type", 32},
                                               {"kstatfs", 64}, {"ustat", 20}, {"block_device", 104}};
  std::vector<Record> all = records();
  // Stops the test on a mismatch, because the loop indexes both lists with the same r.
  ASSERT_EQ(all.size(), std::size(sizes));
  for (size_t r = 0; r < all.size(); r++) {
    const Record& rec = all[r];
    // Compares the characters, not the pointers, and catches the two lists falling out of step
    // before sizes are blamed on the wrong record.
    EXPECT_STREQ(rec.name, sizes[r].first);
    EXPECT_EQ(rec.size, sizes[r].second) << rec.name;
    u32 at = 0;
    for (const Field& f : rec.fields) {
      // The sum is not corrected after a mismatch, so one gap usually makes the later fields of
      // that record fail too; the first failure reported is the one to look at.
      EXPECT_EQ(f.offset, at) << rec.name << "." << f.name;
      at += f.width;
    }
    // The loop only tests where fields begin, so padding after the last field, or a last field
    // with the wrong width, is caught here.
    EXPECT_EQ(at, rec.size) << rec.name << ": the fields end at the record's end";
  }
}

TEST(Records, ErrorPointersAreTheLast999Addresses) {
  // Both sides of the boundary are covered: with 32-bit addresses -999 is 0xFFFFFC19, the lowest
  // error, and -1000 is 0xFFFFFC18, an ordinary pointer. Zero is no error either, so IS_ERR does
  // not replace a null check.
  const std::pair<long, bool> cases[] = {{-1, true}, {-999, true}, {-1000, false}, {-4096, false}, {0, false}};
  for (auto& [value, error] : cases) EXPECT_EQ(IS_ERR(ERR_PTR(value)), error) << value;
}

TEST(Records, StaticLocksStartFree) {
  // The value 1 means free. No machine is booted, so this reads what static initialization left.
  // The u32{} copies the word first, so that the macro binds its reference to a temporary and not
  // to the member.
  for (const spinlock_t* l : {&inode_lock, &sb_lock, &files_lock}) EXPECT_EQ(u32{l->lock}, 1u);
  EXPECT_EQ(u32{dcache_lock.lock}, 1u);
  EXPECT_EQ(u32{rename_lock.lock.lock}, 1u);
  EXPECT_EQ(u32{vfsmount_lock.lock}, 1u);
}

// A word at addr of width 4 within one 64-byte line.
bool within_line(const void* addr) { return reinterpret_cast<u32>(addr) % 64 <= 60; }

// On x86 a locked instruction whose operand crosses a cache line locks the bus instead of the one
// line, which is far slower and faults on systems set to trap it. Packed fields can land on such
// addresses, so real allocations are checked, not just offsets.
class LockedWords : public vfs::VfsMachine {};

TEST_F(LockedWords, NoneOfARealDentryStraddlesALine) {
  boot();
  dentry* made[40];
  // All forty stay allocated together, so each has its own address and the check sees many
  // placements, not one slot reused.
  run([&] {
    qstr q = vfs::name_of("w");
    for (dentry*& d : made) d = d_alloc(nullptr, &q);
  });
  for (dentry* d : made) {
    // Ends the test before the member addresses below are formed from a null pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(within_line(&d->d_count));
    EXPECT_TRUE(within_line(&d->d_lock));
  }
}

TEST_F(LockedWords, NoneOfARealInodeStraddlesALine) {
  boot();
  // Static storage starts it zeroed and keeps it alive after the test returns, as the inodes are
  // not freed here.
  static super_block sb;
  inode* made[40];
  run([&] {
    for (inode*& i : made) i = new_inode(&sb);
  });
  for (inode* i : made) {
    ASSERT_NE(i, nullptr);
    // Kept by hand: a new locked word in inode or in its embedded i_data needs an entry. The casts
    // give the list one element type. Offsets alone decide little: i_alloc_sem starts at 124, so
    // in an inode on a 64-byte boundary its first word is at 60, the last position that fits,
    // while i_writecount at 301 is at 45, not even a multiple of 4.
    for (const void* w : {(const void*)&i->i_count, (const void*)&i->i_lock, (const void*)&i->i_sem.count,
                          (const void*)&i->i_sem.wait.lock, (const void*)&i->i_alloc_sem.count,
                          (const void*)&i->i_alloc_sem.wait_lock, (const void*)&i->i_data.tree_lock,
                          (const void*)&i->i_data.i_shared_sem.count, (const void*)&i->i_data.i_shared_sem.wait.lock,
                          (const void*)&i->i_data.truncate_count, (const void*)&i->i_data.private_lock,
                          (const void*)&i->i_writecount})
      EXPECT_TRUE(within_line(w)) << w;
  }
}

TEST_F(LockedWords, NoneOfARealFileStraddlesALine) {
  boot();
  file* made[40];
  run([&] {
    for (file*& f : made) f = get_empty_filp();
  });
  for (file* f : made) {
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(within_line(&f->f_count));
    // The lock is at offset 38, because f_mode is only 2 bytes wide. A 4-byte aligned file is
    // therefore not enough: one starting 24 bytes into a line would put this word at 62, across
    // the boundary, while f_count at 20 would still fit at 44.
    EXPECT_TRUE(within_line(&f->f_owner.lock));
  }
}

}  // namespace
