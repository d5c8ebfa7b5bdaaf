// The process as DOS would have started it: the command tail, the DOS
// environment (read where the process keeps it), the standard handles, and
// the console output that the host writes to standard output.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace posix::process {

// Each of descriptors 0, 1 and 2 that is closed is opened on the null
// device, so that no file the program opens lands on descriptor 1. False
// when that cannot be done.
bool fill_standard_handles();

// What fstat tells of standard descriptor `fd` (0, 1 or 2), asked once: the
// run never changes what they are. False when it cannot be told.
bool standard_stat(int fd, struct stat& st);

// Forgets what they were (tests, which put another file on one).
void forget_standard();

// The command tail: one blank, then the arguments after the program name
// joined by one blank each, then 0Dh; empty when the joined arguments do not
// fit the 126 bytes. `tail` holds 127 bytes; the answer is the number of
// bytes before the 0Dh.
uint8_t build_tail(int argc, char** argv, uint8_t* tail);

// The DOS environment made from the host's: its entries in order, empty
// ones skipped, up to the first that a DOS environment of `size` bytes could
// no longer hold (each entry takes its bytes and a NUL, the list's end one
// byte more). The entries are read where they are: nothing is copied, and a
// walk from the first entry to the last looks at each entry once.
class Environment {
 public:
  void use(char** envp, size_t size = 32768);
  // The number of the first entry that begins with the `length` bytes at
  // `prefix` (at least one, none of them NUL), or dos::kNoEntry. Only the
  // entries up to it are measured, to know whether it is in the list.
  uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length);
  // Entry `entry` (from 0) from its byte `at` on, NUL-ended; empty past the
  // end of the list.
  const uint8_t* environment_piece(uint16_t entry, uint32_t at);
  // Entry `index` (from 0), NUL-ended, or nullptr past the end of the list.
  const char* entry(uint16_t index);

 private:
  char** envp_ = nullptr;
  char** next_ = nullptr;  // the host entry after the last one taken
  size_t size_ = 0;
  size_t taken_bytes_ = 0;      // what the entries taken so far fill
  uint16_t taken_ = 0;          // how many entries have been taken
  const char* last_ = nullptr;  // entry taken_ - 1
  int found_ = -1;              // the entry find answered last
  const char* found_entry_ = nullptr;
};

// The OS layer's writes to a standard handle.
struct Output {
  // Writes to descriptor `handle` (standard output). A pipe or socket that
  // stays full for about a second ends the run's output there: this write
  // and every later one is dropped. The answer is the number of bytes
  // written.
  static size_t write_standard(uint16_t handle, const uint8_t* bytes, size_t count);
};

// Whether console output has been dropped (tests).
bool console_dropped();

// --- the signals that end the run ---
//
// Every signal whose default action ends the process, except PIPE and XFSZ
// (ignored: a short or refused write instead), the stop and continue signals
// and those ignored by default: HUP, INT, QUIT, ILL, TRAP, ABRT, BUS, FPE,
// USR1, SEGV, USR2, ALRM, TERM, STKFLT, XCPU, VTALRM, PROF, IO, PWR, SYS and
// every real-time signal the kernel has, those the C library keeps for its
// own use (32 and 33) included.

// A set of signals as the kernel takes it: bit n - 1 for signal n. The C
// library's sets cannot hold the signals it keeps for itself, so the masks
// and handlers are set with the kernel's own calls.
using Signals = uint64_t;
inline constexpr int kLastSignal = 64;
constexpr Signals signal_bit(int number) {
  return Signals{1} << (number - 1);
}

// The set of them.
Signals ending_signals();

// Adds `set` to the signals held; the mask as it was before.
Signals hold(Signals set);

// Makes `mask` the signals held.
void set_mask(Signals mask);

// The signals waiting while held.
Signals waiting();

// Whether signal `number` is ignored.
bool ignored(int number);

// Ignores PIPE and XFSZ, for good: a write they would end gives a short or
// refused write instead. The start-up.
void ignore_write_signals();

// The handlers for the ending signals and for the stop signals (TSTP, TTIN,
// TTOU), remembered at the start-up; nothing is set yet. They are set only
// once the run has something to give back when a signal ends or stops it
// (the terminal's modes, a screen drawn with control sequences), by arm():
// until then a signal ends or stops the process as it would any other,
// with nothing left behind, and the run pays nothing for it.
void use_handlers(void (*ending)(int), void (*stop)(int));

// Sets the remembered handlers, once: each ending signal goes to the ending
// handler, which runs with all of them held, and each stop signal to the
// stop handler, which runs with the stop signals held; a signal that was
// ignored when the program started stays ignored (nohup, a background job).
void arm();

// Whether arm() has set the handlers.
bool armed();

// Ends the run as the ending handler would for signal `number` (a signal
// found waiting while it was held): through the handler when it is set,
// otherwise as end_by_signal.
[[noreturn]] void end_for_signal(int number);

// Ends the process by signal `number` with its default action, once what
// the host holds has been given back: a waiting parent sees that the signal
// ended it (a shell stops its loop on Ctrl-C, and shows 128 + n), and a
// signal that dumps core still does. Safe in a signal handler.
[[noreturn]] void end_by_signal(int number);

// Stops the process as stop signal `number` would (nothing happens where the
// system discards it), and returns once the process goes on, `handler` set
// for the signal again. Safe in a signal handler.
void stop_here(int number, void (*handler)(int));

}  // namespace posix::process
