// The built-in "init": the sample installation's init program. It takes the task the kernel's
// execve handed it through its first request of the door, prints who it is, counts the boots in
// /init.log and logs this one, lists "/", reports the end of initialisation and waits there
// until OS/2's shutdown. A call that fails prints its errno and the program goes on.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/programs/door.h"

namespace sim {

namespace {

enum : uint32_t { NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_getpid = 20, NR_getppid = 64, NR_newuname = 122,
                  NR_getdents64 = 220 };
constexpr uint32_t kReadOnly = 0, kDirectory = 0x10000, kLogFlags = 0x441;  // O_WRONLY | O_CREAT | O_APPEND
constexpr uint32_t kLogMode = 0644, kUtsField = 65, kChunk = 4096;
constexpr uint32_t kSyncAtFinish = 0x40;
constexpr long kNoEntry = -2;

class Init {
 public:
  explicit Init(ProgramContext& ctx) : ctx_(ctx), door_(ctx) {}

  int run() {
    print("started as %s with argument \"%s\"", ctx_.path.c_str(), ctx_.arg_text.c_str());
    long pid = call("getpid", NR_getpid, {});
    long ppid = call("getppid", NR_getppid, {});
    auto* uts = static_cast<char*>(ctx_.alloc(6 * kUtsField));
    std::string on;
    if (uts && call("newuname", NR_newuname, {addr(uts)}) == 0)
      on = field(uts, 0) + " " + field(uts, 2) + " " + field(uts, 3) + " " + field(uts, 4);
    print("pid %ld, parent %ld, on %s", pid, ppid, on.c_str());
    std::string qv;
    int32_t rc = door_.os2path_to_qv(ctx_.path, &qv);
    if (rc)
      print("os2path failed: %d", -rc);
    else
      print("%s is %s", ctx_.path.c_str(), qv.c_str());
    log_boot(pid, on);
    list_root();
    print("initialisation finished, waiting for shutdown");
    door_.init_finished(kSyncAtFinish);
    print("shutdown");
    return 0;
  }

 private:
  static uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  static std::string field(const char* uts, int i) {
    const char* f = uts + i * kUtsField;
    return std::string(f, strnlen(f, kUtsField));
  }

  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    uint32_t written = 0;
    ctx_.api->DosWrite(1, line, static_cast<uint32_t>(n), &written);
  }

  // A call; a failure is printed with its errno.
  long call(const char* what, uint32_t nr, std::initializer_list<uint32_t> args, bool quiet_missing = false) {
    long r = door_.call(nr, args);
    if (r < 0 && r >= -4095 && !(quiet_missing && r == kNoEntry)) print("%s failed: %ld", what, -r);
    return r;
  }

  char* put(const std::string& s) {
    auto* p = static_cast<char*>(ctx_.alloc(static_cast<uint32_t>(s.size() + 1)));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }

  // The boots logged before, one line each (a missing log: none), then this one's line.
  void log_boot(long pid, const std::string& on) {
    char* name = put("/init.log");
    auto* buf = static_cast<char*>(ctx_.alloc(kChunk));
    if (!name || !buf) return;
    long boots = 0;
    long fd = call("open", NR_open, {addr(name), kReadOnly, 0}, true);
    if (fd >= 0) {
      for (long n; (n = call("read", NR_read, {static_cast<uint32_t>(fd), addr(buf), kChunk})) > 0;)
        for (long i = 0; i < n; i++) boots += buf[i] == '\n';
      call("close", NR_close, {static_cast<uint32_t>(fd)});
    }
    long boot = boots + 1;
    fd = call("open", NR_open, {addr(name), kLogFlags, kLogMode});
    if (fd < 0) return;
    int n = std::snprintf(buf, kChunk, "boot %ld: pid %ld on %s\n", boot, pid, on.c_str());
    long wrote = call("write", NR_write, {static_cast<uint32_t>(fd), addr(buf), static_cast<uint32_t>(n)});
    call("close", NR_close, {static_cast<uint32_t>(fd)});
    if (wrote == n) print("boot %ld logged in /init.log", boot);
  }

  // The names of "/" in the order getdents64 gives them, on one line.
  void list_root() {
    char* name = put("/");
    auto* buf = static_cast<uint8_t*>(ctx_.alloc(kChunk));
    if (!name || !buf) return;
    long fd = call("open", NR_open, {addr(name), kReadOnly | kDirectory, 0});
    if (fd < 0) return;
    std::string names;
    long n;
    while ((n = call("getdents64", NR_getdents64, {static_cast<uint32_t>(fd), addr(buf), kChunk})) > 0) {
      // linux_dirent64: the record's length at 16, its name from 19.
      for (long at = 0; at + 19 < n;) {
        uint16_t reclen;
        std::memcpy(&reclen, buf + at + 16, 2);
        if (reclen < 20 || at + reclen > n) break;
        const char* entry = reinterpret_cast<const char*>(buf + at + 19);
        names += " " + std::string(entry, strnlen(entry, reclen - 19u));
        at += reclen;
      }
    }
    call("close", NR_close, {static_cast<uint32_t>(fd)});
    if (n == 0) print("/ holds:%s", names.c_str());
  }

  ProgramContext& ctx_;
  Door door_;
};

}  // namespace

int init_main(ProgramContext& ctx) { return Init(ctx).run(); }

}  // namespace sim
