// Locks, leases and the attribute calls on drive files, as programs make them through the
// door: POSIX locks and flock between two opens as on ramfs; a lease taken and given back;
// the attribute calls of a drive file refused with -EOPNOTSUPP after their name checks, even
// for the names the drive keeps in EAs, and a drive directory's slots printing their line.
// None of it changes the host files or the side file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/fcntl.h"
#include "linux/sched.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using door::Door;
using names::addr;
using names::put;

constexpr u32 O_RD = FILE_FL_RDONLY, O_RW = FILE_FL_RDWR;

class ZavfsLocks : public zavfs::ZavfsMachine {};

TEST_F(ZavfsLocks, LocksFlockAndLeasesWorkAsOnRamfsAndLeaveTheDriveAsItWas) {
  write_host("home/l.txt", "0123456789");
  std::string before = host_tree();
  static long got[9];
  EXPECT_EQ(run_program([](sim::ProgramContext& ctx) {
              Door d(ctx);
              u32 path = addr(put(ctx, "/home/l.txt"));
              u32 a = (u32)d.call(nr::sys_open, {path, O_RW, 0});
              auto* l = static_cast<flock64*>(ctx.alloc(sizeof(flock64)));
              *l = {FCNTL_WRLCK, 0, 0, 100, 0};
              got[0] = d.call(nr::sys_fcntl64, {a, FCNTL_SETLK64, addr(l)});
              *l = {FCNTL_RDLCK, 0, 0, 0, 0};
              got[1] = d.call(nr::sys_fcntl64, {a, FCNTL_GETLK64, addr(l)});
              got[2] = l->l_type;
              got[3] = d.call(nr::sys_fcntl, {a, FCNTL_SETLEASE, FCNTL_WRLCK});
              got[4] = d.call(nr::sys_fcntl, {a, FCNTL_GETLEASE, 0});
              got[5] = d.call(nr::sys_fcntl, {a, FCNTL_SETLEASE, FCNTL_UNLCK});
              u32 b = (u32)d.call(nr::sys_open, {path, O_RD, 0});
              got[6] = d.call(nr::sys_flock, {a, FLOCK_SH});
              got[7] = d.call(nr::sys_flock, {b, FLOCK_SH});
              got[8] = d.call(nr::sys_flock, {a, FLOCK_EX | FLOCK_NB});
              d.call(nr::sys_close, {b});
              d.call(nr::sys_close, {a});
              return 0;
            }),
            0);
  EXPECT_EQ(std::vector<long>(got, got + 9),
            (std::vector<long>{0, 0, FCNTL_UNLCK, 0, FCNTL_WRLCK, 0, 0, 0, -EAGAIN}))
      << "its own lock is no conflict; the lease is its own while the file is open once";
  EXPECT_EQ(host_tree(), before);
}

TEST_F(ZavfsLocks, AttributeCallsOfDriveFilesAreRefusedAndDirectoriesPrintTheirLine) {
  write_host("home/x.txt", "x");
  std::string before = host_tree();
  static long file_answers[3][12], dir_answers[4];
  EXPECT_EQ(run_program([](sim::ProgramContext& ctx) {
              Door d(ctx);
              u32 path = addr(put(ctx, "/home/x.txt")), dir = addr(put(ctx, "/home"));
              u32 buf = addr(ctx.alloc(64));
              u32 fd = (u32)d.call(nr::sys_open, {path, O_RW, 0});
              const char* names[] = {"QV_MODE", "user.QV_MODE", "QV_LB_1"};
              for (int n = 0; n < 3; n++) {
                u32 name = addr(put(ctx, names[n]));
                long* a = file_answers[n];
                for (int form = 0; form < 3; form++) {
                  u32 target = form == 2 ? fd : path;
                  a[form] = d.call(nr::sys_setxattr + form, {target, name, buf, 1, 0});
                  a[3 + form] = d.call(nr::sys_getxattr + form, {target, name, buf, 64});
                  a[6 + form] = d.call(nr::sys_listxattr + form, {target, buf, 64});
                  a[9 + form] = d.call(nr::sys_removexattr + form, {target, name});
                }
              }
              d.call(nr::sys_close, {fd});
              u32 name = addr(put(ctx, "user.a"));
              dir_answers[0] = d.call(nr::sys_setxattr, {dir, name, buf, 1, 0});
              dir_answers[1] = d.call(nr::sys_getxattr, {dir, name, buf, 64});
              dir_answers[2] = d.call(nr::sys_listxattr, {dir, buf, 64});
              dir_answers[3] = d.call(nr::sys_removexattr, {dir, name});
              return 0;
            }),
            0);
  for (int n = 0; n < 3; n++)
    EXPECT_EQ(std::vector<long>(file_answers[n], file_answers[n] + 12), std::vector<long>(12, -EOPNOTSUPP))
        << "name " << n;
  EXPECT_EQ(std::vector<long>(dir_answers, dir_answers + 4), std::vector<long>(4, -ENOENT));
  EXPECT_TRUE(printed("entered")) << printk_text();
  EXPECT_EQ(host_tree(), before) << "the side file stays byte for byte the same";
}

}  // namespace
