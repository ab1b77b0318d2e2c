// Descriptor tables, dup and fcntl at the kernel's level: the table grows in its steps (the
// array 32, 256, 1024, then doubling, from kmalloc up to a page and vmalloc beyond; the sets
// straight to 32,768 bits) and a fork copies a grown table; the open-files limit against dup,
// F_DUPFD and dup2; dup2 onto a reserved slot, onto itself and onto an open descriptor;
// F_SETFL and a file's fasync; growth at the ceiling and without memory.
#include <gtest/gtest.h>

#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"

#include "asm/errno.h"
#include "asm/resource.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// Drives the descriptor calls from kernel tasks and compares answers, flags and table sizes with
// fixed values. Each case passes its body to run(); the body stores what it sees in captured
// locals, and the expectations are checked after run() returns. The growth case also shares a
// static record with a forked child and waits for its flag. The F_SETFL cases are rows of a table
// whose fasync callback reports through one global, so that global is reset for each row.
class Fcntl : public files::FilesMachine {};

// The table's sizes once a descriptor was had.
struct Sizes {
  int fd;
  int max_fds, max_fdset;
  bool array_vmalloced, sets_vmalloced;
  bool operator==(const Sizes&) const = default;
};

void PrintTo(const Sizes& s, std::ostream* os) {
  *os << "{fd " << s.fd << ": " << s.max_fds << " (" << (s.array_vmalloced ? "vmalloc" : "kmalloc") << "), "
      << s.max_fdset << " bits (" << (s.sets_vmalloced ? "vmalloc" : "kmalloc") << ")}";
}

// Reads the calling task's table, so it has to run inside the task being measured. The fd only
// labels the row.
Sizes sizes_at(int fd) {
  files_struct* t = current->files;
  return {fd, t->max_fds, t->max_fdset, files::vmalloced(t->fd),
          files::vmalloced(t->open_fds)};
}

// What the forked child found in its copy of the table.
struct ChildView {
  int max_fds, same_file, open;
  // Set after the counts are complete, and volatile because the test polls it while the child runs
  // as another task.
  volatile bool done;
};

// Adds to open and same_file without clearing them, so the caller must zero the record first.
void child_counts(void* arg) {
  auto* v = static_cast<ChildView*>(arg);
  files_struct* t = current->files;
  file* first = t->fd[0];
  v->max_fds = t->max_fds;
  for (int fd = 0; fd < t->max_fds; fd++) {
    if (!t->fd[fd]) continue;
    v->open++;
    v->same_file += t->fd[fd] == first;
  }
  for (int fd = 0; fd < t->max_fds; fd++) sys_close((unsigned int)fd);
  v->done = true;
}

TEST_F(Fcntl, TheTableGrowsInItsStepsAndAForkCopiesTheGrownTable) {
  Sizes seen[16];
  size_t sizes_seen = 0;
  auto see = [&](const Sizes& s) {
    // Counting goes on past the 16 slots, so too many rows fail the size check below instead of
    // writing outside the array.
    if (sizes_seen < std::size(seen)) seen[sizes_seen] = s;
    sizes_seen++;
  };
  // Static because the child may still write to it after run() has returned.
  static ChildView child;
  child = {};
  int dup2_answer = 0;
  Sizes after_dup2{};
  run([&] {
    // Must exceed 5000, or the dup2 below would be refused for the limit instead of growing the
    // table.
    current->rlim[RLIMIT_NOFILE].rlim_cur = 8192;
    file* f = open_on(ram_file("f"), ram_, FILE_FL_RDONLY);
    int fd = install(f);
    see(sizes_at(fd));
    for (int n = 1; n <= 2048; n++) {
      get_file(f);
      fd = install(f);
      // Both sides of each step: 31 is the last slot of a 32-entry array, 32 the first that forces
      // 256. At 1024 the array becomes 2048 pointers of 4 bytes, 8 KB, more than a page, hence
      // vmalloc.
      if (fd == 31 || fd == 32 || fd == 255 || fd == 256 || fd == 1023 || fd == 1024 || fd == 2048)
        see(sizes_at(fd));
    }
    // Jumps over the gap from 2048: doubling 4096 once gives 8192, the first size that holds 5000.
    dup2_answer = (int)sys_dup2(0, 5000);
    after_dup2 = sizes_at(5000);
    spawn(child_counts, &child, "child");
    for (int d = 0; d <= 5000; d++) sys_close((unsigned int)d);
  });
  const std::vector<Sizes> expected = {
      {0, 32, 1024, false, false},       {31, 32, 1024, false, false},
      {32, 256, 1024, false, false},     {255, 256, 1024, false, false},
      {256, 1024, 1024, false, false},   {1023, 1024, 1024, false, false},
      {1024, 2048, 32768, true, false},  {2048, 4096, 32768, true, false},
  };
  ASSERT_LE(sizes_seen, std::size(seen));
  EXPECT_EQ(std::vector<Sizes>(seen, seen + sizes_seen), expected);
  EXPECT_EQ(dup2_answer, 5000);
  EXPECT_EQ(after_dup2, (Sizes{5000, 8192, 32768, true, false}));
  ASSERT_TRUE(wait_until([] { return child.done; }, 20000));
  EXPECT_EQ(child.max_fds, 8192) << "the copy holds the highest open descriptor";
  // Descriptors 0 to 2048 are 2049, and 5000 makes 2050.
  EXPECT_EQ(child.open, 2050);
  EXPECT_EQ(child.same_file, 2050);
}

