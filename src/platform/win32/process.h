// The process as DOS would have started it on Windows: the command tail and
// the environment taken from the process, and the output that the host writes
// to a standard handle.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace win32::process {

// The command tail: the raw command line after the program's name (skipped
// as Windows parses it: a quoted name up to its closing quote, or up to the
// first blank or tab), in the OEM code page's bytes, then 0Dh; empty when
// it does not fit the 126 bytes. `tail` holds 127 bytes; the answer is the
// number of bytes before the 0Dh. A character the code page cannot show becomes "?", never a
// look-alike.
uint8_t build_tail(const wchar_t* command_line, uint8_t* tail);

// The environment block in the OEM code page: the entries NUL-ended, the list
// ended by an empty entry, within `size` bytes (entries that do not fit are
// left out, and so are Windows' hidden "=X:" entries).
void build_environment(const wchar_t* environment, uint8_t* block, size_t size);

// Writes to a standard handle. A pipe that takes nothing for about a second
// ends the run's output there: this write and every later one is dropped. The
// answer is the number of bytes written.
size_t write_standard(HANDLE handle, const uint8_t* bytes, size_t count);

}  // namespace win32::process
