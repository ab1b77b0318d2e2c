// FIFOs, select and poll as OS/2 programs use them through the door, on a ramfs the fixture
// mounts on /t with two FIFOs made by mknod: the open rendezvous of a reader and a writer, the
// non-blocking and read-write ends, what the buffer holds and how writes of up to a page stay
// whole, SIGPIPE, a signal in a blocked read; the time-outs of poll and select and what select
// writes back; the answers of select and poll for bad and closed descriptors, cut and refused
// counts and a signal; the array of a sleeping poll freed by another thread. After each test
// process 1 holds no descriptor, the open files are back at their count and no time-out was
// reported wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/kdev_t.h"
#include "linux/fcntl.h"
#include "linux/jiffies.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/pipe_fs_i.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/seq_file.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/time.h"

// Declared here because SetUp runs this initialisation itself, once the machine is up.
extern "C" int QVRX_INITCALL_6init_pipe_fs(void);

namespace {

using namespace tavro;
using door::Door;
using names::addr;
using names::put;
using tavro::pollfd;

// The i386 numbers. 142 is the select that takes its five arguments directly, and 174 the
// sigaction that takes the size of the signal set as its fourth.
enum : u32 {
  NR_read = 3,
  NR_write = 4,
  NR_open = 5,
  NR_close = 6,
  NR_mknod = 14,
  NR_lseek = 19,
  NR_mount = 21,
  NR_mkdir = 39,
  NR_ioctl = 54,
  NR_select = 142,
  NR_poll = 168,
  NR_sigaction = 174,
};

constexpr u32 O_RD = FILE_FL_RDONLY, O_WR = FILE_FL_WRONLY, O_RW = FILE_FL_RDWR, O_NB = FILE_FL_NONBLOCK;
constexpr u32 FIONREAD = 0x541B;
// Anything but 0 (SIG_DFL) and 1 (SIG_IGN) makes a signal count as handled.
constexpr u32 kHandler = 0x00012340;

// An answer noted inside a program and checked after it has ended, with a label to find it by.
struct Row {
  std::string label;
  long got, expect;
};

// Uses EXPECT, so one wrong row does not hide the ones after it.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
}

// Until the condition holds, for far longer than any real wait.
bool wait_for(const std::function<bool()>& cond) {
  // The steady clock does not jump when the system's time is set. The limit turns a condition that
  // never comes true into a failed check instead of a hanging test.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class PipesDoor : public files::FilesMachine {
 protected:
  // The base is built before the members, so its machine exists when bad_ takes it.
  PipesDoor() : FilesMachine(true), bad_(tm_.machine()) {}
  void SetUp() override {
    FilesMachine::SetUp();
    // Needs the running machine, hence after the base's SetUp, and has to come before the first
    // FIFO is opened.
    ASSERT_EQ(initcall(QVRX_INITCALL_6init_pipe_fs), 0);
    std::vector<long> made;
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      // The three answers, one mount and two mknods, are collected here and asserted outside the
      // program. A failure there keeps the test's body from running.
      made.push_back(names::mount_ramfs(ctx, d, "/t"));
      for (const char* n : {"/t/fifo", "/t/lonely"}) made.push_back(d.call(NR_mknod, {addr(put(ctx, n)), S_IFIFO | 0666, 0}));
      return 0;
    });
    ASSERT_EQ(made, (std::vector<long>{0, 0, 0}));
  }
  void TearDown() override {
    EXPECT_FALSE(printed("wrong timeout value")) << printk_text();
    run([&] {
      names::KernelNames k;
      char* at = k("/t");
      // Detached, so a test that failed with an end still open does not keep /t mounted; the
      // directory can go only afterwards.
      sys_umount(at, MNT_DETACH);
      sys_rmdir(at);
    });
    FilesMachine::TearDown();
  }

  // The FIFO's inode (the name keeps it), looked up by a kernel task.
  inode* fifo_inode(const char* path) {
    inode* found = nullptr;
    run([&] {
      names::KernelNames k;
      nameidata nd;
      // The lookup's reference is dropped again before returning, so the pointer is good only
      // while the name exists. A failed lookup leaves it null.
      if (path_lookup(k(path), ND_FOLLOW, &nd) == 0) {
        found = nd.dentry->d_inode;
        path_release(&nd);
      }
    });
    return found;
  }
  // Whether a task sleeps on the FIFO's pipe (read from the test's thread).
  static bool someone_waits(inode* i) {
    // The pipe is null while no end is open, so it is tested first. Readers and writers sleep on
    // the same queue, so the answer does not say which of them waits, and it may be out of date at
    // once: callers repeat it through wait_for.
    pipe_inode_info* p = i->i_pipe;
    return p && waitqueue_active(&p->wait);
  }

  // For names that exist already, as the mode is 0. The path is put into the program's own memory,
  // since the door takes 32-bit addresses there.
  static long open(Door& d, sim::ProgramContext& ctx, const char* path, u32 flags) {
    return d.call(NR_open, {addr(put(ctx, path)), flags, 0});
  }
  // From the program: SIGUSR1 handled (by program code, which never runs).
  static void handle_sigusr1(Door& d, sim::ProgramContext& ctx) {
    auto* act = static_cast<tavro::sigaction*>(ctx.alloc(sizeof(tavro::sigaction)));
    *act = {};
    act->sa_handler_ = kHandler;
    // The last argument, 8, is the size of the signal set in bytes.
    d.call(NR_sigaction, {(u32)SIGUSR1, addr(act), 0, 8});
  }
  // SIGUSR1 to the task once it sleeps on the FIFO.
  void interrupt_once_asleep(task_struct* task, inode* fifo) {
    // Two conditions: the queue shows that someone waits, the state that this very task has gone
    // to sleep. A signal sent earlier would not test waking a sleeper.
    ASSERT_TRUE(wait_for([&] { return someone_waits(fifo) && task->state == TASK_INTERRUPTIBLE; }));
    int pid = task->pid;
    // Sent from the idle task, so no program has to be running to send it.
    on_flat([pid] { kill_proc(pid, SIGUSR1, 0); }, &init_task);
  }

  // Has to be mapped into a program before its pointers are tried there.
  door::BadPointers bad_;
};

