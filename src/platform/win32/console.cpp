#include "platform/win32/console.h"

namespace win32::console {
namespace {

constexpr int kMaxSide = 255;
constexpr uint8_t kPlain = 0x07;
constexpr DWORD kPauseMilliseconds = 200;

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

// The glyphs of the control bytes, as a PC draws them.
constexpr wchar_t kControlGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00h
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08h
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10h
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18h
};
constexpr wchar_t kGlyph7F = 0x2302;
wchar_t glyphs[256] = {};

void make_glyphs() {
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      glyphs[b] = kControlGlyphs[b];
    } else if (b == 0x7F) {
      glyphs[b] = kGlyph7F;
    } else {
      const char byte = static_cast<char>(b);
      wchar_t w = 0;
      // A lead byte of a double-byte code page shows nothing of its own.
      if (MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, &byte, 1, &w, 1) != 1) w = L'?';
      glyphs[b] = w;
    }
  }
}

void measure_buffer() {
  make_glyphs();
  cursor_found = false;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (out == nullptr || !GetConsoleScreenBufferInfo(out, &info)) return;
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
  if (row < 0 || row >= rows) return;
  if (column < 0) column = 0;
  if (column >= columns) column = columns - 1;
  found_row = static_cast<uint8_t>(row);
  found_column = static_cast<uint8_t>(column);
  cursor_found = true;
}

COORD at(int row, int column) {
  return COORD{static_cast<SHORT>(left + column), static_cast<SHORT>(top + row)};
}

WORD attribute_of(uint8_t attribute) {
  return attribute == kPlain ? plain : attribute;
}

void draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  if (out == nullptr || row >= rows || column >= columns) return;
  DWORD n = 0;
  const wchar_t c = glyphs[character];
  const WORD a = attribute_of(attribute);
  WriteConsoleOutputCharacterW(out, &c, 1, at(row, column), &n);
  WriteConsoleOutputAttribute(out, &a, 1, at(row, column), &n);
}

void blank(int row, int from, int to, WORD attribute) {
  DWORD n = 0;
  const DWORD count = static_cast<DWORD>(to - from + 1);
  FillConsoleOutputCharacterW(out, L' ', count, at(row, from), &n);
  FillConsoleOutputAttribute(out, attribute, count, at(row, from), &n);
}

void scroll(uint8_t top_row, uint8_t left_column, uint8_t bottom, uint8_t right, int n,
            uint8_t attribute) {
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

// --- the keyboard ---

// The input modes while keys are waited for: no line editing, no echo, and
// Ctrl-C a key rather than an event.
constexpr DWORD kCookedInput = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;

HANDLE input_changed = nullptr;  // the handle whose modes are borrowed
DWORD input_found = 0;

bool borrow_input(HANDLE in) {
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return false;
  input_found = mode;
  input_changed = in;
  SetConsoleMode(in, mode & ~kCookedInput);
  return true;
}

void give_back_input() {
  HANDLE in = input_changed;
  if (in != nullptr) SetConsoleMode(in, input_found);
  input_changed = nullptr;
}

bool is_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
      return true;
    default:
      return false;
  }
}

uint8_t byte_of(wchar_t c) {
  if (c == 0) return 0;
  char b = 0;
  BOOL lossy = FALSE;
  if (WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, &c, 1, &b, 1, nullptr, &lossy) != 1 ||
      lossy) {
    return '?';
  }
  return static_cast<uint8_t>(b);
}

}  // namespace

void start(HANDLE console_output) {
  out = console_output;
  on_console = console_output != nullptr;
}

bool active() {
  return on_console;
}

bool take(HANDLE console_output) {
  // Standard output's screen buffer stays; a CON handle's is taken anew each
  // time, since an earlier one may have been closed.
  if (on_console || console_output == out) return false;
  out = console_output;
  return true;
}

namespace {

void cells_measure(uint8_t& rows_out, uint8_t& columns_out) {
  measure_buffer();
  rows_out = rows;
  columns_out = columns;
}

bool cells_locate(uint8_t, uint8_t, uint8_t& row, uint8_t& column) {
  row = found_row;
  column = found_column;
  return cursor_found;
}

void cells_draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  console::draw(row, column, character, attribute);
}

void cells_scroll(uint8_t top_row, uint8_t left_column, uint8_t bottom, uint8_t right, int lines,
                  uint8_t attribute, uint8_t, uint8_t) {
  console::scroll(top_row, left_column, bottom, right, lines, attribute);
}

void cells_bell() {
  MessageBeep(MB_OK);
}

void cells_place_cursor(uint8_t row, uint8_t column) {
  if (out != nullptr) SetConsoleCursorPosition(out, at(row, column));
}

}  // namespace

void pause() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const bool borrowed = in != nullptr && in != INVALID_HANDLE_VALUE && borrow_input(in);
  // Keys that arrive meanwhile are discarded as they come, so that none
  // typed before the prompt can end the wait.
  const ULONGLONG end = GetTickCount64() + kPauseMilliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) break;
    const DWORD left = static_cast<DWORD>(end - now);
    if (!borrowed || WaitForSingleObject(in, left) != WAIT_OBJECT_0) {
      Sleep(borrowed ? 0 : left);
      if (!borrowed) break;
      continue;
    }
    FlushConsoleInputBuffer(in);
  }
  if (borrowed) give_back_input();
}

uint8_t flush_and_wait_key() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return 0;
  if (!borrow_input(in)) {
    uint8_t b = 0;
    DWORD n = 0;
    return ReadFile(in, &b, 1, &n, nullptr) && n == 1 ? b : 0;
  }
  FlushConsoleInputBuffer(in);
  uint8_t key = 0;
  for (;;) {
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!ReadConsoleInputW(in, &record, 1, &n)) break;
    if (n == 0 || record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
    if (!k.bKeyDown || is_modifier(k.wVirtualKeyCode)) continue;
    key = byte_of(k.uChar.UnicodeChar);
    break;
  }
  // The key's release and anything typed with it are not left for the shell.
  Sleep(30);
  FlushConsoleInputBuffer(in);
  give_back_input();
  return key;
}

void restore_on_signal() {
  give_back_input();
}

}  // namespace win32::console

// The renderer's members, for the screen model.
template <>
void hosted::Renderer<win32::console::Tag>::measure(uint8_t& rows, uint8_t& columns) {
  win32::console::cells_measure(rows, columns);
}
template <>
bool hosted::Renderer<win32::console::Tag>::locate(uint8_t rows, uint8_t columns, uint8_t& row,
                                                   uint8_t& column) {
  return win32::console::cells_locate(rows, columns, row, column);
}
template <>
void hosted::Renderer<win32::console::Tag>::draw(uint8_t row, uint8_t column, uint8_t character,
                                                 uint8_t attribute) {
  win32::console::cells_draw(row, column, character, attribute);
}
template <>
void hosted::Renderer<win32::console::Tag>::scroll(uint8_t top, uint8_t left, uint8_t bottom,
                                                   uint8_t right, int lines, uint8_t attribute,
                                                   uint8_t cursor_row, uint8_t cursor_column) {
  win32::console::cells_scroll(top, left, bottom, right, lines, attribute, cursor_row,
                               cursor_column);
}
template <>
void hosted::Renderer<win32::console::Tag>::bell() {
  win32::console::cells_bell();
}
template <>
void hosted::Renderer<win32::console::Tag>::cursor_down(uint8_t) {}
template <>
void hosted::Renderer<win32::console::Tag>::place_cursor(uint8_t row, uint8_t column) {
  win32::console::cells_place_cursor(row, column);
}
