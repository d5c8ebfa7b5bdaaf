// The line rules of the line input, written again for the fuzz targets over
// a plain string and an index: a line is the bytes up to a 0Dh that does not
// come right after a 0Ah, 00h bytes dropped; after that 0Dh one 0Ah is taken
// along (except on a named device channel).
#pragma once

#include <cstddef>
#include <string>

namespace line_reference {

struct Line {
  std::string bytes;
  bool ended_by_cr = false;  // ended by a 0Dh (else by the end of the bytes)
  bool took_line_feed = false;
  std::size_t next = 0;  // where the next line starts
};

// The line that starts at `at` (which must be below s.size()). When
// `take_line_feed`, a 0Ah right after the ending 0Dh is taken along.
inline Line line_at(const std::string& s, std::size_t at, bool take_line_feed) {
  Line l;
  while (at < s.size()) {
    const auto c = static_cast<unsigned char>(s[at++]);
    if (c == 0x00) continue;
    if (c == 0x0D && (l.bytes.empty() || l.bytes.back() != '\n')) {
      l.ended_by_cr = true;
      break;
    }
    l.bytes += static_cast<char>(c);
  }
  if (l.ended_by_cr && take_line_feed && at < s.size() && s[at] == '\n') {
    ++at;
    l.took_line_feed = true;
  }
  l.next = at;
  return l;
}

// A disk file's data: its bytes up to the first 1Ah.
inline std::string disk_data(const std::string& file) {
  return file.substr(0, file.find('\x1A'));
}

}  // namespace line_reference