// ---- FIFOs between programs ----

TEST_F(PipesDoor, ABlockingReaderWaitsForTheWriterAndReadsItsDataThenTheEnd) {
  // The reader starts alone and must sleep in its open. The writer's open then releases both, and
  // two flags order the rest: writer_opening shows who came first, read_done holds back the
  // writer's close.
  inode* fifo = fifo_inode("/t/fifo");
  ASSERT_NE(fifo, nullptr);
  std::atomic<bool> writer_opening{false}, read_done{false};
  bool writer_was_there = false;
  long opened = -1, first = 0, second = -1;
  std::string got;
  uint16_t reader = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        auto* buf = static_cast<char*>(ctx.alloc(16));
        opened = open(d, ctx, "/t/fifo", O_RD);
        // The writer sets the flag before its own open, so finding it set proves that this open
        // did not return early.
        writer_was_there = writer_opening.load();
        first = d.call(NR_read, {(u32)opened, addr(buf), 16});
        // A failed read is negative and must not be taken for a length.
        got.assign(buf, first > 0 ? (size_t)first : 0);
        // Only now may the writer close. The first read is over by then, so the 0 of the second
        // one comes from the writer's leaving.
        read_done = true;
        second = d.call(NR_read, {(u32)opened, addr(buf), 16});
        d.call(NR_close, {(u32)opened});
        return 0;
      },
      false);
  // Without this wait the writer could come first, and the reader's open would find it there and
  // have nothing to wait for.
  ASSERT_TRUE(wait_for([&] { return someone_waits(fifo); })) << "the reader's open sleeps";
  long wrote = 0;
  uint16_t writer = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        writer_opening = true;
        long fd = open(d, ctx, "/t/fifo", O_WR);
        wrote = d.call(NR_write, {(u32)fd, addr(put(ctx, "hello")), 5});
        while (!read_done) ctx.api->DosSleep(1);
        d.call(NR_close, {(u32)fd});
        return 0;
      },
      false);
  EXPECT_EQ(wait_program(writer), 0u);
  EXPECT_EQ(wait_program(reader), 0u);
  EXPECT_TRUE(writer_was_there);
  EXPECT_GE(opened, 0);
  EXPECT_EQ(wrote, 5);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(second, 0) << "no writer left: the end";
  // Looked at after both programs have ended, when neither end can still hold the buffer.
  EXPECT_EQ(fifo->i_pipe, nullptr) << "the buffer goes with the last end";
}

TEST_F(PipesDoor, TheEndsAnswerAsTheirModesAndTheBufferSay) {
  std::vector<Row> rows;
  inode* lonely = fifo_inode("/t/lonely");
  ASSERT_NE(lonely, nullptr);
  // Starts as a non-null pointer, so that the null expected below must have been read from the
  // inode.
  pipe_inode_info* after_enxio = reinterpret_cast<pipe_inode_info*>(1);
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* buf = static_cast<char*>(ctx.alloc(64));
    auto* n = static_cast<s32*>(ctx.alloc(4));
    auto* pfd = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
    // One descriptor, no waiting. Gives the call's own error if there is one, otherwise the events
    // found.
    auto poll1 = [&](long fd, s16 events) -> long {
      *pfd = {(s32)fd, events, 0};
      long r = d.call(NR_poll, {addr(pfd), 1, 0});
      return r < 0 ? r : pfd->revents;
    };
    // One file that is both reader and writer. While it is open the FIFO has a writer, so the
    // empty read below answers EAGAIN and not the end of the data.
    long rw = open(d, ctx, "/t/fifo", O_RW);
    rows.push_back({"a read-write open never waits", rw >= 0, 1});
    long rd = open(d, ctx, "/t/fifo", O_RD | O_NB);
    rows.push_back({"a non-blocking read with a writer", d.call(NR_read, {(u32)rd, addr(buf), 8}), -EAGAIN});
    // 0x3FF asks for the ten lowest event bits at once, so the answer is decided by the pipe and
    // not by the question.
    rows.push_back({"an empty pipe polls writable only", poll1(rw, 0x3FF), POLLOUT | POLLWRNORM});
    rows.push_back({"10 bytes", d.call(NR_write, {(u32)rw, addr(put(ctx, "0123456789")), 10}), 10});
    *n = -1;
    rows.push_back({"FIONREAD", d.call(NR_ioctl, {(u32)rd, FIONREAD, addr(n)}), 0});
    rows.push_back({"... stores what is held", *n, 10});
    rows.push_back({"another command", d.call(NR_ioctl, {(u32)rd, 0x5401, addr(n)}), -EINVAL});
    // The pipe counts as writable only while it is empty: 10 bytes are enough to take POLLOUT
    // away, though far more would fit.
    rows.push_back({"a pipe holding data polls readable only", poll1(rd, 0x3FF), POLLIN | POLLRDNORM});
    rows.push_back({"pread64", door::pread64(d, (u32)rd, buf, 4, 0), -ESPIPE});
    rows.push_back({"lseek", d.call(NR_lseek, {(u32)rd, 0, 0}), -ESPIPE});
    rows.push_back({"a write on the read end", d.call(NR_write, {(u32)rd, addr(buf), 1}), -EBADF});
    // Asks for 64 and gets the 10 that are there; a read does not wait to fill its buffer.
    rows.push_back({"a read takes what is there", d.call(NR_read, {(u32)rd, addr(buf), 64}), 10});
    d.call(NR_close, {(u32)rd});
    d.call(NR_close, {(u32)rw});

    rows.push_back({"a non-blocking writer without readers", open(d, ctx, "/t/lonely", O_WR | O_NB), -ENXIO});
    // Read right after the refused open, before the next one gives the FIFO a buffer again.
    after_enxio = lonely->i_pipe;
    long lone = open(d, ctx, "/t/lonely", O_RD | O_NB);
    rows.push_back({"a non-blocking reader opens alone", lone >= 0, 1});
    rows.push_back({"and reads the end", d.call(NR_read, {(u32)lone, addr(buf), 8}), 0});
    // No writer has come since this end was opened, so there is none to have left. The same poll
    // further down, after a writer opened and closed, answers POLLHUP.
    rows.push_back({"it polls without a hang-up", poll1(lone, POLLIN), 0});
    long w = open(d, ctx, "/t/lonely", O_WR | O_NB);
    rows.push_back({"a non-blocking writer with a reader", w >= 0, 1});
    rows.push_back({"the writer polls writable", poll1(w, POLLOUT), POLLOUT});
    d.call(NR_close, {(u32)w});
    // POLLHUP comes though only POLLIN was asked for, and POLLIN stays away because the buffer is
    // empty.
    rows.push_back({"once a writer came and went, a hang-up", poll1(lone, POLLIN), POLLHUP});
    d.call(NR_close, {(u32)lone});
    return 0;
  });
  expect_rows(rows);
  EXPECT_EQ(after_enxio, nullptr) << "the refused open left no buffer";
  EXPECT_EQ(lonely->i_pipe, nullptr);
}

