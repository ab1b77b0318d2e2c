// OS/2 programs of the machine. A program file is a file on a drive that begins with "MZ";
// the machine's program files are one line of text naming the built-in program to run:
//
//     MZ tavro-program NAME
//
// (NAME: the rest of the line, case-insensitive; anything may follow the line). A program
// starts as a new process with a fresh process id, its thread 1 a host thread that runs the
// built-in's function below 0xC0000000: its stack and a data area for the buffers it hands
// to drivers are program memory in the low arena.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/os2/os2api.h"

namespace sim {

struct ProgramContext {
  uint16_t pid = 0;
  uint16_t ppid = 0;
  std::string path;               // the program file, as resolved on its drive
  std::string arg_text;           // the command tail (the second string of DosExecPgm's args)
  std::vector<std::string> args;  // the tail split at blanks
  std::vector<std::string> env;   // "NAME=VALUE"
  Os2Api* api = nullptr;
  uint8_t* data = nullptr;        // program memory, on a 64 KB boundary
  uint32_t data_size = 0;

  // Bump allocation in the data area (never across a 64 KB boundary); null when full.
  void* alloc(uint32_t size);
  uint32_t data_used = 0;
};

// A built-in program: answers its exit code.
using ProgramMain = std::function<int(ProgramContext&)>;

// The built-in "init" (sim/programs/init_program.cpp).
int init_main(ProgramContext& ctx);

class Programs {
 public:
  static constexpr uint32_t kStackSize = 256 * 1024;
  static constexpr uint32_t kDataSize = 64 * 1024;

  explicit Programs(Os2& os2);
  // Ends every program still running: the machine's processor stops first.
  ~Programs();
  // The same, for an owner that keeps the registry while its programs end.
  void stop_all();
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // Adds (or replaces) a built-in by name. "tavrod" and "init" are built in.
  void register_builtin(const std::string& name, ProgramMain main);

  // DosExecPgm for process `parent` (its environment is inherited when env is null).
  uint16_t exec(uint16_t parent, char* failname, uint32_t faillen, uint32_t flags,
                const char* args, const char* env, ResultCodes* result, const std::string& program);

  bool alive(uint16_t pid);
  // The name of a process's program file without its directory and extension ("" for none).
  std::string name_of(uint16_t pid);
  std::vector<uint16_t> live();
  // Waits until process `pid` ended; false when the machine stopped first.
  bool wait(uint16_t pid, uint32_t* exit_code = nullptr);
  // The environment of a live process (the machine's for the system process).
  std::vector<std::string> environment_of(uint16_t pid);

  // Machine-time sleep of the calling thread; a program thread leaves when the machine stops.
  void sleep(uint32_t ms);
  bool stopping() const;

 private:
  struct Process;
  static void* thread_main(void* arg);
  static void leave_on_stop(struct ThreadContext* t);
  [[noreturn]] static void leave();
  void end(Process* p, uint32_t exit_code);

  Os2& os2_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, ProgramMain> builtins_;
  std::list<std::unique_ptr<Process>> procs_;
  bool stopping_ = false;
};

}  // namespace sim
