#include "platform/posix/cursor.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/posix/terminal.h"
#include "platform/posix/waits.h"

namespace posix::cursor {
namespace {

int64_t now_milliseconds() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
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

constexpr int kAskMilliseconds = 250;     // the time limit of the question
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
// Keys that came before the answer, to be put back: as many as a terminal's
// input queue takes back (Linux's holds 4,096 bytes).
char keys_before[4096];
volatile sig_atomic_t keys_kept = 0;
// A question whose answer never came: it may still come, later.
bool answer_missing = false;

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
    if (!waits::wait_ready(fd, POLLIN, static_cast<int>(left))) return false;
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
         waits::wait_ready(fd, POLLIN, 0)) {
    char b = 0;
    if (::read(fd, &b, 1) != 1) break;
    keep_key(b);
  }
  for (int i = 0; i < keys_kept; ++i) (void)::ioctl(fd, TIOCSTI, &keys_before[i]);
  keys_kept = 0;
  terminal::give_back_now(fd);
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

}  // namespace

void settle() {
  const int fd = answer_fd;
  if (fd < 0) return;
  answer_missing = !read_answer_until(fd, asked_at + kAnswerMilliseconds);
  end_question(fd);
}

bool late_answer(const uint8_t* bytes, int count) {
  if (!answer_missing || count < 6 || bytes[0] != 0x1B || bytes[1] != '[' ||
      bytes[count - 1] != 'R') {
    return false;
  }
  int separators = 0;
  for (int i = 2; i < count - 1; ++i) {
    if (bytes[i] == ';') {
      // Digits on each side of the one separator.
      if (++separators > 1 || i == 2 || i == count - 2) return false;
    } else if (bytes[i] < '0' || bytes[i] > '9') {
      return false;
    }
  }
  if (separators != 1) return false;
  answer_missing = false;
  return true;
}

// Not when keys are already waiting: their bytes would be taken for the
// answer, or lost. Nor where keys typed while the answer is awaited could not
// be put back: they would be lost.
bool ask(unsigned& row, unsigned& column) {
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
  if (terminal::borrow_modes(fd, found, quiet, TCSANOW)) {
    int waiting = 0;
    asked_at = now_milliseconds();
    asked =
        ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0 && waits::write_all(fd, "\x1b[6n", 4);
  }
  if (asked && read_answer_until(fd, asked_at + kAskMilliseconds)) {
    row = answer_row;
    column = answer_column;
    end_question(fd);
    return true;
  }
  // No answer in time: it stays outstanding, the modes borrowed, until the
  // program next reads the terminal or ends.
  if (!asked || keys_kept >= static_cast<int>(sizeof keys_before)) {
    answer_missing = asked;
    end_question(fd);
  }
  return false;
}

}  // namespace posix::cursor
