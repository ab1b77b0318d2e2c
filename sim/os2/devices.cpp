/*
 * Keeps a registry of character devices and carries requests to the strategy routines of their
 * drivers. Headers found by walking a chain become records, which are looked up by a normalised
 * name once they are added. Open, close and ioctl all go through one routine that builds a packet
 * in machine memory, makes the far call and reads back the status word, which they then turn into
 * an error code. One mutex guards the device list and the file numbers in use, and it is not held
 * while a driver runs.
 */
#include "sim/os2/devices.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "os2/devhlp.h"
#include "sim/cpu/cpu.h"
#include "sim/drives/drives.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/memory/vm.h"

namespace sim {
namespace {

Devices* g_devices = nullptr;

// Packet lengths by command, as OS/2 sets them: the header and the command's fields.
uint8_t packet_length(uint8_t command) {
  switch (command) {
    case tavro::CMDInit: return 23;
    case tavro::CMDOpen:
    case tavro::CMDClose: return 15;
    case tavro::CMDGenIOCTL: return 29;
    case tavro::CMDShutdown: return 18;
    // Commands without a case of their own get the length of the bare header.
    default: return 13;
  }
}

}  // namespace

Devices::Devices(Machine& machine) : machine_(machine) { g_devices = this; }

Devices::~Devices() {
  // Cleared only if it still points here, so destroying an older registry does not unset a newer
  // one.
  if (g_devices == this) g_devices = nullptr;
}

Devices* Devices::current() { return g_devices; }

std::vector<Device> Devices::walk_chain(Machine& machine, uint32_t first, uint16_t data_sel,
                                        uint16_t code_sel) {
  std::vector<Device> chain;
  uint32_t at = first;
  // A chain that loops back is cut where it repeats.
  while (at && chain.size() < 256) {
    bool seen = false;
    for (const Device& d : chain) seen |= d.header == at;
    if (seen) break;
    auto* h = reinterpret_cast<const tavro::os2_devhdr*>(at);
    Device d;
    // The header's name has no terminator, so its length is given.
    d.name.assign(h->name, 8);
    d.header = at;
    d.code_sel = code_sel;
    d.data_sel = data_sel;
    chain.push_back(d);
    // Tested after the push, so the last header is part of the result. A next pointer that cannot
    // be translated ends the walk the same way, with the devices found so far.
    if (h->next == 0xFFFFFFFF) break;
    uint32_t next = 0;
    if (!machine.gdt().to_linear(h->next, &next)) break;
    at = next;
  }
  return chain;
}

void Devices::add(const Device& device) {
  std::lock_guard g(lock_);
  devices_.push_back(device);
}

std::vector<Device> Devices::all() const {
  std::lock_guard g(lock_);
  return devices_;
}

// Turns \dev\com1 into COM1 followed by four blanks. Trailing blanks go before the length test, so
// a name that is already padded passes too. On false, *out is left as it was.
bool Devices::header_name(const std::string& name, std::string* out) {
  std::string n = name;
  if (n.size() >= 5) {
    std::string prefix = n.substr(0, 5);
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (prefix == "\\DEV\\" || prefix == "/DEV/") n = n.substr(5);
  }
  while (!n.empty() && n.back() == ' ') n.pop_back();
  if (n.empty() || n.size() > 8) return false;
  for (char& c : n) {
    // A separator or colon left after the prefix marks a path such as C:\A, which is not a device
    // name.
    if (c == '\\' || c == '/' || c == ':') return false;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  n.resize(8, ' ');
  *out = n;
  return true;
}

bool Devices::find(const std::string& name, Device* out) const {
  std::string want;
  if (!header_name(name, &want)) return false;
  std::lock_guard g(lock_);
  // Of two devices with the same name, the one added first is found.
  for (const Device& d : devices_) {
    std::string have = d.name;
    for (char& c : have) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (have == want) {
      *out = d;
      return true;
    }
  }
  return false;
}

// Each request gets a block and a selector of its own, so two requests never share a packet.
uint16_t Devices::request(const Device& device, uint8_t command,
                          const std::function<void(tavro::QV_RP&, uint16_t, uint8_t*)>& fill,
                          tavro::QV_RP* out) {
  Vm& vm = machine_.vm();
  Gdt& gdt = machine_.gdt();
  uint32_t block = 0;
  uint16_t sel = 0;
  {
    MachineCode machine_code;
    if (vm.alloc(tavro::VMDHA_FIXED, 4096, kAnyPhys, &block) != 0) return tavro::RPERR_GENFAIL;
    sel = gdt.allocate();
    // The block already exists at this point and must be given back when there is no selector for
    // it.
    if (!sel) {
      vm.free(block);
      return tavro::RPERR_GENFAIL;
    }
    // The segment covers the packet and the kExtra bytes behind it, so fill can build 16:16
    // pointers to its own data with sel.
    gdt.set(sel, Descriptor::make(block, sizeof(tavro::QV_RP) + kExtra, Descriptor::kData, 0, false));
  }
  auto* rp = reinterpret_cast<tavro::QV_RP*>(block);
  // Fields that fill does not set reach the driver as 0.
  std::memset(rp, 0, sizeof *rp + kExtra);
  rp->Length = packet_length(command);
  rp->Command = command;
  if (fill) fill(*rp, sel, reinterpret_cast<uint8_t*>(block) + sizeof *rp);

  tavro::stub16_regs regs = {};
  regs.es = sel;
  // The selector's base is the block itself, so the packet lies at offset 0.
  regs.ebx = 0;
  regs.ds = device.data_sel;
  uint32_t entry = tavro::make_far16(device.code_sel, device.hdr()->strategy);
  {
    // A ring-3 caller enters ring 0 for the call; the INIT thread already holds the processor.
    std::optional<KernelEntry> ring0;
    // The optional lives until the end of this scope, so ring 0 is left as soon as the far call is
    // over.
    if (!machine_.cpu().holds_token()) ring0.emplace(machine_.cpu());
    machine_.call_far16(entry, &regs);
  }
  // The status and the packet must be copied out before the block is freed below.
  uint16_t status = rp->Status;
  if (out) *out = *rp;
  {
    MachineCode machine_code;
    gdt.free(sel);
    vm.free(block);
  }
  // Not reached when the block or the selector could not be had, so the hook sees only requests
  // that went to a driver.
  if (on_request) on_request(device, command, status);
  return status;
}

uint16_t Devices::fresh_file_id() {
  std::lock_guard g(lock_);
  for (;;) {
    uint16_t id = next_id_++;
    // The counter wraps from 65535 to 0; 0 is skipped, and so are numbers still in use.
    if (id != 0 && !open_ids_.count(id)) {
      open_ids_.insert(id);
      return id;
    }
  }
}

uint16_t Devices::open_error(uint16_t status) {
  if (!(status & tavro::STERR)) return os2::NO_ERROR;
  uint8_t code = static_cast<uint8_t>(status);
  // An error status with low byte 2 gives 19 + 2 = 21. Codes above 0x0C share one general error.
  return code <= 0x0C ? static_cast<uint16_t>(os2::ERROR_WRITE_PROTECT + code)
                      : static_cast<uint16_t>(os2::ERROR_GEN_FAILURE);
}

uint16_t Devices::ioctl_error(uint16_t status) {
  // An error status with low byte 3 gives 0xFF03.
  return status & tavro::STERR ? static_cast<uint16_t>(0xFF00 | (status & 0xFF)) : 0;
}

uint16_t Devices::open(const Device& device, uint16_t* file_id, uint16_t* status_out) {
  // The number is taken before the driver sees it and given back below if the driver refuses the
  // open.
  uint16_t id = fresh_file_id();
  uint16_t status = request(device, tavro::CMDOpen,
                            [id](tavro::QV_RP& rp, uint16_t, uint8_t*) { rp.OpenClose.FileID = id; });
  if (status_out) *status_out = status;
  uint16_t rc = open_error(status);
  if (rc) {
    std::lock_guard g(lock_);
    open_ids_.erase(id);
    return rc;
  }
  *file_id = id;
  return os2::NO_ERROR;
}

uint16_t Devices::close(const Device& device, uint16_t file_id, uint16_t* status_out) {
  uint16_t status = request(device, tavro::CMDClose, [file_id](tavro::QV_RP& rp, uint16_t, uint8_t*) {
    rp.OpenClose.FileID = file_id;
  });
  if (status_out) *status_out = status;
  {
    // The instance is gone whatever the driver answered.
    std::lock_guard g(lock_);
    open_ids_.erase(file_id);
  }
  return open_error(status);
}

uint16_t Devices::ioctl(const Device& device, uint16_t file_id, uint8_t category,
                        uint8_t function, uint32_t parm, uint16_t* parm_len, uint32_t data,
                        uint16_t* data_len, uint16_t* status_out) {
  // Zeroed because request leaves it untouched when it fails before the call; both lengths then
  // come back as 0.
  tavro::QV_RP rp = {};
  uint16_t status = request(
      device, tavro::CMDGenIOCTL,
      [&](tavro::QV_RP& p, uint16_t, uint8_t*) {
        p.IOCtl.Category = category;
        p.IOCtl.Function = function;
        p.IOCtl.ParmPacket = parm;
        p.IOCtl.DataPacket = data;
        p.IOCtl.FileID = file_id;
        p.IOCtl.ParmLength = parm_len ? *parm_len : 0;
        p.IOCtl.DataLength = data_len ? *data_len : 0;
      },
      &rp);
  if (parm_len) *parm_len = rp.IOCtl.ParmLength;
  if (data_len) *data_len = rp.IOCtl.DataLength;
  if (status_out) *status_out = status;
  return ioctl_error(status);
}

bool Devices::attach(const char name[8], tavro::os2_idc_table* out) const {
  std::string n;
  // Stops at 8 characters or at a terminator, so both padded and short names work; find does the
  // padding.
  for (int i = 0; i < 8 && name[i]; i++) n += name[i];
  Device d;
  if (!find(n, &d)) return false;
  const tavro::os2_devhdr* h = d.hdr();
  // A device needs both the attribute bit and a nonzero entry offset to be attached to.
  if (!(h->attribute & tavro::DEV_IDC) || h->idc == 0) return false;
  std::memset(out, 0, sizeof *out);
  out->ProtIDCEntry = h->idc;
  out->ProtIDC_CS = d.code_sel;
  out->ProtIDC_DS = d.data_sel;
  return true;
}

}  // namespace sim