TEST_F(PipesDoor, WritesOfAPageStayWholeAndLargerOnesGoInAsRoomComes) {
  inode* fifo = fifo_inode("/t/fifo");
  ASSERT_NE(fifo, nullptr);
  // The two sizes lie on either side of the page. With 1 byte held, 4095 are free. A write of 4096
  // must go in whole, so it waits and the pipe still holds 1. A write of 4097 may be split, so
  // 4095 go in and the pipe holds 4096.
  for (u32 size : {4096u, 4097u}) {
    SCOPED_TRACE(size);
    std::atomic<long> fd{-1};
    std::atomic<bool> one_in{false};
    long wrote = 0, first_read = 0, rest = 0;
    s32 held_while_waiting = -1;
    uint16_t writer = start_program(
        [&](sim::ProgramContext& ctx) {
          Door d(ctx);
          auto* data = static_cast<char*>(ctx.alloc(4100));
          std::memset(data, 'w', 4100);
          // Opened both ways, so the open does not wait. The descriptor is left open when the
          // program ends: the second program reads through the same number, and the test closes it
          // afterwards.
          long f = open(d, ctx, "/t/fifo", O_RW);
          // One byte is enough to leave no room for a whole page.
          d.call(NR_write, {(u32)f, addr(data), 1});
          fd = f;
          // Set after the first write, so whoever is seen waiting later can only be in the large
          // one.
          one_in = true;
          wrote = d.call(NR_write, {(u32)f, addr(data), size});
          return 0;
        },
        false);
    ASSERT_TRUE(wait_for([&] { return one_in.load() && someone_waits(fifo); })) << "the writer waits for room";
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      auto* buf = static_cast<char*>(ctx.alloc(8192));
      auto* n = static_cast<s32*>(ctx.alloc(4));
      // Asked before the first read, while the writer is still asleep with its write unfinished.
      d.call(NR_ioctl, {(u32)fd.load(), FIONREAD, addr(n)});
      held_while_waiting = *n;
      // Takes the single byte that was written first. What follows, 4096 or 4097 bytes, belongs to
      // the large write alone.
      first_read = d.call(NR_read, {(u32)fd.load(), addr(buf), 1});
      // The rest arrives at once (4096) or after the room the read made (4097).
      for (long got; rest < (long)size; rest += got)
        if ((got = d.call(NR_read, {(u32)fd.load(), addr(buf), 8192})) <= 0) break;
      return 0;
    });
    EXPECT_EQ(wait_program(writer), 0u);
    EXPECT_EQ(held_while_waiting, size == 4096 ? 1 : 4096) << "a page waits whole; more goes in as far as it fits";
    EXPECT_EQ(first_read, 1);
    EXPECT_EQ(wrote, (long)size);
    EXPECT_EQ(rest, (long)size);
    // Only after both programs are through, and in process 1, whose table holds the number.
    run_in_process1([&] { sys_close((unsigned int)fd.load()); });
  }
}

// Two writers of 50 records of 100 bytes each make the 10000 bytes the reader collects. A page
// holds 40 records and 96 bytes, so from an empty buffer the 41st has to wait; were its first 96
// bytes let in, the other writer's record could land in the middle.
TEST_F(PipesDoor, TwoWritersRecordsNeverInterleave) {
  std::atomic<long> fd{-1};
  std::string content;
  uint16_t reader = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        auto* all = static_cast<char*>(ctx.alloc(10000));
        // Being a writer itself, the reader sees no end of data when one writer leaves before the
        // other has come. So the count of bytes, not a read of 0, ends its loop.
        long f = open(d, ctx, "/t/fifo", O_RW);
        fd = f;
        long total = 0;
        for (long got; total < 10000; total += got)
          if ((got = d.call(NR_read, {(u32)f, addr(all + total), (u32)(10000 - total)})) <= 0) break;
        content.assign(all, (size_t)total);
        d.call(NR_close, {(u32)f});
        return 0;
      },
      false);
  // With the reader's end open, the writers' blocking opens find a reader and go through.
  ASSERT_TRUE(wait_for([&] { return fd.load() >= 0; }));
  // Makes a program for one letter. The letter is copied into it, because the argument is gone by
  // the time the program runs.
  auto writer = [&](char c) {
    return [&fd, c](sim::ProgramContext& ctx) {
      Door d(ctx);
      auto* rec = static_cast<char*>(ctx.alloc(100));
      std::memset(rec, c, 100);
      long f = d.call(NR_open, {addr(put(ctx, "/t/fifo")), O_WR, 0});
      int short_writes = 0;
      // Counts the writes that did not take all 100 bytes. The count is the program's result, so
      // waiting for 0 checks each write.
      for (int i = 0; i < 50; i++) short_writes += d.call(NR_write, {(u32)f, addr(rec), 100}) != 100;
      d.call(NR_close, {(u32)f});
      return short_writes;
    };
  };
  uint16_t a = start_program(writer('A'), false), b = start_program(writer('B'), false);
  EXPECT_EQ(wait_program(a), 0u);
  EXPECT_EQ(wait_program(b), 0u);
  EXPECT_EQ(wait_program(reader), 0u);
  // Asserted first, since the loop below cuts the content into pieces of 100.
  ASSERT_EQ(content.size(), 10000u);
  int as = 0, bs = 0, torn = 0;
  // Each write is 100 bytes long, so whole records begin at multiples of 100. One record pushed
  // into another shows as a piece of mixed letters.
  for (size_t at = 0; at < content.size(); at += 100) {
    std::string rec = content.substr(at, 100);
    if (rec == std::string(100, 'A'))
      as++;
    else if (rec == std::string(100, 'B'))
      bs++;
    else
      torn++;
  }
  EXPECT_EQ(as, 50);
  EXPECT_EQ(bs, 50);
  EXPECT_EQ(torn, 0);
}

