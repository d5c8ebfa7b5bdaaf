// The key wait: the pause before the key prompt and the one key read from
// standard input, the terminal given back as it was found on every path.
#pragma once

#include <cstdint>

namespace posix {

// The keyboard is the process's standard input: the members are static.
class Keyboard {
 public:
  // The pause before the key prompt: 200 ms, keys typed meanwhile neither
  // echoed nor taken as signals.
  static void pause();
  // Discards every key typed so far, then reads one key from standard input
  // with echo, line editing and signal keys off (Ctrl-C is a key): all the
  // bytes of that key (a control sequence, a UTF-8 character) and no more,
  // so that keys typed after it, even in the same burst, stay for the shell.
  // Gives 0 when standard input has ended.
  static uint8_t wait_key();
};

}  // namespace posix
