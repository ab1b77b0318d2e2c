// The character devices of loaded drivers, as OS/2 reaches them: each is a level-3 device
// header in a driver's 16-bit data object, with a strategy routine in its 16-bit code object.
// A request is a packet in machine memory with a selector of its own, handed to the strategy
// routine as es:bx with ds = the driver's data selector, by a thread holding the processor.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os2/reqpkt.h"
#include "os2/stub16.h"

namespace sim {

class Machine;

struct Device {
  std::string name;           // the header's 8 characters, blank-padded
  uint32_t header = 0;        // linear address of the header
  uint16_t code_sel = 0;      // the driver's 16-bit code and data selectors
  uint16_t data_sel = 0;
  const tavro::os2_devhdr* hdr() const { return reinterpret_cast<const tavro::os2_devhdr*>(header); }
};

class Devices {
 public:
  explicit Devices(Machine& machine);
  ~Devices();
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // The registry of this process's machine, or null.
  static Devices* current();

  // The headers of a chain already in memory, in chain order: `first` is the linear address
  // of the first header; every next pointer is a 16:16 address through `data_sel`.
  static std::vector<Device> walk_chain(Machine& machine, uint32_t first, uint16_t data_sel,
                                        uint16_t code_sel);
  // Makes a device reachable by name (after its INIT succeeded, as OS/2 does).
  void add(const Device& device);
  // Every registered device, in the order they were added.
  std::vector<Device> all() const;

  // A device by name: blank-padded, case-insensitive, with or without "\DEV\".
  bool find(const std::string& name, Device* out) const;

  // Sends one request: `fill` sets the command's fields of the packet (its selector given
  // for pointers into the packet's block, which has kExtra bytes after the packet);
  // answers the status word and leaves the packet as the driver left it in *out.
  static constexpr uint32_t kExtra = 512;
  uint16_t request(const Device& device, uint8_t command,
                   const std::function<void(tavro::QV_RP&, uint16_t sel, uint8_t* extra)>& fill,
                   tavro::QV_RP* out = nullptr);

  // OPEN with a fresh system file number; 0 or an OS/2 error (the status's).
  uint16_t open(const Device& device, uint16_t* file_id, uint16_t* status = nullptr);
  // CLOSE of an open instance; the file number is free again afterwards.
  uint16_t close(const Device& device, uint16_t file_id, uint16_t* status = nullptr);
  // Generic IOCTL with 16:16 parameter and data addresses (0 for none). The lengths go in
  // and come back as the driver left them; *status gets the status word. Answers 0, or
  // 0xFF00 | the status's low byte when it has the error bit.
  uint16_t ioctl(const Device& device, uint16_t file_id, uint8_t category, uint8_t function,
                 uint32_t parm, uint16_t* parm_len, uint32_t data, uint16_t* data_len,
                 uint16_t* status);

  // Called after every request with the device, the command and the status (a trace of
  // what OS/2 sent; the boot program shows it). Set before any request is sent.
  std::function<void(const Device&, uint8_t command, uint16_t status)> on_request;

  // AttachDD: the inter-driver entry of a device that has one; false otherwise.
  bool attach(const char name[8], tavro::os2_idc_table* out) const;

  // The OS/2 error of a failed open or close status (device errors 0-0x0C from 19).
  static uint16_t open_error(uint16_t status);
  static uint16_t ioctl_error(uint16_t status);
  // A device name in header form: upper case, blank-padded to 8; false when it cannot be one.
  static bool header_name(const std::string& name, std::string* out);

 private:
  uint16_t fresh_file_id();

  Machine& machine_;
  mutable std::mutex lock_;
  std::vector<Device> devices_;
  std::set<uint16_t> open_ids_;
  uint16_t next_id_ = 1;
};

}  // namespace sim
