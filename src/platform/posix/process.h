// The process as DOS would have started it: the command tail, the
// environment block, the standard handles, and the console output that the
// host writes to standard output.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace posix::process {

// Each of descriptors 0, 1 and 2 that is closed is opened on the null
// device, so that no file the program opens lands on descriptor 1. False
// when that cannot be done.
bool fill_standard_handles();

// The command tail: one blank, then the arguments after the program name
// joined by one blank each, cut to 126 bytes, then 0Dh. `tail` holds 127
// bytes; the answer is the number of bytes before the 0Dh.
uint8_t build_tail(int argc, char** argv, uint8_t* tail);

// The environment block: NUL-ended entries, the list ended by an empty entry.
// A DOS environment is the whole environment within `size` bytes (the
// entries from the first that does not fit onwards are left out, empty ones
// are skipped), and of it the program reads only the first entry that
// begins with "NO87=". So the block holds just the entries that begin with
// "NO87=" among those the whole block would have held, in their order: the
// program finds what it would find in the whole block, and the rest of the
// environment, which on a POSIX host is large, is neither copied nor
// scanned. The block is written into `room` bytes (at most `size`; all of
// `size` when not given): false when what it holds does not fit there.
bool build_environment(char** envp, uint8_t* block, size_t size, size_t room = SIZE_MAX);

// Writes to descriptor `fd` (standard output). A pipe or socket that stays
// full for about a second ends the run's output there: this write and every
// later one is dropped. The answer is the number of bytes written.
size_t write_console(int fd, const uint8_t* bytes, size_t count);

// Whether console output has been dropped (tests).
bool console_dropped();

// --- the signals that end the run ---
//
// Every signal whose default action ends the process, except PIPE and XFSZ
// (ignored: a short or refused write instead), the stop and continue signals
// and those ignored by default: HUP, INT, QUIT, ILL, TRAP, ABRT, BUS, FPE,
// USR1, SEGV, USR2, ALRM, TERM, STKFLT, XCPU, VTALRM, PROF, IO, PWR, SYS and
// the real-time signals.

// The set of them.
void ending_signals(sigset_t& set);

// Ignores PIPE and XFSZ and sends every ending signal to `handler`, which
// runs with all of them held; a signal that was ignored when the program
// started stays ignored (nohup, a background job).
void install_ending_signals(void (*handler)(int));

// Ends the process as signal `number` would, once what the host holds has
// been given back: a signal that dumps core is raised again with its default
// action (the status shows it, and the core is written), any other ends the
// process with status 128 + number. Safe in a signal handler.
[[noreturn]] void end_by_signal(int number);

}  // namespace posix::process
