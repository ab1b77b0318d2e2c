// Opening and closing at the kernel's level: dentry_open's refusals (no file object at the
// limit, writing denied, a module on its way out, a failing open operation, O_DIRECT without
// direct I/O) give back everything they took; the descriptor reservation and its messages;
// close reports a file's pending error once and its flush's answer; the large-file check.
#include <gtest/gtest.h>

#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/fs/lf_interim.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// A plain name for the machine's fixture, from which Refusals and OpenByName derive.
class Open : public files::FilesMachine {};

// What an inode and its dentry hold, to see that a refused open gave everything back.
struct Held {
  // The first three are absolute counts, so a test compares two snapshots rather than fixed
  // numbers.
  int d_count, mnt_count, writecount;
  // True when the super block's list holds at least one file, whichever it is. A file that stays
  // open through both snapshots therefore keeps it true in both.
  bool on_s_files;
  bool operator==(const Held&) const = default;
};

// Googletest finds this by argument-dependent lookup and prints a failed comparison with it
// instead of the raw bytes.
void PrintTo(const Held& h, std::ostream* os) {
  *os << "{dentry " << h.d_count << ", mount " << h.mnt_count << ", writers " << h.writecount
      << (h.on_s_files ? ", a file on s_files}" : "}");
}

// Reads four places that an open changes: the dentry, the mount, the inode and the super block.
// The dentry must have its inode, which leads to the last two.
Held held(dentry* d, vfsmount* mnt) {
  super_block* sb = d->d_inode->i_sb;
  return {atomic_read(&d->d_count), atomic_read(&mnt->mnt_count), atomic_read(&d->d_inode->i_writecount),
          !list_empty(&sb->s_files)};
}

// The open operation a case gives the test file, and what it saw.
int open_answer;
// Counts up over the whole run, so a test that reads it sets it to zero first.
int opened_calls;
// Zero lets the open go on; a negative errno makes it fail after the file object and its
// references have been taken.
int open_op(inode*, file*) {
  opened_calls++;
  return open_answer;
}
// Static storage starts it at zero, so a reference count other than 0 after the open means that
// the open left one behind.
module going_module;

// One way to be refused: the flags to open with, the state to prepare and the errno expected back.
struct Refusal {
  const char* label;
  int flags;
  long expect;
  bool deny_writes;    // a mapped program holds the inode
  bool at_file_limit;  // nr_files at max_files, no administrator capability
  bool failing_open;   // the open operation answers -EIO
  bool direct;         // O_DIRECT on a mapping without direct I/O
};

class Refusals : public Open, public ::testing::WithParamInterface<Refusal> {};

// Takes a snapshot on either side of the refused open and wants them equal. Whatever the
// preparation itself holds is in both snapshots and cancels out.
TEST_P(Refusals, GiveBackTheDentryTheMountTheWriterCountAndTheFile) {
  const Refusal& c = GetParam();
  static file_operations fops;
  // The table is static and outlives a case, so it is emptied here; otherwise the open operation
  // set by one case would still be there in the next.
  fops = {};
  if (c.failing_open) fops.open = open_op;
  open_answer = -EIO;
  Held before{}, after{};
  long answer = 0;
  u32 filp_before = 0, filp_after = 0;
  run([&] {
    dentry* d = test_file("f", &fops);
    file* holder = nullptr;
    if (c.deny_writes) {
      // Opened for reading, so that it does not count as a writer itself. Denying writes then
      // takes i_writecount from 0 to -1, and a negative count is what refuses a writer.
      holder = open_on(d, test_, FILE_FL_RDONLY);
      deny_write_access(holder);
    }
    // Taken after the holder exists, so its references and its -1 belong to the state that must
    // come back.
    before = held(d, test_);
    filp_before = objects_in_use(filp_cachep);
    s32 max_files = files_stat.max_files;
    u32 caps = current->cap_effective;
    if (c.at_file_limit) {
      // With the limit equal to the number of files in use, the very next file is one too many,
      // however many the machine already has open.
      files_stat.max_files = files_stat.nr_files;
      // CAP_SYS_ADMIN is a bit number, hence the shift. The capability has to go because its
      // holder may pass the limit.
      current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    }
    file* f = open_on(d, test_, c.flags);
    // The refusal comes back as an error pointer; PTR_ERR turns it into the negative errno that
    // the table lists.
    answer = IS_ERR(f) ? PTR_ERR(f) : 0;
    // The limit is global to the machine and the capabilities belong to the task, so both are put
    // back straight after the one open they were changed for.
    files_stat.max_files = max_files;
    current->cap_effective = caps;
    after = held(d, test_);
    filp_after = objects_in_use(filp_cachep);
    if (holder) {
      // Undoes deny_write_access by hand, from -1 back to 0, while the holder still keeps the
      // inode.
      atomic_inc(&d->d_inode->i_writecount);
      fput(holder);
    }
    dput(d);
  });
  EXPECT_EQ(answer, c.expect);
  EXPECT_EQ(after, before);
  // Equal counts of objects in the file cache show that the file object taken for the open was
  // freed too.
  EXPECT_EQ(filp_after, filp_before);
}

