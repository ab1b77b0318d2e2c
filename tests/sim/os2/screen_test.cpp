/*
 * Puts character and attribute bytes into the text screen through a mapped address, then reads the
 * same physical memory back through Screen, as a whole text and cell by cell.
 */
#include "sim/os2/screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os2/devhlp.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"

namespace sim {
namespace {

TEST(Screen, RendersTheTextCellsOfPhysicalMemory) {
  PhysicalMemory phys(2u << 20);
  Vm vm(phys);
  // The driver reaches the screen through a mapping of its physical address.
  uint32_t video = 0;
  // 4000 bytes are 25 rows of 80 cells with two bytes each.
  ASSERT_EQ(vm.alloc(tavro::VMDHA_PHYS, 4000, kTextScreenPhys, &video), 0);
  auto put = [&](int row, int col, const char* text, uint8_t attr) {
    for (size_t i = 0; text[i]; i++) {
      auto* cell = reinterpret_cast<uint8_t*>(video + (row * 80 + col + i) * 2);
      cell[0] = static_cast<uint8_t>(text[i]);
      cell[1] = attr;
    }
  };
  put(0, 0, "OS/2 boot  ", 0x07);
  put(2, 75, "edge!", 0x1F);
  put(24, 0, "\x01\xB0 x", 0x07);

  Screen screen(phys);
  // Trailing blanks are dropped from a row, while zero cells ahead of text come out as spaces.
  std::string expect = "OS/2 boot\n\n" + std::string(75, ' ') + "edge!\n";
  for (int row = 3; row < 24; row++) expect += "\n";
  expect += "?? x\n";
  EXPECT_EQ(screen.render(), expect);
  EXPECT_EQ(screen.cell(2, 79), (Screen::Cell{'!', 0x1F}));
  EXPECT_EQ(screen.cell(1, 0), (Screen::Cell{0, 0}));
  // Row 25 and column -1 lie off the screen and give an empty cell.
  EXPECT_EQ(screen.cell(25, 0), (Screen::Cell{0, 0}));
  EXPECT_EQ(screen.cell(0, -1), (Screen::Cell{0, 0}));
}

}  // namespace
}  // namespace sim