TEST_F(Fcntl, TheOpenFilesLimitStopsDupFdupfdAndDup2EachInItsWay) {
  long dup = 0, dupfd = 0, dup2 = 0, dupfd_below = 0;
  run([&] {
    // With 0, 1 and 2 installed, the lowest free descriptor is 3, the first one this limit
    // forbids.
    current->rlim[RLIMIT_NOFILE].rlim_cur = 3;
    for (int i = 0; i < 3; i++) install(open_on(ram_file("f"), ram_, FILE_FL_RDONLY));
    dup = sys_dup(0);
    dupfd = sys_fcntl(0, FCNTL_DUPFD, 3);
    // Starting at 1 is allowed, but 1 and 2 are taken and the search ends at the limit, so the
    // answer is EMFILE and not EINVAL.
    dupfd_below = sys_fcntl(0, FCNTL_DUPFD, 1);
    dup2 = sys_dup2(0, 3);
    for (int d = 0; d < 3; d++) sys_close((unsigned int)d);
  });
  EXPECT_EQ(dup, -EMFILE);
  EXPECT_EQ(dupfd, -EINVAL) << "an argument at the limit";
  EXPECT_EQ(dupfd_below, -EMFILE);
  EXPECT_EQ(dup2, -EBADF) << "a new descriptor at the limit";
}

TEST_F(Fcntl, Dup2RefusesAReservedSlotKeepsItselfAndReplacesAnOpenDescriptor) {
  long reserved = 0, itself = 0, onto = 0;
  long cloexec_itself = -1, cloexec_onto = -1;
  int old_count = 0, old_count_after = 0;
  bool replaced = false;
  run([&] {
    file* a = open_on(ram_file("a"), ram_, FILE_FL_RDONLY);
    file* b = open_on(ram_file("b"), ram_, FILE_FL_RDONLY);
    install(a);  // 0
    install(b);  // 1
    // The slot is marked as used but holds no file yet, which dup2 has to tell apart from a free
    // slot.
    int slot = get_unused_fd();  // 2, reserved by an open under way
    reserved = sys_dup2(0, (unsigned int)slot);
    put_unused_fd((unsigned int)slot);
    // Set beforehand so that the two dup2 calls differ visibly: onto itself keeps the flag, a real
    // duplicate clears it.
    sys_fcntl(1, FCNTL_SETFD, FD_CLOEXEC_BIT);
    itself = sys_dup2(1, 1);
    cloexec_itself = sys_fcntl(1, FCNTL_GETFD, 0);
    // Keeps b alive after dup2 drops the table's reference, so its count can still be read; the
    // fput below gives this one back.
    get_file(b);
    old_count = atomic_read(&b->f_count);
    onto = sys_dup2(0, 1);
    old_count_after = atomic_read(&b->f_count);
    cloexec_onto = sys_fcntl(1, FCNTL_GETFD, 0);
    replaced = current->files->fd[1] == a;
    fput(b);
    sys_close(0);
    sys_close(1);
  });
  EXPECT_EQ(reserved, -EBUSY);
  EXPECT_EQ(itself, 1);
  EXPECT_EQ(cloexec_itself, 1) << "onto itself nothing changes";
  EXPECT_EQ(onto, 1);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(old_count_after, old_count - 1) << "the file that was there was closed";
  EXPECT_EQ(cloexec_onto, 0);
}

