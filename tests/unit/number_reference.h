// An independent reading of number texts, for differential tests and the
// fuzz target: its own scan of the bytes (std::string work, no code of the
// program's reader) and the hardware's 80-bit long double for the extended
// format. It shares only the table of powers of ten with the program.
//
// Usable only where long double is the x87 80-bit format (kAvailable).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "support/number_pow10.h"

namespace reference {

inline constexpr bool kAvailable = std::numeric_limits<long double>::digits == 64 &&
                                   std::numeric_limits<long double>::max_exponent == 16384;

struct Result {
  uint64_t bits = 0;   // the double
  uint16_t error = 0;  // 6 overflow, 13 type mismatch
};

inline bool blank_tab_lf(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

inline uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

inline long double power_of_ten(std::size_t g, std::size_t d, bool negative) {
  const auto& p = negative ? number::pow10::kNegative[g][d] : number::pow10::kPositive[g][d];
  return std::ldexp(static_cast<long double>(p.significand), p.exponent - 63);
}

// Type letters "%" and "&" need a plain integer within the given magnitude.
inline bool integer_fits(const std::string& digits, bool negative, uint64_t positive_limit) {
  std::string s = digits;
  s.erase(0, s.find_first_not_of('0'));
  if (s.size() > 12) return false;
  const uint64_t v = s.empty() ? 0 : std::stoull(s);
  return v <= positive_limit + (negative ? 1 : 0);
}

inline Result decimal(const std::string& rest) {
  // The window, then the bytes that count (ignored ones dropped, letters up).
  std::string w;
  for (char c : rest.substr(0, 255)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    w += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  std::size_t at = 0;
  auto here = [&]() -> int { return at < w.size() ? static_cast<unsigned char>(w[at]) : -1; };
  bool negative = false;
  if (here() == '+' || here() == '-') {
    negative = here() == '-';
    ++at;
  }
  std::string digits;  // every mantissa digit, the point left out
  long before_point = 0;
  bool point = false;
  bool second_point = false;  // a second point with no digit before it, which is taken
  while (true) {
    const int c = here();
    if (c >= '0' && c <= '9') {
      digits += static_cast<char>(c);
      if (!point) ++before_point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      if (c == '.' && digits.empty()) {
        ++at;
        second_point = true;
      }
      break;
    }
    ++at;
  }
  bool letter = false;
  long exponent = 0;
  if (!second_point && (here() == 'E' || here() == 'D')) {
    letter = true;
    ++at;
    bool down = false;
    if (here() == '+' || here() == '-') {
      down = here() == '-';
      ++at;
    }
    while (here() >= '0' && here() <= '9') {
      exponent = std::min(exponent * 10 + (here() - '0'), 32767L);
      ++at;
    }
    if (down) exponent = -exponent;
  }
  Result r;
  const int ended = here();
  if (ended == '%' || ended == '&') {
    const bool literal = !digits.empty() && !point && !letter;
    if (!literal || !integer_fits(digits, negative, ended == '%' ? 32767 : 2147483647)) {
      r.error = 13;
      return r;
    }
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return r;  // +0
  std::string significant = digits.substr(first, 18);
  significant.resize(18, '0');
  const uint64_t d = std::stoull(significant);
  const long q = before_point - static_cast<long>(first);
  long e = std::clamp(q - 18 + exponent, -346L, 314L);

  long double x = static_cast<long double>(d);
  const bool down = e < 0;
  unsigned long m = static_cast<unsigned long>(down ? -e : e);
  for (std::size_t g = 0; m != 0; ++g, m /= 8) {
    if (m % 8 != 0) x *= power_of_ten(g, m % 8, down);
  }
  if (x >= std::ldexp(static_cast<long double>(0xFFFFFFFFFFFFFC00ULL), 1023 - 63)) {
    r.error = 6;
    return r;
  }
  double y = static_cast<double>(x);
  if (negative) y = -y;
  r.bits = bits_of(y);
  return r;
}

inline Result radix(const std::string& rest) {
  std::size_t at = 0;
  bool hex = false;
  if (!rest.empty() && (rest[0] == 'H' || rest[0] == 'h')) {
    hex = true;
    at = 1;
  } else if (!rest.empty() && (rest[0] == 'O' || rest[0] == 'o')) {
    at = 1;
  }
  const std::string w = rest.substr(at, 255);
  std::size_t i = 0;
  bool negative = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
  const std::string alphabet = hex ? "0123456789ABCDEFabcdef" : "01234567";
  uint64_t v = 0;
  bool any = false;
  bool too_long = false;
  while (i < w.size() && alphabet.find(w[i]) != std::string::npos && !too_long) {
    const char c = w[i++];
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * (hex ? 16 : 8) + static_cast<uint64_t>(digit);
    any = true;
    if (v > 0xFFFFFFFFULL) too_long = true;
  }
  const int ended = i < w.size() ? static_cast<unsigned char>(w[i]) : -1;
  const auto low = static_cast<uint32_t>(v);
  const uint32_t pattern = negative ? 0u - low : low;
  long long result = static_cast<int32_t>(pattern);
  if (!too_long && pattern <= 0xFFFF && ended != '&') result = static_cast<int16_t>(pattern);
  Result r;
  const bool mismatch =
      (ended == '&' && (!any || too_long || (negative ? v > 0x80000000ULL : v > 0x7FFFFFFFULL))) ||
      (ended == '%' && (!any || too_long || result < -32768 || result > 32767));
  if (mismatch) {
    r.error = 13;
  } else {
    r.bits = bits_of(static_cast<double>(result));
  }
  return r;
}

// The reading of a whole text.
inline Result read(const std::string& text) {
  std::size_t p = 0;
  while (p < text.size() && blank_tab_lf(text[p])) ++p;
  if (p < text.size() && text[p] == '&') return radix(text.substr(p + 1));
  return decimal(text.substr(p));
}

}  // namespace reference
