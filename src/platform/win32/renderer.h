// Drawing: the screen's renderer on the console's screen buffer, when
// standard output is a console (or a CON handle is written).
//
// The screen is the console window's visible part as it stands when the
// screen is first used (at most 255 by 255 cells); rows and columns count
// from its top left corner. Cells are written with their characters and
// attributes, the cursor is set and the window scrolls, all through the
// screen buffer's own calls: no byte of the program's output reaches the
// console as a control. Bytes are shown as the OEM code page shows them,
// and the control bytes as their PC glyphs. Attribute 07h is the console's
// own colours as found at the start.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/hosted/contract.h"

namespace win32 {

// The console is the process's one: the renderer's state is its file's, and
// its members are static.
class Renderer {
 public:
  // Decided once at start-up: the screen buffer of standard output, or none
  // (standard output is not a console).
  static void start(HANDLE console_output);
  static bool active();
  // Takes this screen buffer when standard output's was not taken at
  // start-up (a CON handle); true when it is another than the one drawn on
  // so far, which the screen model then measures anew.
  static bool take(HANDLE console_output);

  // The window's size, and the cursor as the screen buffer has it then.
  static void measure(uint8_t& rows, uint8_t& columns);
  // The cursor found by measure; false when it was outside the window.
  static bool locate(uint8_t rows, uint8_t columns, uint8_t& row, uint8_t& column);
  static void draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute);
  // A window within the screen up by 1 to its height lines (its height:
  // blanked).
  static void scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int lines,
                     uint8_t attribute, uint8_t cursor_row, uint8_t cursor_column);
  static void bell();
  // Nothing: the console shows every cell at once.
  static void cursor_down(uint8_t row);
  static void place_cursor(uint8_t row, uint8_t column);
  // Nothing: every call reaches the console at once.
  static void flush();
  // The end: the cursor left where the program has it, when it is known.
  static void restore_video(bool located, uint8_t row, uint8_t column);
};
static_assert(hosted::Renderer<Renderer>);

}  // namespace win32