// A fasync operation that notes its calls and answers what the case asks.
struct FasyncCalls {
  int calls, last_on, answer;
  bool under_big_lock;
};
FasyncCalls fasync_calls;

// A lock_depth of 0 or more means that the task holds the big kernel lock; without it the value is
// -1.
int note_fasync(int, file*, int on) {
  fasync_calls.calls++;
  fasync_calls.last_on = on;
  fasync_calls.under_big_lock = current->lock_depth >= 0;
  return fasync_calls.answer;
}

struct Setfl {
  const char* label;
  u32 start;           // f_flags before
  unsigned long arg;   // F_SETFL's argument
  int answer;          // what fasync answers
  long result;
  int calls, on;
  u32 flags;           // f_flags after
  u32 inode_flags = 0;  // i_flags of the file's inode
};

class SetflCases : public Fcntl, public ::testing::WithParamInterface<Setfl> {};

TEST_P(SetflCases, ChangeOnlyTheirMaskAndCallFasyncOnlyForItsBit) {
  const Setfl& c = GetParam();
  static const file_operations fops = [] {
    file_operations f = {};
    f.fasync = note_fasync;
    return f;
  }();
  fasync_calls = {0, -1, c.answer, false};
  long result = 0;
  u32 flags = 0;
  run([&] {
    file* f = open_on(test_file("f", &fops), test_, FILE_FL_RDWR);
    // Written directly, so a row can start with FASYNC set without a fasync call being counted.
    f->f_flags = c.start;
    f->f_dentry->d_inode->i_flags |= c.inode_flags;
    int fd = install(f);
    result = sys_fcntl((unsigned int)fd, FCNTL_SETFL, c.arg);
    flags = (u32)sys_fcntl((unsigned int)fd, FCNTL_GETFL, 0);
    // The calls are compared after this close, so a fasync call made while closing would be
    // counted too.
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(fasync_calls.calls, c.calls);
  if (c.calls) {
    EXPECT_EQ(fasync_calls.last_on, c.on);
    EXPECT_TRUE(fasync_calls.under_big_lock);
  }
  EXPECT_EQ(flags, c.flags);
}

constexpr u32 kRw = FILE_FL_RDWR;

// From RDWR|APPEND with the argument WRONLY|CREAT|NONBLOCK, APPEND is cleared because it is
// absent, NONBLOCK is set and the access mode stays. The EPERM and EINVAL rows expect no call
// although FASYNC would change, so those checks must come before the callback. After -EIO not even
// NONBLOCK is stored, while a positive 3 is returned and the flags are still stored.
INSTANTIATE_TEST_SUITE_P(
    Fcntl, SetflCases,
    ::testing::Values(
        Setfl{"NonblockAloneCallsNothing", kRw, FILE_FL_NONBLOCK, 0, 0, 0, 0, kRw | FILE_FL_NONBLOCK},
        Setfl{"SettingFasyncCallsWith1", kRw, FILE_FL_FASYNC, 0, 0, 1, 1, kRw | FILE_FL_FASYNC},
        Setfl{"ClearingFasyncCallsWith0", kRw | FILE_FL_FASYNC, 0, 0, 0, 1, 0, kRw},
        Setfl{"AFailingFasyncLeavesTheFlags", kRw, FILE_FL_FASYNC | FILE_FL_NONBLOCK, -EIO, -EIO, 1, 1, kRw},
        Setfl{"APositiveFasyncAnswerIsTheResult", kRw, FILE_FL_FASYNC, 3, 3, 1, 1, kRw | FILE_FL_FASYNC},
        Setfl{"AccessModeAndCreateBitsAreIgnored", kRw | FILE_FL_APPEND,
              FILE_FL_WRONLY | FILE_FL_CREAT | FILE_FL_NONBLOCK, 0, 0, 0, 0, kRw | FILE_FL_NONBLOCK},
        Setfl{"ClearingAppendOnAnAppendOnlyInode", kRw | FILE_FL_APPEND | FILE_FL_FASYNC, FILE_FL_NONBLOCK, 0, -EPERM,
              0, 0, kRw | FILE_FL_APPEND | FILE_FL_FASYNC, INODE_FL_APPEND},
        Setfl{"KeepingAppendOnAnAppendOnlyInode", kRw | FILE_FL_APPEND, FILE_FL_APPEND | FILE_FL_NONBLOCK, 0, 0, 0,
              0, kRw | FILE_FL_APPEND | FILE_FL_NONBLOCK, INODE_FL_APPEND},
        Setfl{"DirectWithoutDirectIo", kRw, FILE_FL_DIRECT | FILE_FL_FASYNC, 0, -EINVAL, 0, 0, kRw}),
    [](const ::testing::TestParamInfo<Setfl>& i) { return std::string(i.param.label); });

// A file's own fcntl, which answers every command it is given with 1000 + the command.
int own_fcntl(int, unsigned int cmd, unsigned long, file*) { return 1000 + (int)cmd; }

TEST_F(Fcntl, AFilesOwnFcntlTakesEveryCommandButTheLockCommandsOfFcntl64) {
  static const file_operations fops = [] {
    file_operations f = {};
    f.fcntl = own_fcntl;
    return f;
  }();
  long answers[6];
  run([&] {
    int fd = install(open_on(test_file("own", &fops), test_, FILE_FL_RDWR));
    unsigned int u = (unsigned int)fd;
    // F_DUPFD is 0, F_SETFD 2 and F_GETFL 3, hence 1000, 1002 and 1003. Command 12 gives 1012
    // through fcntl, but through fcntl64 it is a lock command whose argument 0 is taken as the
    // record's address.
    const long got[] = {sys_fcntl(u, FCNTL_GETFL, 0), sys_fcntl(u, FCNTL_DUPFD, 0), sys_fcntl(u, 12, 0),
                        sys_fcntl64(u, FCNTL_SETFD, 1), sys_fcntl64(u, 12, 0), sys_fcntl64(u, 14, 0)};
    for (size_t i = 0; i < std::size(got); i++) answers[i] = got[i];
    sys_close(u);
  });
  EXPECT_EQ(std::vector<long>(answers, answers + 6), (std::vector<long>{1003, 1000, 1012, 1002, -EFAULT, -EFAULT}))
      << "the lock commands of fcntl64 reach the lock layer, which cannot read a record at 0";
}

}  // namespace

TEST_F(Fcntl, GrowthStopsAtTheCeilingAndWithoutMemoryAndAFreeOfNoArrayIsReported) {
  long at_ceiling = 0, below = 0;
  int no_memory = 0;
  run([&] {
    // Lifts the limit out of the way, so the refusal at 1,048,576 comes from the table's own
    // ceiling: EMFILE, where the limit would give EBADF.
    current->rlim[RLIMIT_NOFILE].rlim_cur = 0xFFFFFFFF;
    install(open_on(ram_file("f"), ram_, FILE_FL_RDONLY));
    at_ceiling = sys_dup2(0, 1024 * 1024);
    // Grows the array from 32 to 256 entries, so that asking for 300 below needs the 1024 step
    // that is made to fail.
    below = sys_dup2(0, 40);
    // The array of 1024 descriptors is one 4 KB block: none can be had.
    qv_slab_fail_cache = kmem_find_general_cachep(1024 * sizeof(file*), GFP_KERNEL);
    qv_slab_fail_after = 0;
    files_struct* t = current->files;
    spin_lock(&t->file_lock);
    no_memory = expand_fd_array(t, 300);
    spin_unlock(&t->file_lock);
    // The failure setting is global and would reach later allocations from that cache if it stayed
    // on.
    qv_slab_fail_cache = nullptr;
    free_fd_array(nullptr, 5);
    sys_close(0);
    sys_close(40);
  });
  EXPECT_EQ(at_ceiling, -EMFILE);
  EXPECT_EQ(below, 40);
  EXPECT_EQ(no_memory, -ENOMEM);
  EXPECT_TRUE(printed("free_fd_array: array = 0 (num = 5)"));
}
