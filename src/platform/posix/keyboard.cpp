#include "platform/posix/keyboard.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix/cursor.h"
#include "platform/posix/terminal.h"
#include "platform/posix/waits.h"

namespace posix {
namespace {

constexpr int kKeyRestMilliseconds = 30;  // the gap that ends a multi-byte key
constexpr int kPauseMilliseconds = 200;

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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits::wait_ready(fd, POLLIN, -1)) {
      continue;
    }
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

// The bytes of one key, as it was read.
struct Key {
  static constexpr int kLongestSequence = 32;
  uint8_t bytes[kLongestSequence + 4];
  int count = 0;
  void add(int b) {
    if (count < static_cast<int>(sizeof bytes)) bytes[count++] = static_cast<uint8_t>(b);
  }
};

// The next byte of a key that has begun, when it comes within the gap that
// ends a key; -1 when none does. It is added to `key`.
int next_key_byte(int fd, Key& key) {
  for (;;) {
    if (!waits::wait_ready(fd, POLLIN, kKeyRestMilliseconds)) return -1;
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) {
      key.add(b);
      return b;
    }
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

void read_rest_of_character(int fd, uint8_t lead, Key& key) {
  for (int i = continuation_bytes(lead); i > 0; --i) {
    if (next_key_byte(fd, key) < 0) return;
  }
}

// Reads the rest of the key that began with `first`, and nothing beyond it,
// so that keys typed after it stay for the shell: a UTF-8 character's
// continuation bytes; after an escape byte, a control sequence (ESC [,
// parameters, a final byte; ESC [ [ and a letter), ESC O and one byte, or one
// character (a key pressed with Alt). A lone escape byte is the Esc key.
void read_rest_of_key(int fd, uint8_t first, Key& key) {
  key.add(first);
  if (first != 0x1B) {
    read_rest_of_character(fd, first, key);
    return;
  }
  const int second = next_key_byte(fd, key);
  if (second < 0) return;
  if (second == 'O') {
    (void)next_key_byte(fd, key);
    return;
  }
  if (second != '[') {
    read_rest_of_character(fd, static_cast<uint8_t>(second), key);
    return;
  }
  for (int i = 0; i < Key::kLongestSequence; ++i) {
    const int b = next_key_byte(fd, key);
    if (b < 0) return;
    if (i == 0 && b == '[') {  // the Linux console's function keys
      (void)next_key_byte(fd, key);
      return;
    }
    if (b >= 0x40 && b <= 0x7E) return;  // the final byte
    if (b < 0x20 || b > 0x3F) return;    // not a sequence after all: the key ends here
  }
}

}  // namespace

void Keyboard::pause() {
  terminal::settle();
  // Keys typed during the pause are neither echoed nor taken as signals; the
  // wait that follows discards them.
  const int fd = STDIN_FILENO;
  struct termios found {};
  const bool quiet = ::isatty(fd) && ::tcgetattr(fd, &found) == 0;
  if (quiet) (void)terminal::borrow_modes(fd, found, key_modes(found), TCSANOW);
  sleep_milliseconds(kPauseMilliseconds);
  if (quiet) terminal::give_back_modes(fd, found, TCSANOW);
}

uint8_t Keyboard::wait_key() {
  terminal::settle();
  const int fd = STDIN_FILENO;
  struct termios found {};
  if (!::isatty(fd) || ::tcgetattr(fd, &found) != 0) return read_byte(fd);
  uint8_t key = 0;
  // The change of modes with TCSAFLUSH discards every key typed so far.
  if (terminal::borrow_modes(fd, found, key_modes(found), TCSAFLUSH)) {
    (void)::tcflush(fd, TCIFLUSH);
    // A cursor answer that comes only now is no key: the wait goes on.
    for (;;) {
      Key read{};
      key = read_byte(fd);
      read_rest_of_key(fd, key, read);
      if (!cursor::late_answer(read.bytes, read.count)) break;
    }
  }
  terminal::give_back_modes(fd, found, TCSANOW);
  return key;
}

}  // namespace posix