// The last two cases open for reading and writing, so they raise the writer count before they fail
// and must lower it again. The label becomes the end of the test's name, which is why it is a
// single word.
INSTANTIATE_TEST_SUITE_P(
    Open, Refusals,
    ::testing::Values(Refusal{"WritingWhileAProgramRunsFromIt", (int)FILE_FL_WRONLY, -ETXTBSY, true, false, false, false},
                      Refusal{"NoFileAtTheLimitWithoutTheCapability", (int)FILE_FL_RDONLY, -ENFILE, false, true, false, false},
                      Refusal{"AFailingOpenOperation", (int)FILE_FL_RDWR, -EIO, false, false, true, false},
                      Refusal{"DirectWithoutDirectIo", (int)(FILE_FL_RDWR | FILE_FL_DIRECT), -EINVAL, false, false, false, true}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.label); });

// The counterparts of two refusals: the same preparation, but an open that must pass.
TEST_F(Open, ReadingIsStillAllowedWhileWritingIsDeniedAndTheCapabilityPassesTheLimit) {
  // The starting 1 is neither success nor an errno, so a body that did not run cannot pass.
  long reading = 1, privileged = 1;
  run([&] {
    dentry* d = test_file("f", nullptr);
    file* holder = open_on(d, test_, FILE_FL_RDONLY);
    deny_write_access(holder);
    file* r = open_on(d, test_, FILE_FL_RDONLY);
    reading = IS_ERR(r) ? PTR_ERR(r) : 0;
    if (!IS_ERR(r)) fput(r);
    s32 max_files = files_stat.max_files;
    // The limit is reached here too, but the task keeps its capabilities, and that alone makes the
    // difference.
    files_stat.max_files = files_stat.nr_files;
    file* p = open_on(d, test_, FILE_FL_RDONLY);
    files_stat.max_files = max_files;
    privileged = IS_ERR(p) ? PTR_ERR(p) : 0;
    if (!IS_ERR(p)) fput(p);
    atomic_inc(&d->d_inode->i_writecount);
    fput(holder);
    dput(d);
  });
  EXPECT_EQ(reading, 0);
  EXPECT_EQ(privileged, 0);
}

