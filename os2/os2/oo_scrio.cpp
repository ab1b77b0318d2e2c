// The boot console over the text screen at 0xB8000 and the CRT controller's cursor.
#include "asm/errno.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/qvscrio.h"

namespace tavro {

// Guards the cursor, the mapping and the screen cells. The _QV_ functions expect it to be held and
// never take it themselves, which lets normalise scroll in the middle of a write; a QV_ wrapper
// called from there would take the lock a second time.
spinlock_t scr_lock = SPIN_LOCK_UNLOCKED;
s32 max_cols = 80;
s32 max_rows = 25;
s32 cur_row = 24;
s32 cur_col = 0;
s32 cur_attr = 7;
s32 std_attr = 7;
s32 tab_step = 8;
s32 addr_reg = 0x3D4;
s32 data_reg = 0x3D5;
u32 phys_scr_addr = 0xB8000;
u32 virt_scr_addr;

namespace {

// Room for the whole text screen: 80 * 25 cells of two bytes make 4000.
constexpr u32 kScreenMapSize = 4096;
constexpr u32 kIoDelayPort = 0x80;
constexpr u8 kCrtCursorHigh = 14, kCrtCursorLow = 15;
constexpr u8 kLevelAttr[8] = {0x8C, 0x84, 0x0C, 0x04, 0x0E, 0x0B, 0x0A, 0x09};

// The CRT controller needs time between accesses; a write to the unused port 0x80 gives it.
void io_delay() { outb(0, kIoDelayPort); }

u8 crt_read(u8 index) {
  outb(index, (u32)addr_reg);
  io_delay();
  u8 v = inb((u32)data_reg);
  io_delay();
  return v;
}

void crt_write(u8 index, u8 value) {
  outb(index, (u32)addr_reg);
  io_delay();
  outb(value, (u32)data_reg);
  io_delay();
}

// The controller counts cells from the top left, 80 to a row: high byte 0x07 and low byte 0x80
// make 1920, which is row 24, column 0.
void read_hw_cursor(s32* row, s32* col) {
  u32 pos = (u32)crt_read(kCrtCursorHigh) << 8;
  pos |= crt_read(kCrtCursorLow);
  *row = (s32)(pos / 80);
  *col = (s32)(pos % 80);
}

void write_hw_cursor(s32 row, s32 col) {
  u32 pos = (u32)(row * 80 + col);
  crt_write(kCrtCursorHigh, (u8)(pos >> 8));
  crt_write(kCrtCursorLow, (u8)pos);
}

// A cell is the character byte followed by its attribute, so row 1, column 2 lies (80 + 2) * 2 =
// 164 bytes in. Nothing is checked here: the position must already be on the screen and the
// mapping present.
u8* cell(s32 row, s32 col) {
  return reinterpret_cast<u8*>(virt_scr_addr) + (u32)(row * max_cols + col) * 2;
}

// A column past the edge wraps to the next row; a row past the bottom scrolls.
void normalise(s32* row, s32* col) {
  if (*row < 0) *row = 0;
  if (*col < 0) *col = 0;
  if (*col >= max_cols) {
    *col = 0;
    ++*row;
  }
  if (*row >= max_rows) {
    // The text moves up one line however far the row overshoots: row 30 also ends as row 24.
    // Without a mapping the scroll only returns an error, and the row is still clamped.
    _QV_scr_scroll_up();
    *row = max_rows - 1;
  }
}

}  // namespace

int _QV_scr_clear_row(s32 row) {
  if (!virt_scr_addr) return -ENXIO;
  if (row < 0 || row >= max_rows) return -EINVAL;
  for (s32 c = 0; c < max_cols; c++) {
    u8* p = cell(row, c);
    p[0] = ' ';
    p[1] = (u8)std_attr;
  }
  return 0;
}

int _QV_scr_scroll_up(void) {
  if (!virt_scr_addr) return -ENXIO;
  // Source and destination overlap in all but one row, hence memmove.
  memmove(cell(0, 0), cell(1, 0), (u32)((max_rows - 1) * max_cols) * 2);
  return _QV_scr_clear_row(max_rows - 1);
}

// A null row or col stands for the shared cursor, and the new position is stored back where the
// old one came from.
int _QV_scr_put_char_at(s32* row, s32* col, char ch, s32 attr, u32 flags) {
  if (!virt_scr_addr) return -ENXIO;
  s32 r = row ? *row : cur_row;
  s32 c = col ? *col : cur_col;
  normalise(&r, &c);
  switch (ch) {
    case '\n':
      // The column stays, so text that wants a fresh line must send '\r' too.
      r++;
      break;
    case '\r':
      c = 0;
      break;
    case '\t':
      // Moves to the next stop even from a stop: column 5 gives 13 / 8 * 8 = 8, and column 8 gives
      // 16.
      c = (c + tab_step) / tab_step * tab_step;
      break;
    default: {
      u8* p = cell(r, c);
      if (flags & QV_SCR_CHAR) p[0] = (u8)ch;
      if (flags & QV_SCR_ATTR) p[1] = (u8)attr;
      c++;
    }
  }
  // A character in the last cell therefore scrolls at once, not when the next one arrives.
  normalise(&r, &c);
  if (row) *row = r; else cur_row = r;
  if (col) *col = c; else cur_col = c;
  if (!(flags & QV_SCR_NOCURSOR)) write_hw_cursor(cur_row, cur_col);
  return 0;
}

int _QV_scr_put_string_at(s32* row, s32* col, const char* text) {
  if (!virt_scr_addr) return -ENXIO;
  s32 attr = cur_attr;
  // The length test comes first so that a short text is not read past its end. "<3>" selects entry
  // 3, attribute 0x04, and is not printed.
  if (strnlen(text, 3) > 2 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
    attr = kLevelAttr[text[1] - '0'];
    text += 3;
  }
  // The hardware cursor is moved once after the loop, as each move costs eight port writes.
  for (; *text; text++)
    _QV_scr_put_char_at(row, col, *text, attr, QV_SCR_CHAR | QV_SCR_ATTR | QV_SCR_NOCURSOR);
  write_hw_cursor(cur_row, cur_col);
  return 0;
}

int QV_open_screen(void) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  phys_scr_addr = 0xB8000;
  read_hw_cursor(&cur_row, &cur_col);
  normalise(&cur_row, &cur_col);
  spin_unlock_irqrestore(&scr_lock, flags);
  // A repeated open keeps the existing mapping and only reads the cursor again.
  if (!virt_scr_addr) {
    u32 linear = 0;
    if (DevHlp_VMAllocate(VMDHA_PHYS, kScreenMapSize, phys_scr_addr, &linear) == 0)
      virt_scr_addr = linear;
  }
  return virt_scr_addr ? 0 : -ENXIO;
}

