/*
 * Drives the simulated I/O ports through their in and out calls and compares what reads back.
 * Covered are the text cursor behind two indexed CRT registers, the delay and timer ports, and
 * ordinary ports that hold bytes. Each test builds its own Ports, so no state carries over.
 */
#include <gtest/gtest.h>

#include "sim/os2/ports.h"

namespace sim::test {
namespace {

TEST(SimPorts, CursorPairReadsAndWritesRowTimesEightyPlusColumn) {
  Ports ports;
  // 12 * 80 + 34 is 994, or 0x3E2, so register 14 must give 0x03 and register 15 0xE2.
  ports.set_cursor(12 * 80 + 34);
  ports.out(Ports::kCrtIndex, 14, 1);
  uint32_t high = ports.in(Ports::kCrtData, 1);
  ports.out(Ports::kCrtIndex, 15, 1);
  uint32_t low = ports.in(Ports::kCrtData, 1);
  EXPECT_EQ(high << 8 | low, 12u * 80 + 34);
  EXPECT_EQ(ports.in(Ports::kCrtIndex, 1), 15u);

  struct Case {
    uint16_t offset;
  } cases[] = {{0}, {24 * 80 + 79}, {0x1234}};
  for (const Case& c : cases) {
    ports.out(Ports::kCrtIndex, 14, 1);
    ports.out(Ports::kCrtData, c.offset >> 8, 1);
    // index and data in one word, as a 16-bit out to the index port does it
    ports.out(Ports::kCrtIndex, 15 | (c.offset & 0xFF) << 8, 2);
    EXPECT_EQ(ports.cursor(), c.offset);
  }
}

TEST(SimPorts, DelayPortCountsWritesAndTimerPortsAcceptThem) {
  Ports ports;
  for (int i = 0; i < 5; ++i) ports.out(Ports::kDelay, i, 1);
  EXPECT_EQ(ports.delay_writes(), 5u);
  ports.out(Ports::kTimerControl, 0x36, 1);
  ports.out(Ports::kTimerCounter0, 0x9C, 1);
  EXPECT_EQ(ports.in(Ports::kTimerCounter0, 1), 0u);
}

TEST(SimPorts, OtherPortsKeepTheLastBytesWritten) {
  Ports ports;
  EXPECT_EQ(ports.in(0x300, 1), 0xFFu);
  ports.out(0x300, 0xA5, 1);
  EXPECT_EQ(ports.in(0x300, 1), 0xA5u);
  ports.out(0x310, 0x11223344, 4);
  EXPECT_EQ(ports.in(0x310, 4), 0x11223344u);
  // Bytes are kept low first: ports 0x310 to 0x313 hold 44 33 22 11, so the word at 0x312 is
  // 0x1122.
  EXPECT_EQ(ports.in(0x312, 2), 0x1122u);
  EXPECT_EQ(ports.in(0x10310, 1), 0x44u);  // ports are 16-bit
}

}  // namespace
}  // namespace sim::test
