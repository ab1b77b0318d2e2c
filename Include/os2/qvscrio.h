// The boot console: the colour text screen written directly in its memory, the CRT
// controller's cursor through its index and data ports. Every public call takes scr_lock with
// interrupts disabled, so interrupt-time text cannot tear a line; the _QV_ twins assume the
// lock is held. Without a mapped screen the calls answer -ENXIO and change nothing.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

extern spinlock_t scr_lock;
extern s32 max_cols, max_rows;  // 80 x 25
extern s32 cur_row, cur_col;    // the console's own position
extern s32 cur_attr;            // text without a level prefix
extern s32 std_attr;            // cleared cells
extern s32 tab_step;
extern s32 addr_reg, data_reg;  // CRT controller index and data ports
extern u32 phys_scr_addr;
extern u32 virt_scr_addr;       // 0: no console

// Flags of QV_scr_put_char_at.
enum : u32 {
  QV_SCR_CHAR = 0x1,      // write the character
  QV_SCR_ATTR = 0x2,      // write the attribute
  QV_SCR_NOCURSOR = 0x4,  // leave the hardware cursor alone
};

int QV_open_screen(void);   // 0 or -ENXIO: the screen cannot be mapped
int QV_close_screen(void);  // 0
// At the console's own position; a "<d>" prefix (d 0-7) on a longer text picks the colour.
int QV_scr_put_string(const char* text);
// Null row or column pointers stand for the console's own position.
int QV_scr_put_string_at(s32* row, s32* col, const char* text);
int QV_scr_put_char_at(s32* row, s32* col, char ch, s32 attr, u32 flags);
int QV_scr_clear_row(s32 row);
int QV_scr_scroll_up(void);
int QV_clear_screen(void);
int QV_scr_get_cursor_pos(s32* row, s32* col);  // the hardware cursor
int QV_scr_set_cursor_pos(s32 row, s32 col);    // the hardware cursor and the console's position
void QV_scr_animation(int n);

int _QV_scr_put_string_at(s32* row, s32* col, const char* text);
int _QV_scr_put_char_at(s32* row, s32* col, char ch, s32 attr, u32 flags);
int _QV_scr_clear_row(s32 row);
int _QV_scr_scroll_up(void);

}  // namespace tavro
