// Asynchronous-I/O contexts at the kernel's level, with pages pinned through get_user_pages'
// test hook as the ring needs them (this system pins none): the ring's size and header, pages
// given back when fewer were pinned, requests completed at once or later, the batch stopping
// at a bad request, waits for events, cancellation, the destroy that waits for active
// requests, a file whose last reference a completion drops released on the "aio" thread, and
// exit_aio's report. Then use_mm's switch of address spaces, and the synchronous request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"

#include "asm/desc.h"
#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "linux/aio.h"
#include "linux/err.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;

// The pages get_user_pages pins while the hook is in place: as many as a test supplies.
struct Pins {
  page* pages[16];
  int supplied;
  int asked;
};
Pins pins;

int pin_supplied(task_struct*, mm_struct*, unsigned long, int len, int, int, page** out, vm_area_struct**) {
  pins.asked = len;
  int n = len < pins.supplied ? len : pins.supplied;
  for (int i = 0; i < n; i++) {
    get_page(pins.pages[i]);
    out[i] = pins.pages[i];
  }
  return n;
}

// A file whose aio_read queues its request for the test to complete, and whose release notes
// the task that ran it.
struct Queued {
  kiocb* iocb;
  int reads;
  bool cancellable;
  int cancels;
  char released_by[16];
  int releases;
};
Queued queued;

// As a canceller should, it drops the reference io_cancel took for it.
int cancel_op(kiocb* iocb, io_event* ev) {
  queued.cancels++;
  ev->res = -EINTR;
  aio_put_req(iocb);
  return 0;
}

int queue_read(kiocb* iocb, char*, unsigned int, loff_t) {
  queued.iocb = iocb;
  queued.reads++;
  if (queued.cancellable) iocb->ki_cancel = cancel_op;
  return -EIOCBQUEUED;
}

int note_release(inode*, file*) {
  queued.releases++;
  std::memcpy(queued.released_by, current->comm, sizeof queued.released_by);
  return 0;
}

const file_operations queueing_fops = [] {
  file_operations f = {};
  f.aio_read = queue_read;
  f.release = note_release;
  return f;
}();

// Memory the calls read and write: the machine's (kmalloc), as a caller's buffers are; the
// test's own statics and stack are not memory the copies can lock.
struct Mem {
  iocb cbs[3];
  iocb* list[3];
  io_event ev[3];
  char buf[16];
  tavro::timespec ts;
  u32 id;
};

Mem* new_mem() {
  auto* m = static_cast<Mem*>(kmalloc(sizeof(Mem), GFP_KERNEL));
  std::memset(m, 0, sizeof *m);
  return m;
}

class Aio : public files::FilesMachine {
 protected:
  void SetUp() override {
    FilesMachine::SetUp();
    pins = {};
    queued = {};
    run([] {
      for (page*& p : pins.pages) p = alloc_page(GFP_KERNEL);
    });
    qv_get_user_pages_hook = pin_supplied;
  }
  void TearDown() override {
    qv_get_user_pages_hook = nullptr;
    int counts[sizeof pins.pages / sizeof pins.pages[0]];
    run([&] {
      int* count = counts;
      for (page* p : pins.pages) {
        *count++ = page_count(p);
        __free_page(p);
      }
    });
    for (int c : counts) EXPECT_EQ(c, 1) << "a pinned page kept a reference";
    EXPECT_EQ(atomic_read(&aio_nr), 0);
    FilesMachine::TearDown();
  }
  // What the caller's address space holds now.
  static int areas() { return current->mm->map_count; }
};

struct Ring {
  u32 events;
  int pages;
  u32 nr;
};

class Rings : public Aio, public ::testing::WithParamInterface<Ring> {};

