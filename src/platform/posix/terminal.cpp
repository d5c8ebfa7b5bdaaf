#include "platform/posix/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace posix::terminal {
namespace {

// The screen model: the PC text screen, the terminal's size (80 by 25 when it
// is not known). Rows and columns count from 0 here and from 1 in the
// terminal's control sequences.
constexpr int kMaxSide = 255;
constexpr uint8_t kPlain = 0x07;       // light grey on black: the terminal's own colours
constexpr int kAskMilliseconds = 250;  // the time limit of the cursor question
constexpr int kWriteWaitMilliseconds = 1000;
constexpr int kKeyRestMilliseconds = 30;  // the gap that ends a multi-byte key
constexpr int kPauseMilliseconds = 200;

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

// What the terminal itself holds: its cursor, when known, and its colours.
bool real_known = false;
uint8_t real_row = 0;
uint8_t real_column = 0;
int real_attribute = -1;  // -1: not set by us

// Output is gathered here and written out when the buffer is full, before
// the terminal is asked or read, and whenever the host makes a call other
// than drawing (flush_output), so that a line drawn cell by cell costs one
// write, not one per cell.
char buffer[4096];
size_t buffered = 0;
bool dropping = false;  // the terminal stopped taking output: the rest is dropped

// What a signal handler needs to give the terminal back.
volatile sig_atomic_t modes_changed = 0;
volatile sig_atomic_t modes_fd = -1;
struct termios modes_found {};
volatile sig_atomic_t region_set = 0;
volatile sig_atomic_t colours_set = 0;

// The code-page-437 glyph of every byte.
constexpr uint16_t kGlyphs[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00h
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08h
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10h
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18h
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20h
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28h
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30h
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38h
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40h
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48h
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50h
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58h
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60h
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68h
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70h
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78h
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

// --- writing to the terminal ---

int64_t now_milliseconds() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits until the descriptor is ready for `events` or the time is up (-1:
// no limit); false when the time is up or the wait failed.
bool wait_ready(int fd, short events, int milliseconds) {
  struct pollfd p = {};
  p.fd = fd;
  p.events = events;
  int ready = 0;
  while ((ready = ::poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Writes all of it, waiting a little while the terminal takes nothing; false
// when it could not.
bool write_all(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_ready(fd, POLLOUT, kWriteWaitMilliseconds)) {
      continue;
    }
    return false;
  }
  return true;
}

void flush() {
  if (buffered > 0 && !dropping && !write_all(STDOUT_FILENO, buffer, buffered)) dropping = true;
  buffered = 0;
}

void emit(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (buffered == sizeof buffer) flush();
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
  if (real_known && real_row == row && real_column == column) return;
  emit("\x1b[");
  emit_number(row + 1u);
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
  if (real_attribute == attribute) return;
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

// --- the model ---

void ensure_sized() {
  if (sized) return;
  sized = true;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    rows = static_cast<uint8_t>(size.ws_row < kMaxSide ? size.ws_row : kMaxSide);
    columns = static_cast<uint8_t>(size.ws_col < kMaxSide ? size.ws_col : kMaxSide);
  }
}

void draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  screen[row][column] = Cell{character, attribute, true};
  move_to(row, column);
  use_attribute(attribute);
  emit_glyph(character);
  if (column + 1 < columns) {
    real_column = static_cast<uint8_t>(column + 1);
  } else {
    real_known = false;  // the terminal may hold a pending wrap: place it again
  }
}

// Changes the terminal's modes, keeping what was found for the way back.
bool borrow_modes(int fd, const struct termios& found, const struct termios& wanted, int action) {
  modes_found = found;
  modes_fd = fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  modes_changed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  int r = 0;
  while ((r = ::tcsetattr(fd, action, &wanted)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

void give_back_modes(int fd, const struct termios& found, int action) {
  while (::tcsetattr(fd, action, &found) != 0 && errno == EINTR) {
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  modes_changed = 0;
}

// Reads the answer to the cursor question ("ESC [ row ; column R") until the
// deadline; other bytes are passed over.
bool read_cursor_answer(int fd, unsigned& row, unsigned& column) {
  const int64_t deadline = now_milliseconds() + kAskMilliseconds;
  int state = 0;  // 0 nothing, 1 ESC, 2 '[', 3 row digits, 4 column digits
  unsigned r = 0;
  unsigned c = 0;
  for (;;) {
    const int64_t left = deadline - now_milliseconds();
    if (left <= 0) return false;
    if (!wait_ready(fd, POLLIN, static_cast<int>(left))) return false;
    char bytes[32];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      const char b = bytes[i];
      if (b == 0x1B) {
        state = 1;
      } else if (state == 1 && b == '[') {
        state = 2;
        r = 0;
        c = 0;
      } else if ((state == 2 || state == 3) && b >= '0' && b <= '9') {
        state = 3;
        r = r < 1000 ? r * 10 + static_cast<unsigned>(b - '0') : r;
      } else if (state == 3 && b == ';') {
        state = 4;
      } else if (state == 4 && b >= '0' && b <= '9') {
        c = c < 1000 ? c * 10 + static_cast<unsigned>(b - '0') : c;
      } else if (state == 4 && b == 'R') {
        row = r;
        column = c;
        return true;
      } else {
        state = 0;
      }
    }
  }
}

// The terminal of standard output, opened for reading its answers; -1 when
// it cannot be. `opened` tells whether the descriptor is a new one.
int open_answer_side(bool& opened) {
  opened = false;
  char name[256];
  if (::ttyname_r(STDOUT_FILENO, name, sizeof name) == 0) {
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      opened = true;
      return fd;
    }
  }
  struct stat in {};
  struct stat out {};
  if (::isatty(STDIN_FILENO) && ::fstat(STDIN_FILENO, &in) == 0 &&
      ::fstat(STDOUT_FILENO, &out) == 0 && in.st_rdev == out.st_rdev) {
    return STDIN_FILENO;
  }
  return -1;
}

// Asks the terminal where its cursor is: only in its foreground group, with
// echo and line editing off, and not when keys are already waiting (their
// bytes would be taken for the answer, or lost).
bool ask_cursor(unsigned& row, unsigned& column) {
  bool opened = false;
  const int fd = open_answer_side(opened);
  if (fd < 0) return false;
  bool answered = false;
  struct termios found {};
  if (::tcgetpgrp(fd) == ::getpgrp() && ::tcgetattr(fd, &found) == 0) {
    struct termios quiet = found;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    bool asked = false;
    if (borrow_modes(fd, found, quiet, TCSANOW)) {
      int waiting = 0;
      asked = ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0 && write_all(fd, "\x1b[6n", 4);
      if (asked) answered = read_cursor_answer(fd, row, column);
    }
    // Without an answer in time, whatever came meanwhile is discarded with the
    // give-back, so that a late answer does not reach the shell.
    give_back_modes(fd, found, asked && !answered ? TCSAFLUSH : TCSANOW);
  }
  if (opened) ::close(fd);
  return answered;
}

// The cursor, asked once; false without an answer.
bool locate_cursor(uint8_t& row, uint8_t& column) {
  flush();
  unsigned r = 0;
  unsigned c = 0;
  if (!ask_cursor(r, c) || r == 0 || c == 0) return false;
  row = static_cast<uint8_t>(r <= rows ? r - 1 : rows - 1);
  column = static_cast<uint8_t>(c <= columns ? c - 1 : columns - 1);
  return true;
}

// A window within the screen up by `n` lines (its height: blanked); the
// cursor is placed again afterwards.
void scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int n, uint8_t attribute,
            uint8_t cursor_row, uint8_t cursor_column) {
  const int height = bottom - top + 1;
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      screen[r][c] = r + n <= bottom ? screen[r + n][c] : Cell{' ', attribute, true};
    }
  }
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
    emit_number(top + 1u);
    emit(";");
    emit_number(bottom + 1u);
    emit("r\x1b[");
    emit_number(bottom + 1u);
    emit(";1H");
    for (int i = 0; i < n; ++i) emit("\033D");  // index: down one row, scrolling at the bottom
    emit("\x1b[r");
    real_known = false;
    flush();
    region_set = 0;
  } else {
    // Part of the width: only the cells drawn can be shown again.
    for (int r = top; r <= bottom; ++r) {
      for (int c = left; c <= right; ++c) {
        const Cell cell = screen[r][c];
        if (cell.drawn)
          draw(static_cast<uint8_t>(r), static_cast<uint8_t>(c), cell.character, cell.attribute);
      }
    }
  }
  move_to(cursor_row, cursor_column);
}

// --- the keyboard ---

void sleep_milliseconds(int milliseconds) {
  struct timespec left {
    milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// One byte from the descriptor; 0 at its end or on an error.
uint8_t read_byte(int fd) {
  for (;;) {
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN, -1)) continue;
    return 0;
  }
}

// The keyboard's modes for the wait: no echo, no line editing, no signal or
// flow-control keys (Ctrl-C is a key like any other), one byte at a time.
struct termios key_modes(const struct termios& found) {
  struct termios raw = found;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// Reads and drops what follows the first byte of a key while it keeps coming.
void discard_rest_of_key(int fd) {
  for (int rounds = 0; rounds < 16; ++rounds) {
    if (!wait_ready(fd, POLLIN, kKeyRestMilliseconds)) return;
    char bytes[64];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

void cells_measure(uint8_t& rows_out, uint8_t& columns_out) {
  ensure_sized();
  rows_out = rows;
  columns_out = columns;
}

bool cells_locate(uint8_t, uint8_t, uint8_t& row, uint8_t& column) {
  return locate_cursor(row, column);
}

void cells_draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  terminal::draw(row, column, character, attribute);
}

void cells_scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int lines,
                  uint8_t attribute, uint8_t cursor_row, uint8_t cursor_column) {
  terminal::scroll(top, left, bottom, right, lines, attribute, cursor_row, cursor_column);
}

void cells_bell() {
  emit("\x07");
}

void cells_place_cursor(uint8_t row, uint8_t column) {
  move_to(row, column);
}

}  // namespace

void flush_output() {
  flush();
}

void restore_video(bool located, uint8_t row, uint8_t column) {
  if (!sized) return;
  if (region_set != 0) {
    emit("\x1b[r");
    real_known = false;
    region_set = 0;
  }
  if (real_attribute != -1 && real_attribute != kPlain) use_attribute(kPlain);
  if (located) move_to(row, column);
  flush();
}

void pause() {
  flush();
  // Keys typed during the pause are neither echoed nor taken as signals; the
  // wait that follows discards them.
  const int fd = STDIN_FILENO;
  struct termios found {};
  const bool quiet = ::isatty(fd) && ::tcgetattr(fd, &found) == 0;
  if (quiet) (void)borrow_modes(fd, found, key_modes(found), TCSANOW);
  sleep_milliseconds(kPauseMilliseconds);
  if (quiet) give_back_modes(fd, found, TCSANOW);
}

uint8_t flush_and_wait_key() {
  flush();
  const int fd = STDIN_FILENO;
  struct termios found {};
  if (!::isatty(fd) || ::tcgetattr(fd, &found) != 0) return read_byte(fd);
  uint8_t key = 0;
  // The change of modes with TCSAFLUSH discards every key typed so far.
  if (borrow_modes(fd, found, key_modes(found), TCSAFLUSH)) {
    (void)::tcflush(fd, TCIFLUSH);
    key = read_byte(fd);
    if (key == 0x1B || key >= 0xC0) discard_rest_of_key(fd);
    (void)::tcflush(fd, TCIFLUSH);
  }
  give_back_modes(fd, found, TCSANOW);
  return key;
}

void restore_on_signal() {
  if (modes_changed != 0) {
    (void)::tcsetattr(modes_fd, TCSANOW, &modes_found);
    modes_changed = 0;
  }
  if (region_set != 0) (void)!::write(STDOUT_FILENO, "\x1b[r", 3);
  if (colours_set != 0) (void)!::write(STDOUT_FILENO, "\x1b[0m", 4);
}

}  // namespace posix::terminal

