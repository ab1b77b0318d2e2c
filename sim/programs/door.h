// A program's door to Linux: its open of the utility device TAVROUT$ (the first request of a
// program the loader started is its capture), system calls with their packet in the program's
// own memory (category 0xA1, function 1), and the init program's functions of category 0xA0.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "sim/programs/programs.h"

#include "os2/qvioctl.h"

namespace sim {

class Door {
 public:
  explicit Door(ProgramContext& ctx);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // A generic IOCTL; answers the status word.
  uint16_t ioctl(uint8_t category, uint8_t function, void* parm, uint32_t parm_len,
                 void* data = nullptr, uint32_t data_len = 0);
  // A system call with the packet of this open; the packet as the driver left it stays in
  // packet().
  long call(uint32_t nr, std::initializer_list<uint32_t> args);
  // The same with argc given apart from the words passed in arg1..arg6.
  long call_argc(uint32_t nr, uint32_t argc, std::initializer_list<uint32_t> words);
  // Whether the last call never answered: an execve that handed the task to the program it
  // started completes with bit 0 of retflags still set.
  bool replaced() const;

  // Function 1: the system state (its rc into *rc when asked).
  uint32_t system_state(int32_t* rc = nullptr);
  // Function 3: initialisation finished; waits there until OS/2's shutdown. Its rc.
  int32_t init_finished(uint32_t exit_flags);
  // Function 4: the Linux path of an OS/2 path, into *qvpath; its rc (0, or -2).
  int32_t os2path_to_qv(const std::string& os2path, std::string* qvpath);

  tavro::_QVIOCPA_SYS_CALL& packet() { return *packet_; }
  uint16_t last_status() const { return status_; }
  bool opened() const { return opened_; }

 private:
  ProgramContext& ctx_;
  uint32_t handle_ = 0;
  bool opened_ = false;
  tavro::_QVIOCPA_SYS_CALL* packet_;
  uint16_t status_ = 0;
};

}  // namespace sim
