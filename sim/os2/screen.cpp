/*
 * Reads the text cells out of physical memory, either one cell or the whole page as text, and
 * keeps no copy between calls.
 */
#include "sim/os2/screen.h"

#include "sim/memory/physmem.h"

namespace sim {

Screen::Screen(const PhysicalMemory& phys) : phys_(phys) {}

Screen::Cell Screen::cell(int row, int col) const {
  Cell c;
  if (row < 0 || row >= kRows || col < 0 || col >= kColumns) return c;
  uint8_t raw[2];
  // Two bytes per cell, row after row: row 1, column 2 is cell 82, at byte offset 164.
  if (phys_.read(kTextScreenPhys + (row * kColumns + col) * 2, raw, 2)) c = {raw[0], raw[1]};
  return c;
}

std::string Screen::render() const {
  uint8_t raw[kRows * kColumns * 2] = {};
  phys_.read(kTextScreenPhys, raw, sizeof raw);
  std::string out;
  for (int row = 0; row < kRows; row++) {
    std::string line;
    for (int col = 0; col < kColumns; col++) {
      uint8_t ch = raw[(row * kColumns + col) * 2];
      line += ch == 0 ? ' ' : (ch >= 0x20 && ch < 0x7F) ? char(ch) : '?';
    }
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace sim
