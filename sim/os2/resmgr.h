// OS/2's Resource Manager as far as a driver meets it: the device "RESMGR$ ", reachable by
// AttachDD, whose inter-driver entry takes a Resource Manager function in eax and the linear
// address of its argument words in ebx (high half) and ecx (low half). Records and texts
// are read through the 16:16 pointers the arguments and the records hold. The machine keeps
// no tree: it records every call as it came, hands out fresh handles and answers 0.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "os2/reqpkt.h"

namespace sim {

class Machine;
class Devices;

struct RmCall {
  uint32_t function = 0;            // 2 create driver ... 0x1B modify resources
  std::vector<uint32_t> args;       // the argument words as passed
  std::vector<uint8_t> record;      // the driver, adapter, device or resource record
  std::vector<std::string> texts;   // the texts its pointers name, in field order
  std::vector<uint8_t> adjunct;     // the first adjunct of an adapter or device
  uint32_t handle = 0;              // what a create handed out
};

class ResourceManager {
 public:
  // Adds "RESMGR$ " to the devices.
  ResourceManager(Machine& machine, Devices& devices);
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  static ResourceManager* current();
  std::vector<RmCall> calls() const;

 private:
  static void idc_entry(void* regs);
  // The same entry at another address, for a link that puts idc_entry at offset 0.
  static void idc_entry_elsewhere(void* regs);
  uint32_t call(uint32_t function, uint32_t args_linear);
  bool linear_of(uint32_t far16, uint32_t* out) const;
  std::vector<uint8_t> bytes(uint32_t far16, uint32_t size) const;
  std::string text(uint32_t far16) const;

  Machine& machine_;
  tavro::os2_devhdr header_ = {};
  mutable std::mutex lock_;
  std::vector<RmCall> calls_;
  uint32_t next_handle_ = 0x1000;
};

}  // namespace sim
