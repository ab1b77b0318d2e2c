// OS/2 programs that reach the utility device TAVROUT$ the way OS/2 sends their requests:
// through the driver's own 16-bit stub and flat-stack entry. The scheduler runs (see
// LinuxTasks), and a program can be captured by a harness task as the program loader
// captures the init program: its first request makes the task's stack its own, and its
// system calls then run as that task. SHUTDOWN goes to TAVRO32$ as OS/2 sends it.
#pragma once
#include <atomic>
#include <ostream>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "sim/os2/os2api.h"
#include "sim/programs/door.h"
#include "sim/programs/programs.h"
#include "tests/dev32/linux_tasks_fixture.h"

#include "os2/qvioctl.h"

namespace door {

using namespace tavro;

// A program's open of TAVROUT$ and its requests, from the program's own thread.
using Door = sim::Door;

// pread64 and pwrite64 (180, 181) through a door: the position as two words, low first.
inline long pread64(Door& d, u32 fd, void* buf, u32 count, u64 pos) {
  return d.call(180, {fd, static_cast<u32>(reinterpret_cast<uintptr_t>(buf)), count, (u32)pos, (u32)(pos >> 32)});
}
inline long pwrite64(Door& d, u32 fd, const void* buf, u32 count, u64 pos) {
  return d.call(181, {fd, static_cast<u32>(reinterpret_cast<uintptr_t>(buf)), count, (u32)pos, (u32)(pos >> 32)});
}

// The addresses a hostile program passes for a record it asks the kernel to read or write:
// none is its own writable memory, so each call must answer -EFAULT and write nothing. Made
// before boot(); map_into() then runs in the program before its calls.
class BadPointers {
 public:
  struct Entry {
    const char* name;
    u32 addr;
  };
  explicit BadPointers(sim::Machine& m);
  // A page of the program's with a hole above it, and its read-only page.
  void map_into(sim::ProgramContext& ctx);
  // For a record of len bytes (at least 1) that the call writes, or only reads (a read-only
  // page is then the program's to give).
  std::vector<Entry> list(u32 len, bool written = true) const;
  // Whether the memory behind each address still holds what it held; from the program.
  bool untouched() const;
  // call with each address of list(len, written) in place of its pointer: what did not answer
  // -EFAULT, and whether memory behind one was written. From the program, after map_into.
  std::vector<std::string> refused(u32 len, const std::function<long(u32)>& call, bool written = true) const;

 private:
  sim::Machine& m_;
  u32 driver_ = 0, other_ = 0;
};

// What the machine has handed out and how many of its locks are held, read from the host: a
// call that pins a program's memory and gives it back leaves both as they were.
struct Held {
  sim::Vm::Counts counts;
  u64 locks;
  bool operator==(const Held&) const = default;
};
Held held(sim::Machine& m);
void PrintTo(const Held& h, std::ostream* os);

// The host directory of the programs' drive C:: a fresh one (the default), or `over`; with
// `keep` it stays when the machine goes, for a later machine to start over it.
struct DriveDir {
  std::filesystem::path over;
  bool keep = false;
};

// A second machine over a first one's drive, in a child process forked before the first machine
// exists: the driver's state lives in the process, and the child's is still untouched.
namespace second_machine {
// Forks the child (from SetUpTestSuite). The child waits for the drive directory, sends back
// the bytes `answer` gives over it and ends; it ends at once when no directory comes.
void fork_child(const std::function<std::string(const std::filesystem::path& dir)>& answer);
// From the first machine's test: sends the directory and waits for the child's bytes and its
// end; *ended_well: it exited with 0.
std::string ask(const std::filesystem::path& dir, bool* ended_well);
}  // namespace second_machine

// The storms' calls that read, write or seek a descriptor: kind 0 read, 1 write, 2 pread64 or
// pwrite64, 3 lseek, 4 _llseek (its result at result), with the thread's draws below(n) for
// what the kind leaves open. *nr: the call made. Answers the call's result.
long read_write_seek(Door& d, u32 kind, u32 fd, u32 buf, u32 result, u32 count, u64 pos,
                     const std::function<u32(u32)>& below, u32* nr);

class DoorMachine : public linux_tasks::LinuxTasks {
 protected:
  // With tick, the boot starts the clock tick as start_kernel does.
  explicit DoorMachine(double clock_factor = 10.0, bool tick = false);
  // A machine of that configuration (its clock factor too), its drive where `drive` says.
  DoorMachine(const sim::MachineConfig& config, bool tick, const DriveDir& drive = {});
  ~DoorMachine() override;