// The same steps twice. Both writes answer EPIPE; only the captured program has a task of its own
// that SIGPIPE can end.
TEST_F(PipesDoor, AWriterWithoutReadersGetsEpipeAndACapturedOneEndsBySigpipe) {
  long uncaptured = 0, captured = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // Serves as the reader that a non-blocking writer needs to open at all. Closing it leaves the
    // writer without one.
    long rw = open(d, ctx, "/t/fifo", O_RW);
    long w = open(d, ctx, "/t/fifo", O_WR | O_NB);
    d.call(NR_close, {(u32)rw});
    uncaptured = d.call(NR_write, {(u32)w, addr(put(ctx, "x")), 1});
    d.call(NR_close, {(u32)w});
    return 0;
  });
  task_struct* task = nullptr;
  // The 0 is the program's own return value; the signal shows only in the state of its task.
  EXPECT_EQ(run_captured(
                [&](sim::ProgramContext& ctx) {
                  Door d(ctx);
                  long rw = open(d, ctx, "/t/fifo", O_RW);
                  long w = open(d, ctx, "/t/fifo", O_WR | O_NB);
                  d.call(NR_close, {(u32)rw});
                  captured = d.call(NR_write, {(u32)w, addr(put(ctx, "x")), 1});
                  return 0;
                },
                &task),
            0);
  EXPECT_EQ(uncaptured, -EPIPE);
  EXPECT_EQ(captured, -EPIPE);
  // The task waits for its parent, the idle task, as a zombie whose status is the signal.
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(wait_for([&] { return task->state == TASK_ZOMBIE; }));
  // The low seven bits of the exit code hold the signal that ended the task.
  EXPECT_EQ(task->exit_code & 0x7F, SIGPIPE);
}

TEST_F(PipesDoor, AHandledSignalEndsABlockedReadWithEintr) {
  task_struct* task = nullptr;
  long got = 0;
  uint16_t prog = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        // Has to come before the read: unhandled, SIGUSR1 would end the task instead of
        // interrupting the call.
        handle_sigusr1(d, ctx);
        auto* buf = static_cast<char*>(ctx.alloc(8));
        // The program's own write end keeps the empty read asleep; without a writer it would
        // answer 0.
        long rw = open(d, ctx, "/t/fifo", O_RW);
        got = d.call(NR_read, {(u32)rw, addr(buf), 8});
        d.call(NR_close, {(u32)rw});
        return 0;
      },
      true, &task);
  ASSERT_NE(task, nullptr);
  interrupt_once_asleep(task, fifo_inode("/t/fifo"));
  EXPECT_EQ(wait_program(prog), 0u);
  EXPECT_EQ(got, -EINTR);
}

// ---- time-outs ----

