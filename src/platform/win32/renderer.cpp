#include "platform/win32/renderer.h"

#include "platform/hosted/glyphs.h"

namespace win32 {
namespace {

constexpr int kMaxSide = 255;
constexpr uint8_t kPlain = 0x07;

HANDLE out = nullptr;
bool on_console = false;
SHORT left = 0;  // the window's corner in the screen buffer
SHORT top = 0;
uint8_t rows = 25;
uint8_t columns = 80;
WORD plain = kPlain;  // the console's own colours

// The cursor as the screen buffer had it when it was measured.
bool cursor_found = false;
uint8_t found_row = 0;
uint8_t found_column = 0;

wchar_t glyphs[256] = {};

void make_glyphs() {
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      glyphs[b] = static_cast<wchar_t>(hosted::kControlGlyphs[b]);
    } else if (b == 0x7F) {
      glyphs[b] = static_cast<wchar_t>(hosted::kGlyph7F);
    } else {
      const char byte = static_cast<char>(b);
      wchar_t w = 0;
      // A lead byte of a double-byte code page shows nothing of its own.
      if (MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, &byte, 1, &w, 1) != 1) w = L'?';
      glyphs[b] = w;
    }
  }
}

COORD at(int row, int column) {
  return COORD{static_cast<SHORT>(left + column), static_cast<SHORT>(top + row)};
}

WORD attribute_of(uint8_t attribute) {
  return attribute == kPlain ? plain : attribute;
}

void blank(int row, int from, int to, WORD attribute) {
  DWORD n = 0;
  const DWORD count = static_cast<DWORD>(to - from + 1);
  FillConsoleOutputCharacterW(out, L' ', count, at(row, from), &n);
  FillConsoleOutputAttribute(out, attribute, count, at(row, from), &n);
}

}  // namespace

void Renderer::start(HANDLE console_output) {
  out = console_output;
  on_console = console_output != nullptr;
}

bool Renderer::active() {
  return on_console;
}

bool Renderer::take(HANDLE console_output) {
  // Standard output's screen buffer stays; a CON handle's is taken anew each
  // time, since an earlier one may have been closed.
  if (on_console || console_output == out) return false;
  out = console_output;
  return true;
}

void Renderer::measure(uint8_t& rows_out, uint8_t& columns_out) {
  make_glyphs();
  cursor_found = false;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (out != nullptr && GetConsoleScreenBufferInfo(out, &info)) {
    left = info.srWindow.Left;
    top = info.srWindow.Top;
    const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (height > 0) rows = static_cast<uint8_t>(height < kMaxSide ? height : kMaxSide);
    if (width > 0) columns = static_cast<uint8_t>(width < kMaxSide ? width : kMaxSide);
    plain = info.wAttributes;
    const int row = info.dwCursorPosition.Y - top;
    int column = info.dwCursorPosition.X - left;
    // A cursor outside the window is not known: the screen model takes it to
    // be on the last row.
    if (row >= 0 && row < rows) {
      if (column < 0) column = 0;
      if (column >= columns) column = columns - 1;
      found_row = static_cast<uint8_t>(row);
      found_column = static_cast<uint8_t>(column);
      cursor_found = true;
    }
  }
  rows_out = rows;
  columns_out = columns;
}

bool Renderer::locate(uint8_t, uint8_t, uint8_t& row, uint8_t& column) {
  row = found_row;
  column = found_column;
  return cursor_found;
}

void Renderer::draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  if (out == nullptr || row >= rows || column >= columns) return;
  DWORD n = 0;
  const wchar_t c = glyphs[character];
  const WORD a = attribute_of(attribute);
  // The cursor is brought to the cell first. A console that shows its
  // buffer on a terminal (wine's) moves the terminal's cursor to the
  // console's after each write: kept beside the cell, that move stays a
  // short relative one, so what is drawn lands where the terminal's cursor
  // stood when the program started, even though such a console cannot tell
  // where that was (it reports the top row).
  SetConsoleCursorPosition(out, at(row, column));
  WriteConsoleOutputCharacterW(out, &c, 1, at(row, column), &n);
  WriteConsoleOutputAttribute(out, &a, 1, at(row, column), &n);
}

void Renderer::scroll(uint8_t top_row, uint8_t left_column, uint8_t bottom, uint8_t right, int n,
                      uint8_t attribute, uint8_t, uint8_t) {
  if (out == nullptr) return;
  const int height = bottom - top_row + 1;
  const WORD a = attribute_of(attribute);
  if (n == height) {
    for (int r = top_row; r <= bottom; ++r) blank(r, left_column, right, a);
    return;
  }
  SMALL_RECT moved{static_cast<SHORT>(left + left_column), static_cast<SHORT>(top + top_row + n),
                   static_cast<SHORT>(left + right), static_cast<SHORT>(top + bottom)};
  const SMALL_RECT clip{static_cast<SHORT>(left + left_column), static_cast<SHORT>(top + top_row),
                        static_cast<SHORT>(left + right), static_cast<SHORT>(top + bottom)};
  CHAR_INFO fill{};
  fill.Char.UnicodeChar = L' ';
  fill.Attributes = a;
  if (!ScrollConsoleScreenBufferW(out, &moved, &clip, at(top_row, left_column), &fill)) {
    // Without the scroll call, the rows are blanked: nothing stale stays.
    for (int r = top_row; r <= bottom; ++r) blank(r, left_column, right, a);
  }
}

void Renderer::bell() {
  MessageBeep(MB_OK);
}

void Renderer::cursor_down(uint8_t) {}

void Renderer::place_cursor(uint8_t row, uint8_t column) {
  if (out != nullptr) SetConsoleCursorPosition(out, at(row, column));
}

void Renderer::flush() {}

void Renderer::restore_video(bool located, uint8_t row, uint8_t column) {
  if (located && out != nullptr) SetConsoleCursorPosition(out, at(row, column));
}

}  // namespace win32
