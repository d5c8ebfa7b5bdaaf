// Helpers of the channel tests.
#pragma once

#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "support/text.h"

namespace channel_test {

// A new intermediate text holding `s` (inside a started frame).
inline text::Temp temp_of(const std::string& s) {
  const text::Temp t = text::make_temp(static_cast<int16_t>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) text::temp_bytes(t)[i] = static_cast<uint8_t>(s[i]);
  return t;
}

// The bytes of a text; an intermediate one is given back.
inline std::string string_of(text::Ref t) {
  std::string s(reinterpret_cast<const char*>(t.bytes()), static_cast<size_t>(t.length()));
  t.consume();
  return s;
}

// The number of run-time error reports written.
inline int reports(const fake::FakeDos& dos) {
  int n = 0;
  for (size_t at = dos.out.find(" in module "); at != std::string::npos;
       at = dos.out.find(" in module ", at + 1)) {
    ++n;
  }
  return n;
}

// The calls that begin with `prefix` ("write ", "read "), in order.
inline std::vector<std::string> calls_of(const fake::FakeDos& dos, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& c : dos.calls) {
    if (c.rfind(prefix, 0) == 0) found.push_back(c);
  }
  return found;
}

}  // namespace channel_test