// The module's state makes taking a reference on it fail. The open then succeeds with f_op null,
// so the open operation is not called and there is no reference to drop later.
TEST_F(Open, AModuleOnItsWayOutLendsNoOperationsAndItsCountStays) {
  static file_operations fops;
  fops = {};
  fops.owner = &going_module;
  fops.open = open_op;
  going_module.state = MODULE_STATE_GOING;
  opened_calls = 0;
  open_answer = 0;
  bool no_ops = false;
  unsigned int refs = 1;
  u32 flags = 0;
  long read = 0;
  run([&] {
    // CREAT, EXCL, NOCTTY and TRUNC matter only while opening and must be gone from f_flags;
    // NONBLOCK must stay. RDONLY is zero, so NONBLOCK alone is the whole expected value.
    file* f = open_on(test_file("f", &fops), test_, (int)(FILE_FL_RDONLY | FILE_FL_CREAT | FILE_FL_EXCL |
                                                          FILE_FL_NOCTTY | FILE_FL_TRUNC | FILE_FL_NONBLOCK));
    no_ops = !IS_ERR(f) && f->f_op == nullptr;
    refs = module_refcount(&going_module);
    if (!IS_ERR(f)) {
      flags = f->f_flags;
      char buf[4];
      loff_t pos = 0;
      read = vfs_read(f, buf, sizeof buf, &pos);
      fput(f);
    }
  });
  EXPECT_TRUE(no_ops);
  EXPECT_EQ(opened_calls, 0);
  EXPECT_EQ(refs, 0u);
  EXPECT_EQ(flags, FILE_FL_NONBLOCK) << "the opening-only flags are cleared";
  EXPECT_EQ(read, -EINVAL) << "a file without operations cannot be read";
}

TEST_F(Open, TheFileOfAnOpenIsOnItsInstancesListWithItsModeAndTheWriterCounted) {
  Held while_open{}, closed{};
  // 9 is not a possible outcome here, so the 0 expected below must have been read from the file.
  u16 mode = 0, none = 9;
  run([&] {
    dentry* d = test_file("f", nullptr);
    file* f = open_on(d, test_, FILE_FL_RDWR);
    // The mode bits are the access mode plus one, cut to two bits: 2 + 1 = 3 sets read and write,
    // while 3 + 1 = 4 leaves neither.
    file* n = open_on(d, test_, 3);
    mode = f->f_mode;
    none = n->f_mode;
    while_open = held(d, test_);
    fput(n);
    fput(f);
    closed = held(d, test_);
    dput(d);
  });
  EXPECT_EQ(mode, FILE_MODE_READ | FILE_MODE_WRITE);
  EXPECT_EQ(none, 0) << "access mode 3 gives neither read nor write";
  EXPECT_EQ(while_open.writecount, 1) << "only the writing file counts";
  EXPECT_TRUE(while_open.on_s_files);
  EXPECT_EQ(closed.writecount, 0);
  EXPECT_FALSE(closed.on_s_files);
  // Each of the two files held one reference on the dentry, and both are gone.
  EXPECT_EQ(closed.d_count, while_open.d_count - 2);
}

// A flush operation that answers what the test asks.
int flush_answer;
// Runs at every close of a descriptor, not only at the last one, which is what lets the test tell
// three closes apart.
int flush_op(file*) { return flush_answer; }

// Three descriptors share one file and so one f_error. The first close takes the error and clears
// it, the second has only the flush's answer left to give, and the third finds neither.
TEST_F(Open, CloseReportsAPendingErrorOnceThenTheFlushAnswerAndClosesAnyway) {
  static file_operations fops;
  fops = {};
  fops.flush = flush_op;
  long first = 0, second = 0, third = 0, again = 0;
  run([&] {
    file* f = open_on(test_file("f", &fops), test_, FILE_FL_RDONLY);
    // The table is empty, so this is descriptor 0 and the two copies are 1 and 2, the numbers
    // closed below.
    int fd = install(f);
    sys_dup((unsigned int)fd);
    sys_dup((unsigned int)fd);
    f->f_error = -EIO;
    flush_answer = -ENOSPC;
    first = sys_close(0);
    second = sys_close(1);
    flush_answer = 0;
    third = sys_close(2);
    // The same number again: the close before it emptied the slot.
    again = sys_close(2);
  });
  EXPECT_EQ(first, -EIO) << "the pending error, before the flush's";
  EXPECT_EQ(second, -ENOSPC) << "the error was reported once";
  EXPECT_EQ(third, 0);
  EXPECT_EQ(again, -EBADF);
}

