#include "platform/posix/renderer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/hosted/glyphs.h"
#include "platform/posix/cursor.h"
#include "platform/posix/waits.h"

namespace posix {
namespace {

// The screen model: the PC text screen, the terminal's size (80 by 25 when it
// is not known). Rows and columns count from 0 here and from 1 in the
// terminal's control sequences.
constexpr int kMaxSide = 255;
constexpr uint8_t kPlain = 0x07;  // light grey on black: the terminal's own colours

// A cell that was never drawn holds zeros: only drawn cells are ever shown
// again, so its character and attribute are never used, and the model costs
// no memory until it is drawn on.
struct Cell {
  uint8_t character;
  uint8_t attribute;
  bool drawn;  // false: what the terminal shows there is not known
};

Cell screen[kMaxSide][kMaxSide];
bool sized = false;
uint8_t rows = 25;
uint8_t columns = 80;
// A terminal of more than 255 rows or columns holds the screen in its
// bottom-left corner: its last 255 rows, its first 255 columns. The model's
// row 0 is the terminal's row `row_offset` (from 0).
unsigned row_offset = 0;

// A terminal that understands no control sequences (TERM unset, empty,
// "dumb" or "unknown") is asked nothing and sent none: each row the model
// draws is written as a plain line, once the cursor leaves it downwards (a
// line end, a wrap, a scroll), and before any wait or read of the terminal
// and at the end when it holds something. `written` tells which rows are out
// as they stand.
int plain_terminal = -1;  // -1: not decided yet
bool written[kMaxSide];

bool plain() {
  if (plain_terminal < 0) {
    const char* term = ::getenv("TERM");
    plain_terminal = term == nullptr || term[0] == 0 || std::strcmp(term, "dumb") == 0 ||
                             std::strcmp(term, "unknown") == 0
                         ? 1
                         : 0;
  }
  return plain_terminal == 1;
}

// What the terminal itself holds: its cursor, when known, and its colours.
bool real_known = false;
uint8_t real_row = 0;
uint8_t real_column = 0;
int real_attribute = -1;  // -1: not set by us

// Output is gathered here and written out when the buffer is full, before
// the terminal is asked or read, and whenever the host makes a call other
// than drawing (flush), so that a line drawn cell by cell costs one
// write, not one per cell.
char buffer[4096];
size_t buffered = 0;
bool dropping = false;  // the terminal stopped taking output: the rest is dropped

// What a signal handler needs to put back.
volatile sig_atomic_t region_set = 0;
volatile sig_atomic_t colours_set = 0;
// The terminal's cursor was left inside a row (the key prompt): a signal
// that ends the run ends the line, so that the shell starts on a fresh one.
volatile sig_atomic_t line_open = 0;
// Where the program last placed its cursor, as far as the row goes.
bool program_known = false;
uint8_t program_column = 0;

// The code-page-437 glyphs of the bytes 80h to FFh.
constexpr uint16_t kHighGlyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88h
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98h
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0h
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8h
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0h
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8h
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8h
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0h
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8h
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0h
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8h
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0h
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8h
};

// The glyph of every byte: the PC's glyphs for the control bytes, ASCII
// as it is, code page 437 above it.
constexpr std::array<uint16_t, 256> kGlyphs = [] {
  std::array<uint16_t, 256> t{};
  for (size_t b = 0; b < t.size(); ++b) {
    t[b] = b < 0x20    ? hosted::kControlGlyphs[b]
           : b == 0x7F ? hosted::kGlyph7F
           : b < 0x80  ? static_cast<uint16_t>(b)
                       : kHighGlyphs[b - 0x80];
  }
  return t;
}();

// --- writing to the terminal ---

void emit(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (buffered == sizeof buffer) Renderer::flush();
    buffer[buffered++] = bytes[i];
  }
}

void emit(const char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  emit(text, n);
}

void emit_number(unsigned value) {
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  while (n > 0) emit(&digits[--n], 1);
}

