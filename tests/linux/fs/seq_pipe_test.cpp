// Sequential text files and anonymous pipes at the kernel's level. seq_file over a test
// iterator: a record larger than the buffer regrows it and arrives whole over small reads, a
// seek lands inside a record, a positional read is refused, the helpers on a full buffer, the
// escapes, and an error of start or show as the result; single_open shows one record. do_pipe:
// two descriptors on a pipefs dentry "[ino]", data across them, and a refused dentry that
// unwinds everything.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"

#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/pipe_fs_i.h"
#include "linux/sched.h"
#include "linux/seq_file.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

extern "C" int QVRX_INITCALL_6init_pipe_fs(void);

namespace {

using namespace tavro;

class SeqPipe : public files::FilesMachine {
 protected:
  void SetUp() override {
    FilesMachine::SetUp();
    ASSERT_EQ(initcall(QVRX_INITCALL_6init_pipe_fs), 0);
  }
};

// ---- the test iterator: record i is lengths[i] bytes of 'a' + i ----

struct Records {
  u32 lengths[8];
  u32 count;
  int start_error, show_error;  // answered at the first start / show when set
  u32 starts, stops, shows;
};
Records rec;
char text[9000];

void* rec_start(seq_file*, loff_t* pos) {
  rec.starts++;
  if (rec.start_error) return ERR_PTR<void>(rec.start_error);
  return *pos < rec.count ? reinterpret_cast<void*>((u32)*pos + 1) : nullptr;
}
void* rec_next(seq_file*, void*, loff_t* pos) {
  ++*pos;
  return *pos < rec.count ? reinterpret_cast<void*>((u32)*pos + 1) : nullptr;
}
void rec_stop(seq_file*, void*) { rec.stops++; }
int rec_show(seq_file* m, void* v) {
  rec.shows++;
  if (rec.show_error) return rec.show_error;
  u32 i = reinterpret_cast<u32>(v) - 1;
  memset(text, 'a' + (int)i, rec.lengths[i]);
  text[rec.lengths[i]] = 0;
  seq_puts(m, text);
  return 0;
}
seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

// What a kernel task read: the bytes (up to 16 KB), the answers of the calls, the buffer size.
struct Read {
  char bytes[16384];
  u32 got;
  long answers[4];
  u32 size;
};
Read out;

// A file whose private data is a seq_file on the test iterator, for the body; then released.
void with_seq_file(void (*body)(file* f)) {
  file* f = get_empty_filp();
  if (!f) return;
  if (seq_open(f, &rec_ops) == 0) {
    body(f);
    out.size = static_cast<seq_file*>(f->private_data)->size;
    seq_release(nullptr, f);
  }
  put_filp(f);
}

std::string letters(char c, size_t n) { return std::string(n, c); }

TEST_F(SeqPipe, ARecordLargerThanTheBufferRegrowsItAndArrivesWholeOverSmallReads) {
  rec = {{100, 5000, 200}, 3, 0, 0, 0, 0, 0};
  out = {};
  run([] {
    with_seq_file([](file* f) {
      char* buf = static_cast<char*>(kmalloc(100, GFP_KERNEL));
      for (int i = 0; i < 200; i++) {
        long n = seq_read(f, buf, 100, &f->f_pos);
        if (n <= 0) {
          out.answers[0] = n;
          break;
        }
        memcpy(out.bytes + out.got, buf, (size_t)n);
        out.got += (u32)n;
      }
      out.answers[1] = (long)f->f_pos;
      kfree(buf);
    });
  });
  EXPECT_EQ(std::string(out.bytes, out.got), letters('a', 100) + letters('b', 5000) + letters('c', 200));
  EXPECT_EQ(out.answers[0], 0) << "the end reads as 0";
  EXPECT_EQ(out.answers[1], 5300);
  EXPECT_EQ(out.size, 8192u) << "one regrowth";
  EXPECT_EQ(rec.starts, rec.stops);
}

// A regrowth that finds no memory answers -ENOMEM and leaves no overflow mark behind: the
// next read starts the record again in a fresh buffer.
TEST_F(SeqPipe, ARefusedRegrowthAnswersEnomemAndTheNextReadStartsAfresh) {
  rec = {{5000}, 1, 0, 0, 0, 0, 0};
  out = {};
  run([] {
    with_seq_file([](file* f) {
      char* buf = static_cast<char*>(kmalloc(6000, GFP_KERNEL));
      qv_slab_fail_cache = kmem_find_general_cachep(8192, GFP_KERNEL);
      qv_slab_fail_after = 0;
      out.answers[0] = seq_read(f, buf, 6000, &f->f_pos);
      qv_slab_fail_cache = nullptr;
      out.answers[1] = seq_read(f, buf, 6000, &f->f_pos);
      if (out.answers[1] > 0) memcpy(out.bytes, buf, (size_t)(out.got = (u32)out.answers[1]));
      kfree(buf);
    });
  });
  EXPECT_EQ(out.answers[0], -ENOMEM);
  EXPECT_EQ(out.answers[1], 5000);
  EXPECT_EQ(std::string(out.bytes, out.got), letters('a', 5000));
}

TEST_F(SeqPipe, ASeekIntoTheThirdRecordReadsFromThatByteAndAPositionalReadIsRefused) {
  rec = {{100, 200, 300}, 3, 0, 0, 0, 0, 0};
  out = {};
  run([] {
    with_seq_file([](file* f) {
      char* buf = static_cast<char*>(kmalloc(1000, GFP_KERNEL));
      out.answers[0] = (long)seq_lseek(f, 350, 0);
      long n = seq_read(f, buf, 1000, &f->f_pos);
      if (n > 0) memcpy(out.bytes, buf, (size_t)(out.got = (u32)n));
      loff_t own = 0;
      out.answers[1] = seq_read(f, buf, 10, &own);
      out.answers[2] = (long)seq_lseek(f, -1, 0);
      out.answers[3] = (long)seq_lseek(f, 0, 2);
      kfree(buf);
    });
  });
  EXPECT_EQ(out.answers[0], 350);
  EXPECT_EQ(std::string(out.bytes, out.got), letters('c', 250));
  EXPECT_EQ(out.answers[1], -EPIPE);
  EXPECT_EQ(out.answers[2], -EINVAL);
  EXPECT_EQ(out.answers[3], -EINVAL);
}

TEST_F(SeqPipe, AnErrorOfStartOrShowIsTheResult) {
  long got[2] = {};
  for (int which = 0; which < 2; which++) {
    rec = {{10}, 1, which == 0 ? -EIO : 0, which == 1 ? -ENOSPC : 0, 0, 0, 0};
    out = {};
    run([] {
      with_seq_file([](file* f) {
        char* buf = static_cast<char*>(kmalloc(16, GFP_KERNEL));
        out.answers[0] = seq_read(f, buf, 16, &f->f_pos);
        kfree(buf);
      });
    });
    got[which] = out.answers[0];
  }
  EXPECT_EQ(got[0], -EIO);
  EXPECT_EQ(got[1], -ENOSPC);
}

TEST_F(SeqPipe, TheHelpersOnAFullBufferAndTheEscapes) {
  struct Seen {
    int putc, puts, escape;
    u32 after_putc, after_puts;
    char escaped[32];
  };
  static Seen seen;
  seen = {};
  run([] {
    seq_file m = {};
    char buf[32];
    m.buf = buf;
    m.size = 8;
    m.count = 8;
    seen.putc = seq_putc(&m, 'x');
    seen.after_putc = m.count;
    m.count = 7;
    seen.puts = seq_puts(&m, "x");
    seen.after_puts = m.count;
    m.size = sizeof buf;
    m.count = 0;
    seen.escape = seq_escape(&m, "a \t\n\\b", " \t\n\\");
    memcpy(seen.escaped, buf, m.count);
  });
  EXPECT_EQ(seen.putc, -1);
  EXPECT_EQ(seen.after_putc, 8u) << "seq_putc sets no mark";
  EXPECT_EQ(seen.puts, -1);
  EXPECT_EQ(seen.after_puts, 8u) << "seq_puts marks the overflow";
  EXPECT_EQ(seen.escape, 0);
  EXPECT_STREQ(seen.escaped, "a\\040\\011\\012\\134b");
}

int single_show(seq_file* m, void* v) {
  rec.shows++;
  return seq_printf(m, "%s %lu;", static_cast<const char*>(m->private_), (unsigned long)v);
}

TEST_F(SeqPipe, SingleOpenShowsOneRecord) {
  rec = {};
  out = {};
  run([] {
    file* f = get_empty_filp();
    static char data[] = "only";
    out.answers[0] = single_open(f, single_show, data);
    char* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    for (int i = 0; i < 4; i++) {
      long n = seq_read(f, buf, 3, &f->f_pos);
      if (n <= 0) break;
      memcpy(out.bytes + out.got, buf, (size_t)n);
      out.got += (u32)n;
    }
    out.answers[1] = seq_read(f, buf, 64, &f->f_pos);
    kfree(buf);
    single_release(nullptr, f);
    put_filp(f);
  });
  EXPECT_EQ(out.answers[0], 0);
  EXPECT_EQ(std::string(out.bytes, out.got), "only 1;");
  EXPECT_EQ(out.answers[1], 0);
}

// ---- do_pipe ----

struct PipeSeen {
  int answer, fd[2];
  char name[32];
  long wrote, read;
  char data[8];
  u32 mode, readers, writers;
  long write_after_close;
  int refused;
  int fd_after;
};

TEST_F(SeqPipe, DoPipeMakesTwoEndsOfOnePipefsInode) {
  static PipeSeen s;
  s = {};
  run([] {
    s.answer = do_pipe(s.fd);
    if (s.answer) return;
    file* r = current->files->fd[s.fd[0]];
    dentry* d = r->f_dentry;
    memcpy(s.name, d->d_name.name, d->d_name.len < 31 ? d->d_name.len : 31);
    s.mode = d->d_inode->i_mode;
    s.readers = d->d_inode->i_pipe->readers;
    s.writers = d->d_inode->i_pipe->writers;
    char* buf = static_cast<char*>(kmalloc(16, GFP_KERNEL));
    memcpy(buf, "abc", 3);
    s.wrote = sys_write((unsigned int)s.fd[1], buf, 3);
    s.read = sys_read((unsigned int)s.fd[0], buf + 8, 8);
    memcpy(s.data, buf + 8, 3);
    sys_close((unsigned int)s.fd[0]);
    s.write_after_close = sys_write((unsigned int)s.fd[1], buf, 3);
    sys_close((unsigned int)s.fd[1]);
    flush_signals(current);  // the SIGPIPE the write sent
    kfree(buf);
  });
  EXPECT_EQ(s.answer, 0);
  EXPECT_EQ(s.fd[0], 0);
  EXPECT_EQ(s.fd[1], 1);
  EXPECT_EQ(s.name[0], '[');
  EXPECT_EQ(std::string(s.name).back(), ']');
  EXPECT_EQ(s.mode, (u32)(S_IFIFO | 0600));
  EXPECT_EQ(s.readers, 1u);
  EXPECT_EQ(s.writers, 1u);
  EXPECT_EQ(s.wrote, 3);
  EXPECT_EQ(s.read, 3);
  EXPECT_EQ(std::string(s.data, 3), "abc");
  EXPECT_EQ(s.write_after_close, -EPIPE);
}

TEST_F(SeqPipe, DoPipeWithoutADentryUnwindsEverything) {
  static PipeSeen s;
  s = {};
  u32 files_before = objects_in_use(filp_cachep);
  kmem_cache_s* dentries = cache_named("dentry_cache");
  run([&] {
    qv_slab_fail_cache = dentries;
    qv_slab_fail_after = 0;
    s.answer = do_pipe(s.fd);
    qv_slab_fail_cache = nullptr;
    s.fd_after = get_unused_fd();
    if (s.fd_after >= 0) put_unused_fd((unsigned int)s.fd_after);
  });
  EXPECT_EQ(s.answer, -ENOMEM);
  EXPECT_EQ(s.fd_after, 0) << "both descriptors were given back";
  EXPECT_EQ(objects_in_use(filp_cachep), files_before);
}

}  // namespace
