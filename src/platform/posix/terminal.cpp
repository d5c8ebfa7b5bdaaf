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
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix/process.h"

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
// than drawing (flush_output), so that a line drawn cell by cell costs one
// write, not one per cell.
char buffer[4096];
size_t buffered = 0;
bool dropping = false;  // the terminal stopped taking output: the rest is dropped

// What a signal handler needs to give the terminal back.
volatile sig_atomic_t modes_changed = 0;
volatile sig_atomic_t modes_fd = -1;
struct termios modes_found {};
struct termios modes_borrowed {};  // taken again after a stop
volatile sig_atomic_t region_set = 0;
volatile sig_atomic_t colours_set = 0;
// The terminal's cursor was left inside a row (the key prompt): a signal
// that ends the run ends the line, so that the shell starts on a fresh one.
volatile sig_atomic_t line_open = 0;
// Where the program last placed its cursor, as far as the row goes.
bool program_known = false;
uint8_t program_column = 0;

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
  if (buffered == 0) return;
  if (!dropping && !write_all(STDOUT_FILENO, buffer, buffered)) dropping = true;
  buffered = 0;
  // What was written ends with the cursor placed where the program has it;
  // plain lines are always whole.
  line_open = !plain() && program_known && program_column != 0 ? 1 : 0;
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

// --- the model ---

void ensure_sized() {
  if (sized) return;
  sized = true;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    rows = static_cast<uint8_t>(size.ws_row < kMaxSide ? size.ws_row : kMaxSide);
    columns = static_cast<uint8_t>(size.ws_col < kMaxSide ? size.ws_col : kMaxSide);
    row_offset = size.ws_row - rows;
  }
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

void draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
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

// Changes the terminal's modes, keeping what was found for the way back.
bool borrow_modes(int fd, const struct termios& found, const struct termios& wanted, int action) {
  process::arm();  // a signal must give them back
  modes_found = found;
  modes_borrowed = wanted;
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

// --- the cursor question ---
//
// The answer ("ESC [ row ; column R") is awaited a quarter of a second; one
// that comes later is still removed, whenever it comes while the program
// runs, and the end (a signal's included) waits for it until half a second
// after the question: until then the terminal keeps echo and line editing
// off, so that the answer is neither shown nor left for the shell. The answer
// is read a byte at a time, so that keys typed after it are never read; keys
// that came before it are put back into the input queue once it is read.

constexpr int kAnswerMilliseconds = 500;  // how long a late answer is awaited

// The question, while its answer is outstanding.
volatile sig_atomic_t answer_fd = -1;
volatile sig_atomic_t answer_opened = 0;  // answer_fd is our own descriptor
int64_t asked_at = 0;
// The answer's bytes so far, and its figures once it is whole.
char partial[16];
volatile sig_atomic_t partial_length = 0;
unsigned answer_row = 0;
unsigned answer_column = 0;
// Keys that came before the answer, to be put back.
char keys_before[256];
volatile sig_atomic_t keys_kept = 0;

void keep_key(char b) {
  if (keys_kept < static_cast<int>(sizeof keys_before)) {
    keys_before[keys_kept] = b;
    keys_kept = keys_kept + 1;
  }
}

// Whether the bytes so far, and `b` after them, can begin an answer:
// ESC '[' digits ';' digits 'R'.
bool continues_answer(char b) {
  const int n = partial_length;
  if (n == 0) return b == 0x1B;
  if (n == 1) return b == '[';
  if (static_cast<size_t>(n) >= sizeof partial) return false;
  bool separated = false;
  for (int i = 2; i < n; ++i) separated = separated || partial[i] == ';';
  const char last = partial[n - 1];
  if (b >= '0' && b <= '9') return true;
  if (b == ';') return !separated && last >= '0' && last <= '9';
  if (b == 'R') return separated && last >= '0' && last <= '9';
  return false;
}

// Takes one byte; true when it completes the answer. Bytes that turn out
// not to be the answer are keys: they are kept.
bool take_answer_byte(char b) {
  if (!continues_answer(b)) {
    for (int i = 0; i < partial_length; ++i) keep_key(partial[i]);
    partial_length = 0;
    if (b != 0x1B) {
      keep_key(b);
      return false;
    }
  }
  partial[partial_length] = b;
  partial_length = partial_length + 1;
  if (b != 'R') return false;
  unsigned figures[2] = {0, 0};
  int which = 0;
  for (int i = 2; i < partial_length - 1; ++i) {
    if (partial[i] == ';') {
      which = 1;
    } else {
      figures[which] = figures[which] * 10 + static_cast<unsigned>(partial[i] - '0');
    }
  }
  answer_row = figures[0];
  answer_column = figures[1];
  partial_length = 0;
  return true;
}

// Reads the answer until the deadline (a monotonic time in milliseconds);
// true when it came whole. Only the answer's bytes, and the keys before it,
// are read. Safe in a signal handler.
bool read_answer_until(int fd, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - now_milliseconds();
    if (left <= 0) return false;
    if (!wait_ready(fd, POLLIN, static_cast<int>(left))) return false;
    char b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    if (take_answer_byte(b)) return true;
    if (keys_kept >= static_cast<int>(sizeof keys_before)) return false;  // no room for more keys
  }
}

