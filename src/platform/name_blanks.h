// Blanks in typed names, one rule for the full-name builder and every host:
// DOS pads an 8.3 name with blanks, so blanks that end a base name or an
// extension name nothing ("DATA.TXT " and "DATA .TXT" name DATA.TXT, and
// "SUB /DATA.TXT" names SUB\DATA.TXT), and they count towards neither 8 nor
// 3. Other blanks stay. The builder and the hosts drop them the same way, so
// the existence test and the opens agree on the file.
//
// This header is part of the freestanding core's view of the platform: it
// needs no run-time support.
#pragma once

#include <cstddef>

namespace dos {

// Blanks read and held back until the byte after them tells whether they
// end a base name or an extension.
class HeldBlanks {
 public:
  // Takes a blank: true when `b` is one, held back.
  constexpr bool hold(unsigned char b) {
    if (b != ' ') return false;
    ++held_;
    return true;
  }

  // The byte `b` that follows the blanks held (0: the end of the name):
  // gives how many of them stay in front of it, and holds none after it.
  // Before a ".", a separator ("\" or "/") or the end none stay.
  constexpr size_t release(unsigned char b) {
    const size_t kept = b == '.' || b == '\\' || b == '/' || b == 0 ? 0 : held_;
    held_ = 0;
    return kept;
  }

 private:
  size_t held_ = 0;
};

// Drops, in place, the blanks that end a base name or an extension in the
// `length` bytes at `name`. Gives the new length.
constexpr size_t drop_end_blanks(char* name, size_t length) {
  HeldBlanks blanks;
  size_t kept = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (blanks.hold(b)) continue;
    for (size_t n = blanks.release(b); n > 0; --n) name[kept++] = ' ';
    name[kept++] = name[i];
  }
  return kept;
}

}  // namespace dos
