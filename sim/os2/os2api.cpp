/*
 * Carries out the Dos* calls of one process on the shared system state. Most calls check their
 * arguments, add the caller's process id and forward to the files, programs or threads of the
 * machine; a write to handle 1 or 2 and a device IOCTL take paths of their own. Os2 owns that
 * state, and its locks each guard one part: output lines, environment, memory objects. Refusals
 * and drive_changed count calls, so that a test can make a chosen one fail or end the process.
 */
#include "sim/os2/os2api.h"

#include <unistd.h>

#include <cstring>
#include <optional>

#include "sim/cpu/clock.h"
#include "sim/cpu/cpu.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"
#include "sim/os2/resmgr.h"
#include "sim/os2/threads.h"
#include "sim/programs/programs.h"

namespace sim {
namespace {

// Set by the constructor and cleared by the destructor only while it still names that object, so
// ending an older system does not hide a newer one.
Os2* g_os2 = nullptr;

}  // namespace

// Members are built in the order of their declaration, so Programs receives *this before resmgr_,
// the locks and the output lists exist. Its constructor must not use those.
Os2::Os2(Machine& machine, bool resource_manager)
    : machine_(machine), devices_(machine), files_(drives_, devices_),
      programs_(std::make_unique<Programs>(*this)) {
  if (resource_manager) resmgr_ = std::make_unique<ResourceManager>(machine, devices_);
  g_os2 = this;
}

// Programs end first, then the machine, and only then is programs_ destroyed, because threads that
// are still leaving can reach it through these services.
Os2::~Os2() {
  programs_->stop_all();
  // The driver's threads call these services until they have left.
  machine_.stop();
  programs_.reset();
  // Frees what the programs never released. It comes after the stop, so no running thread loses
  // memory it is using.
  for (auto& [base, pid] : objects_) machine_.vm().low_free(base);
  if (g_os2 == this) g_os2 = nullptr;
}

Os2* Os2::current() { return g_os2; }

void Os2::drive_changed() {
  uint32_t left = crash_left_.load();
  // A failed exchange reloads left, and a count of 0 ends the loop, so a disarmed switch stays at
  // 0. After arm_crash(2) the first call takes 2 to 1 and returns; the second takes 1 to 0 and
  // exits. Just one thread can take the step from 1 to 0, even when several change drives at once.
  while (left && !crash_left_.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) _exit(kCrashStatus);
}

// A new rule replaces an older one for the same code and starts its count again.
void Refusals::refuse(uint32_t code, uint16_t error, uint32_t nth) {
  std::lock_guard g(lock_);
  rules_[code] = {error, nth, 0};
}

void Refusals::clear() {
  std::lock_guard g(lock_);
  rules_.clear();
}

uint16_t Refusals::check(uint32_t code) {
  std::lock_guard g(lock_);
  auto it = rules_.find(code);
  if (it == rules_.end()) return 0;
  Rule& r = it->second;
  if (r.nth == 0) return r.error;
  // With nth 2 the first call makes seen 1 and is performed, the second is refused, and later ones
  // are performed because the rule is gone. The error is copied before the erase, since r refers
  // into the erased entry.
  if (++r.seen != r.nth) return 0;
  uint16_t error = r.error;
  rules_.erase(it);
  return error;
}

// Joins the pieces a process writes into whole lines. Writing "ab\ncd" delivers "ab" and keeps
// "cd" in partial_ until a later write brings its newline. Carriage returns are dropped wherever
// they stand.
void Os2::program_output(uint16_t pid, const std::string& name, const char* text, uint32_t length) {
  std::vector<std::string> done;
  {
    std::lock_guard g(output_lock_);
    std::string& line = partial_[pid];
    for (uint32_t i = 0; i < length; i++) {
      char c = text[i];
      if (c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      done.push_back(name + "[" + std::to_string(pid) + "]: " + line);
      line.clear();
    }
    lines_.insert(lines_.end(), done.begin(), done.end());
  }
  // Runs after output_lock_ is released, so the callback may itself call take_program_lines
  // without a deadlock.
  if (on_program_output)
    for (const std::string& l : done) on_program_output(l);
}

std::vector<std::string> Os2::take_program_lines() {
  std::lock_guard g(output_lock_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

void Os2::set_environment(const std::vector<std::string>& env) {
  std::lock_guard g(env_lock_);
  env_ = env;
}

std::vector<std::string> Os2::environment() const {
  std::lock_guard g(env_lock_);
  return env_;
}

uint16_t Os2Api::DosOpen(const char* name, uint32_t* handle, uint32_t* action, uint32_t size,
                         uint32_t attribute, uint32_t open_flags, uint32_t open_mode,
                         const std::vector<Ea>& eas) {
  if (!name) return os2::ERROR_INVALID_PARAMETER;
  return os2_.files().open(pid_, name, handle, action, size, attribute, open_flags, open_mode, eas);
}

uint16_t Os2Api::DosClose(uint32_t handle) { return os2_.files().close(pid_, handle); }

uint16_t Os2Api::DosRead(uint32_t handle, void* buf, uint32_t length, uint32_t* actual) {
  return os2_.files().read(pid_, handle, buf, length, actual);
}

uint16_t Os2Api::DosWrite(uint32_t handle, const void* buf, uint32_t length, uint32_t* actual) {
  // Programs' standard output never reaches Files. The system process is excepted, as 1 and 2 can
  // be ordinary file handles there.
  if ((handle == 1 || handle == 2) && pid_ != Threads::kSystemPid) {
    if (length && !buf) return os2::ERROR_INVALID_PARAMETER;
    os2_.program_output(pid_, os2_.programs().name_of(pid_), static_cast<const char*>(buf), length);
    if (actual) *actual = length;
    return os2::NO_ERROR;
  }
  return os2_.files().write(pid_, handle, buf, length, actual);
}

uint16_t Os2Api::DosSetFilePtr(uint32_t handle, int32_t distance, uint32_t method,
                               uint32_t* position) {
  return os2_.files().seek(pid_, handle, distance, method, position);
}

uint16_t Os2Api::DosQueryFileInfo(uint32_t handle, uint32_t* size) {
  if (!size) return os2::ERROR_INVALID_PARAMETER;
  return os2_.files().size(pid_, handle, size);
}

uint16_t Os2Api::DosDevIOCtl(uint32_t handle, uint32_t category, uint32_t function, void* parm,
                             uint32_t parm_max, uint32_t* parm_len, void* data,
                             uint32_t data_max, uint32_t* data_len, uint16_t* status) {
  // Both numbers are passed on as bytes; without this check 0x101 would be taken for 1.
  if (category > 0xFF || function > 0xFF) return os2::ERROR_INVALID_PARAMETER;
  Device dev;
  uint16_t file_id = 0;
  // Tells two failures apart: a handle whose size can be asked is open but no device, while one
  // that fails there too is invalid.
  if (!os2_.files().device_of(pid_, handle, &dev, &file_id)) {
    uint32_t ignored;
    return os2_.files().size(pid_, handle, &ignored) == 0 ? os2::ERROR_INVALID_FUNCTION
                                                          : os2::ERROR_INVALID_HANDLE;
  }
  // The driver sees the caller's buffers through their tiled 16:16 addresses.
  auto far_of = [&](void* buf, uint32_t max, uint32_t* len, uint32_t* far, uint16_t* plen) {
    // A null length pointer counts as the full maximum, not as zero.
    uint32_t in = len ? *len : max;
    if (in > max || max > 0x10000) return false;
    *plen = static_cast<uint16_t>(in);
    *far = 0;
    // A null buffer passes only with a maximum of 0, and its far address stays 0.
    if (!buf) return max == 0;
    auto at = reinterpret_cast<uint32_t>(buf);
    // A span of at least 1 keeps the last-byte sum from falling below the start. At 0x2FFF0 a span
    // of 0x10 ends at 0x2FFFF and passes; 0x20 ends at 0x3000F, in the next tile, and is refused.
    uint32_t span = max ? max : 1;
    if ((at >> 16) != ((at + span - 1) >> 16)) return false;
    if (!os2_.machine().vm().low_handed_out(at, span)) return false;
    return os2_.machine().gdt().to_tiled(at, far);
  };
  uint32_t parm_far = 0, data_far = 0;
  uint16_t plen = 0, dlen = 0;
  if (!far_of(parm, parm_max, parm_len, &parm_far, &plen) ||
      !far_of(data, data_max, data_len, &data_far, &dlen))
    return os2::ERROR_INVALID_PARAMETER;
  uint16_t st = 0;
  uint16_t rc = os2_.devices().ioctl(dev, file_id, static_cast<uint8_t>(category),
                                     static_cast<uint8_t>(function), parm_far, &plen, data_far,
                                     &dlen, &st);
  // The lengths and the status are copied back whatever rc is.
  if (parm_len) *parm_len = plen;
  if (data_len) *data_len = dlen;
  if (status) *status = st;
  return rc;
}

uint16_t Os2Api::DosExecPgm(char* failname, uint32_t faillen, uint32_t flags, const char* args,
                            const char* env, ResultCodes* result, const char* program) {
  if (!program) return os2::ERROR_INVALID_PARAMETER;
  return os2_.programs().exec(pid_, failname, faillen, flags, args, env, result, program);
}

uint16_t Os2Api::DosScanEnv(const char* name, std::string* value) {
  if (!name || !value) return os2::ERROR_INVALID_PARAMETER;
  // The "=" belongs to the match, so asking for PATH does not find PATHEXT. Case counts, the first
  // match wins, and *value is untouched when there is none.
  std::string want = std::string(name) + "=";
  for (const std::string& e : os2_.programs().environment_of(pid_))
    if (e.compare(0, want.size(), want) == 0) {
      *value = e.substr(want.size());
      return os2::NO_ERROR;
    }
  return os2::ERROR_ENVVAR_NOT_FOUND;
}

uint16_t Os2Api::DosQuerySysInfo(uint32_t first, uint32_t last, void* buf, uint32_t size) {
  constexpr uint32_t kItems = 25;
  if (first < 1 || first > last || last > kItems || !buf) return os2::ERROR_INVALID_PARAMETER;
  // Items 5 to 7 need 12 bytes. The range check above keeps this product small.
  if (size < (last - first + 1) * 4) return os2::ERROR_BUFFER_OVERFLOW;
  Machine& m = os2_.machine();
  uint32_t total = m.phys().size();
  // A sixteenth counts as resident: of 64 MB, 4 MB are resident and 60 MB available, which is then
  // below both block limits of items 20 and 21.
  uint32_t resident = total / 16;
  uint32_t boot = static_cast<uint32_t>(os2_.drives().default_drive() - 'A' + 1);
  // Slot 0 is a filler, so that item numbers serve directly as indexes.
  uint32_t items[kItems + 1] = {
      0,
      260,                                          // 1 longest path
      16, 16, 8,                                    // 2-4 text, PM and DOS sessions
      boot,                                         // 5 boot drive, 1 = A
      1, 3, 32, 248,                                // 6-9 priority variation, wait, slices
      4096,                                         // 10 page size
      20, 45, 0,                                    // 11-13 version 20.45.0
      static_cast<uint32_t>(m.clock().now_ms()),    // 14 millisecond counter
      static_cast<uint32_t>(m.clock().wall_ms() / 1000),  // 15 seconds since 1970
      0,                                            // 16 high word of the time
      total,                                        // 17 physical memory
      resident,                                     // 18 resident memory
      total - resident,                             // 19 available memory
      std::min<uint32_t>(total - resident, 0x1C000000),  // 20 largest private block
      std::min<uint32_t>(total - resident, 0x08000000),  // 21 largest shared block
      310,                                          // 22 timer interval, 0.1 ms
      255,                                          // 23 longest name component
      1,                                            // 24 foreground session
      pid_,                                         // 25 foreground process
  };
  std::memcpy(buf, &items[first], (last - first + 1) * 4);
  return os2::NO_ERROR;
}

uint16_t Os2Api::DosSleep(uint32_t ms) {
  os2_.programs().sleep(ms);
  return os2::NO_ERROR;
}

uint32_t Os2::allocate_object(uint16_t pid, uint32_t size) {
  uint32_t base = machine_.vm().low_allocate(size, pid);
  if (!base) return 0;
  std::lock_guard g(objects_lock_);
  objects_[base] = pid;
  return base;
}

// Only the owner may free, and only by the exact base. The record is erased before the memory
// goes: once freed, the base may be handed out again, and a late erase would remove the new
// owner's record.
bool Os2::free_object(uint16_t pid, uint32_t base) {
  {
    std::lock_guard g(objects_lock_);
    auto it = objects_.find(base);
    if (it == objects_.end() || it->second != pid) return false;
    objects_.erase(it);
  }
  // OS/2 takes pages away only while no ring-0 code runs: a driver call that checked a range
  // sees it go only once it has blocked.
  Cpu& cpu = machine_.cpu();
  // Entered only when this thread does not hold the token already. The optional keeps the entry
  // alive until low_free has returned.
  std::optional<KernelEntry> ring0;
  if (!cpu.holds_token()) ring0.emplace(cpu);
  return machine_.vm().low_free(base);
}

uint16_t Os2Api::DosAllocMem(void** base, uint32_t size) {
  if (!base || size == 0) return os2::ERROR_INVALID_PARAMETER;
  uint32_t at = os2_.allocate_object(pid_, size);
  if (!at) return os2::ERROR_NOT_ENOUGH_MEMORY;
  *base = reinterpret_cast<void*>(at);
  return os2::NO_ERROR;
}

uint16_t Os2Api::DosFreeMem(void* base) {
  return os2_.free_object(pid_, reinterpret_cast<uint32_t>(base)) ? os2::NO_ERROR
                                                                  : os2::ERROR_INVALID_ADDRESS;
}

uint16_t Os2Api::DosCreateThread(uint32_t* tid, std::function<void()> body) {
  if (!tid || !body) return os2::ERROR_INVALID_PARAMETER;
  uint16_t t = os2_.machine().threads().start_thread(pid_, std::move(body));
  if (!t) return os2::ERROR_NOT_ENOUGH_MEMORY;
  *tid = t;
  return os2::NO_ERROR;
}

uint16_t Os2Api::DosWaitThread(uint32_t tid) {
  // Thread ids are 16-bit and not 0. Without the upper limit 0x10001 would be cut to 1 and the
  // wrong thread awaited.
  if (tid == 0 || tid > 0xFFFF) return os2::ERROR_INVALID_THREADID;
  os2_.machine().threads().join(pid_, static_cast<uint16_t>(tid));
  return os2::NO_ERROR;
}

}  // namespace sim
