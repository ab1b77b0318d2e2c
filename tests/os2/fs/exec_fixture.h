// The machine of the execution tests: the drive file system's machine (the daemon, which starts
// the programs an execve names, and zavfs over C:\TAVRO as the root) with ramfs mounted on /t.
// Programs an execve starts are built-ins whose bodies a test sets; a format registered before
// the others can record each execution's arguments.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/names_fixture.h"
#include "tests/os2/fs/zavfs/zavfs_fixture.h"

#include "linux/binfmts.h"

namespace exec_test {

using namespace tavro;

// The built-in programs an execve can start, by their file name (C:\TAVRO\NAME.EXE, /NAME.EXE).
constexpr const char* kPrograms[] = {"DOORXA", "DOORXB", "DOORXC"};

// What the recording format saw of one execution: the name, the interpreter and the argument
// strings.
struct Seen {
  std::string filename, interp;
  std::vector<std::string> args;
};

class ExecMachine : public zavfs::ZavfsMachine {
 protected:
  // By default the machine's clock runs at the host's speed: a started program has the
  // loader's five seconds to come for its task however loaded the host is.
  explicit ExecMachine(double clock_factor = 1.0) : ZavfsMachine(clock_factor) {}
  void SetUp() override;
  void TearDown() override;

  void run(const std::function<void()>& body, const char* name = "exec");
  // The body the program NAME runs when an execve starts it.
  void program(const std::string& name, sim::ProgramMain body);
  // Driver code: a file of that content and mode (a path from the root).
  void make_file(const std::string& path, const std::string& content, umode_t mode);

  // The recording format: first in the list while registered; answers -ENOEXEC.
  void record_executions();
  std::vector<Seen> seen();
  // How often the program NAME was started.
  int starts(const std::string& name);

 private:
  bool recording_ = false;
};

}  // namespace exec_test
