// The process as DOS would have started it: the command tail, the
// environment block, the standard handles, and the console output that the
// host writes to standard output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace posix::process {

// Each of descriptors 0, 1 and 2 that is closed is opened on the null
// device, so that no file the program opens lands on descriptor 1. False
// when that cannot be done.
bool fill_standard_handles();

// The command tail: one blank, then the arguments after the program name
// joined by one blank each, then 0Dh; empty when the joined arguments do not
// fit the 126 bytes. `tail` holds 127 bytes; the answer is the number of
// bytes before the 0Dh.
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

}  // namespace posix::process
