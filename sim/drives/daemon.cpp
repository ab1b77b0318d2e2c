/*
 * Serves the driver's requests for file, program, environment and log work from an ordinary
 * program. Daemon::run opens the daemon device, then loops: it fetches a command block into
 * buffer_, has perform carry it out, and sends the result back. Answers are written into the same
 * block the command came in, so each handler reads its inputs before it overwrites them. Deletions
 * of extended attributes that nobody waits for may be held in held_ and are carried out before the
 * next other command. The fixed offsets in the handlers are the layout shared with the sender of
 * the block.
 */
#include "sim/drives/daemon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/machine.h"
#include "sim/memory/vm.h"

namespace sim {
namespace {

constexpr uint32_t kName = 260;

// Copies the bytes because a field may lie at any address in the block. There is no bounds check
// here: callers compare the block length first.
uint32_t get32(const uint8_t* b, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, b + off, 4);
  return v;
}
void put32(uint8_t* b, uint32_t off, uint32_t v) { std::memcpy(b + off, &v, 4); }

// A 260-byte name field: 206 when it holds no terminator (the sender's copy was cut).
uint16_t name_at(const uint8_t* b, uint32_t len, uint32_t off, std::string* out) {
  // Handlers that hold nothing but names rely on this check instead of a length check of their
  // own. A second name at 260 needs a block of at least 520 bytes.
  if (off + kName > len) return os2::ERROR_INVALID_PARAMETER;
  size_t n = strnlen(reinterpret_cast<const char*>(b + off), kName);
  if (n == kName) return os2::ERROR_FILENAME_EXCED_RANGE;
  out->assign(reinterpret_cast<const char*>(b + off), n);
  return os2::NO_ERROR;
}

// A terminated string anywhere in the block from `off`.
bool text_at(const uint8_t* b, uint32_t len, uint32_t off, std::string* out) {
  if (off >= len) return false;
  size_t n = strnlen(reinterpret_cast<const char*>(b + off), len - off);
  // No zero was found before the end of the block, so the text cannot be trusted to end there.
  if (n == len - off) return false;
  out->assign(reinterpret_cast<const char*>(b + off), n);
  return true;
}

// Whole-string signed decimal, as the drive file system writes its numbers (the stored
// value ends with its zero).
bool decimal(std::string v, int32_t* out) {
  while (!v.empty() && v.back() == '\0') v.pop_back();
  // strtoll would read an empty string as 0, which would pass for a stored number.
  if (v.empty()) return false;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The range covers both signed and unsigned 32-bit numbers: 4294967295 is accepted and comes out
  // as -1, the same bits. Trailing characters such as those in "12x" are refused.
  if (*end || n < INT32_MIN || n > UINT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// A list of zero-ended strings ended by an empty one, as DosExecPgm reads it, made safe to
// read whatever the sender put in its bytes.
std::string string_list(const uint8_t* p, int32_t n) {
  std::string s = n > 0 ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  // One zero ends a string that came without its own and the next ends the list. An empty input
  // becomes an empty list.
  s.append(2, '\0');
  return s;
}

// The FEA2LIST that follows a block of `at` bytes, its length in the block's eaop2 word (0:
// none): each entry its next offset (0 in the last), flags, name length, value length, the
// name and its zero, the value. 255 (an inconsistent list) for one that does not fit its
// length, the block, or OS/2's name rules for an EA.
uint16_t ea_list_at(const uint8_t* b, uint32_t len, uint32_t at, uint32_t eaop2, std::vector<Ea>* out) {
  constexpr uint16_t kInconsistent = 255;
  uint32_t cb = get32(b, eaop2);
  if (cb == 0) return os2::NO_ERROR;
  // The order matters: the list's own length word is read only once at least 4 bytes are known to
  // lie in the block. Callers have already checked that the block reaches `at`, so len - at does
  // not wrap.
  if (cb < 4 || cb > len - at || get32(b, at) != cb) return kInconsistent;
  const uint8_t* list = b + at;
  for (uint32_t off = 4;;) {
    // The smallest remainder worth reading is the 8-byte header and the name's zero.
    if (cb - off < 9) return kInconsistent;
    uint32_t next = get32(list, off);
    uint8_t name_len = list[off + 5];
    uint16_t value_len;
    std::memcpy(&value_len, list + off + 6, 2);
    // A 5-character name with a 2-byte value takes 8 + 5 + 1 + 2 = 16 bytes.
    uint32_t size = 8 + name_len + 1 + value_len;
    if (name_len == 0 || size > cb - off || list[off + 8 + name_len] != 0) return kInconsistent;
    std::string name(reinterpret_cast<const char*>(list + off + 8), name_len);
    if (name.find('\0') != std::string::npos) return kInconsistent;
    out->push_back({name, std::string(reinterpret_cast<const char*>(list + off + 9 + name_len), value_len)});
    if (next == 0) return os2::NO_ERROR;
    // The next entry must start past this one, which rules out overlaps and makes the loop end. An
    // offset that lands exactly on the end of the list passes here but fails the 9-byte check of
    // the next round.
    if (next < size || next > cb - off) return kInconsistent;
    off += next;
  }
}

}  // namespace

// Needs a current Os2: the pointer is dereferenced without a test, and the references are kept for
// the daemon's whole life.
Daemon::Daemon(ProgramContext& ctx) : ctx_(ctx), os2_(*Os2::current()), fs_(os2_.files()) {}

Daemon::~Daemon() {
  // Only a block from grow is released here; the first buffer came from the program's own
  // allocator.
  if (grown_block_) os2_.machine().vm().low_free(grown_block_);
}

// Replaces the buffer with a larger one without copying its contents, since run fetches the
// command again afterwards. On failure the old buffer stays in use.
bool Daemon::grow(uint32_t needed) {
  if (needed > kLargestBuffer) return false;
  // A buffer handed to a driver must not cross a 64 KB tile: the block is twice that, and
  // the buffer starts at its first tile boundary.
  uint32_t block = os2_.machine().vm().low_allocate(0x20000, ctx_.pid);
  if (!block) return false;
  // The old block goes only after the new one is in hand.
  if (grown_block_) os2_.machine().vm().low_free(grown_block_);
  grown_block_ = block;
  // Rounds up to a 64 KB boundary: a block at 0x51000 gives a buffer at 0x60000. At most 0xFFFF
  // bytes are skipped, so at least 64 KB of the 128 KB remain.
  buffer_ = reinterpret_cast<uint8_t*>((block + 0xFFFF) & ~0xFFFFu);
  capacity_ = needed;
  return true;
}

// Returns 0 when the driver sends its stop command and 1 when the buffers, the channel or a larger
// buffer cannot be had.
int Daemon::run() {
  Os2Api& api = *ctx_.api;
  packet_ = static_cast<DaemonPacket*>(ctx_.alloc(sizeof(DaemonPacket)));
  buffer_ = static_cast<uint8_t*>(ctx_.alloc(kFirstBuffer));
  capacity_ = kFirstBuffer;
  if (!packet_ || !buffer_) return 1;
  uint32_t action = 0;
  // The driver refuses its daemon device until its start has come far enough.
  while (api.DosOpen("TAVROD$", &device_, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                     OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE) != 0)
    api.DosSleep(100);

  for (;;) {
    *packet_ = {0, capacity_, 0, 0, 0, 0};
    uint32_t plen = sizeof(DaemonPacket), dlen = capacity_;
    uint16_t status = 0;
    if (api.DosDevIOCtl(device_, kDaemonCategory, kDaemonFetch, packet_, sizeof(DaemonPacket),
                        &plen, buffer_, capacity_, &dlen, &status) != 0) {
      perform_held();
      return 1;  // the channel is gone; ending closes the device
    }
    // Kept as a copy because the shared packet is refilled for the answer, which still needs the
    // command, its handle and its block id.
    DaemonPacket got = *packet_;
    if (got.cmd == DMN_STOP) {
      perform_held();
      api.DosClose(device_);
      return 0;
    }
    if (got.cmd == DMN_RETRY) {
      // The driver names the length it needs; without it, double.
      uint32_t needed = got.cbCmdDataLen > capacity_ ? got.cbCmdDataLen
                                                     : std::min(capacity_ * 2, kLargestBuffer);
      // At the largest size doubling gives no more room. Without the first test the same fetch
      // would be tried again forever.
      if (needed <= capacity_ || !grow(needed)) {
        std::fprintf(stderr, "tavrod: a command of %u bytes cannot be taken\n", got.cbCmdDataLen);
        return 1;
      }
      continue;
    }
    // The handlers check their offsets against len alone, so it must not exceed what the buffer
    // holds.
    uint32_t len = std::min(got.cbCmdDataLen, capacity_);
    if (os2_.on_daemon_command) os2_.on_daemon_command(got.cmd);
    // Only a deletion with block id 0 can wait, as no one expects its result. The bytes are copied
    // because the next fetch reuses the buffer.
    if (got.cmd == DMN_EADELETE && got.cmdBlockID == 0 && os2_.daemon_holds_ea_deletions) {
      held_.emplace_back(buffer_, buffer_ + len);
      continue;
    }
    // The held deletions came earlier, so this command must find them done.
    perform_held();
    // A refusal becomes the command's result, and the command is not performed.
    uint16_t rc = os2_.daemon_refusals().check(got.cmd);
    if (!rc) {
      rc = perform(got.cmd, buffer_, len);
      // The block is examined after perform has written its answer into it. For an open this works
      // because the answer goes to offsets 260 and 264 and leaves the flags at 276 as they were
      // sent.
      if (!rc && changes_drive(got.cmd, buffer_, len)) os2_.drive_changed();
    }
    if (got.cmdBlockID == 0) continue;  // asynchronous: nobody waits for an answer
    *packet_ = {rc, capacity_, got.cmd, got.hcmd, got.cmdBlockID, len};
    plen = sizeof(DaemonPacket);
    // The block goes back at the length it came with; a handler can answer only within that room.
    dlen = len;
    if (api.DosDevIOCtl(device_, kDaemonCategory, kDaemonResult, packet_, sizeof(DaemonPacket),
                        &plen, buffer_, capacity_, &dlen, &status) != 0)
      return 1;
  }
}

// Carries out the held deletions in the order they arrived. Refusals are looked up now, not when
// the command was held, and a failure is dropped because nobody waits for it.
void Daemon::perform_held() {
  for (std::vector<uint8_t>& b : held_) {
    uint16_t rc = os2_.daemon_refusals().check(DMN_EADELETE);
    if (!rc) rc = perform(DMN_EADELETE, b.data(), (uint32_t)b.size());
    if (!rc) os2_.drive_changed();
  }
  held_.clear();
}

// Tells which successful commands count as a change to the drive. Handle-based commands are
// included whatever handle they name; an open counts only by its flags.
bool Daemon::changes_drive(uint32_t cmd, const uint8_t* b, uint32_t len) {
  switch (cmd) {
    case DMN_DOSDELETE: case DMN_DOSMOVE: case DMN_ZAVFS_RENAME: case DMN_DOSDELETEDIR:
    case DMN_DOSSETFILEINFO: case DMN_DOSSETPATHINFO: case DMN_DOSCOPY: case DMN_DOSCREATEDIR:
    case DMN_DOSSETFILESIZE: case DMN_DOSWRITE: case DMN_EADELETE: case DMN_EAWRITESTRING:
      return true;
    case DMN_DOSOPEN:
      // An open that may create or replace.
      return len >= 280 && (get32(b, 276) & 0x12);
    default:
      return false;
  }
}

// Carries out one command on the block `b` and returns an OS/2 error code, 0 for success. Output
// fields are written in place, so b is changed even though its length is not.
uint16_t Daemon::perform(uint32_t cmd, uint8_t* b, uint32_t len) {
  Os2Api& api = *ctx_.api;
  Files& files = os2_.files();
  const uint16_t pid = ctx_.pid;
  std::string a, c;
  auto need = [&](uint32_t n) { return len >= n; };
  const Os2::DaemonAnswers& answers = os2_.daemon_answers;
  // An error set for this command in daemon_answers is returned before the block is even looked
  // at.
  if (auto chosen = answers.errors.find(cmd); chosen != answers.errors.end()) return chosen->second;
  switch (cmd) {
    case DMN_DOSDELETE:
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      return fs_.remove(a);
    case DMN_DOSMOVE:
    case DMN_ZAVFS_RENAME:
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      if (uint16_t rc = name_at(b, len, kName, &c)) return rc;
      // DosMove refuses an existing target, as OS/2's does; the drive file system's rename
      // replaces a file.
      return fs_.move(a, c, cmd == DMN_ZAVFS_RENAME);
    case DMN_DOSDELETEDIR:
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      return fs_.remove_dir(a);
    case DMN_DOSSETFILEINFO: {
      if (!need(40)) return os2::ERROR_INVALID_PARAMETER;
      if (get32(b, 4) != 1) return os2::ERROR_INVALID_LEVEL;
      if (get32(b, 36) < kFileStatus3Size) return os2::ERROR_INSUFFICIENT_BUFFER;
      // Fields beyond the level 1 part stay zero, as the sender supplies only that part.
      FileStatus fs = {};
      std::memcpy(&fs, b + 8, kFileStatus3Size);
      return files.set_status(pid, get32(b, 0), fs);
    }
    case DMN_DOSSETPATHINFO:
      if (!need(296)) return os2::ERROR_INVALID_PARAMETER;
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      // The data is capped at 24 bytes because it starts at 272 and only 296 bytes were checked.
      return fs_.set_path_info(a, get32(b, 260), b + 272, std::min<uint32_t>(get32(b, 264), 24));
    case DMN_DOSEXECPGM:
      return exec_pgm(b, len);
    case DMN_DOSCOPY:
      if (!need(524)) return os2::ERROR_INVALID_PARAMETER;
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      if (uint16_t rc = name_at(b, len, kName, &c)) return rc;
      return fs_.copy(a, c, get32(b, 520));
    case DMN_DOSENUMATTRIBUTE:
      return enum_attribute(b, len);
    case DMN_DOSQUERYPATHINFO:
      if (!need(528)) return os2::ERROR_INVALID_PARAMETER;
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      // The same reasoning as for setting: 268 + 260 is the 528 bytes checked above.
      return fs_.query_path_info(a, get32(b, 260), b + 268, std::min<uint32_t>(get32(b, 264), 260));
    case DMN_DOSSCANENV: {
      if (!text_at(b, len, 0, &a)) return os2::ERROR_INVALID_PARAMETER;
      std::string value;
      if (uint16_t rc = api.DosScanEnv(a.c_str(), &value)) return rc;
      // The value replaces the name in the block, so the room is the length that was sent. An
      // 8-character value needs 9 bytes with its zero and does not fit a block of 8.
      if (value.size() + 1 > len) return os2::ERROR_BUFFER_OVERFLOW;
      std::memcpy(b, value.c_str(), value.size() + 1);
      return os2::NO_ERROR;
    }
    case DMN_DOSSETFILEPTR: {
      if (!need(16)) return os2::ERROR_INVALID_PARAMETER;
      uint32_t pos = 0;
      // The distance is signed, so the word is converted before the call to allow moves backwards.
      uint16_t rc = api.DosSetFilePtr(get32(b, 0), static_cast<int32_t>(get32(b, 4)), get32(b, 8), &pos);
      if (!rc) put32(b, 12, pos);
      return rc;
    }
    case DMN_DOSCLOSE:
      if (!need(4)) return os2::ERROR_INVALID_PARAMETER;
      // Closing the daemon's own device would end the channel for everyone.
      if (get32(b, 0) == device_) return os2::ERROR_INVALID_HANDLE;
      return api.DosClose(get32(b, 0));
    case DMN_DOSFINDCLOSE:
      if (!need(4)) return os2::ERROR_INVALID_PARAMETER;
      return fs_.find_close(get32(b, 0));
    case DMN_DOSFINDFIRST:
    case DMN_DOSFINDNEXT: {
      if (!need(280)) return os2::ERROR_INVALID_PARAMETER;
      // Results start at 280, after the header. The size the sender claims is cut to what really
      // follows, and the check above keeps len - 280 from wrapping.
      uint32_t hdir = get32(b, 0), size = std::min(get32(b, 4), len - 280), count = get32(b, 8);
      uint16_t rc;
      if (cmd == DMN_DOSFINDFIRST) {
        if (uint16_t r = name_at(b, len, 16, &a)) return r;
        rc = fs_.find_first(a, &hdir, get32(b, 12), b + 280, size, &count, get32(b, 276));
        put32(b, 0, hdir);
      } else {
        rc = fs_.find_next(hdir, b + 280, size, &count);
      }
      // A failed search reports no entries, whatever count was asked for.
      put32(b, 8, rc ? 0 : count);
      return rc;
    }
    case DMN_DOSCREATEDIR: {
      if (!need(272)) return os2::ERROR_INVALID_PARAMETER;
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      std::vector<Ea> eas;
      // The list starts right after the 272-byte header, and its length is in the word at 260.
      if (uint16_t rc = ea_list_at(b, len, 272, 260, &eas)) return rc;
      return fs_.make_dir(a, eas);
    }
    case DMN_DOSSETFILESIZE:
      if (!need(8)) return os2::ERROR_INVALID_PARAMETER;
      return files.set_size(pid, get32(b, 0), get32(b, 4));
    case DMN_DOSOPEN: {
      if (!need(296)) return os2::ERROR_INVALID_PARAMETER;
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      // Only drive objects: a device handle of the daemon's closed later would end the channel.
      Device dev;
      if (os2_.devices().find(a, &dev)) return os2::ERROR_ACCESS_DENIED;
      std::vector<Ea> eas;
      if (uint16_t rc = ea_list_at(b, len, 296, 284, &eas)) return rc;
      uint32_t h = 0, action = 0;
      uint16_t rc = api.DosOpen(a.c_str(), &h, &action, get32(b, 268), get32(b, 272), get32(b, 276),
                                get32(b, 280), eas);
      if (!rc) {
        put32(b, 260, h);
        put32(b, 264, action);
      }
      return rc;
    }
    case DMN_DOSQUERYCURRENTDISK: {
      if (!need(8)) return os2::ERROR_INVALID_PARAMETER;
      uint32_t map = 0;
      for (char l = 'A'; l <= 'Z'; l++)
        if (!os2_.drives().host_root(l).empty()) map |= 1u << (l - 'A');
      // A map set in daemon_answers replaces the one built from the drives. In the built one,
      // drive C is bit 2, while the default drive below counts from 1, so C is 3.
      if (answers.drive_map_set) map = answers.drive_map;
      put32(b, 0, static_cast<uint32_t>(os2_.drives().default_drive() - 'A' + 1));
      put32(b, 4, map);
      return os2::NO_ERROR;
    }
    case DMN_DOSQUERYFILEINFO: {
      if (!need(40)) return os2::ERROR_INVALID_PARAMETER;
      uint32_t level = get32(b, 4), want = level == 1 ? kFileStatus3Size : sizeof(FileStatus);
      if (level != 1 && level != 2) return os2::ERROR_INVALID_LEVEL;
      if (get32(b, 36) < want) return os2::ERROR_BUFFER_OVERFLOW;
      FileStatus fs;
      if (uint16_t rc = files.status(pid, get32(b, 0), &fs)) return rc;
      // Level 1 copies only the leading part of the structure, level 2 all of it.
      std::memcpy(b + 8, &fs, want);
      return os2::NO_ERROR;
    }
    case DMN_DOSREAD:
    case DMN_DOSWRITE: {
      if (!need(12)) return os2::ERROR_INVALID_PARAMETER;
      uint32_t count = get32(b, 4), done = 0;
      // Compared by subtraction, because count + 12 could wrap for a huge count and pass.
      if (count > len - 12) return os2::ERROR_INVALID_PARAMETER;
      uint16_t rc = cmd == DMN_DOSREAD ? api.DosRead(get32(b, 0), b + 12, count, &done)
                                       : api.DosWrite(get32(b, 0), b + 12, count, &done);
      put32(b, 8, rc ? 0 : done);
      return rc;
    }
    case DMN_DOSBEEP:
      return os2::NO_ERROR;  // the machine has no speaker
    case DMN_SETLOGNAME:
      if (!text_at(b, len, 0, &a)) return os2::ERROR_INVALID_PARAMETER;
      // The name stays in force for later log commands until another one is set.
      log_name_ = a;
      return os2::NO_ERROR;
    case DMN_LOG:
      if (!text_at(b, len, 0, &a)) return os2::ERROR_INVALID_PARAMETER;
      return append_log(a);
    case DMN_DOSQUERYSYSINFO: {
      if (!need(12)) return os2::ERROR_INVALID_PARAMETER;
      uint32_t first = get32(b, 0), last = get32(b, 4), size = std::min(get32(b, 8), len);
      uint32_t values[32] = {};
      if (first < 1 || first > last || last > 25) return os2::ERROR_INVALID_PARAMETER;
      // Items 5 to 7 take (7 - 5 + 1) * 4 = 12 bytes. The range check above keeps the request
      // within the 32 values and this sum from wrapping.
      uint32_t bytes = (last - first + 1) * 4;
      if (size < bytes) return os2::ERROR_BUFFER_OVERFLOW;
      uint16_t rc = api.DosQuerySysInfo(first, last, values, sizeof values);
      if (!rc) std::memcpy(b, values, bytes);
      return rc;
    }
    case DMN_EADELETE:
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      if (uint16_t rc = name_at(b, len, kName, &c)) return rc;
      return fs_.ea_delete(a, c);
    case DMN_EAREADSTRING: {
      if (!need(524)) return os2::ERROR_INVALID_PARAMETER;
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      if (uint16_t rc = name_at(b, len, 264, &c)) return rc;
      // The value area starts at 524, after both names and the size word between them.
      uint32_t room = std::min(get32(b, 260), len - 524);
      std::string value;
      bool found = false;
      if (uint16_t rc = fs_.ea_read(a, c, &value, &found)) return rc;
      uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(value.size()));
      std::memcpy(b + 524, value.data(), n);
      // The zero is added only when there is space for it, so a value that fills the room exactly
      // comes back without one.
      if (n < room) b[524 + n] = 0;
      // Reports the full length even when the value was cut. With room for 4 bytes, a value of 10
      // gives 4 bytes, a length of 10 and the overflow error, so the caller can see how much it
      // needs.
      put32(b, 260, static_cast<uint32_t>(value.size()));
      return value.size() > room ? os2::ERROR_BUFFER_OVERFLOW : os2::NO_ERROR;
    }
    case DMN_EAWRITESTRING: {
      if (!need(524)) return os2::ERROR_INVALID_PARAMETER;
      if (uint16_t rc = name_at(b, len, 0, &a)) return rc;
      if (uint16_t rc = name_at(b, len, 264, &c)) return rc;
      uint32_t n = std::min(get32(b, 260), len - 524);
      return fs_.ea_write(a, c, std::string(reinterpret_cast<const char*>(b + 524), n));
    }
    case DMN_GETFILEINFO:
      return file_info(b, len);
    default:
      return os2::ERROR_INVALID_FUNCTION;
  }
}

// Starts a program from a block with a 544-byte header, followed by the argument list and then the
// environment list. The results overwrite the start of the header.
uint16_t Daemon::exec_pgm(uint8_t* b, uint32_t len) {
  if (len < 544) return os2::ERROR_INVALID_PARAMETER;
  auto arglen = static_cast<int32_t>(get32(b, 536)), envlen = static_cast<int32_t>(get32(b, 540));
  // The 64-bit constant makes the whole sum 64 bits wide, so two lengths near the 32-bit limit
  // cannot wrap and pass.
  if (arglen < 0 || envlen < 0 || 544ull + arglen + envlen > len) return os2::ERROR_INVALID_PARAMETER;
  std::string program;
  if (uint16_t rc = name_at(b, len, 276, &program)) return rc;
  // Both lists are copied out with their own endings, so the argument list cannot run on into the
  // environment behind it.
  std::string args = string_list(b + 544, arglen), env = string_list(b + 544 + arglen, envlen);
  auto objlen = static_cast<int32_t>(get32(b, 260));
  uint32_t faillen = objlen <= 0 ? 0 : std::min<uint32_t>(objlen, kName);
  char failname[kName] = {};
  ResultCodes res;
  uint16_t rc = ctx_.api->DosExecPgm(faillen ? failname : nullptr, faillen, get32(b, 264),
                                     arglen ? args.c_str() : nullptr,
                                     envlen ? env.c_str() : nullptr, &res, program.c_str());
  // The whole name field is written back on success too, where it replaces whatever bytes the
  // sender left.
  std::memcpy(b, failname, kName);
  put32(b, 268, rc ? 0 : res.codeTerminate);
  put32(b, 272, rc ? 0 : res.codeResult);
  return rc;
}

// Lists attribute names and value lengths, but not the values, starting at a 1-based entry. A
// nonzero word at 0 means that a path stands at 4; zero means that a file handle does.
uint16_t Daemon::enum_attribute(uint8_t* b, uint32_t len) {
  if (len < 280) return os2::ERROR_INVALID_PARAMETER;
  uint32_t ref = get32(b, 0), entry = get32(b, 264), size = std::min(get32(b, 268), len - 280);
  uint32_t want = get32(b, 272);
  if (get32(b, 276) != 1) return os2::ERROR_INVALID_LEVEL;
  // Entries count from 1, so 0 would make the start index below wrap.
  if (entry == 0) return os2::ERROR_INVALID_PARAMETER;
  std::vector<Ea> eas;
  if (ref) {
    std::string path;
    if (uint16_t rc = name_at(b, len, 4, &path)) return rc;
    if (uint16_t rc = fs_.ea_list(path, &eas)) return rc;
  } else if (uint16_t rc = fs_.ea_list(ctx_.pid, get32(b, 4), &eas)) {
    return rc;
  }
  // DENA2 entries: next offset, flags, name length, value length, the name and its zero.
  uint8_t* out = b + 280;
  uint32_t at = 0, given = 0, previous = UINT32_MAX;
  // A start beyond the last attribute yields a count of 0 with no error.
  for (size_t i = entry - 1; i < eas.size() && given < want; i++) {
    const Ea& ea = eas[i];
    uint32_t n = 8 + static_cast<uint32_t>(ea.name.size()) + 1;
    if (at + n > size) {
      // Running out of room is an error only when not even one entry fits; otherwise the entries
      // given so far are the answer.
      if (given == 0) return os2::ERROR_BUFFER_OVERFLOW;
      break;
    }
    // Clearing the entry leaves its next offset at 0, so the last one written ends the list
    // without further work.
    std::memset(out + at, 0, n);
    out[at + 5] = static_cast<uint8_t>(ea.name.size());
    uint16_t vlen = static_cast<uint16_t>(std::min<size_t>(ea.value.size(), 0xFFFF));
    std::memcpy(out + at + 6, &vlen, 2);
    std::memcpy(out + at + 8, ea.name.c_str(), ea.name.size() + 1);
    // The previous entry is linked only now that its successor is known to fit. With a 5-character
    // name the first entry takes 14 bytes, the second starts at 16, and 16 goes into the first
    // one's offset.
    if (previous != UINT32_MAX) put32(out, previous, at - previous);
    previous = at;
    at = (at + n + 3) & ~3u;
    given++;
  }
  put32(b, 272, given);
  return os2::NO_ERROR;
}

// Gathers a file's status, its stored attributes and, for a directory, its entry counts into one
// 584-byte answer, so that the caller needs a single command.
uint16_t Daemon::file_info(uint8_t* b, uint32_t len) {
  if (len < 584) return os2::ERROR_INVALID_PARAMETER;
  std::string path;
  if (uint16_t rc = name_at(b, len, 0, &path)) return rc;
  FileStatus fs;
  ResolvedPath p;
  if (uint16_t rc = fs_.status(path, &fs, &p)) return rc;
  // Everything after the name is cleared first, so an attribute that is absent or unreadable
  // leaves zeros, not the sender's bytes.
  std::memset(b + kName, 0, 584 - kName);
  auto ea = [&](const char* name, std::string* v) {
    bool found = false;
    return fs_.ea_read(p.os2, name, v, &found) == 0 && found;
  };
  std::string v;
  if (ea("QV_LT", &v)) {
    // Stops at the first zero and at 259 bytes, so the cleared field always keeps a terminator.
    size_t n = std::min(strnlen(v.c_str(), v.size()), size_t(kName - 1));
    std::memcpy(b + kName, v.data(), n);
  }
  std::memcpy(b + 520, &fs, sizeof fs);
  if (fs.attrFile & FILE_DIRECTORY) {
    // The counts are those of the search the drive file system makes of the directory, so
    // that its snapshot always has room.
    std::vector<FoundEntry> entries;
    std::string spec = p.os2 + (p.os2.back() == '\\' ? "*" : "\\*");
    uint32_t subdirs = 0, others = 0;
    if (fs_.search(spec, FILE_DIRECTORY | FILE_SYSTEM | FILE_HIDDEN, &entries) == 0)
      for (const FoundEntry& e : entries) (e.status.attrFile & FILE_DIRECTORY ? subdirs : others)++;
    put32(b, 548, subdirs);
    put32(b, 552, others);
  }
  int32_t n = 0, flags = 0;
  if (ea("QV_LC", &v) && decimal(v, &n)) put32(b, 556, static_cast<uint32_t>(n));
  const char* ids[] = {"QV_MODE", "QV_UID", "QV_GID"};
  for (int i = 0; i < 3; i++)
    if (ea(ids[i], &v) && decimal(v, &n)) {
      // Each number has its own word from 564 on and its own bit in flags, so a stored 0 can be
      // told from a missing attribute. QV_MODE and QV_GID alone give 1 + 4 = 5.
      put32(b, 564 + 4 * i, static_cast<uint32_t>(n));
      flags |= 1 << i;
    }
  put32(b, 580, static_cast<uint32_t>(flags));
  return os2::NO_ERROR;
}

// Opens, extends and closes the log for each text, so the file is not held open between commands.
// The text is written as it came, with no line end added.
uint16_t Daemon::append_log(const std::string& text) {
  if (log_name_.empty()) return os2::ERROR_FILE_NOT_FOUND;
  Os2Api& api = *ctx_.api;
  uint32_t h = 0, action = 0, end = 0, done = 0;
  if (uint16_t rc = api.DosOpen(log_name_.c_str(), &h, &action, 0, 0,
                                OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                                OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY))
    return rc;
  uint16_t rc = api.DosSetFilePtr(h, 0, FILE_END, &end);
  if (!rc) rc = api.DosWrite(h, text.data(), static_cast<uint32_t>(text.size()), &done);
  // The handle is closed even when the seek or the write failed, and that earlier error is the one
  // returned.
  api.DosClose(h);
  return rc;
}

// The daemon lives on this stack frame, so a grown buffer is released as the program returns.
int tavrod_main(ProgramContext& ctx) {
  Daemon daemon(ctx);
  return daemon.run();
}

}  // namespace sim
