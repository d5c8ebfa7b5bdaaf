// The process as DOS would have started it on Windows: the command tail and
// the environment taken from the process (and read where it lies), the
// standard handles, and the output that the host writes to them.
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

// The environment block read as find_environment_entry and
// environment_piece ask; reading the entries in order costs one pass over
// the block.
class EnvironmentBlock {
 public:
  void use(const uint8_t* block) {
    block_ = block;
    entry_ = 0;
    start_ = block;
  }
  // The OS layer's environment calls (hosted/contract.h).
  uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length);
  const uint8_t* environment_piece(uint16_t entry, uint32_t at);

 private:
  const uint8_t* block_ = nullptr;
  uint16_t entry_ = 0;  // the entry that start_ points at
  const uint8_t* start_ = nullptr;
};

// The system's handle for standard handle `handle` (0, 1 or 2), or nullptr
// where there is none.
HANDLE standard_handle(uint16_t handle);

// The OS layer's writes to a standard handle.
struct Output {
  // Writes to standard handle `handle`. A pipe that takes nothing for about
  // a second ends the run's output there: this write and every later one is
  // dropped. The answer is the number of bytes written.
  static size_t write_standard(uint16_t handle, const uint8_t* bytes, size_t count);
};

}  // namespace win32::process
