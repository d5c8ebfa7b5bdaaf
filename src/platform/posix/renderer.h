// Drawing: the screen's renderer on the terminal, when standard output is
// the terminal.
//
// The screen is a model of the PC text screen of the terminal's size (80 by
// 25 when it is not known). Every change is rendered at once with control
// sequences, in UTF-8, rows positioned absolutely; cells it did not draw are
// never repainted, since what the shell left there is not known. Every byte
// is shown as its code-page-437 glyph: no byte of the program's output is
// ever sent to the terminal as a control. Scrolling uses the terminal's
// scrolling region (a full-width window) or draws again the cells drawn
// (part of the width). A terminal that understands no control sequences
// (TERM unset, empty, "dumb" or "unknown") is sent plain lines instead.
//
// What the drawing sends is gathered and written out by flush, which the
// host calls before any other call, and by the calls that give the terminal
// back, wait or read from it.
#pragma once

#include <cstdint>

#include "platform/hosted/contract.h"

namespace posix {

// The host draws through it only when descriptor 1 is the terminal, which
// it decides once at start-up. The terminal is the process's one: the
// renderer's state is its file's, and its members are static.
class Renderer {
 public:
  // The terminal's size, when first needed (at most 255 by 255: a larger
  // terminal holds the screen in its bottom-left corner).
  static void measure(uint8_t& rows, uint8_t& columns);
  // The cursor, asked of the terminal once when first needed, within the
  // size; false without an answer (the screen model then takes it to be at
  // the start of the last row).
  static bool locate(uint8_t rows, uint8_t columns, uint8_t& row, uint8_t& column);
  static void draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute);
  // A window within the screen up by 1 to its height lines (its height:
  // blanked); the cursor, as it stands, is placed again afterwards.
  static void scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int lines,
                     uint8_t attribute, uint8_t cursor_row, uint8_t cursor_column);
  static void bell();
  // The cursor leaves row `row` downwards: a plain terminal is sent the row.
  static void cursor_down(uint8_t row);
  static void place_cursor(uint8_t row, uint8_t column);

  // Writes out what the drawing gathered.
  static void flush();
  // Writes out the rows a plain terminal has not been sent yet, then what
  // was gathered: before the terminal is waited on or read, and at the end.
  static void write_out();
  // The end: puts back what the drawing changed (colours, scrolling region)
  // and leaves the terminal's cursor where the program's cursor is, when it
  // is known.
  static void restore_video(bool located, uint8_t row, uint8_t column);
  // What restore_video puts back, and a line the cursor was left in (the
  // key prompt) ended, so that the shell starts on a fresh one; safe in a
  // signal handler.
  static void restore_on_signal();
};
static_assert(hosted::Renderer<Renderer>);

}  // namespace posix