// Puts the keys that came before the answer back into the input queue, and
// the terminal's modes back; closes the descriptor. Safe in a signal handler.
void end_question(int fd) {
  // No longer outstanding: a signal from here on only gives the modes back,
  // and puts back no key twice.
  answer_fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Put back behind what is still queued, they would come after it: so that
  // is taken too, and all of it put back in its order.
  while (keys_kept > 0 && keys_kept < static_cast<int>(sizeof keys_before) &&
         wait_ready(fd, POLLIN, 0)) {
    char b = 0;
    if (::read(fd, &b, 1) != 1) break;
    keep_key(b);
  }
  for (int i = 0; i < keys_kept; ++i) (void)::ioctl(fd, TIOCSTI, &keys_before[i]);
  keys_kept = 0;
  (void)::tcsetattr(fd, TCSANOW, &modes_found);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  modes_changed = 0;
  if (answer_opened != 0) ::close(fd);
  answer_opened = 0;
}

// Whether keys read from the terminal can be put back into its input queue.
// A system may refuse it (Linux with dev.tty.legacy_tiocsti off, for a
// program without CAP_SYS_ADMIN). Asked with no key at all: where putting
// back is allowed, only the missing key is refused (EFAULT), and nothing is
// put back.
bool keys_can_be_put_back(int fd) {
  return ::ioctl(fd, TIOCSTI, static_cast<char*>(nullptr)) < 0 && errno == EFAULT;
}

// An answer still outstanding is awaited until half a second after the
// question and removed; then the terminal is given back. Safe in a signal
// handler.
void settle_answer() {
  const int fd = answer_fd;
  if (fd < 0) return;
  (void)read_answer_until(fd, asked_at + kAnswerMilliseconds);
  end_question(fd);
}

// Asks the terminal where its cursor is: only in its foreground group, with
// echo and line editing off, and not when keys are already waiting (their
// bytes would be taken for the answer, or lost). Nor where keys typed while
// the answer is awaited could not be put back: they would be lost.
bool ask_cursor(unsigned& row, unsigned& column) {
  bool opened = false;
  const int fd = open_answer_side(opened);
  if (fd < 0) return false;
  struct termios found {};
  if (::tcgetpgrp(fd) != ::getpgrp() || ::tcgetattr(fd, &found) != 0 || !keys_can_be_put_back(fd)) {
    if (opened) ::close(fd);
    return false;
  }
  struct termios quiet = found;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  partial_length = 0;
  keys_kept = 0;
  answer_opened = opened ? 1 : 0;
  answer_fd = fd;
  bool asked = false;
  if (borrow_modes(fd, found, quiet, TCSANOW)) {
    int waiting = 0;
    asked_at = now_milliseconds();
    asked = ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0 && write_all(fd, "\x1b[6n", 4);
  }
  if (asked && read_answer_until(fd, asked_at + kAskMilliseconds)) {
    row = answer_row;
    column = answer_column;
    end_question(fd);
    return true;
  }
  // No answer in time: it stays outstanding, the modes borrowed, until the
  // program next reads the terminal or ends.
  if (!asked || keys_kept >= static_cast<int>(sizeof keys_before)) end_question(fd);
  return false;
}

// The cursor, asked once; false without an answer.
bool locate_cursor(uint8_t& row, uint8_t& column) {
  flush();
  unsigned r = 0;
  unsigned c = 0;
  if (plain() || !ask_cursor(r, c) || r == 0 || c == 0) return false;
  // Taken inside the corner that the model is.
  r = r > row_offset ? r - 1 - row_offset : 0;
  row = static_cast<uint8_t>(r < rows ? r : rows - 1u);
  column = static_cast<uint8_t>(c <= columns ? c - 1 : columns - 1u);
  return true;
}