TEST_F(PipesDoor, PollAndSelectWaitTheirTimeOuts) {
  // The answer of one call and the ticks that passed while it ran.
  struct Timed {
    const char* label;
    long answer;
    u32 ticks;
  };
  std::vector<Timed> timed;
  std::vector<Row> rows;
  inode* fifo = fifo_inode("/t/fifo");
  ASSERT_NE(fifo, nullptr);
  std::atomic<long> fd{-1};
  std::atomic<bool> waiting_forever{false};
  uint16_t prog = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        auto* pfd = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
        auto* set = static_cast<u32*>(ctx.alloc(128));
        auto* tv = static_cast<tavro::timeval*>(ctx.alloc(sizeof(tavro::timeval)));
        long f = open(d, ctx, "/t/fifo", O_RW);
        // Polls the empty FIFO and notes the ticks. The calls are checked by their place in the
        // list further down, so their order matters.
        auto poll_for = [&](const char* label, s32 ms) {
          *pfd = {(s32)f, POLLIN, 0};
          u32 from = jiffies;
          long r = d.call(NR_poll, {addr(pfd), 1, (u32)ms});
          timed.push_back({label, r, (u32)(jiffies - from)});
        };
        poll_for("poll 0", 0);
        poll_for("poll 1 ms", 1);
        poll_for("poll 1000 ms", 1000);
        std::memset(set, 0, 128);
        // One bit for each descriptor, so f must be below 32 to lie in the first word. The count
        // given to select is the highest descriptor plus one.
        set[0] = 1u << f;
        *tv = {1, 0};
        u32 from = jiffies;
        long r = d.call(NR_select, {(u32)f + 1, addr(set), 0, 0, addr(tv)});
        timed.push_back({"select {1, 0}", r, (u32)(jiffies - from)});
        rows.push_back({"select wrote back seconds", tv->tv_sec, 0});
        rows.push_back({"and microseconds", tv->tv_usec, 0});
        // A select that runs out of time clears the bits it was given.
        rows.push_back({"and left the set empty", (long)set[0], 0});
        fd = f;
        // Without a limit, until data comes; then the mended pairs that would have been negative.
        waiting_forever = true;
        *pfd = {(s32)f, POLLIN, 0};
        rows.push_back({"poll -1 until data comes", d.call(NR_poll, {addr(pfd), 1, 0xFFFFFFFF}), 1});
        rows.push_back({"... its revents", pfd->revents, POLLIN});
        auto* buf = static_cast<char*>(ctx.alloc(8));
        // The byte has to be taken out again, or the next call would find the FIFO ready and not
        // wait.
        d.call(NR_read, {(u32)f, addr(buf), 8});
        // At 310 ticks a second the first pair is 6927364 * 310 = 2147482840 ticks and 3101 more
        // for its 10 seconds of microseconds, above the signed limit of 2147483647. In the second,
        // rounding the microseconds up to a whole tick passes the same limit. Both must wait long,
        // not fail or return at once.
        for (tavro::timeval given : {tavro::timeval{6927364, 10000000}, tavro::timeval{0, 2147483000}}) {
          waiting_forever = true;
          set[0] = 1u << f;
          *tv = given;
          rows.push_back({"select " + std::to_string(given.tv_sec) + "," + std::to_string(given.tv_usec) +
                              " waits until data comes",
                          d.call(NR_select, {(u32)f + 1, addr(set), 0, 0, addr(tv)}), 1});
          d.call(NR_read, {(u32)f, addr(buf), 8});
        }
        d.call(NR_close, {(u32)f});
        return 0;
      },
      false);
  // Three rounds for the three calls without a near end: the poll and the two selects. Each is
  // released by one byte.
  for (int round = 0; round < 3; round++) {
    // The flag is needed besides the queue, because the timed calls before these sleep on the same
    // FIFO and must not be given data.
    ASSERT_TRUE(wait_for([&] { return waiting_forever.load() && someone_waits(fifo); })) << round;
    // Cleared before the write. The write lets the program go on and set the flag for its next
    // call, and clearing it later could wipe that out and stall the next round.
    waiting_forever = false;
    run_in_process1([&] {
      char* one = static_cast<char*>(kmalloc(1, GFP_KERNEL));
      *one = '!';
      sys_write((unsigned int)fd.load(), one, 1);
      kfree(one);
    });
  }
  EXPECT_EQ(wait_program(prog), 0u);
  ASSERT_EQ(timed.size(), 4u);
  for (const Timed& t : timed) EXPECT_EQ(t.answer, 0) << t.label;
  // Poll rounds up to whole ticks and adds one: (1 * 310 + 999) / 1000 + 1 = 2, and for 1000 ms
  // 310 + 1 = 311. Select adds none for a full second, so 310. Only lower bounds are checked, as a
  // busy machine may wake the caller late.
  EXPECT_GE(timed[1].ticks, 2u) << timed[1].label;
  EXPECT_GE(timed[2].ticks, 311u) << timed[2].label;
  EXPECT_GE(timed[3].ticks, 310u) << timed[3].label;
  expect_rows(rows);
}

TEST_F(PipesDoor, SelectOnAReadyFifoWritesBackTheTimeOutAsTicks) {
  // The time-out given to select and what stands in its place afterwards.
  struct Case {
    tavro::timeval given, back;
  };
  // A tick is 3225 microseconds and parts are rounded up: 1 gives one tick, 3226 gives two, 6450.
  // A time too long for the tick count becomes 2147483647 ticks, which is 6927366 seconds and 187
  // ticks, or 603075 microseconds. The last case is 665887 ticks: 2148 seconds and 7 ticks, or
  // 22575 microseconds.
  const Case cases[] = {
      {{0, 1}, {0, 3225}},          {{0, 3225}, {0, 3225}},        {{0, 3226}, {0, 6450}},
      {{1, 0}, {1, 0}},             {{6927365, 0}, {6927366, 603075}}, {{6927364, 10000000}, {6927366, 603075}},
      {{0, 2147483000}, {2148, 22575}},
  };
  std::vector<std::pair<long, tavro::timeval>> got;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* set = static_cast<u32*>(ctx.alloc(128));
    auto* tv = static_cast<tavro::timeval*>(ctx.alloc(sizeof(tavro::timeval)));
    long f = open(d, ctx, "/t/fifo", O_RW);
    // The byte is not read in the loop, so each select finds the FIFO ready, answers 1 at once and
    // writes back the whole time.
    d.call(NR_write, {(u32)f, addr(put(ctx, "x")), 1});
    for (const Case& c : cases) {
      // Given afresh each time, because select replaces the set with its answer.
      set[0] = 1u << f;
      *tv = c.given;
      long r = d.call(NR_select, {(u32)f + 1, addr(set), 0, 0, addr(tv)});
      got.push_back({r, *tv});
    }
    d.call(NR_close, {(u32)f});
    return 0;
  });
  // Asserted, since the loop below uses one index for both lists.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const Case& c = cases[i];
    std::string label = std::to_string(c.given.tv_sec) + "," + std::to_string(c.given.tv_usec);
    EXPECT_EQ(got[i].first, 1) << label;
    EXPECT_EQ(got[i].second.tv_sec, c.back.tv_sec) << label;
    EXPECT_EQ(got[i].second.tv_usec, c.back.tv_usec) << label;
  }
}

TEST_F(PipesDoor, AStickyTimeOutPersonalityKeepsSelectsTimeval) {
  tavro::timeval back{};
  long answer = 0, set = -1;
  // A captured program has a task of its own, so the changed personality ends with it and does not
  // stay on process 1.
  EXPECT_EQ(run_captured([&](sim::ProgramContext& ctx) {
              Door d(ctx);
              auto* sets = static_cast<u32*>(ctx.alloc(128));
              auto* tv = static_cast<tavro::timeval*>(ctx.alloc(sizeof(tavro::timeval)));
              // The call answers the personality it replaced, hence the 0 expected below.
              set = d.call(136, {0x4000000});  // personality: STICKY_TIMEOUTS
              long f = open(d, ctx, "/t/fifo", O_RW);
              d.call(NR_write, {(u32)f, addr(put(ctx, "x")), 1});
              std::memset(sets, 0, 128);
              sets[0] = 1u << f;
              *tv = {0, 1};
              answer = d.call(NR_select, {(u32)f + 1, addr(sets), 0, 0, addr(tv)});
              back = *tv;
              d.call(NR_close, {(u32)f});
              return 0;
            }),
            0);
  EXPECT_EQ(set, 0) << "the old personality";
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(back.tv_sec, 0);
  EXPECT_EQ(back.tv_usec, 1) << "not the 3225 it would be written back as";
}

