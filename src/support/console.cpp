#include "support/console.h"

#include "platform/dos.h"

namespace console {
namespace {

constexpr uint8_t kAttribute = 0x07;  // light grey on black
constexpr uint8_t kTabWidth = 8;
constexpr int16_t kLongText = 256;  // a text this long always starts on a fresh line

// The destination, fixed for the run.
bool on_screen = false;

// The screen, as the program keeps track of it. Rows and columns count from
// 0. The column may stand one past the last one: the next character then goes
// to the start of the next row.
uint8_t columns = 80;
uint8_t window_bottom = 23;  // the window's last row: the screen's last but one
uint8_t row = 0;
uint8_t column = 0;
// Also whether the cursor has been read: it is read when the first line is
// about to be drawn (nothing moves it between the start-up and then), so a
// run that draws nothing leaves the screen, a terminal's included, untouched.
bool screen_used = false;

// --- redirected standard output ---

// One byte, one write; a byte that cannot be written is lost.
void out(uint8_t byte) {
  (void)dos::sys().write_file(1, &byte, 1);
}

void redirected_line(const uint8_t* bytes, int16_t length) {
  for (int16_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    if (b == 0x00) continue;
    if (b == 0x0A) out(0x0D);
    out(b);
  }
  out(0x0D);
  out(0x0A);
}

// --- the screen ---

void place_cursor() {
  const uint8_t shown = column < columns ? column : static_cast<uint8_t>(columns - 1);
  dos::sys().set_cursor(row, shown);
}

void scroll_window() {
  dos::sys().scroll_up(0, 0, window_bottom, static_cast<uint8_t>(columns - 1), 1, kAttribute);
}

// Column 1 of the next row; on the window's last row the window scrolls.
void line_end() {
  column = 0;
  if (row < window_bottom) {
    ++row;
  } else {
    row = window_bottom;
    scroll_window();
  }
}

void draw(uint8_t character) {
  if (column >= columns) line_end();
  dos::sys().put_cell(row, column, character, kAttribute);
  ++column;
}

void screen_byte(uint8_t b) {
  switch (b) {
    case 0x07:
      dos::sys().direct_console_output(0x07);
      return;
    case 0x09:
      do {
        draw(' ');
      } while (column % kTabWidth != 0);
      break;
    case 0x0A:
    case 0x0D:
      line_end();
      break;
    case 0x0B:
      row = 0;
      column = 0;
      break;
    case 0x0C:
      dos::sys().scroll_up(0, 0, window_bottom, static_cast<uint8_t>(columns - 1), 0, kAttribute);
      row = 0;
      column = 0;
      break;
    case 0x1C:
      if (column + 1 < columns) ++column;
      break;
    case 0x1D:
      if (column > 0) --column;
      break;
    case 0x1E:
      if (row > 0) --row;
      break;
    case 0x1F:
      if (row < window_bottom) ++row;
      break;
    default:
      draw(b);
      break;
  }
  place_cursor();
}

void screen_line(const uint8_t* bytes, int16_t length) {
  if (!screen_used) {
    screen_used = true;
    dos::sys().get_cursor(row, column);
    if (column >= columns) column = static_cast<uint8_t>(columns - 1);
    if (row > window_bottom) {
      // On the last row (or below it): the window ends one row above, and
      // the first output makes room there.
      row = window_bottom;
      scroll_window();
    }
  }
  if (column > 0 && (length > columns - column || length >= kLongText)) {
    line_end();
    place_cursor();
  }
  for (int16_t i = 0; i < length; ++i) screen_byte(bytes[i]);
  screen_byte(0x0D);
}

}  // namespace

void reset() {
  on_screen = false;
  columns = 80;
  window_bottom = 23;
  row = 0;
  column = 0;
  screen_used = false;
}

void setup(bool stdout_is_console) {
  on_screen = stdout_is_console;
  if (!on_screen) return;
  dos::Dos& d = dos::sys();
  const dos::VideoInfo video = d.get_video_info();
  const uint8_t rows = video.rows >= 2 ? video.rows : 2;
  columns = video.columns >= 1 ? video.columns : 1;
  window_bottom = static_cast<uint8_t>(rows - 2);
}

void console_line(text::Ref line) {
  if (on_screen) {
    screen_line(line.bytes(), line.length());
  } else {
    redirected_line(line.bytes(), line.length());
  }
  line.consume();
}

void end() {
  if (on_screen && screen_used) dos::sys().restore_video();
}

}  // namespace console
