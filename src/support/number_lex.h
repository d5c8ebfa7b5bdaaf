// Lexing a number text: which bytes belong to the number, and what they say.
//
// The lexers look at bytes[0 .. length) only and never past it. They raise
// nothing: what the type letter and the value mean is decided later.
#pragma once

#include <cstdint>

namespace number::lex {

// No byte ended the number: the text, or the 255 bytes examined, ran out.
inline constexpr int16_t kNoByte = -1;
// At most this many bytes are examined, counted from the first byte of the
// number (decimal) or from the first byte after the radix letter.
inline constexpr int32_t kWindow = 255;
inline constexpr int kSignificantDigits = 18;

constexpr bool is_digit(int16_t c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_sign(int16_t c) {
  return c == '+' || c == '-';
}

// Blanks, tabs and line feeds are skipped before a number; a carriage return
// is not (inside a decimal number it is ignored, see below).
constexpr bool is_leading_blank(uint8_t c) {
  return c == 0x20 || c == 0x09 || c == 0x0A;
}
// Ignored wherever they stand inside a decimal number.
constexpr bool is_ignored(uint8_t c) {
  return is_leading_blank(c) || c == 0x0D;
}

// A decimal number: the mantissa is worth digits x 10^(q - 18), the number
// digits x 10^(q - 18 + exponent).
struct Decimal {
  bool negative = false;
  bool any_digit = false;        // the mantissa has a digit
  bool nonzero = false;          // the mantissa has a nonzero digit
  bool point = false;            // the mantissa has a "."
  bool exponent_letter = false;  // an E or D was taken
  uint64_t digits = 0;           // D: the first 18 significant digits, filled up to 18
  int32_t q = 0;                 // digits before the point minus leading zeros
  int32_t exponent = 0;          // the exponent's digits, signed, magnitude at most 32,767
  uint32_t whole = 0;            // the digits before the point, held up to 0xFFFFFFFF
  int16_t ended_by = kNoByte;    // the byte that ended the number
  bool integer_literal() const { return any_digit && !point && !exponent_letter; }
};

// Reads a decimal number from bytes[0 ..), of which `length` exist.
constexpr Decimal decimal(const uint8_t* bytes, int32_t length) {
  Decimal r;
  const int32_t limit = length < kWindow ? length : kWindow;
  int32_t i = 0;
  // The next byte that counts, upper-cased, or kNoByte; ignored bytes are
  // passed over (they still count towards the window).
  auto peek = [&]() -> int16_t {
    while (i < limit && is_ignored(bytes[i])) ++i;
    if (i >= limit) return kNoByte;
    const uint8_t c = bytes[i];
    return static_cast<int16_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  };

  int16_t c = peek();
  if (is_sign(c)) {
    r.negative = c == '-';
    ++i;
    c = peek();
  }

  int32_t before_point = 0;
  int32_t leading_zeros = 0;
  int significant = 0;
  bool second_point = false;
  for (;; c = peek()) {
    if (is_digit(c)) {
      const auto d = static_cast<uint32_t>(c - '0');
      r.any_digit = true;
      if (!r.point) {
        ++before_point;
        r.whole = r.whole > (0xFFFFFFFFu - d) / 10 ? 0xFFFFFFFFu : r.whole * 10 + d;
      }
      if (d == 0 && !r.nonzero) {
        ++leading_zeros;
      } else {
        r.nonzero = true;
        // Digits past the 18th significant one are dropped, not rounded.
        if (significant < kSignificantDigits) {
          r.digits = r.digits * 10 + d;
          ++significant;
        }
      }
    } else if (c == '.' && !r.point) {
      r.point = true;
    } else {
      // A second point ends the number too. With a digit before it, it is
      // the byte that ended the number; with none, it is taken, and the byte
      // after it (no exponent can follow) is the one that ended the number.
      if (c == '.' && !r.any_digit) {
        ++i;
        c = peek();
        second_point = true;
      }
      break;
    }
    ++i;
  }
  for (; significant < kSignificantDigits; ++significant) r.digits *= 10;
  r.q = before_point - leading_zeros;

  if (!second_point && (c == 'E' || c == 'D')) {
    r.exponent_letter = true;
    ++i;
    c = peek();
    bool exponent_negative = false;
    if (is_sign(c)) {
      exponent_negative = c == '-';
      ++i;
      c = peek();
    }
    int32_t e = 0;
    for (; is_digit(c); c = peek()) {
      // Once a digit would carry it past 32,767 it stays there.
      e = e * 10 + (c - '0');
      if (e > 32767) e = 32767;
      ++i;
    }
    r.exponent = exponent_negative ? -e : e;
  }
  r.ended_by = c == kNoByte ? kNoByte : static_cast<int16_t>(bytes[i]);
  return r;
}

// A radix-prefixed number, read from the byte after its "&".
struct Radix {
  bool negative = false;
  bool any_digit = false;
  bool too_long = false;       // a digit would have carried the value past 32 bits
  uint32_t value = 0;          // the digits, unsigned (see too_long)
  int16_t ended_by = kNoByte;  // the byte straight after the digits
};

// Reads the radix letter and the digits from bytes[0 ..), of which `length`
// exist.
constexpr Radix radix(const uint8_t* bytes, int32_t length) {
  Radix r;
  int32_t from = 0;
  bool hexadecimal = false;
  if (length > 0) {
    const uint8_t letter = bytes[0];
    if (letter == 'H' || letter == 'h') {
      hexadecimal = true;
      from = 1;
    } else if (letter == 'O' || letter == 'o') {
      from = 1;
    }
  }
  const int32_t available = length - from;
  const int32_t limit = from + (available < kWindow ? available : kWindow);
  int32_t i = from;
  auto peek = [&]() -> int16_t { return i < limit ? static_cast<int16_t>(bytes[i]) : kNoByte; };
  auto digit_value = [&](int16_t c) -> int32_t {
    if (c >= '0' && c <= '7') return c - '0';
    if (!hexadecimal) return -1;
    if (c == '8' || c == '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const uint32_t shift = hexadecimal ? 4 : 3;

  if (is_sign(peek())) {
    r.negative = peek() == '-';
    ++i;
  }
  for (int32_t d = digit_value(peek()); d >= 0; d = digit_value(peek())) {
    r.any_digit = true;
    ++i;
    // The digit that would carry the value past 32 bits is the last one
    // taken; the value keeps the low 32 bits of all the digits taken.
    if ((r.value >> (32 - shift)) != 0) r.too_long = true;
    r.value = (r.value << shift) | static_cast<uint32_t>(d);
    if (r.too_long) break;
  }
  r.ended_by = peek();
  return r;
}

}  // namespace number::lex