// ---- select and poll ----

TEST_F(PipesDoor, SelectAndPollAnswerBadClosedAndManyDescriptors) {
  std::vector<Row> rows;
  std::vector<std::string> wrong;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    // 640 bytes are 5120 bits, enough for the select of 5000 descriptors below, which needs 625
    // bytes.
    auto* set = static_cast<u32*>(ctx.alloc(640));
    auto* tv = static_cast<tavro::timeval*>(ctx.alloc(sizeof(tavro::timeval)));
    auto* many = static_cast<pollfd*>(ctx.alloc(512 * sizeof(pollfd)));
    long f = open(d, ctx, "/t/fifo", O_RW);
    long file = d.call(NR_open, {addr(put(ctx, "/t/plain")), FILE_FL_CREAT | O_RW, 0644});
    // Opened and closed again to get a number that was just valid and is now certainly free.
    long gone = d.call(NR_open, {addr(put(ctx, "/t/plain")), O_RD, 0});
    d.call(NR_close, {(u32)gone});

    std::memset(set, 0, 640);
    set[0] = 1u << gone;
    *tv = {1, 0};
    // One closed descriptor in a set fails the whole call, while poll below marks just the record
    // concerned.
    rows.push_back({"select naming a closed descriptor", d.call(NR_select, {(u32)gone + 1, addr(set), 0, 0, addr(tv)}), -EBADF});
    rows.push_back({"... still writes the time back", tv->tv_sec * 1000000 + tv->tv_usec, 1000000});
    std::memset(set, 0, 640);
    set[0] = 1u << f;
    // The set is passed as the one for writing. There is no time-out, but the empty FIFO is
    // writable, so the call returns at once.
    rows.push_back({"select of n 5000 is cut to the table", d.call(NR_select, {5000, 0, addr(set), 0, 0}), 1});
    rows.push_back({"... the FIFO writable", (long)set[0], (long)(1u << f)});
    std::memset(set, 0, 640);
    set[0] = 1u << file;
    rows.push_back({"a ramfs file is readable", d.call(NR_select, {(u32)file + 1, addr(set), 0, 0, 0}), 1});
    rows.push_back({"select of n -1", d.call(NR_select, {0xFFFFFFFF, 0, 0, 0, 0}), -EINVAL});
    *tv = {0, (s32)0xFFFFFFFF};
    rows.push_back({"select with negative microseconds", d.call(NR_select, {1, 0, 0, 0, addr(tv)}), -EINVAL});
    *tv = {0, 0};
    // With a count of 0 and no time to wait there is nothing to find, and that is not an error.
    rows.push_back({"select of nothing for no time", d.call(NR_select, {0, 0, 0, 0, addr(tv)}), 0});

    // Starts with rubbish in revents, to show that a skipped record is set to 0 and not left
    // alone.
    many[0] = {-1, POLLIN, 0x7777};
    many[1] = {(s32)gone, POLLIN, 0};
    // Asks for all sixteen bits. A file without a poll operation counts as ready both ways: 0x145
    // is POLLIN (1), POLLOUT (4), POLLRDNORM (0x40) and POLLWRNORM (0x100).
    many[2] = {(s32)file, (s16)0xFFFF, 0};
    many[3] = {(s32)f, POLLIN, 0};
    // Two records count, the closed descriptor and the file; the skipped one and the empty FIFO
    // have no events.
    rows.push_back({"poll of -1, a closed one, a file and an empty FIFO", d.call(NR_poll, {addr(many), 4, 0}), 2});
    rows.push_back({"fd -1 gives 0", many[0].revents, 0});
    rows.push_back({"a closed one POLLNVAL", many[1].revents, POLLNVAL});
    rows.push_back({"a file without poll", many[2].revents, 0x145});
    rows.push_back({"an empty FIFO not readable", many[3].revents, 0});
    // The same descriptor may stand in many records, and each gets its own answer and is counted.
    for (int i = 0; i < 512; i++) many[i] = {(s32)f, POLLOUT, 0};
    rows.push_back({"512 records", d.call(NR_poll, {addr(many), 512, 0}), 512});
    rows.push_back({"... the last one answered", many[511].revents, POLLOUT});
    // Poll refuses a count beyond the table, where select cuts its own down. The refusal must come
    // before the array is read, which has room for 512 records only.
    rows.push_back({"nfds 100000", d.call(NR_poll, {addr(many), 100000, 0}), -EINVAL});
    rows.push_back({"nfds 257 within the table", d.call(NR_poll, {addr(many), 257, 0}), 257});

    // Collects the pointers that were not refused, so the list must stay empty. 8 is the size of
    // one pollfd; further down 8 is a timeval and 4 the one word of a set for a single descriptor.
    wrong = bad_.refused(8, [&](u32 p) { return d.call(NR_poll, {p, 1, 0}); }, false);
    // A null set or time-out is select's "none", not a bad pointer: it is left out.
    auto select_with = [&](u32 p, bool as_set) -> long {
      // Answers as a refusal would, so that null is not listed as wrongly accepted.
      if (!p) return -EFAULT;
      *tv = {0, 0};
      // With no time to wait, a pointer that was accepted by mistake cannot leave the call asleep.
      return as_set ? d.call(NR_select, {1, p, 0, 0, addr(tv)}) : d.call(NR_select, {1, 0, 0, 0, p});
    };
    for (const std::string& w : bad_.refused(8, [&](u32 p) { return select_with(p, false); }, false))
      wrong.push_back("select's timeval " + w);
    for (const std::string& w : bad_.refused(4, [&](u32 p) { return select_with(p, true); }))
      wrong.push_back("select's set " + w);
    d.call(NR_close, {(u32)f});
    d.call(NR_close, {(u32)file});
    return 0;
  });
  expect_rows(rows);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST_F(PipesDoor, AReaderWhoseWriterLeftIsReadableAndPollsAHangUp) {
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* set = static_cast<u32*>(ctx.alloc(128));
    auto* pfd = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
    long r = open(d, ctx, "/t/fifo", O_RD | O_NB);
    long w = open(d, ctx, "/t/fifo", O_WR | O_NB);
    // The reader was open while the writer came and went, and that makes this a hang-up rather
    // than a FIFO still waiting for its first writer.
    d.call(NR_close, {(u32)w});
    *pfd = {(s32)r, POLLIN, 0};
    rows.push_back({"poll", d.call(NR_poll, {addr(pfd), 1, 0}), 1});
    rows.push_back({"... a hang-up it did not ask for", pfd->revents, POLLHUP});
    std::memset(set, 0, 128);
    set[0] = 1u << r;
    // Select has no set for hang-ups and counts one as readable, because a read would answer 0
    // without waiting.
    rows.push_back({"select finds it readable", d.call(NR_select, {(u32)r + 1, addr(set), 0, 0, 0}), 1});
    d.call(NR_close, {(u32)r});
    return 0;
  });
  expect_rows(rows);
}

