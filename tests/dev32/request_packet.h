// A request packet as OS/2 hands one to a 16-bit strategy routine: in fixed memory behind a
// GDT selector (es:bx), with a selector for the driver's 16-bit data object (ds).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "dev32/qventry.h"
#include "os2/devhlp.h"
#include "os2/reqpkt.h"
#include "os2/stub16.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/memory/vm.h"

namespace request_packet {

struct RequestPacket {
  explicit RequestPacket(sim::Machine& m) {
    uint32_t block = 0;
    EXPECT_EQ(m.vm().alloc(tavro::VMDHA_FIXED, 4096, 0xFFFFFFFF, &block), 0);
    rp = reinterpret_cast<tavro::QV_RP*>(block);
    sel = m.gdt().allocate();
    m.gdt().set(sel, sim::Descriptor::make(block, 4096, sim::Descriptor::kData, 0, false));
    ds = m.gdt().allocate();
    m.gdt().set(ds, sim::Descriptor::make(reinterpret_cast<uint32_t>(&tavro::daemon_header), 0x1000,
                                          sim::Descriptor::kData, 0, false));
  }

  // Clears the packet for `command`; answers the registers that pass it.
  tavro::stub16_regs prepare(uint8_t command) {
    std::memset(rp, 0, sizeof *rp);
    rp->Length = sizeof *rp;
    rp->Command = command;
    tavro::stub16_regs r = {};
    r.es = sel;
    r.ds = ds;
    return r;
  }

  tavro::QV_RP* rp = nullptr;
  uint16_t sel = 0, ds = 0;
};

}  // namespace request_packet