void emit_glyph(uint8_t byte) {
  const uint16_t c = kGlyphs[byte];
  char u[3];
  if (c < 0x80) {
    u[0] = static_cast<char>(c);
    emit(u, 1);
  } else if (c < 0x800) {
    u[0] = static_cast<char>(0xC0 | (c >> 6));
    u[1] = static_cast<char>(0x80 | (c & 0x3F));
    emit(u, 2);
  } else {
    u[0] = static_cast<char>(0xE0 | (c >> 12));
    u[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    u[2] = static_cast<char>(0x80 | (c & 0x3F));
    emit(u, 3);
  }
}

void move_to(uint8_t row, uint8_t column) {
  if (plain() || (real_known && real_row == row && real_column == column)) return;
  emit("\x1b[");
  emit_number(row + row_offset + 1u);
  emit(";");
  emit_number(column + 1u);
  emit("H");
  real_known = true;
  real_row = row;
  real_column = column;
}

// The PC's colour numbers (blue is 1, red 4) in the terminal's order (red 1,
// blue 4).
constexpr unsigned kColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void use_attribute(uint8_t attribute) {
  if (plain() || real_attribute == attribute) return;
  if (attribute == kPlain) {
    emit("\x1b[0m");
  } else {
    emit("\x1b[0;");
    emit_number(((attribute & 0x08) != 0 ? 90u : 30u) + kColour[attribute & 7]);
    emit(";");
    emit_number(40u + kColour[(attribute >> 4) & 7]);
    if ((attribute & 0x80) != 0) emit(";5");
    emit("m");
  }
  real_attribute = attribute;
  colours_set = attribute == kPlain ? 0 : 1;
}

// --- plain lines ---

// Whether the row shows anything but blanks.
bool holds_text(int row) {
  for (int c = 0; c < columns; ++c) {
    const Cell cell = screen[row][c];
    if (cell.drawn && kGlyphs[cell.character] != 0x0020) return true;
  }
  return false;
}

void write_row(int row) {
  int end = columns;
  while (end > 0 &&
         !(screen[row][end - 1].drawn && kGlyphs[screen[row][end - 1].character] != 0x0020)) {
    --end;
  }
  for (int c = 0; c < end; ++c) emit_glyph(screen[row][c].drawn ? screen[row][c].character : ' ');
  emit("\r\n");
  written[row] = true;
}

// The rows not yet written that hold something, top to bottom: before a
// wait, a read of the terminal, and at the end.
void write_pending_rows() {
  if (!plain() || !sized) return;
  for (int r = 0; r < rows; ++r) {
    if (!written[r] && holds_text(r)) write_row(r);
  }
}

// The cursor leaves its row downwards: the row is written, even empty, as a
// line end on paper would; rows above it not yet written go first.
void leave_row_downwards(int top, int cursor_row) {
  if (!plain()) return;
  for (int r = top; r < cursor_row; ++r) {
    if (!written[r] && holds_text(r)) write_row(r);
  }
  if (!written[cursor_row]) write_row(cursor_row);
}

}  // namespace

void Renderer::measure(uint8_t& rows_out, uint8_t& columns_out) {
  if (!sized) {
    sized = true;
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      rows = static_cast<uint8_t>(size.ws_row < kMaxSide ? size.ws_row : kMaxSide);
      columns = static_cast<uint8_t>(size.ws_col < kMaxSide ? size.ws_col : kMaxSide);
      row_offset = size.ws_row - rows;
    }
  }
  rows_out = rows;
  columns_out = columns;
}

// The cursor, asked once; false without an answer.
bool Renderer::locate(uint8_t, uint8_t, uint8_t& row, uint8_t& column) {
  Renderer::flush();
  unsigned r = 0;
  unsigned c = 0;
  const bool found = !plain() && cursor::ask(r, c) && r != 0 && c != 0;
  if (found) {
    // Taken inside the corner that the model is.
    r = r > row_offset ? r - 1 - row_offset : 0;
    row = static_cast<uint8_t>(r < rows ? r : rows - 1u);
    column = static_cast<uint8_t>(c <= columns ? c - 1 : columns - 1u);
  }
  program_known = true;
  program_column = found ? column : 0;
  return found;
}