TEST_F(PipesDoor, AHandledSignalEndsSelectAndPollLeavingTheSets) {
  inode* fifo = fifo_inode("/t/fifo");
  ASSERT_NE(fifo, nullptr);
  // Each call gets its own program and task, so the signal of the first round cannot reach the
  // second.
  for (u32 call : {NR_select, NR_poll}) {
    SCOPED_TRACE(call);
    task_struct* task = nullptr;
    long got = 0;
    u32 set_after = 0;
    uint16_t prog = start_program(
        [&](sim::ProgramContext& ctx) {
          Door d(ctx);
          handle_sigusr1(d, ctx);
          auto* set = static_cast<u32*>(ctx.alloc(128));
          auto* pfd = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
          long rw = open(d, ctx, "/t/fifo", O_RW);
          std::memset(set, 0, 128);
          set[0] = 1u << rw;
          *pfd = {(s32)rw, POLLIN, 0};
          // Neither call has a time limit and the FIFO stays empty, so only the signal can end
          // them.
          got = call == NR_select ? d.call(NR_select, {(u32)rw + 1, addr(set), 0, 0, 0})
                                  : d.call(NR_poll, {addr(pfd), 1, 0xFFFFFFFF});
          // Both calls are brought to one expectation, 0. For select the given bit is taken out by
          // exclusive or, so 0 means that the set is just as it was passed; for poll it is revents
          // itself.
          set_after = call == NR_select ? set[0] : (u32)pfd->revents;
          if (call == NR_select) set_after ^= 1u << rw;
          d.call(NR_close, {(u32)rw});
          return 0;
        },
        true, &task);
    ASSERT_NE(task, nullptr);
    interrupt_once_asleep(task, fifo);
    EXPECT_EQ(wait_program(prog), 0u);
    EXPECT_EQ(got, -EINTR);
    EXPECT_EQ(set_after, 0u) << "the set as it was given (poll: no revents)";
  }
}

// A descriptor closed by another thread while a call sleeps on its file: the call keeps the
// file, and a write through another end still reaches it.
TEST_F(PipesDoor, ADescriptorClosedMidCallLeavesTheSleepingCallItsFile) {
  // The main thread sleeps in the call while a second thread opens another writer, closes the
  // sleeper's descriptor and then writes one byte. Read must still get the byte, and poll must
  // wake and report.
  inode* fifo = fifo_inode("/t/fifo");
  ASSERT_NE(fifo, nullptr);
  for (u32 call : {NR_read, NR_poll}) {
    SCOPED_TRACE(call);
    long answer = 0, closed = 1, wrote = 0;
    s16 revents = 0;
    EXPECT_EQ(run_program([&](sim::ProgramContext& ctx) {
                Door d(ctx);
                long f = open(d, ctx, "/t/fifo", O_RW);
                auto* buf = static_cast<char*>(ctx.alloc(8));
                auto* pfd = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
                *pfd = {(s32)f, POLLIN, 0};
                auto* one = put(ctx, "!");
                uint32_t tid = 0;
                ctx.api->DosCreateThread(&tid, [&] {
                  Door d2(ctx);
                  // The descriptor must not be closed before the call has looked it up, or the
                  // call would simply answer for a bad one.
                  wait_for([&] { return someone_waits(fifo); });
                  // Opened first, so that the writer does not take the closed number over.
                  long w = d2.call(NR_open, {addr(put(ctx, "/t/fifo")), O_WR | O_NB, 0});
                  closed = d2.call(NR_close, {(u32)f});
                  // Reaches the sleeper through the pipe both files share; the closed number is no
                  // longer needed for that.
                  wrote = d2.call(NR_write, {(u32)w, addr(one), 1});
                  d2.call(NR_close, {(u32)w});
                });
                answer = call == NR_read ? d.call(NR_read, {(u32)f, addr(buf), 8})
                                         : d.call(NR_poll, {addr(pfd), 1, 0xFFFFFFFF});
                revents = pfd->revents;
                // The thread uses this function's variables by reference, so it has to end before
                // they go.
                ctx.api->DosWaitThread(tid);
                return 0;
              }),
              0);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(wrote, 1);
    // One byte for read and one record for poll, so the same number serves both.
    EXPECT_EQ(answer, 1);
    if (call == NR_poll) EXPECT_EQ(revents, POLLNVAL) << "the pass after the wake-up finds the descriptor gone";
    EXPECT_EQ(fifo->i_pipe, nullptr) << "the last reference took the buffer with it";
  }
}

