// TAVROD.EXE: the ring-3 program through which the driver reaches OS/2's file, environment
// and program services. It opens TAVROD$ (again and again while the driver refuses it during
// its start), then fetches one command at a time with IOCTL 0xF0/1, performs it as the OS/2
// call its code names, and answers a synchronous command exactly once with IOCTL 0xF0/2: the
// request block rewritten in its own layout. Commands run strictly in the order fetched, on
// the program's one thread. It ends on the stop command or when the channel refuses it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/drives/drivefs.h"
#include "sim/programs/programs.h"

namespace sim {

// The 24-byte parameter packet of both IOCTLs.
struct DaemonPacket {
  uint32_t rc;            // function 2: the OS/2 result of the command
  uint32_t cbMaxDataLen;  // function 1: size of the data buffer
  uint32_t cmd;
  uint32_t hcmd;          // never 0, but in a retry answer
  uint32_t cmdBlockID;    // 0 for an asynchronous command
  uint32_t cbCmdDataLen;  // command data length; in function 2 the result's
} __attribute__((packed));
static_assert(sizeof(DaemonPacket) == 24);

enum : uint32_t {
  kDaemonCategory = 0xF0,
  kDaemonFetch = 1,
  kDaemonResult = 2,
};

// Command codes: OS/2 ordinals of the call performed, then the channel's own from 0x2711.
enum : uint32_t {
  DMN_DOSDELETE = 60,
  DMN_DOSMOVE = 67,
  DMN_DOSDELETEDIR = 80,
  DMN_DOSSETFILEINFO = 83,
  DMN_DOSSETPATHINFO = 104,
  DMN_DOSEXECPGM = 144,
  DMN_DOSCOPY = 201,
  DMN_DOSENUMATTRIBUTE = 204,
  DMN_DOSQUERYPATHINFO = 223,
  DMN_DOSSCANENV = 227,
  DMN_DOSSETFILEPTR = 256,
  DMN_DOSCLOSE = 257,
  DMN_DOSFINDCLOSE = 263,
  DMN_DOSFINDFIRST = 264,
  DMN_DOSFINDNEXT = 265,
  DMN_DOSCREATEDIR = 270,
  DMN_DOSSETFILESIZE = 272,
  DMN_DOSOPEN = 273,
  DMN_DOSQUERYCURRENTDISK = 275,
  DMN_DOSQUERYFILEINFO = 279,
  DMN_DOSREAD = 281,
  DMN_DOSWRITE = 282,
  DMN_DOSBEEP = 286,
  DMN_STOP = 0x2711,
  DMN_RETRY = 0x2712,
  DMN_SETLOGNAME = 0x2714,
  DMN_LOG = 0x2715,
  DMN_DOSQUERYSYSINFO = 0x2716,
  DMN_EADELETE = 0x2718,
  DMN_EAREADSTRING = 0x2719,
  DMN_EAWRITESTRING = 0x271A,
  DMN_GETFILEINFO = 0x271B,
  DMN_ZAVFS_RENAME = 0x271C,
};

class Daemon {
 public:
  static constexpr uint32_t kFirstBuffer = 4096;
  static constexpr uint32_t kLargestBuffer = 0xFFFF;  // an IOCTL length is 16 bits

  explicit Daemon(ProgramContext& ctx);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Opens the device, serves commands until told to stop; answers the exit code.
  int run();
  // One command on a block of `length` bytes, rewritten in place; answers the OS/2 result.
  uint16_t perform(uint32_t cmd, uint8_t* block, uint32_t length);

 private:
  bool grow(uint32_t needed);
  uint16_t exec_pgm(uint8_t* b, uint32_t len);
  uint16_t enum_attribute(uint8_t* b, uint32_t len);
  // Whether the command, when it succeeds, changes a drive (for the crash switch).
  static bool changes_drive(uint32_t cmd, const uint8_t* b, uint32_t len);
  uint16_t file_info(uint8_t* b, uint32_t len);
  uint16_t append_log(const std::string& text);
  // The EA deletions the slow switch held, performed in the order fetched.
  void perform_held();

  ProgramContext& ctx_;
  Os2& os2_;
  DriveFs fs_;
  uint32_t device_ = 0;  // the TAVROD$ handle
  DaemonPacket* packet_ = nullptr;
  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t grown_block_ = 0;  // low-arena block behind a grown buffer
  std::string log_name_;
  std::vector<std::vector<uint8_t>> held_;
};

int tavrod_main(ProgramContext& ctx);

}  // namespace sim
