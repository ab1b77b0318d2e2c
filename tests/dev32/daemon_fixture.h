// A machine with the driver's TAVROD$ and TAVRO32$ devices reachable by programs, and a fake
// daemon program that fetches commands through the real IOCTLs and answers as a test says.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os2/qvmemobj.h"
#include "sim/harness.h"
#include "sim/memory/vm.h"
#include "sim/os2/os2api.h"
#include "sim/programs/programs.h"

namespace daemon_test {

// One command as the fake daemon fetched it.
struct Fetched {
  uint32_t rc = 0, cbMaxDataLen = 0, cmd = 0, hcmd = 0, cmdBlockID = 0, cbCmdDataLen = 0;
  std::vector<uint8_t> data;
  uint16_t status = 0;
};

// What the fake daemon does with a fetched command.
struct Answer {
  bool reply = true;  // send a function-2 result
  uint32_t rc = 0;
  std::vector<uint8_t> data;  // result bytes (the block as rewritten)
  // Changes to the echoed packet, for refusal tests.
  uint32_t hcmd_xor = 0, block_xor = 0;
  uint32_t declared_len = UINT32_MAX;  // cbCmdDataLen of the result; default data.size()
  bool close_after = false;  // then close the device handle and end, as a dying daemon
};

struct DaemonScript {
  uint32_t buffer = 4096;     // data buffer size of the first fetch
  bool grow = true;           // on a retry, fetch again with the named length
  uint32_t data_len_max = 0;  // IOCTL data length when not 0 (smaller than cbMaxDataLen)
  std::function<Answer(const Fetched&)> answer;  // default: echo the block, rc 0
};

class DaemonMachine {
 public:
  explicit DaemonMachine(const sim::MachineConfig& config = {});
  ~DaemonMachine();

  sim::TestMachine tm;
  sim::Os2 os2{tm.machine()};

  // Starts the fake daemon and waits until its first fetch has attached it.
  void start_daemon(const DaemonScript& script = {});
  // Starts the machine's own TAVROD.EXE from C:\TAVRO and waits until it has attached.
  void start_machine_daemon();
  // Starts a program; answers its pid.
  uint16_t start(const std::string& name, sim::ProgramMain main);
  uint16_t start_with_args(const std::string& name, sim::ProgramMain main, const std::string& tail);
  // Stops the daemon the driver's way (command 0x2711) and waits for its end.
  void stop_daemon();
  // Waits until a program has ended.
  void wait_program(uint16_t pid);

  std::vector<Fetched> fetched();
  // The host directory behind drive C:.
  std::string root() const { return root_.string(); }
  uint16_t daemon_pid = 0;

 private:
  std::filesystem::path root_;
  std::vector<sim::Device> devices_;
};

// What the driver and the machine hold: the host allocator's records, the machine's blocks,
// locks and AllocPhys blocks, and its free physical memory.
struct Holdings {
  tavro::qv_memstat stat{};
  sim::Vm::Counts vm;
  uint32_t free_phys = 0;
  bool operator==(const Holdings& o) const;
};
void PrintTo(const Holdings& h, std::ostream* os);
// Read from a program thread, at ring 0 as the driver would.
Holdings holdings();

// The fake daemon's log and script (one daemon per test process).
extern std::mutex g_lock;
extern std::vector<Fetched> g_fetched;
extern DaemonScript g_script;

}  // namespace daemon_test
