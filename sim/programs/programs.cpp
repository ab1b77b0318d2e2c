/*
 * Runs OS/2 programs as host threads. exec resolves the file, picks a built-in main by the file's
 * first line, gives the process a stack and data area and starts thread_main, which attaches the
 * thread, runs main and calls end. end records the exit code and signals changed_, and wait then
 * joins the host thread and frees the memory. lock_ guards the process list, the process states
 * and stopping_; changed_ wakes waiters and sleepers both when a process ends and when the machine
 * stops.
 */
#include "sim/programs/programs.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/cpu/clock.h"
#include "sim/cpu/cpu.h"
#include "sim/drives/daemon.h"
#include "sim/machine.h"
#include "sim/memory/vm.h"
#include "sim/os2/events.h"
#include "sim/os2/threads.h"

namespace sim {

// Stays in procs_ after the program has ended, so its exit code can be asked for again, until
// stop_all takes the list.
struct Programs::Process {
  Programs* owner = nullptr;
  ProgramMain main;
  ProgramContext ctx;
  std::unique_ptr<Os2Api> api;
  uint32_t stack = 0, data = 0;  // low-arena blocks
  pthread_t host{};
  // joined also means that stack and data have been freed, which keeps wait and stop_all from
  // doing either twice.
  bool started = false, done = false, joined = false;
  uint32_t exit_code = 0;
  ThreadContext* thread = nullptr;
  void* start[5] = {};
};

namespace {

// Null on host threads that exec did not start; these have no start frame to leave through.
thread_local constinit void* tls_process = nullptr;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The strings of an OS/2 list: each ended by a zero, the list by an empty one.
std::vector<std::string> strings_of(const char* list) {
  std::vector<std::string> out;
  if (!list) return out;
  // "a", "b" and an empty string give two entries. The count stops the walk after 4096 strings if
  // the empty one does not come.
  for (size_t guard = 0; *list && guard < 4096; guard++) {
    out.emplace_back(list);
    list += out.back().size() + 1;
  }
  return out;
}

void copy_failname(char* failname, uint32_t faillen, const std::string& module) {
  if (!failname || faillen == 0) return;
  // Keeps one byte for the zero: with faillen 5, "MODULE" becomes "MODU".
  size_t n = std::min<size_t>(module.size(), faillen - 1);
  std::memcpy(failname, module.data(), n);
  failname[n] = 0;
}

}  // namespace

void* ProgramContext::alloc(uint32_t size) {
  // Rounds up to a multiple of 4: with 5 bytes used, the next block starts at 8. Blocks are not
  // freed one by one.
  uint32_t at = (data_used + 3) & ~3u;
  // size is tested alone first, so that a huge one cannot wrap the sum around and pass.
  if (size > data_size || at + size > data_size) return nullptr;
  data_used = at + size;
  return data + at;
}

Programs::Programs(Os2& os2) : os2_(os2) {
  // Keys are in upper case, as exec looks names up through upper().
  builtins_["TAVROD"] = tavrod_main;
  builtins_["INIT"] = init_main;
}

Programs::~Programs() { stop_all(); }

void Programs::stop_all() {
  Machine& m = os2_.machine();
  {
    std::lock_guard g(lock_);
    // Set under lock_, so a waiter cannot test it, miss the change and then sleep through the
    // notify below.
    stopping_ = true;
  }
  changed_.notify_all();
  m.cpu().stop();
  std::list<std::unique_ptr<Process>> procs;
  {
    std::lock_guard g(lock_);
    procs.swap(procs_);
  }
  for (auto& p : procs) {
    // A joined process had its memory freed by wait, and one that never started has no host thread
    // to join.
    if (!p->started || p->joined) continue;
    bool ended = false;
    for (int round = 0; round < 40 && !ended; ++round) {
      {
        std::lock_guard g(lock_);
        if (p->thread) m.cpu().wake_for_stop(p->thread);
      }
      // A program inside wait or sleep is blocked on changed_, so it is notified as well as woken
      // through the processor.
      changed_.notify_all();
      ended = join_within(p->host, 50);
    }
    if (!ended) {
      // Still inside driver code: its stack and record must outlive it.
      std::fprintf(stderr, "sim programs: process %u did not end with the machine\n", p->ctx.pid);
      pthread_detach(p->host);
      p.release();
      continue;
    }
    m.vm().low_free(p->stack);
    m.vm().low_free(p->data);
  }
}

void Programs::register_builtin(const std::string& name, ProgramMain main) {
  std::lock_guard g(lock_);
  builtins_[upper(name)] = std::move(main);
}

bool Programs::stopping() const {
  std::lock_guard g(lock_);
  return stopping_;
}

// Callers make sure that tls_process is set: only a thread inside thread_main has the frame this
// jumps to.
void Programs::leave() {
  auto* p = static_cast<Process*>(tls_process);
  __builtin_longjmp(p->start, 1);
}

void Programs::leave_on_stop(ThreadContext* t) {
  auto* p = static_cast<Process*>(tls_process);
  if (!p || p->thread != t) return;
  Machine& m = p->owner->os2_.machine();
  // The event wait lives in the frames the jump abandons.
  m.events().forget(t);
  m.cpu().forget(t);
  leave();
}

void* Programs::thread_main(void* arg) {
  tls_process = arg;
  auto* p = static_cast<Process*>(arg);
  Programs* self = p->owner;
  Machine& m = self->os2_.machine();
  ThreadContext* t = m.threads().attach_current(p->ctx.pid);
  // Lets a stop of the machine end the program through its start frame, wherever it is waiting.
  t->on_stop = leave_on_stop;
  t->owner = p;
  {
    // stop_all reads this pointer from another host thread, hence the lock.
    std::lock_guard g(self->lock_);
    p->thread = t;
  }
  // Stays 0 when the program leaves by the jump, since main then never returned a value.
  uint32_t code = 0;
  if (__builtin_setjmp(static_cast<Process*>(tls_process)->start) == 0) {
    p = static_cast<Process*>(tls_process);
    code = static_cast<uint32_t>(p->main(p->ctx));
  }
  p = static_cast<Process*>(tls_process);
  p->owner->end(p, code);
  return nullptr;
}

void Programs::end(Process* p, uint32_t exit_code) {
  Machine& m = os2_.machine();
  // An ending process closes what it left open (a device gets its CLOSE).
  if (!stopping()) os2_.files().close_all(p->ctx.pid);
  // The files were closed while the thread was still attached to its process; from here on it has
  // no context.
  m.threads().detach_current();
  std::lock_guard g(lock_);
  p->thread = nullptr;
  // Code and done change under one lock, so a waiter that sees done reads the final code.
  p->exit_code = exit_code;
  p->done = true;
  changed_.notify_all();
}

uint16_t Programs::exec(uint16_t parent, char* failname, uint32_t faillen, uint32_t flags,
                        const char* args, const char* env, ResultCodes* result,
                        const std::string& program) {
  // 0 runs the program to its end and answers its exit code; 1, 2 and 4 alike return at once with
  // the process number.
  if (flags != 0 && flags != 1 && flags != 2 && flags != 4) return os2::ERROR_INVALID_PARAMETER;
  ResolvedPath path;
  if (uint16_t rc = os2_.drives().resolve(program, &path)) return rc;
  if (!path.exists) return os2::ERROR_FILE_NOT_FOUND;
  if (path.directory) return os2::ERROR_ACCESS_DENIED;
  std::ifstream in(path.host, std::ios::binary);
  if (!in) return os2::ERROR_ACCESS_DENIED;
  std::string line;
  std::getline(in, line);
  if (line.size() < 2 || line[0] != 'M' || line[1] != 'Z') return os2::ERROR_INVALID_EXE_SIGNATURE;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  static const std::string kTag = "MZ tavro-program ";
  ProgramMain main;
  // "MZ tavro-program init" selects the built-in INIT. A file with MZ but another first line, or
  // with an unknown name, leaves main empty and is refused below as a bad format.
  if (line.compare(0, kTag.size(), kTag) == 0) {
    std::lock_guard g(lock_);
    auto it = builtins_.find(upper(line.substr(kTag.size())));
    if (it != builtins_.end()) main = it->second;
  }
  if (!main) {
    copy_failname(failname, faillen, path.os2);
    return os2::ERROR_BAD_EXE_FORMAT;
  }

  Machine& m = os2_.machine();
  auto p = std::make_unique<Process>();
  p->owner = this;
  p->main = main;
  uint16_t pid;
  // Process numbers are 16 bits wide and wrap around, so 0 and numbers still in use are passed
  // over.
  do pid = m.threads().create_process(parent);
  while (pid == 0 || alive(pid));
  // The stack and data area are the new process's own memory.
  p->stack = m.vm().low_allocate(kStackSize, pid);
  p->data = m.vm().low_allocate(kDataSize, pid);
  if (!p->stack || !p->data) {
    if (p->stack) m.vm().low_free(p->stack);
    if (p->data) m.vm().low_free(p->data);
    return os2::ERROR_NOT_ENOUGH_MEMORY;
  }
  ProgramContext& c = p->ctx;
  c.pid = pid;
  c.ppid = parent;
  c.path = path.os2;
  std::vector<std::string> a = strings_of(args);
  // The list holds the program's name and then all arguments as one string: "init", "a b" gives
  // the text "a b".
  if (a.size() > 1) c.arg_text = a[1];
  // Splits at spaces, with no empty arguments for runs of them: "a", two spaces and "b" give two.
  for (size_t i = 0; i < c.arg_text.size();) {
    size_t j = c.arg_text.find(' ', i);
    if (j == std::string::npos) j = c.arg_text.size();
    if (j > i) c.args.push_back(c.arg_text.substr(i, j - i));
    i = j + 1;
  }
  // Without a list of its own the program inherits its parent's environment, or the system's when
  // the parent is not a live process here.
  c.env = env ? strings_of(env) : environment_of(parent);
  p->api = std::make_unique<Os2Api>(os2_, pid);
  c.api = p->api.get();
  c.data = reinterpret_cast<uint8_t*>(p->data);
  c.data_size = kDataSize;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, reinterpret_cast<void*>(p->stack), kStackSize);
  Process* raw = p.get();
  {
    std::lock_guard g(lock_);
    // Tested under the lock that stop_all sets it with: the process either gets into procs_ before
    // the list is taken or is refused here.
    if (stopping_) {
      pthread_attr_destroy(&attr);
      m.vm().low_free(raw->stack);
      m.vm().low_free(raw->data);
      return os2::ERROR_INTERRUPT;
    }
    procs_.push_back(std::move(p));
    // Created with lock_ held, so host and started are written before wait or stop_all can look at
    // them.
    raw->started = pthread_create(&raw->host, &attr, thread_main, raw) == 0;
    // The entry stays in procs_; without done, alive would count it as running.
    if (!raw->started) raw->done = true;
  }
  pthread_attr_destroy(&attr);
  if (!raw->started) return os2::ERROR_NOT_ENOUGH_MEMORY;

