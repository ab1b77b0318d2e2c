// The colour text screen as the machine shows it: 80 x 25 cells of {character, attribute} in
// physical memory at 0xB8000, read from there on every look, whatever wrote them.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

class PhysicalMemory;

class Screen {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;

  struct Cell {
    uint8_t ch = 0;
    uint8_t attr = 0;
    bool operator==(const Cell&) const = default;
  };

  explicit Screen(const PhysicalMemory& phys);

  // The cell at row, col; a blank cell outside the screen.
  Cell cell(int row, int col) const;
  // 25 lines, each ending in a new line, trailing blanks trimmed. Characters outside
  // printable ASCII show as '?', and NUL as a blank (it displays as one).
  std::string render() const;

 private:
  const PhysicalMemory& phys_;
};

}  // namespace sim