int QV_close_screen(void) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  // Done under the lock so that no writer is still using the mapping; later writers find zero and
  // get -ENXIO.
  if (virt_scr_addr) DevHlp_VMFreeBlock(virt_scr_addr);
  virt_scr_addr = 0;
  spin_unlock_irqrestore(&scr_lock, flags);
  return 0;
}

int QV_scr_put_string(const char* text) { return QV_scr_put_string_at(nullptr, nullptr, text); }

int QV_scr_put_string_at(s32* row, s32* col, const char* text) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  int rc = _QV_scr_put_string_at(row, col, text);
  spin_unlock_irqrestore(&scr_lock, flags);
  return rc;
}

int QV_scr_put_char_at(s32* row, s32* col, char ch, s32 attr, u32 how) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  int rc = _QV_scr_put_char_at(row, col, ch, attr, how);
  spin_unlock_irqrestore(&scr_lock, flags);
  return rc;
}

int QV_scr_clear_row(s32 row) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  int rc = _QV_scr_clear_row(row);
  spin_unlock_irqrestore(&scr_lock, flags);
  return rc;
}

int QV_scr_scroll_up(void) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  int rc = _QV_scr_scroll_up();
  spin_unlock_irqrestore(&scr_lock, flags);
  return rc;
}

int QV_clear_screen(void) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  int rc = 0;
  for (s32 r = 0; r < max_rows && rc == 0; r++) rc = _QV_scr_clear_row(r);
  spin_unlock_irqrestore(&scr_lock, flags);
  return rc;
}

// Asks the controller, not cur_row and cur_col, so it works without a mapping.
int QV_scr_get_cursor_pos(s32* row, s32* col) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  read_hw_cursor(row, col);
  spin_unlock_irqrestore(&scr_lock, flags);
  return 0;
}

int QV_scr_set_cursor_pos(s32 row, s32 col) {
  u32 flags;
  spin_lock_irqsave(&scr_lock, flags);
  normalise(&row, &col);
  cur_row = row;
  cur_col = col;
  write_hw_cursor(row, col);
  spin_unlock_irqrestore(&scr_lock, flags);
  return 0;
}

void QV_scr_animation(int) {}

}  // namespace tavro