  // Starts main as an OS/2 program; with `captured`, a harness task (after boot()) captures
  // it first and *task names that task. Answers the program's pid.
  uint16_t start_program(sim::ProgramMain main, bool captured, task_struct** task = nullptr);
  // Starts main as the init program: pid 1 captures it, as the first kernel thread captures
  // the init program. Answers the program's pid.
  uint16_t start_init_program(sim::ProgramMain main);
  // Waits for a program's end; its exit code.
  uint32_t wait_program(uint16_t pid);
  // The programs of a storm: `programs` of them at once, the last one captured, each other one
  // with a second thread sharing its descriptors. In each program prepare(ctx, program) runs
  // first, then thread(ctx, program, n) on its threads (n 0 and 1), then, once they are done,
  // finish(ctx, program, captured). Answers the programs' exit codes.
  struct StormPrograms {
    int programs = 3;
    std::function<void(sim::ProgramContext&, int)> prepare;
    std::function<void(sim::ProgramContext&, int, int)> thread;
    std::function<void(sim::ProgramContext&, int, bool)> finish;
  };
  std::vector<uint32_t> run_storm_programs(const StormPrograms& s);
  // Every storm program ended with status 0, and neither thread of any (odd[program][n])
  // met an answer it could not account for.
  static void expect_storm_programs_clean(const std::vector<uint32_t>& codes,
                                          const std::vector<std::string> (*odd)[2]);
  // The idle task, parent of the loader and of every capturing task, collects a child: its
  // pid, 0 while it runs. A child collected already (by held_at_rest or start_program) is
  // answered from its kept status.
  long collect(int pid, u32* status);
  // What the machine holds once the idle task has collected every child of its that ended
  // (the loaders of captured programs whose programs ended, tasks started and left running):
  // their zombies no longer hold their memory. Their statuses stay for collect(). From the
  // test's thread, between programs (door::held reads the machine from anywhere). Each
  // start_program collects the children that ended too, so that zombies never pile up; a
  // test may read the task of the program it ran last until it starts the next.
  Held held_at_rest();
  int run_program(sim::ProgramMain main) { return (int)wait_program(start_program(main, false)); }
  int run_captured(sim::ProgramMain main, task_struct** task = nullptr) {
    return (int)wait_program(start_program(main, true, task));
  }
  // SHUTDOWN to the main device, function 0 (begins) or 1 (ends).
  void shutdown(uint8_t function);
  // Starts the machine's own TAVROD.EXE from C:\TAVRO and waits until it has attached to the
  // driver's TAVROD$; before boot(), as the system starts it. Its commands are counted in
  // daemon_commands().
  void start_machine_daemon();
  std::vector<uint32_t> daemon_commands();
  // The report of a hang: the programs, the capture entries, the tasks and the machine.
  std::string describe();
  // The task of the program captured last, from its capture on (a program can use it from
  // its first instruction).
  static task_struct* captured_task();
  // The host directory of the programs' drive C:.
  const std::filesystem::path& drive_root() const { return root_; }

  sim::Os2 os2_{tm_.machine()};
  u16 init_count_ = 0xFF;  // INIT_COUNT: the main device's INIT still pending

 private:
  // Registers main as a program of its own and starts it; a `captured` one first waits for
  // its capturing task. Answers its pid.
  uint16_t exec(sim::ProgramMain main, bool captured);

  // The idle task collects its children that ended, keeping their statuses for collect().
  void collect_ended();

  std::filesystem::path root_;
  bool keep_root_;
  sim::Device util_, main_, daemon_;
  int programs_ = 0;
  std::map<int, u32> collected_;  // by collect_ended(): pid, status
};

}  // namespace door