TEST_F(Open, AReservedSlotThatHoldsAFileIsReportedAndClearedAndInstallingOverAFileIsABug) {
  int fd = -1;
  bool cleared = false, kept = false;
  run([&] {
    file* f = open_on(test_file("f", nullptr), test_, FILE_FL_RDONLY);
    files_struct* t = current->files;
    // A slot left filled behind a free bit, as only a fault elsewhere could leave it.
    t->fd[5] = f;
    // The search for a free number starts at this hint, so it meets slot 5 although 0 to 4 are
    // free as well.
    t->next_fd = 5;
    fd = get_unused_fd();
    cleared = t->fd[5] == nullptr;
    fd_install((unsigned int)fd, f);
    fd_install((unsigned int)fd, f);  // refused: the slot is taken
    kept = t->fd[5] == f;
    // The hand-filled slot took no reference and the second install was refused, so the file has
    // just the one from its open and a single close releases it.
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(fd, 5);
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(printed("get_unused_fd: slot 5 not NULL!"));
  EXPECT_TRUE(printed("BUG"));
}

TEST_F(Open, AClosedDescriptorIsTheNextOneAndFailedReservationsLowerTheHint) {
  int first = -1, reused = -1, after_put = -1;
  run([&] {
    dentry* d = ram_file("f");
    install(open_on(d, ram_, FILE_FL_RDONLY));  // 0
    install(open_on(d, ram_, FILE_FL_RDONLY));  // 1
    first = install(open_on(d, ram_, FILE_FL_RDONLY));  // 2
    // Lowers the hint from 3 to 1. The next open takes 1, and the reservation after it steps over
    // the used 2 and gets 3.
    sys_close(1);
    reused = install(open_on(d, ram_, FILE_FL_RDONLY));
    int reserved = get_unused_fd();  // 3
    // Giving 3 back must lower the hint again; if it stayed at 4, the next reservation would
    // answer 4.
    put_unused_fd((unsigned int)reserved);
    after_put = get_unused_fd();
    put_unused_fd((unsigned int)after_put);
    // Only 0, 1 and 2 carry files; 3 was reserved twice and given back twice.
    for (unsigned int i = 0; i < 3; i++) sys_close(i);
    dput(d);
  });
  EXPECT_EQ(first, 2);
  EXPECT_EQ(reused, 1);
  EXPECT_EQ(after_put, 3);
}

TEST_F(Open, TheLargeFileCheckRefusesFilesPast2GbWithoutTheFlag) {
  int small = 1, large = 1, allowed = 1;
  run([&] {
    dentry* d = test_file("f", nullptr);
    file* f = open_on(d, test_, FILE_FL_RDONLY);
    inode* i = d->d_inode;
    // 0x7FFFFFFF is 2^31 - 1, the largest size allowed without the flag; the next case is one byte
    // more. Only the inode's size field changes, no data is written.
    i_size_write(i, 0x7FFFFFFF);
    small = generic_file_open(i, f);
    i_size_write(i, 0x80000000LL);
    large = generic_file_open(i, f);
    f->f_flags |= FILE_FL_LARGEFILE;
    allowed = generic_file_open(i, f);
    // Put back before the inode is let go, since no data stands behind the size.
    i_size_write(i, 0);
    fput(f);
    dput(d);
  });
  EXPECT_EQ(small, 0);
  EXPECT_EQ(large, -EFBIG);
  EXPECT_EQ(allowed, 0);
}

}  // namespace

// ---- opening by name ----

// Opens of names under /t, a ramfs mounted there by the test, as a kernel task makes them.
class OpenByName : public Open {
 protected:
  // body on a kernel task with /t mounted (with the mount flags) and a kernel name buffer.
  void on_t(u32 mount_flags, const std::function<void(names::KernelNames&)>& body) {
    // The mount must come off before its directory can be removed. MNT_DETACH takes it off even if
    // the body left something open in it.
    run([&] {
      names::KernelNames k;
      sys_mkdir(k("/t"), 0755);
      sys_mount(k("ramfs"), k("/t"), k("ramfs"), mount_flags, nullptr);
      body(k);
      sys_umount(k("/t"), MNT_DETACH);
      sys_rmdir(k("/t"));
    });
  }
};

// The answer of an open, and the next descriptor an open would get after it.
struct Opened {
  long answer;
  int next_fd;
};

// Shows whether an open leaked its descriptor. A successful one is closed first, so in either case
// the probe should get the number the open was given; a refused open that kept 0 would make the
// probe answer 1.
Opened open_and_next(const char* name, int flags, int mode = 0) {
  Opened o{sys_open(name, flags, mode), -1};
  if (o.answer >= 0) sys_close((unsigned int)o.answer);
  // Reserved only to learn the number, then handed back, so a second call starts from the same
  // table.
  o.next_fd = get_unused_fd();
  put_unused_fd((unsigned int)o.next_fd);
  return o;
}

TEST_F(OpenByName, WritingARunningProgramsFileIsBusyAndGivesItsDescriptorBack) {
  Opened busy{}, reading{};
  on_t(0, [&](names::KernelNames& k) {
    char* f = k("/t/f");
    sys_close((unsigned int)sys_open(f, (int)(FILE_FL_CREAT | FILE_FL_WRONLY), 0644));
    // filp_open gives a file without a descriptor, so 0 stays free for the opens under test.
    file* program = filp_open(f, (int)FILE_FL_RDONLY, 0);
    deny_write_access(program);
    busy = open_and_next(f, (int)FILE_FL_WRONLY);
    reading = open_and_next(f, (int)FILE_FL_RDONLY);
    atomic_inc(&program->f_dentry->d_inode->i_writecount);
    fput(program);
  });
  EXPECT_EQ(busy.answer, -ETXTBSY);
  EXPECT_EQ(busy.next_fd, 0) << "the reserved descriptor was given back";
  EXPECT_EQ(reading.answer, 0);
}

TEST_F(OpenByName, AtTheFileLimitOnlyTheAdministratorOpens) {
  long refused = 0, privileged = -1;
  on_t(0, [&](names::KernelNames& k) {
    char* f = k("/t/f");
    sys_close((unsigned int)sys_open(f, (int)(FILE_FL_CREAT | FILE_FL_WRONLY), 0644));
    s32 max_files = files_stat.max_files;
    // Holds for both opens below; between them only the capability changes.
    files_stat.max_files = files_stat.nr_files;
    u32 caps = current->cap_effective;
    current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    refused = sys_open(f, (int)FILE_FL_RDONLY, 0);
    current->cap_effective = caps;
    // Its answer 0 also shows that the refused open gave descriptor 0 back.
    privileged = sys_open(f, (int)FILE_FL_RDONLY, 0);
    if (privileged >= 0) sys_close((unsigned int)privileged);
    files_stat.max_files = max_files;
  });
  EXPECT_EQ(refused, -ENFILE);
  EXPECT_EQ(privileged, 0);
}

TEST_F(OpenByName, ADeviceNodeOnANodevMountIsRefused) {
  long node = 0, plain = -1;
  on_t(MS_NODEV, [&](names::KernelNames& k) {
    sys_mknod(k("/t/null"), S_IFCHR | 0666, (1 << 20) | 3);
    // The refusal comes from the mount's flag, before any driver is looked for, so it does not
    // matter whether one serves this number. The plain file shows that the mount refuses only the
    // node.
    node = sys_open(k("/t/null"), (int)FILE_FL_RDONLY, 0);
    plain = sys_open(k("/t/f"), (int)(FILE_FL_CREAT | FILE_FL_RDWR), 0644);
    if (plain >= 0) sys_close((unsigned int)plain);
  });
  EXPECT_EQ(node, -EACCES);
  EXPECT_EQ(plain, 0);
}

TEST_F(OpenByName, AReadOnlyMountRefusesWritingAFileButNotOpeningAFifoWithTruncate) {
  long write = 0, read = -1, fifo = 0;
  on_t(0, [&](names::KernelNames& k) {
    char* f = k("/t/f");
    sys_close((unsigned int)sys_open(f, (int)(FILE_FL_CREAT | FILE_FL_WRONLY), 0644));
    sys_mknod(k("/t/fifo"), S_IFIFO | 0666, 0);
    // A remount needs neither source nor type. It comes after the file and the FIFO are made,
    // because nothing can be created once the mount is read-only.
    sys_mount(nullptr, k("/t"), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    write = sys_open(f, (int)FILE_FL_WRONLY, 0);
    read = sys_open(f, (int)FILE_FL_RDONLY, 0);
    if (read >= 0) sys_close((unsigned int)read);
    // A FIFO's data never reaches the file system, so neither the read-only mount nor TRUNC stops
    // it. NONBLOCK makes the open answer at once instead of sleeping until a reader comes.
    fifo = sys_open(k("/t/fifo"), (int)(FILE_FL_WRONLY | FILE_FL_TRUNC | FILE_FL_NONBLOCK), 0);
  });
  EXPECT_EQ(write, -EROFS);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(fifo, -ENXIO) << "past the checks, the FIFO's own open answers (a writer without readers)";
}

TEST_F(OpenByName, ACreatingOpenStepsIntoAMountOnTheNameUnlessItMayNotFollow) {
  long nofollow = 0, stepped = 0, plain = 0;
  bool on_mount_root = false;
  on_t(0, [&](names::KernelNames& k) {
    sys_mkdir(k("/t/m"), 0755);
    sys_mount(k("ramfs"), k("/t/m"), k("ramfs"), 0, nullptr);
    // A creating open looks the last name up in its parent and so finds the covered directory
    // first. Crossing into the mount counts as following, which NOFOLLOW forbids.
    nofollow = sys_open(k("/t/m"), (int)(FILE_FL_CREAT | FILE_FL_NOFOLLOW | FILE_FL_RDONLY), 0644);
    stepped = sys_open(k("/t/m"), (int)(FILE_FL_CREAT | FILE_FL_RDONLY), 0644);
    file* root = filp_open(k("/t/m"), (int)FILE_FL_RDONLY, 0);
    on_mount_root = !IS_ERR(root) && root->f_dentry == root->f_vfsmnt->mnt_root;
    // The file must go before the unmount, which without MNT_DETACH would find the mount busy.
    if (!IS_ERR(root)) fput(root);
    sys_umount(k("/t/m"), 0);
    plain = sys_open(k("/t/m"), (int)(FILE_FL_CREAT | FILE_FL_NOFOLLOW | FILE_FL_RDONLY), 0644);
    sys_rmdir(k("/t/m"));
  });
  EXPECT_EQ(nofollow, -ELOOP) << "a mount on the name is not to be followed";
  EXPECT_EQ(stepped, -EISDIR) << "the mount's root is a directory";
  EXPECT_TRUE(on_mount_root);
  EXPECT_EQ(plain, -EISDIR) << "without the mount, the directory itself";
}

// On success expect is the descriptor, which is 0 because the task has no other open.
struct AppendCase {
  const char* label;
  u32 flags;
  long expect;
};

class AppendOnly : public OpenByName, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendOnly, OpensOnlyForAppendingAndNeverTruncates) {
  const AppendCase& c = GetParam();
  long answer = 1;
  on_t(0, [&](names::KernelNames& k) {
    char* f = k("/t/a");
    sys_close((unsigned int)sys_open(f, (int)(FILE_FL_CREAT | FILE_FL_WRONLY), 0644));
    // Keeps the inode at hand for setting the flag and, having no descriptor, leaves number 0 to
    // the open under test.
    file* tmp = filp_open(f, (int)FILE_FL_RDONLY, 0);
    inode* i = tmp->f_dentry->d_inode;
    i->i_flags |= INODE_FL_APPEND;
    answer = sys_open(f, (int)c.flags, 0);
    if (answer >= 0) sys_close((unsigned int)answer);
    i->i_flags &= ~INODE_FL_APPEND;
    fput(tmp);
  });
  EXPECT_EQ(answer, c.expect);
}

// Append-only allows writing just with APPEND and refuses TRUNC even then, since truncating would
// remove what was already written.
INSTANTIATE_TEST_SUITE_P(Open, AppendOnly,
                         ::testing::Values(AppendCase{"WritingWithoutAppend", FILE_FL_WRONLY, -EPERM},
                                           AppendCase{"Appending", FILE_FL_WRONLY | FILE_FL_APPEND, 0},
                                           AppendCase{"Reading", FILE_FL_RDONLY, 0},
                                           AppendCase{"Truncating", FILE_FL_WRONLY | FILE_FL_APPEND | FILE_FL_TRUNC, -EPERM}),
                         [](const ::testing::TestParamInfo<AppendCase>& i) { return std::string(i.param.label); });

TEST_F(OpenByName, TruncatingOpenWaitsForNoMandatoryLockAndGivesItsWriteAccessBack) {
  long locked = 0, truncated = -1;
  loff_t size_locked = 0, size_after = 1;
  int writers = -1;
  on_t(0, [&](names::KernelNames& k) {
    char* f = k("/t/m");
    // The set-group-ID bit without group execute marks a file for mandatory locking. It counts
    // only together with MS_MANDLOCK on the super block, set below.
    int fd = (int)sys_open(f, (int)(FILE_FL_CREAT | FILE_FL_WRONLY), 02644);
    file* filp = current->files->fd[fd];
    inode* i = filp->f_dentry->d_inode;
    // A size set by hand, so that a truncation shows as 100 becoming 0.
    i_size_write(i, 100);
    sys_close((unsigned int)fd);
    super_block* sb = i->i_sb;
    sb->s_flags |= MS_MANDLOCK;
    static char token;
    // The address of one byte stands in the lock list, where only its being there matters. It is
    // no real file_lock, so it is taken out before the second open.
    i->i_flock = reinterpret_cast<file_lock*>(&token);
    locked = sys_open(f, (int)(FILE_FL_RDONLY | FILE_FL_TRUNC), 0);
    size_locked = i_size_read(i);
    i->i_flock = nullptr;
    sb->s_flags &= ~MS_MANDLOCK;
    truncated = sys_open(f, (int)(FILE_FL_RDONLY | FILE_FL_TRUNC), 0);
    size_after = i_size_read(i);
    // Read while the file is still open: write access that the truncation had kept would show as 1
    // here.
    writers = atomic_read(&i->i_writecount);
    if (truncated >= 0) sys_close((unsigned int)truncated);
  });
  EXPECT_EQ(locked, -EAGAIN) << "another owner's lock on the inode";
  EXPECT_EQ(size_locked, 100);
  EXPECT_EQ(truncated, 0);
  EXPECT_EQ(size_after, 0);
  EXPECT_EQ(writers, 0) << "the truncation's write access was given back; the file reads only";
}

TEST_F(Open, ClosingAFileOfNoReferenceIsReportedWithItsPendingError) {
  int answer = 0;
  run([&] {
    file* f = get_empty_filp();
    atomic_set(&f->f_count, 0);
    f->f_error = -EIO;
    answer = filp_close(f, current->files);
    // The count is already zero, so fput cannot be used to drop it; the object goes straight back
    // to its cache.
    kmem_cache_free(filp_cachep, f);
  });
  EXPECT_EQ(answer, -EIO);
  EXPECT_TRUE(printed("VFS: Close: file count is 0"));
}