// A window within the screen up by `n` lines (its height: blanked); the
// cursor is placed again afterwards.
void scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int n, uint8_t attribute,
            uint8_t cursor_row, uint8_t cursor_column) {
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
    flush();
    region_set = 0;
  } else {
    // Part of the width: only the cells drawn can be shown again.
    for (int r = top; r <= bottom; ++r) {
      for (int c = left; c <= right; ++c) {
        const Cell cell = screen[r][c];
        if (cell.drawn) {
          draw(static_cast<uint8_t>(r), static_cast<uint8_t>(c), cell.character, cell.attribute);
        }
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

// The next byte of a key that has begun, when it comes within the gap that
// ends a key; -1 when none does.
int next_key_byte(int fd) {
  for (;;) {
    if (!wait_ready(fd, POLLIN, kKeyRestMilliseconds)) return -1;
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return -1;
  }
}

// The continuation bytes that a UTF-8 lead byte announces.
int continuation_bytes(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

void read_rest_of_character(int fd, uint8_t lead) {
  for (int i = continuation_bytes(lead); i > 0; --i) {
    if (next_key_byte(fd) < 0) return;
  }
}

// Reads the rest of the key that began with `first`, and nothing beyond it,
// so that keys typed after it stay for the shell: a UTF-8 character's
// continuation bytes; after an escape byte, a control sequence (ESC [,
// parameters, a final byte; ESC [ [ and a letter), ESC O and one byte, or one
// character (a key pressed with Alt). A lone escape byte is the Esc key.
void read_rest_of_key(int fd, uint8_t first) {
  constexpr int kLongestSequence = 32;
  if (first != 0x1B) {
    read_rest_of_character(fd, first);
    return;
  }
  const int second = next_key_byte(fd);
  if (second < 0) return;
  if (second == 'O') {
    (void)next_key_byte(fd);
    return;
  }
  if (second != '[') {
    read_rest_of_character(fd, static_cast<uint8_t>(second));
    return;
  }
  for (int i = 0; i < kLongestSequence; ++i) {
    const int b = next_key_byte(fd);
    if (b < 0) return;
    if (i == 0 && b == '[') {  // the Linux console's function keys
      (void)next_key_byte(fd);
      return;
    }
    if (b >= 0x40 && b <= 0x7E) return;  // the final byte
    if (b < 0x20 || b > 0x3F) return;    // not a sequence after all: the key ends here
  }
}

void cells_measure(uint8_t& rows_out, uint8_t& columns_out) {
  ensure_sized();
  rows_out = rows;
  columns_out = columns;
}

bool cells_locate(uint8_t, uint8_t, uint8_t& row, uint8_t& column) {
  const bool found = locate_cursor(row, column);
  program_known = true;
  program_column = found ? column : 0;
  return found;
}

void cells_draw(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  terminal::draw(row, column, character, attribute);
}

void cells_scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int lines,
                  uint8_t attribute, uint8_t cursor_row, uint8_t cursor_column) {
  program_column = cursor_column;
  terminal::scroll(top, left, bottom, right, lines, attribute, cursor_row, cursor_column);
}

void cells_bell() {
  emit("\x07");
}

void cells_cursor_down(uint8_t row) {
  leave_row_downwards(row, row);
}

void cells_place_cursor(uint8_t row, uint8_t column) {
  program_column = column;
  move_to(row, column);
}

}  // namespace

void flush_output() {
  flush();
}

void restore_video(bool located, uint8_t row, uint8_t column) {
  if (!sized) return;
  write_pending_rows();
  if (region_set != 0) {
    emit("\x1b[r");
    real_known = false;
    region_set = 0;
  }
  if (real_attribute != -1 && real_attribute != kPlain) use_attribute(kPlain);
  if (located) move_to(row, column);
  flush();
}

void settle() {
  write_pending_rows();
  flush();
  settle_answer();
}

void pause() {
  write_pending_rows();
  flush();
  settle_answer();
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
  write_pending_rows();
  flush();
  settle_answer();
  const int fd = STDIN_FILENO;
  struct termios found {};
  if (!::isatty(fd) || ::tcgetattr(fd, &found) != 0) return read_byte(fd);
  uint8_t key = 0;
  // The change of modes with TCSAFLUSH discards every key typed so far.
  if (borrow_modes(fd, found, key_modes(found), TCSAFLUSH)) {
    (void)::tcflush(fd, TCIFLUSH);
    key = read_byte(fd);
    read_rest_of_key(fd, key);
  }
  give_back_modes(fd, found, TCSANOW);
  return key;
}

void restore_on_signal() {
  settle_answer();
  if (modes_changed != 0) {
    (void)::tcsetattr(modes_fd, TCSANOW, &modes_found);
    modes_changed = 0;
  }
  if (region_set != 0) (void)!::write(STDOUT_FILENO, "\x1b[r", 3);
  if (colours_set != 0) (void)!::write(STDOUT_FILENO, "\x1b[0m", 4);
  if (line_open != 0) (void)!::write(STDOUT_FILENO, "\r\n", 2);
}

void give_back_for_stop() {
  if (modes_changed != 0) (void)::tcsetattr(modes_fd, TCSANOW, &modes_found);
}

void take_again_after_stop() {
  // Only in the foreground: a job continued in the background leaves the
  // shell's modes alone (it stops again when it reads the terminal).
  if (modes_changed != 0 && ::tcgetpgrp(modes_fd) == ::getpgrp()) {
    (void)::tcsetattr(modes_fd, TCSANOW, &modes_borrowed);
  }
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
void hosted::Renderer<posix::terminal::Tag>::cursor_down(uint8_t row) {
  posix::terminal::cells_cursor_down(row);
}
template <>
void hosted::Renderer<posix::terminal::Tag>::place_cursor(uint8_t row, uint8_t column) {
  posix::terminal::cells_place_cursor(row, column);
}