TEST_P(Rings, SetupPinsTheRingsPagesAndWritesItsHeader) {
  const Ring& c = GetParam();
  pins.supplied = c.pages;
  long answer = 1, destroyed = 1;
  aio_ring header{};
  u32 id = 0;
  int areas_before = 0, areas_during = 0, areas_after = 0, counts_during = 0;
  u32 aio_nr_during = 0;
  run([&] {
    areas_before = areas();
    Mem* m = new_mem();
    answer = sys_io_setup(c.events, reinterpret_cast<aio_context_t*>(&m->id));
    id = m->id;
    kfree(m);
    areas_during = areas();
    aio_nr_during = (u32)atomic_read(&aio_nr);
    tavro::memcpy(&header, page_address(pins.pages[0]), sizeof header);
    counts_during = page_count(pins.pages[c.pages - 1]);
    destroyed = sys_io_destroy(id);
    areas_after = areas();
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(pins.asked, c.pages);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(header.id, id);
  EXPECT_EQ(header.nr, c.nr);
  EXPECT_EQ(header.head, 0u);
  EXPECT_EQ(header.tail, 0u);
  EXPECT_EQ(header.magic, 0xA10A10A1u);
  EXPECT_EQ(header.compat_features, 1u);
  EXPECT_EQ(header.incompat_features, 0u);
  EXPECT_EQ(header.header_length, 32u);
  EXPECT_EQ(counts_during, 2) << "the last page is pinned too";
  EXPECT_EQ(aio_nr_during, c.events);
  EXPECT_EQ(areas_during, areas_before + 1) << "the ring is mapped in the caller";
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(areas_after, areas_before);
}

INSTANTIATE_TEST_SUITE_P(Aio, Rings,
                         ::testing::Values(Ring{1, 1, 127}, Ring{1000, 8, 1023}, Ring{1100, 9, 1151}));

TEST_F(Aio, ARingWithoutAllItsPagesIsGivenBackAndAnswersNoMemory) {
  pins.supplied = 5;
  long answer = 0;
  u32 id = 0;
  int areas_before = 0, areas_after = 0, mm_count_before = 0, mm_count_after = 0;
  run([&] {
    areas_before = areas();
    mm_count_before = atomic_read(&current->mm->mm_count);
    Mem* m = new_mem();
    answer = sys_io_setup(1100, reinterpret_cast<aio_context_t*>(&m->id));
    id = m->id;
    kfree(m);
    areas_after = areas();
    mm_count_after = atomic_read(&current->mm->mm_count);
  });
  EXPECT_EQ(answer, -ENOMEM);
  EXPECT_EQ(pins.asked, 9);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(areas_after, areas_before);
  EXPECT_EQ(mm_count_after, mm_count_before);
}

TEST_F(Aio, ASetupWhoseIdCannotBeWrittenBackIsDestroyedAndAnswersEfault) {
  pins.supplied = 1;
  door::BadPointers bad(tm_.machine());
  // Read by a task of its own: the door callers run on init_mm, where the ring is mapped.
  auto counts = [&] {
    std::pair<int, int> c;
    run([&] { c = {atomic_read(&init_mm.mm_count), (int)init_mm.map_count}; });
    return c;
  };
  std::pair<int, int> before = counts();
  long answer = 0;
  run_program([&](sim::ProgramContext& ctx) {
    bad.map_into(ctx);
    u32 read_only = 0;
    for (const door::BadPointers::Entry& e : bad.list(4, true))
      if (std::string(e.name) == "read-only") read_only = e.addr;
    answer = door::Door(ctx).call(245, {1, read_only});  // io_setup: the id reads 0
    return 0;
  });
  EXPECT_EQ(answer, -EFAULT);
  EXPECT_EQ(pins.asked, 1) << "the ring was made";
  EXPECT_EQ(counts(), before) << "init_mm's references and areas";
}

// Driver code: a new context of the caller's, its id.
u32 new_context(u32 events = 1) {
  Mem* m = new_mem();
  sys_io_setup(events, reinterpret_cast<aio_context_t*>(&m->id));
  u32 id = m->id;
  kfree(m);
  return id;
}

iocb read_of(int fd, char* buf, u64 data) {
  iocb cb = {};
  cb.aio_data = data;
  cb.aio_lio_opcode = IOCB_CMD_PREAD;
  cb.aio_fildes = (u32)fd;
  cb.aio_buf = reinterpret_cast<u32>(buf);
  cb.aio_nbytes = 16;
  return cb;
}

TEST_F(Aio, AReadWithoutAioReadCompletesAtOnceAndABadRequestStopsTheBatch) {
  pins.supplied = 1;
  long submitted = 0, got = 0, nothing = 1, zero_nr = 1, wrong_min = 0;
  io_event ev{};
  u32 obj = 0, first = 0, key = 1;
  run([&] {
    u32 id = new_context();
    int fd = install(open_on(test_file("plain", nullptr), test_, FILE_FL_RDONLY));
    Mem* m = new_mem();
    m->cbs[0] = read_of(fd, m->buf, 0x1111222233334444ULL);
    m->cbs[1] = read_of(fd, m->buf, 2);
    m->cbs[1].aio_reserved1 = 1;
    m->cbs[2] = read_of(fd, m->buf, 3);
    m->cbs[0].aio_key = 9;
    for (int i = 0; i < 3; i++) m->list[i] = &m->cbs[i];
    submitted = sys_io_submit(id, 3, m->list);
    zero_nr = sys_io_submit(id, 0, m->list);
    wrong_min = sys_io_getevents(id, 2, 1, m->ev, nullptr);
    // Fewer than min_nr are there: a zero time-out answers them without sleeping.
    got = sys_io_getevents(id, 2, 3, m->ev, &m->ts);
    nothing = sys_io_getevents(id, 1, 3, m->ev + 1, &m->ts);
    ev = m->ev[0];
    first = reinterpret_cast<u32>(&m->cbs[0]);
    key = m->cbs[0].aio_key;
    obj = (u32)ev.obj;
    kfree(m);
    sys_io_destroy(id);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(submitted, 1) << "the second request stopped the batch";
  EXPECT_EQ(zero_nr, 0);
  EXPECT_EQ(wrong_min, -EINVAL);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(ev.data, 0x1111222233334444ULL);
  EXPECT_EQ(obj, first);
  EXPECT_EQ(ev.res, -EINVAL);
  EXPECT_EQ(key, 0u) << "the key is written back";
  EXPECT_EQ(nothing, 0) << "and with nothing there, nothing";
}

// A call of a task of its own on a context: its answer (and event), once done.
struct Call {
  u32 id;
  long answer;
  io_event ev;
  volatile bool done;
};

// Waits in io_getevents for one event.
void wait_for_one(void* arg) {
  auto* w = static_cast<Call*>(arg);
  Mem* m = new_mem();
  w->answer = sys_io_getevents(w->id, 1, 1, m->ev, nullptr);
  w->ev = m->ev[0];
  kfree(m);
  w->done = true;
}

// Driver code: one read of the queueing file submitted on the context, in m's first iocb.
long submit_queued_read(u32 id, int fd, Mem* m, u64 data) {
  m->cbs[0] = read_of(fd, m->buf, data);
  m->list[0] = &m->cbs[0];
  return sys_io_submit(id, 1, m->list);
}

TEST_F(Aio, ACompletionWakesAWaitingReaderOfEvents) {
  pins.supplied = 1;
  static Call w;
  w = {};
  int fd = -1;
  long submitted = 0;
  run([&] {
    w.id = new_context();
    fd = install(open_on(test_file("q", &queueing_fops), test_, FILE_FL_RDONLY));
    Mem* m = new_mem();
    submitted = submit_queued_read(w.id, fd, m, 77);
    kfree(m);
  });
  ASSERT_EQ(submitted, 1);
  ASSERT_NE(queued.iocb, nullptr);
  task_struct* t = start_task(wait_for_one, &w, "waiter");
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE; }, 20000));
  EXPECT_FALSE(w.done);
  run([] { aio_complete(queued.iocb, 42, 7); });
  ASSERT_TRUE(wait_until([] { return w.done; }, 20000));
  EXPECT_EQ(w.answer, 1);
  EXPECT_EQ(w.ev.res, 42);
  EXPECT_EQ(w.ev.res2, 7);
  EXPECT_EQ(w.ev.data, 77u);
  run([&] {
    sys_io_destroy(w.id);
    sys_close((unsigned int)fd);
  });
}

TEST_F(Aio, CancelWithoutAnOperationIsRefusedWithItsLineAndWithOneGivesTheEvent) {
  pins.supplied = 1;
  long refused = 0, cancelled = 1, completed = 0;
  io_event result = {};
  u32 other = 0;
  run([&] {
    u32 id = new_context();
    int fd = install(open_on(test_file("q", &queueing_fops), test_, FILE_FL_RDONLY));
    Mem* m = new_mem();
    submit_queued_read(id, fd, m, 5);
    refused = sys_io_cancel(id, &m->cbs[0], &m->ev[0]);
    aio_complete(queued.iocb, 0, 0);
    queued.cancellable = true;
    submit_queued_read(id, fd, m, 6);
    other = reinterpret_cast<u32>(&m->cbs[0]);
    cancelled = sys_io_cancel(id, &m->cbs[0], &m->ev[1]);
    result = m->ev[1];
    // The cancel routine leaves the completion to the request's owner.
    completed = aio_complete(queued.iocb, -EINTR, 0);
    kfree(m);
    sys_io_destroy(id);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(refused, -EAGAIN);
  EXPECT_TRUE(printed("iocb has no cancel operation"));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(queued.cancels, 1);
  EXPECT_EQ(result.obj, other);
  EXPECT_EQ(result.data, 6u);
  EXPECT_EQ(result.res, -EINTR);
  EXPECT_EQ(completed, 1) << "the cancel's reference was dropped by the canceller";
}

void destroy_it(void* arg) {
  auto* d = static_cast<Call*>(arg);
  d->answer = sys_io_destroy(d->id);
  d->done = true;
}

TEST_F(Aio, DestroyWaitsForActiveRequestsAndALastFileReferenceIsReleasedOnTheAioThread) {
  pins.supplied = 1;
  static Call d;
  d = {};
  long submitted = 0;
  run([&] {
    d.id = new_context();
    int fd = install(open_on(test_file("q", &queueing_fops), test_, FILE_FL_RDONLY));
    Mem* m = new_mem();
    submitted = submit_queued_read(d.id, fd, m, 1);
    kfree(m);
    sys_close((unsigned int)fd);  // the request holds the file's last reference now
  });
  ASSERT_EQ(submitted, 1);
  EXPECT_EQ(queued.releases, 0);
  task_struct* t = start_task(destroy_it, &d, "destroyer");
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_UNINTERRUPTIBLE; }, 20000));
  EXPECT_FALSE(d.done) << "an active request holds the destroy";
  run([] { aio_complete(queued.iocb, 16, 0); });
  ASSERT_TRUE(wait_until([] { return d.done; }, 20000));
  EXPECT_EQ(d.answer, 0);
  EXPECT_EQ(queued.releases, 1);
  EXPECT_STREQ(queued.released_by, "aio/0");
}