// A captured program's task ended while it sleeps in poll (as the end of its program ends it):
// the call ends, the task's descriptors close and the FIFO lets its buffer go.
TEST_F(PipesDoor, ATaskEndedMidPollClosesItsEnds) {
  // Process 1 is left out of this: the program is captured, so that a task of its own can be
  // killed and looked at afterwards.
  inode* fifo = fifo_inode("/t/fifo");
  ASSERT_NE(fifo, nullptr);
  task_struct* task = nullptr;
  long answer = 0;
  uint16_t prog = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        long f = open(d, ctx, "/t/fifo", O_RW);
        auto* pfd = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
        *pfd = {(s32)f, POLLIN, 0};
        answer = d.call(NR_poll, {addr(pfd), 1, 0xFFFFFFFF});
        return 0;
      },
      true, &task);
  ASSERT_NE(task, nullptr);
  // The kill must meet the task asleep in poll, not on its way there.
  ASSERT_TRUE(wait_for([&] { return someone_waits(fifo) && task->state == TASK_INTERRUPTIBLE; }));
  int pid = task->pid;
  on_flat([pid] { kill_proc(pid, SIGKILL, 0); }, &init_task);
  EXPECT_EQ(wait_program(prog), 0u);
  // The program itself still gets its answer and returns; it does not close the descriptor, so the
  // end of the task has to do it.
  EXPECT_EQ(answer, -EINTR);
  ASSERT_TRUE(wait_for([&] { return task->state == TASK_ZOMBIE; }));
  EXPECT_EQ(task->exit_code & 0x7F, SIGKILL);
  // Checked only once the task is a zombie, because the files are closed on its way there.
  EXPECT_EQ(fifo->i_pipe, nullptr);
}

TEST_F(PipesDoor, PollsArrayFreedDuringTheSleepIsNotWritten) {
  inode* fifo = fifo_inode("/t/fifo");
  ASSERT_NE(fifo, nullptr);
  long answer = 0;
  u32 freed = 1, wrote = 0;
  EXPECT_EQ(run_program([&](sim::ProgramContext& ctx) {
              Door d(ctx);
              long f = open(d, ctx, "/t/fifo", O_RW);
              void* page = nullptr;
              // Memory of its own from the system, so that it can be freed separately in the
              // middle of the call. A failed allocation makes the program return 1, which fails
              // the check on its result.
              if (ctx.api->DosAllocMem(&page, 4096)) return 1;
              auto* pfd = static_cast<pollfd*>(page);
              *pfd = {(s32)f, POLLIN, 0};
              uint32_t tid = 0;
              // The address is copied into the thread; the rest is shared with the program by
              // reference.
              ctx.api->DosCreateThread(&tid, [&, page] {
                Door d2(ctx);
                wait_for([&] { return someone_waits(fifo); });
                // Freed before the write below. The byte wakes poll, which then has a result for a
                // record whose memory is no longer there.
                freed = ctx.api->DosFreeMem(page);
                wrote = (u32)d2.call(NR_write, {(u32)f, addr(put(ctx, "!")), 1});
              });
              // Poll has read its array before it sleeps, so it still knows the descriptor without
              // it.
              answer = d.call(NR_poll, {reinterpret_cast<u32>(page), 1, 0xFFFFFFFF});
              ctx.api->DosWaitThread(tid);
              d.call(NR_close, {(u32)f});
              return 0;
            }),
            0);
  EXPECT_EQ(freed, 0u);
  EXPECT_EQ(wrote, 1u);
  EXPECT_EQ(answer, 1) << "the count, with nothing stored";
}

// ---- a sequential text file through the door ----

// One record of 26 lines "line NN: abc...\n", shown through seq_printf.
int lines_show(seq_file* m, void*) {
  for (int i = 0; i < 26; i++) seq_printf(m, "line %02d: %.*s\n", i, i + 1, "abcdefghijklmnopqrstuvwxyz");
  return 0;
}
// What single_open allocates is freed by single_release, so the two must stay together in the
// table below.
int lines_open(inode*, file* f) { return single_open(f, lines_show, nullptr); }

constexpr file_operations lines_fops() {
  file_operations f = {};
  f.open = lines_open;
  f.read = seq_read;
  f.llseek = seq_lseek;
  f.release = single_release;
  return f;
}
file_operations seq_device_fops = lines_fops();
// From the range of majors that Linux leaves to local and experimental use.
constexpr u32 kSeqMajor = 240;

TEST_F(PipesDoor, AProgramReadsASingleRecordDeviceInSmallPiecesWhole) {
  std::string want;
  // The same text made by the C library, so the comparison also checks seq_printf's padding and
  // precision.
  for (int i = 0; i < 26; i++) {
    char line[64];
    std::snprintf(line, sizeof line, "line %02d: %.*s\n", i, i + 1, "abcdefghijklmnopqrstuvwxyz");
    want += line;
  }
  int registered = -1;
  run([&] {
    registered = register_chrdev(kSeqMajor, "seqtest", &seq_device_fops);
    names::KernelNames k;
    // The number is put into the form mknod takes from programs, which differs from the kernel's
    // own.
    sys_mknod(k("/t/seq"), S_IFCHR | 0644, new_encode_dev(MKDEV(kSeqMajor, 0)));
  });
  ASSERT_EQ(registered, 0);
  std::string got;
  long sought = 0, again = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* buf = static_cast<char*>(ctx.alloc(16));
    long fd = open(d, ctx, "/t/seq", O_RD);
    // Each read goes on where the last one stopped inside the record. 611 bytes are 87 reads of 7
    // and one of 2, and the 0 after them ends the loop.
    for (long n; (n = d.call(NR_read, {(u32)fd, addr(buf), 7})) > 0;) got.append(buf, (size_t)n);
    sought = d.call(NR_lseek, {(u32)fd, 9, 0});
    again = d.call(NR_read, {(u32)fd, addr(buf), 4});
    got.append("|").append(buf, again > 0 ? (size_t)again : 0);
    d.call(NR_close, {(u32)fd});
    return 0;
  });
  // The name goes before the driver, so no node is left that leads to an unregistered device.
  run([] {
    names::KernelNames k;
    sys_unlink(k("/t/seq"));
    unregister_chrdev(kSeqMajor, "seqtest");
  });
  EXPECT_EQ(got, want + "|a\nli");
  EXPECT_EQ(sought, 9);
  EXPECT_EQ(again, 4);
}

}  // namespace
