// li_initramfs: rootfs filled from the built-in archive before the initcalls run. The archive is
// cpio in the new ASCII format, plain or in gzip members, several of them after one another and
// padded with NULs; its entries are made through the file-system calls.
#include "linux/init.h"

#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/init/inflate.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tavro {

// For tests: when set, the message populate_rootfs panics with instead of unpacking.
const char* qv_unpack_to_rootfs_message;

namespace {

constexpr u32 kPathMax = 4096;
constexpr u32 kHeaderSize = 110;
// The bytes a name is read with: header and name end on a multiple of 4 when the header
// started on one.
constexpr u32 N_ALIGN(u32 len) { return ((len + 1) & ~3u) + 2; }
constexpr u32 kNameBuffer = N_ALIGN(kPathMax);                  // 4098
constexpr u32 kSymlinkBuffer = kPathMax + N_ALIGN(kPathMax) + 1;  // name, target, their NUL
static_assert(kNameBuffer == 4098 && kSymlinkBuffer == 8195);

enum : int { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

struct unpacker {
  int state, next_state;
  const char* victim;  // the input not yet consumed, count bytes
  u32 count;
  u64 this_header;  // the archive offset reached
  u64 next_header;
  char* collect;  // where Collect copies to, remains bytes still
  u32 remains;
  // The entry's header.
  u32 ino, mode, uid, gid, nlink, body_len, major, minor, rdev, name_len;
  int wfd;  // the regular file being written, or -1
  const char* message;
  int dry_run;
  char* header_buf;
  char* symlink_buf;
  char* name_buf;
  u8* window;
};
unpacker u;

void record_unpack_error(const char* message) {
  if (!u.message) u.message = message;
}

void eat(u32 n) {
  u.victim += n;
  u.this_header += n;
  u.count -= n;
}

// ---- hard links: entries of 2 or more links, by device and inode ----

struct hash {
  int ino, minor, major;
  hash* next;
  char* name;  // its own copy: the name buffer holds the next entry's name soon
} __packed;
static_assert(sizeof(hash) == 20);
hash* head[32];

int hash_of(int major, int minor, int ino) {
  unsigned long tmp = ino + minor + (major << 3);
  tmp += tmp >> 5;
  return tmp & 31;
}

// The name an earlier entry of this device and inode had, or null once it is recorded under
// this one.
const char* find_link(int major, int minor, int ino, const char* name) {
  hash** bucket = head + hash_of(major, minor, ino);
  for (hash* p = *bucket; p; p = p->next)
    if (p->ino == ino && p->minor == minor && p->major == major) return p->name;
  hash* q = static_cast<hash*>(kmalloc(sizeof(hash), GFP_KERNEL));
  char* copy = static_cast<char*>(kmalloc(strlen(name) + 1, GFP_KERNEL));
  if (!q || !copy) panic("can't allocate link hash entry");
  strcpy(copy, name);
  q->ino = ino;
  q->minor = minor;
  q->major = major;
  q->name = copy;
  q->next = *bucket;
  *bucket = q;
  return nullptr;
}

void free_hash() {
  for (hash*& bucket : head)
    while (bucket) {
      hash* q = bucket;
      bucket = q->next;
      kfree(q->name);
      kfree(q);
    }
}

// 1 when the entry became a hard link to an earlier name, -1 when that link failed, 0 when it
// is to be made.
int maybe_hard_link() {
  if (u.nlink < 2) return 0;
  const char* old = find_link(u.major, u.minor, u.ino, u.name_buf);
  if (!old) return 0;
  return sys_link(old, u.name_buf) < 0 ? -1 : 1;
}

// ---- the states ----

// size bytes of the input into buf, then the state next.
void read_into(char* buf, u32 size, int next) {
  u.collect = buf;
  u.remains = size;
  u.next_state = next;
  u.state = Collect;
}

int do_start() {
  read_into(u.header_buf, kHeaderSize, GotHeader);
  return 0;
}

int do_collect() {
  u32 n = u.remains < u.count ? u.remains : u.count;
  memcpy(u.collect, u.victim, n);
  eat(n);
  u.collect += n;
  u.remains -= n;
  if (u.remains) return 1;
  u.state = u.next_state;
  return 0;
}

// The 12 fields after the magic, 8 hex digits each; a field ends early at a non-digit.
void parse_header(const char* s) {
  u32 parsed[12];
  for (int i = 0; i < 12; i++, s += 8) {
    u32 v = 0;
    for (int j = 0; j < 8; j++) {
      char c = s[j];
      u32 digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
      if (digit > 15) break;
      v = v << 4 | digit;
    }
    parsed[i] = v;
  }
  u.ino = parsed[0];
  u.mode = parsed[1];
  u.uid = parsed[2];
  u.gid = parsed[3];
  u.nlink = parsed[4];
  // parsed[5] is the modification time, which nothing keeps
  u.body_len = parsed[6];
  u.major = parsed[7];
  u.minor = parsed[8];
  // The number as the mknod call takes it: minor low byte, major, the minor's high bits.
  u.rdev = (parsed[10] & 0xFF) | ((parsed[9] & 0xFFF) << 8) | ((parsed[10] & ~0xFFu) << 12);
  u.name_len = parsed[11];
}

int do_header() {
  if (memcmp(u.header_buf, "070701", 6)) {
    record_unpack_error("no cpio magic");
    return 1;
  }
  parse_header(u.header_buf + 6);
  // this_header is past the header already; the name's aligned length makes up for that.
  u.next_header = (u.this_header + N_ALIGN(u.name_len) + u.body_len + 3) & ~(u64)3;
  u.state = SkipIt;
  u.next_state = Start;
  if (!u.name_len || u.name_len > kPathMax) return 0;
  if (S_ISLNK(u.mode)) {
    if (u.body_len > kPathMax) return 0;
    read_into(u.symlink_buf, N_ALIGN(u.name_len) + u.body_len, GotSymlink);
    return 0;
  }
  if (S_ISREG(u.mode) || !u.body_len) read_into(u.name_buf, N_ALIGN(u.name_len), GotName);
  return 0;
}

int do_skip() {
  if (u.this_header + u.count < u.next_header) {
    eat(u.count);
    return 1;
  }
  eat((u32)(u.next_header - u.this_header));
  u.state = u.next_state;
  return 0;
}

int do_reset() {
  while (u.count && *u.victim == '\0') eat(1);
  if (u.count && (u.this_header & 3)) record_unpack_error("broken padding");
  return 1;
}

// The owner first, then the mode: a change of owner clears the set-id bits of what is not a
// directory, and the mode gives them back.
int do_name() {
  u.state = SkipIt;
  u.next_state = Start;
  // The name may not fill its field: cut it where the header says it ends.
  u.name_buf[u.name_len - 1] = '\0';
  if (!strcmp(u.name_buf, "TRAILER!!!")) {
    free_hash();
    u.next_state = Reset;
    return 0;
  }
  if (u.dry_run) return 0;
  const char* name = u.name_buf;
  if (S_ISREG(u.mode)) {
    if (maybe_hard_link() >= 0) {
      u.wfd = (int)sys_open(name, FILE_FL_WRONLY | FILE_FL_CREAT, u.mode);
      if (u.wfd >= 0) {
        sys_fchown(u.wfd, u.uid, u.gid);
        sys_fchmod(u.wfd, u.mode);
        u.state = CopyFile;
      }
    }
  } else if (S_ISDIR(u.mode)) {
    sys_mkdir(name, u.mode);
    sys_chown(name, u.uid, u.gid);
    sys_chmod(name, u.mode);
  } else if (S_ISCHR(u.mode) || S_ISBLK(u.mode) || S_ISFIFO(u.mode) || S_ISSOCK(u.mode)) {
    if (maybe_hard_link() == 0) {
      sys_mknod(name, u.mode, u.rdev);
      sys_chown(name, u.uid, u.gid);
      sys_chmod(name, u.mode);
    }
  }
  return 0;
}

int do_copy() {
  if (u.count >= u.body_len) {
    sys_write(u.wfd, u.victim, u.body_len);
    sys_close(u.wfd);
    u.wfd = -1;
    eat(u.body_len);
    u.state = SkipIt;
    return 0;
  }
  sys_write(u.wfd, u.victim, u.count);
  u.body_len -= u.count;
  eat(u.count);
  return 1;
}

int do_symlink() {
  char* name = u.symlink_buf;
  char* target = name + N_ALIGN(u.name_len);
  name[u.name_len - 1] = '\0';
  target[u.body_len] = '\0';
  if (!u.dry_run) {
    sys_symlink(target, name);
    sys_lchown(name, u.uid, u.gid);
  }
  u.state = SkipIt;
  u.next_state = Start;
  return 0;
}

int (*const state_actions[])() = {do_start, do_collect, do_header, do_skip,
                                  do_name,  do_copy,    do_symlink, do_reset};
static_assert(sizeof state_actions / sizeof *state_actions == Reset + 1);

// Runs the states over a chunk until one waits for more: the bytes consumed.
u32 cpio_write(const char* buf, u32 len) {
  u.victim = buf;
  u.count = len;
  while (!state_actions[u.state]()) {
  }
  return len - u.count;
}

// One window of a gzip member's output; a further archive may start in it after a trailer.
void cpio_flush(const u8* data, u32 count) {
  if (u.message) return;
  const char* buf = reinterpret_cast<const char*>(data);
  u32 written = cpio_write(buf, count);
  while (written < count && !u.message) {
    if (buf[written] == '0') {
      u.state = Start;
      written += cpio_write(buf + written, count - written);
    } else {
      record_unpack_error("junk in compressed archive");
    }
  }
}

const gunzip_sink kSink = {cpio_flush, record_unpack_error};

}  // namespace

const char* unpack_to_rootfs(const char* buf, unsigned len, int check_only) {
  u.header_buf = static_cast<char*>(kmalloc(kHeaderSize, GFP_KERNEL));
  u.symlink_buf = static_cast<char*>(kmalloc(kSymlinkBuffer, GFP_KERNEL));
  u.name_buf = static_cast<char*>(kmalloc(kNameBuffer, GFP_KERNEL));
  u.window = static_cast<u8*>(kmalloc(INFLATE_WINDOW, GFP_KERNEL));
  if (!u.header_buf || !u.symlink_buf || !u.name_buf || !u.window) panic("can't allocate buffers");
  u.state = Start;
  u.this_header = 0;
  u.message = nullptr;
  u.wfd = -1;
  u.dry_run = check_only;
  while (!u.message && len) {
    if (*buf == '0' && !(u.this_header & 3)) {
      u.state = Start;
      u32 written = cpio_write(buf, len);
      buf += written;
      len -= written;
      continue;
    }
    if (!*buf) {
      buf++;
      len--;
      u.this_header++;
      continue;
    }
    // A gzip member: its output is an archive of its own, aligned from its own start.
    u64 saved_offset = u.this_header;
    u.this_header = 0;
    u32 used = 0;
    if (gunzip_archive(reinterpret_cast<const u8*>(buf), len, &used, u.window, &kSink))
      record_unpack_error("ungzip failed");
    if (u.state != Reset) record_unpack_error("junk in gzipped archive");
    u.this_header = saved_offset + used;
    buf += used;
    len -= used;
  }
  // An archive that ended inside a file's data, or without a trailer, leaves nothing held.
  if (u.wfd >= 0) sys_close(u.wfd);
  u.wfd = -1;
  free_hash();
  kfree(u.window);
  kfree(u.name_buf);
  kfree(u.symlink_buf);
  kfree(u.header_buf);
  return u.message;
}

// The unpacker's message is text, not a format: a '%' in it is printed as it stands.
void populate_rootfs(void) {
  const char* message = qv_unpack_to_rootfs_message;
  if (!message) message = unpack_to_rootfs(__initramfs_start, (unsigned)(__initramfs_end - __initramfs_start), 0);
  if (message) panic("%s", message);
}

}  // namespace tavro