TEST_F(Aio, ExitAioReportsAContextStillHeldAndDropsTheListsReference) {
  pins.supplied = 1;
  static Call h;
  h = {};
  run([&] { h.id = new_context(); });
  ASSERT_NE(h.id, 0u);
  task_struct* t = start_task(wait_for_one, &h, "holder");
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE; }, 20000));
  long later = 0;
  run([&] {
    exit_aio(current->mm);
    later = sys_io_destroy(h.id);
    send_sig(SIGUSR1, t, 1);
  });
  ASSERT_TRUE(wait_until([] { return h.done; }, 20000));
  EXPECT_TRUE(printed("exit_aio:ioctx still alive: 2 1 0"));
  EXPECT_EQ(later, -EINVAL) << "the context left its address space's list";
  EXPECT_EQ(h.answer, -EINTR);
}

TEST_F(Aio, UseMmSwitchesTheProcessorsSpaceAndItsLdtAndUnuseMmLeavesItLazy) {
  tlb_state adopted{}, left{}, back{}, lazy_again{};
  desc_struct own_ldt{}, default_ldt_desc{};
  static desc_struct table[1];
  int count_before = 0, count_after = 0;
  run([&] {
    mm_struct* other = mm_alloc();
    other->context.size = 1;
    other->context.ldt = table;
    count_before = atomic_read(&init_mm.mm_count);
    use_mm(other);
    adopted = cpu_tlbstate[0];
    own_ldt = cpu_gdt_table[0][GDT_ENTRY_LDT];
    unuse_mm(other);
    left = cpu_tlbstate[0];
    use_mm(&init_mm);
    back = cpu_tlbstate[0];
    default_ldt_desc = cpu_gdt_table[0][GDT_ENTRY_LDT];
    unuse_mm(&init_mm);
    lazy_again = cpu_tlbstate[0];
    count_after = atomic_read(&init_mm.mm_count);
    other->context.size = 0;
    other->context.ldt = nullptr;
    mmdrop(other);
  });
  EXPECT_EQ(adopted.state, TLBSTATE_OK);
  EXPECT_NE(adopted.active_mm, &init_mm);
  EXPECT_EQ(own_ldt.a & 0xFFFF, 7u) << "one entry";
  EXPECT_EQ(own_ldt.a >> 16, reinterpret_cast<u32>(table) & 0xFFFF);
  EXPECT_EQ(left.state, TLBSTATE_LAZY);
  EXPECT_EQ(back.active_mm, &init_mm);
  EXPECT_EQ(back.state, TLBSTATE_OK);
  EXPECT_EQ(default_ldt_desc.a & 0xFFFF, 39u) << "the default table of 5 entries";
  EXPECT_EQ((default_ldt_desc.b >> 8) & 0xFF, 0x82u);
  EXPECT_EQ(lazy_again.state, TLBSTATE_LAZY);
  EXPECT_EQ(count_after, count_before + 1) << "the task holds init_mm as a borrowed space now";
}

// ---- the synchronous request ----

TEST_F(Aio, ASynchronousRequestWithTwoUsersPassesTheDefaultContextsLock) {
  int completed = -1, users = -1;
  bool on_init_mm = false;
  long result = 0;
  run([&] {
    kiocb k;
    init_sync_kiocb(&k, nullptr);
    on_init_mm = k.ki_ctx == &init_mm.default_kioctx;
    k.ki_users = 2;
    completed = aio_complete(&k, 9, 0);
    users = k.ki_users;
    completed += 10 * aio_complete(&k, 11, 0);
    result = wait_on_sync_kiocb(&k);
  });
  EXPECT_TRUE(on_init_mm);
  EXPECT_EQ(users, 1);
  EXPECT_EQ(completed, 10) << "the second completion dropped the last user";
  EXPECT_EQ(result, 11) << "a request already done returns at once with its result";
}

}  // namespace