// The renderer's members, for the screen model.
template <>
void hosted::Renderer<posix::terminal::Tag>::measure(uint8_t& rows, uint8_t& columns) {
  posix::terminal::cells_measure(rows, columns);
}
template <>
bool hosted::Renderer<posix::terminal::Tag>::locate(uint8_t rows, uint8_t columns, uint8_t& row,
                                                    uint8_t& column) {
  return posix::terminal::cells_locate(rows, columns, row, column);
}
template <>
void hosted::Renderer<posix::terminal::Tag>::draw(uint8_t row, uint8_t column, uint8_t character,
                                                  uint8_t attribute) {
  posix::terminal::cells_draw(row, column, character, attribute);
}
template <>
void hosted::Renderer<posix::terminal::Tag>::scroll(uint8_t top, uint8_t left, uint8_t bottom,
                                                    uint8_t right, int lines, uint8_t attribute,
                                                    uint8_t cursor_row, uint8_t cursor_column) {
  posix::terminal::cells_scroll(top, left, bottom, right, lines, attribute, cursor_row,
                                cursor_column);
}
template <>
void hosted::Renderer<posix::terminal::Tag>::bell() {
  posix::terminal::cells_bell();
}
template <>
void hosted::Renderer<posix::terminal::Tag>::place_cursor(uint8_t row, uint8_t column) {
  posix::terminal::cells_place_cursor(row, column);
}
