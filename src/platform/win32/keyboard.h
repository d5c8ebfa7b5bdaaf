// The key wait on Windows: the pause before the key prompt and the one key
// read from standard input's console, its input modes given back as they
// were found on every path.
#pragma once

#include <windows.h>

#include <cstdint>

namespace win32 {

// The keyboard is the process's standard input: the members are static.
class Keyboard {
 public:
  // The pause before the key prompt: 200 ms, keys typed meanwhile neither
  // echoed nor taken as Ctrl-C.
  static void pause();
  // Discards every key typed so far, then waits for one key on standard
  // input without echo (Ctrl-C is a key like any other) and discards what
  // else the key left. Gives 0 when standard input has ended.
  static uint8_t wait_key();
  // Gives the console's input modes back as they were found; safe from the
  // control handler's thread.
  static void restore_on_signal();
  // A Ctrl-C or Ctrl-Break that comes as a console event rather than as a
  // key (a console that does not hand it over as a key, such as wine's on a
  // terminal): during the pause a key typed too early, discarded; during
  // the wait, the key. True when it was taken so; from the control
  // handler's thread.
  static bool take_control_key(DWORD event);
};

}  // namespace win32
