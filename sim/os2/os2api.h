// The OS/2 system the machine runs: its drives, device registry, file handles, programs and
// environment (Os2), and the Dos* calls as one process makes them (Os2Api). Programs of the
// machine and the driver's 16-bit imports both come through here.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/drives/drives.h"
#include "sim/os2/devices.h"
#include "sim/os2/files.h"

namespace sim {

class Machine;
class Programs;
class ResourceManager;

// Answers that tests make OS/2 give on demand: a chosen OS/2 error for a chosen daemon command
// or security helper, every time or only the n-th time it is asked from now on. A refused
// call does nothing else.
class Refusals {
 public:
  // nth 0: every call from now on; n: only the n-th call from now on, once.
  void refuse(uint32_t code, uint16_t error, uint32_t nth = 0);
  void clear();
  // The error to answer for this call of `code`, or 0 to perform it.
  uint16_t check(uint32_t code);

 private:
  struct Rule {
    uint16_t error;
    uint32_t nth;   // 0: always
    uint32_t seen;  // calls of the code since the rule was set
  };
  std::mutex lock_;
  std::map<uint32_t, Rule> rules_;
};

// One call of a security helper, as a trace records it.
struct HelperCall {
  uint32_t helper;    // kHelper*
  uint32_t sfn;       // the file number (0 for open)
  uint32_t flags;     // open: the open flags
  uint32_t mode;      // open: the open mode
  uint32_t position;  // read, write: the position
  uint32_t count;     // read, write: the byte count asked
  std::string path;   // open: the path
};

// The security helpers by the index of their table entry.
enum : uint32_t {
  kHelperRead = 0,
  kHelperWrite = 1,
  kHelperOpen = 2,
  kHelperClose = 3,
  kHelperQFileSize = 4,
  kHelperChgFilePtr = 5,
};

class Os2 {
 public:
  // Without `resource_manager` the system has no "RESMGR$ " device.
  explicit Os2(Machine& machine, bool resource_manager = true);
  // Ends every program (the machine's processor stops with them).
  ~Os2();
  Os2(const Os2&) = delete;
  Os2& operator=(const Os2&) = delete;

  // The system of this process, or null.
  static Os2* current();

  Machine& machine() { return machine_; }
  Drives& drives() { return drives_; }
  Devices& devices() { return devices_; }
  // Called by the daemon with every command it fetched, in fetch order (a trace for tests).
  std::function<void(uint32_t cmd)> on_daemon_command;
  // What the machine's daemon answers instead of performing a command, for tests; set before
  // the daemon starts (it is read without a lock).
  struct DaemonAnswers {
    std::map<uint32_t, uint16_t> errors;  // command code -> the OS/2 error answered
    bool drive_map_set = false;           // DosQueryCurrentDisk's drive map, 0 among them
    uint32_t drive_map = 0;
  };
  DaemonAnswers daemon_answers;
  // The slow switch: the daemon holds each EA deletion nobody waits for until it fetches its
  // next command (or the channel ends), then performs it first: as late as it may while it
  // still performs commands in order. Set at any time.
  std::atomic<bool> daemon_holds_ea_deletions{false};
  // Beside daemon_answers: errors for commands chosen at any time, also for the n-th call
  // only, by command code.
  Refusals& daemon_refusals() { return daemon_refusals_; }
  // Called by each security helper on entry (a trace for tests). It runs on the caller's
  // kernel stack: it must not block for long.
  std::function<void(const HelperCall& call)> on_helper_call;
  // Helpers that answer an error instead of acting, by index.
  Refusals& helper_refusals() { return helper_refusals_; }
  // The crash switch: the machine's process ends at once (no SHUTDOWN, sync or destructor;
  // status kCrashStatus) right after the n-th call from now that changes a drive: a daemon
  // command or a security helper that creates, writes, deletes, moves or sets EAs, and
  // succeeded. 0 disarms it.
  static constexpr int kCrashStatus = 86;
  void arm_crash(uint32_t n) { crash_left_ = n; }
  // Called after each such call.
  void drive_changed();
  Files& files() { return files_; }
  Programs& programs() { return *programs_; }

  // Standard output of programs: what a program writes to handle 1 or 2 (which it never
  // opens), as whole lines "NAME[PID]: text", NAME its program file's name without the
  // extension. Each line goes to on_program_output (a trace for tests) and is kept until taken.
  std::function<void(const std::string& line)> on_program_output;
  void program_output(uint16_t pid, const std::string& name, const char* text, uint32_t length);
  // The lines since the last take, in the order they were written.
  std::vector<std::string> take_program_lines();
  ResourceManager* resource_manager() { return resmgr_.get(); }

