// The command tail a host builds from its command line, one rule for every
// host: it must fit the 126 bytes that DOS has for it. A longer one names no
// file: the program is handed an empty tail, so the run gives the usage block
// and touches nothing, where a cut could name another file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hosted {

inline constexpr size_t kTailLimit = 126;

// Ends the `length` bytes built at `tail` (which holds kTailLimit + 1 bytes
// and may have been filled up to kTailLimit + 1 to show that the command line
// is longer) with 0Dh, emptied when they do not fit. Gives the tail's length.
inline uint8_t finish_tail(uint8_t* tail, size_t length) {
  if (length > kTailLimit) length = 0;
  tail[length] = 0x0D;
  return static_cast<uint8_t>(length);
}

}  // namespace hosted