void Renderer::draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  screen[row][column] = Cell{character, attribute, true};
  written[row] = false;
  if (plain()) return;
  move_to(row, column);
  use_attribute(attribute);
  emit_glyph(character);
  if (column + 1 < columns) {
    real_column = static_cast<uint8_t>(column + 1);
  } else {
    real_known = false;  // the terminal may hold a pending wrap: place it again
  }
}

// A window within the screen up by `n` lines (its height: blanked); the
// cursor is placed again afterwards.
void Renderer::scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int n,
                      uint8_t attribute, uint8_t cursor_row, uint8_t cursor_column) {
  program_column = cursor_column;
  const int height = bottom - top + 1;
  if (cursor_row >= top && cursor_row <= bottom) leave_row_downwards(top, cursor_row);
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      screen[r][c] = r + n <= bottom ? screen[r + n][c] : Cell{' ', attribute, true};
    }
    // A row moved up whole is out as it was; the others changed.
    const bool whole = left == 0 && right == columns - 1;
    written[r] = whole && r + n <= bottom && written[r + n];
  }
  if (plain()) return;
  const bool full_width = left == 0 && right == columns - 1;
  if (full_width && n == height) {
    use_attribute(attribute);
    for (int r = top; r <= bottom; ++r) {
      move_to(static_cast<uint8_t>(r), 0);
      emit("\x1b[2K");
    }
  } else if (full_width) {
    // The terminal's scrolling region moves what the model does not know too.
    use_attribute(attribute);
    region_set = 1;
    emit("\x1b[");
    emit_number(top + row_offset + 1u);
    emit(";");
    emit_number(bottom + row_offset + 1u);
    emit("r\x1b[");
    emit_number(bottom + row_offset + 1u);
    emit(";1H");
    for (int i = 0; i < n; ++i) emit("\033D");  // index: down one row, scrolling at the bottom
    emit("\x1b[r");
    real_known = false;
    Renderer::flush();
    region_set = 0;
  } else {
    // Part of the width: only the cells drawn can be shown again.
    for (int r = top; r <= bottom; ++r) {
      for (int c = left; c <= right; ++c) {
        const Cell cell = screen[r][c];
        if (cell.drawn) {
          Renderer::draw(static_cast<uint8_t>(r), static_cast<uint8_t>(c), cell.character,
                         cell.attribute);
        }
      }
    }
  }
  move_to(cursor_row, cursor_column);
}

void Renderer::bell() {
  emit("\x07");
}

void Renderer::cursor_down(uint8_t row) {
  leave_row_downwards(row, row);
}

void Renderer::place_cursor(uint8_t row, uint8_t column) {
  program_column = column;
  move_to(row, column);
}

void Renderer::flush() {
  if (buffered == 0) return;
  if (!dropping && !waits::write_all(STDOUT_FILENO, buffer, buffered)) dropping = true;
  buffered = 0;
  // What was written ends with the cursor placed where the program has it;
  // plain lines are always whole.
  line_open = !plain() && program_known && program_column != 0 ? 1 : 0;
}

void Renderer::write_out() {
  write_pending_rows();
  Renderer::flush();
}

void Renderer::restore_video(bool located, uint8_t row, uint8_t column) {
  if (!sized) return;
  write_pending_rows();
  if (region_set != 0) {
    emit("\x1b[r");
    real_known = false;
    region_set = 0;
  }
  if (real_attribute != -1 && real_attribute != kPlain) use_attribute(kPlain);
  if (located) move_to(row, column);
  Renderer::flush();
}

void Renderer::restore_on_signal() {
  if (region_set != 0) (void)!::write(STDOUT_FILENO, "\x1b[r", 3);
  if (colours_set != 0) (void)!::write(STDOUT_FILENO, "\x1b[0m", 4);
  if (line_open != 0) (void)!::write(STDOUT_FILENO, "\r\n", 2);
}

}  // namespace posix