  // The machine's environment ("NAME=VALUE" strings), which programs started by the system
  // inherit.
  void set_environment(const std::vector<std::string>& env);
  std::vector<std::string> environment() const;

  // Memory objects of programs (DosAllocMem): which process owns each, by its base.
  uint32_t allocate_object(uint16_t pid, uint32_t size);  // 0 when there is no room
  bool free_object(uint16_t pid, uint32_t base);

 private:
  std::atomic<uint32_t> crash_left_{0};
  Machine& machine_;
  Drives drives_;
  Devices devices_;
  Files files_;
  std::unique_ptr<Programs> programs_;
  std::unique_ptr<ResourceManager> resmgr_;
  mutable std::mutex env_lock_;
  std::vector<std::string> env_;
  std::mutex objects_lock_;
  std::map<uint32_t, uint16_t> objects_;  // base -> owning process
  Refusals daemon_refusals_, helper_refusals_;
  std::mutex output_lock_;
  std::map<uint16_t, std::string> partial_;  // a line being written, by process
  std::vector<std::string> lines_;
};

// The result codes of DosExecPgm.
struct ResultCodes {
  uint32_t codeTerminate = 0;  // asynchronous start: the new process id
  uint32_t codeResult = 0;     // synchronous start: the exit code
};

// The Dos* calls of one process. Every call answers 0 or an OS/2 error code.
class Os2Api {
 public:
  Os2Api(Os2& os2, uint16_t pid) : os2_(os2), pid_(pid) {}
  uint16_t pid() const { return pid_; }

  // eas: the EA list of a file the call creates or replaces.
  uint16_t DosOpen(const char* name, uint32_t* handle, uint32_t* action, uint32_t size,
                   uint32_t attribute, uint32_t open_flags, uint32_t open_mode,
                   const std::vector<Ea>& eas = {});
  uint16_t DosClose(uint32_t handle);
  uint16_t DosRead(uint32_t handle, void* buf, uint32_t length, uint32_t* actual);
  uint16_t DosWrite(uint32_t handle, const void* buf, uint32_t length, uint32_t* actual);
  uint16_t DosSetFilePtr(uint32_t handle, int32_t distance, uint32_t method, uint32_t* position);
  // Level 1 information, of which the machine keeps the size.
  uint16_t DosQueryFileInfo(uint32_t handle, uint32_t* size);
  // A generic IOCTL of a device handle. The buffers must lie in this program's memory (each
  // within one 64 KB tile); the lengths go in (0 or null: none) and come back as the driver
  // left them. *status gets the raw status word; a device error answers 0xFF00 | its code.
  uint16_t DosDevIOCtl(uint32_t handle, uint32_t category, uint32_t function, void* parm,
                       uint32_t parm_max, uint32_t* parm_len, void* data, uint32_t data_max,
                       uint32_t* data_len, uint16_t* status = nullptr);
  // args and env in OS/2's form: strings each ended by a zero, the list by another zero;
  // null args for none, null env to inherit this process's environment. exec flags:
  // 0 synchronous, 1 asynchronous, 2 asynchronous keeping the result, 4 background.
  uint16_t DosExecPgm(char* failname, uint32_t faillen, uint32_t flags, const char* args,
                      const char* env, ResultCodes* result, const char* program);
  uint16_t DosScanEnv(const char* name, std::string* value);
  // Items 1 to 25 as 32-bit values into buf.
  uint16_t DosQuerySysInfo(uint32_t first, uint32_t last, void* buf, uint32_t size);
  // Machine time; a program waiting here leaves when the machine stops.
  uint16_t DosSleep(uint32_t ms);
  // A memory object of this process in the low arena (on 64 KB), and its release. Another
  // thread of the process may free an object while a driver call uses it.
  uint16_t DosAllocMem(void** base, uint32_t size);
  uint16_t DosFreeMem(void* base);
  // Another thread of this process running body at ring 3 (a host function stands in for the
  // program's thread function); *tid gets its thread id, the one its local information
  // segment shows. It leaves, as every program thread does, when the machine stops.
  uint16_t DosCreateThread(uint32_t* tid, std::function<void()> body);
  // Waits until thread tid of this process has ended (DosWaitThread with DCWW_WAIT).
  uint16_t DosWaitThread(uint32_t tid);

 private:
  Os2& os2_;
  uint16_t pid_;
};

}  // namespace sim