  ResultCodes rc;
  if (flags == 0) {
    uint32_t code = 0;
    // The process is in the list, so false means that the machine is stopping.
    if (!wait(pid, &code)) return os2::ERROR_INTERRUPT;
    rc.codeTerminate = 0;
    rc.codeResult = code;
  } else {
    rc.codeTerminate = pid;
  }
  if (result) *result = rc;
  return os2::NO_ERROR;
}

std::string Programs::name_of(uint16_t pid) {
  std::lock_guard g(lock_);
  for (auto& p : procs_) {
    if (p->ctx.pid != pid) continue;
    // C:\BIN\INIT.EXE gives INIT. With no separator npos + 1 wraps to 0 and the whole name is
    // kept; a name whose only dot comes first is kept whole too.
    std::string name = p->ctx.path.substr(p->ctx.path.find_last_of("\\/:") + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  }
  return "";
}

bool Programs::alive(uint16_t pid) {
  std::lock_guard g(lock_);
  for (auto& p : procs_)
    if (p->ctx.pid == pid && !p->done) return true;
  return false;
}

std::vector<uint16_t> Programs::live() {
  std::lock_guard g(lock_);
  std::vector<uint16_t> out;
  for (auto& p : procs_)
    if (!p->done) out.push_back(p->ctx.pid);
  return out;
}

bool Programs::wait(uint16_t pid, uint32_t* exit_code) {
  std::unique_lock lk(lock_);
  Process* found = nullptr;
  // Keeps the last match: once numbers have wrapped, an ended process with the same number may
  // come earlier in the list.
  for (auto& p : procs_)
    if (p->ctx.pid == pid) found = p.get();
  if (!found) return false;
  changed_.wait(lk, [&] { return found->done || stopping_; });
  if (!found->done) return false;
  if (!found->joined && found->started) {
    // Set before the lock is dropped, so a second waiter skips the join and the freeing. The
    // memory goes only after the join, because the host thread still runs on that stack when done
    // is set.
    found->joined = true;
    pthread_t h = found->host;
    lk.unlock();
    pthread_join(h, nullptr);
    os2_.machine().vm().low_free(found->stack);
    os2_.machine().vm().low_free(found->data);
    lk.lock();
  }
  if (exit_code) *exit_code = found->exit_code;
  return true;
}

std::vector<std::string> Programs::environment_of(uint16_t pid) {
  {
    std::lock_guard g(lock_);
    for (auto& p : procs_)
      if (p->ctx.pid == pid && !p->done) return p->ctx.env;
  }
  return os2_.environment();
}

void Programs::sleep(uint32_t ms) {
  Machine& m = os2_.machine();
  int64_t deadline = m.clock().host_deadline_ns(ms);
  std::unique_lock lk(lock_);
  while (!stopping_) {
    int64_t left = deadline - monotonic_ns();
    if (left <= 0) return;
    // changed_ also fires when some process ends, so the time left is worked out anew on each
    // pass; a single wait lasts at most 50 ms.
    changed_.wait_for(lk, std::chrono::nanoseconds(std::min<int64_t>(left, 50'000'000)));
  }
  // Has to come before leave(): the jump runs no destructors, so lock_ would stay locked for good.
  // A thread without a process simply returns.
  lk.unlock();
  if (tls_process) leave();
}

}  // namespace sim
