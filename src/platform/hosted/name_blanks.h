// Blanks in typed names, one rule for every host: DOS pads an 8.3 name with
// blanks, so blanks that end a base name or an extension name nothing
// ("DATA.TXT " and "DATA .TXT" name DATA.TXT). The full-name builder drops
// them the same way, so the existence test and the opens agree on the file.
#pragma once

#include <cstddef>

namespace hosted {

// Drops, in place, every run of blanks that stands right before a ".", a
// separator ("\" or "/") or the end of the `length` bytes at `name`; other
// blanks stay. Gives the new length.
constexpr size_t drop_end_blanks(char* name, size_t length) {
  size_t kept = 0;
  size_t blanks = 0;  // blanks read and not yet kept
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (c == ' ') {
      ++blanks;
      continue;
    }
    if (c != '.' && c != '\\' && c != '/') {
      for (; blanks > 0; --blanks) name[kept++] = ' ';
    }
    blanks = 0;
    name[kept++] = c;
  }
  return kept;
}

}  // namespace hosted
