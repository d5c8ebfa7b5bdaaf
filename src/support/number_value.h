// From lexed number to double: the type letter, the scaling by powers of ten
// in the extended format, the overflow test and the final rounding; and the
// whole reading of a text, as a value and the error it calls for.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "support/errors.h"
#include "support/number_extended.h"
#include "support/number_lex.h"
#include "support/number_pow10.h"

namespace number::value {

inline constexpr int32_t kLowestExponent = -346;
inline constexpr int32_t kHighestExponent = 314;

// D x 10^E in the extended format: x starts as D (exact, since D < 10^18 <
// 2^64); then for each nonzero octal digit d of |E|, from the lowest position
// g upwards, x = x x 10^(+-d x 8^g), the factor itself the correctly rounded
// extended power from the table and the product rounded again. Nothing
// divides: a negative E multiplies by the reciprocal powers.
constexpr Extended scale(uint64_t digits, int32_t e) {
  Extended x = extended::of_integer(digits);
  const bool down = e < 0;
  auto magnitude = static_cast<uint32_t>(down ? -e : e);
  for (std::size_t g = 0; g < pow10::kPositions && magnitude != 0; ++g, magnitude >>= 3) {
    const uint32_t d = magnitude & 7;
    if (d == 0) continue;
    const pow10::Power p = constants::fetch(down ? pow10::kNegative[g][d] : pow10::kPositive[g][d]);
    x = extended::multiply(x, Extended{p.significand, p.exponent, false});
  }
  return x;
}

// E = q - 18 + exponent, limited to -346 ... 314. The sum cannot overflow:
// |q| <= 255 and |exponent| <= 32,767.
constexpr int32_t total_exponent(const lex::Decimal& n) {
  const int32_t e = n.q - lex::kSignificantDigits + n.exponent;
  if (e < kLowestExponent) return kLowestExponent;
  if (e > kHighestExponent) return kHighestExponent;
  return e;
}

// A value and the run-time error the reading calls for (0: none).
struct Reading {
  uint64_t bits = 0;  // the double
  uint16_t error = 0;
  double value() const { return std::bit_cast<double>(bits); }
};

// The type letter after a decimal number: "%" and "&" need an integer literal
// in the 16-bit or 32-bit range.
constexpr bool decimal_type_fits(const lex::Decimal& n) {
  const int16_t c = n.ended_by;
  if (c != '%' && c != '&') return true;
  if (!n.integer_literal()) return false;
  const uint32_t limit = c == '%' ? 32767u : 2147483647u;
  return n.whole <= limit + (n.negative ? 1u : 0u);
}

constexpr Reading decimal(const lex::Decimal& n) {
  Reading r;
  if (!decimal_type_fits(n)) {
    r.error = err::kTypeMismatch;
    return r;
  }
  if (!n.nonzero) return r;  // +0, whatever the sign and exponent
  Extended x = scale(n.digits, total_exponent(n));
  if (extended::beyond_double(x)) {
    r.error = err::kOverflow;
    return r;
  }
  x.negative = n.negative;
  r.bits = extended::double_bits(x);
  return r;
}

constexpr Reading radix(const lex::Radix& n) {
  Reading r;
  // The digits, with a "-" negating them in 32-bit two's complement.
  const uint32_t pattern = n.negative ? 0u - n.value : n.value;
  int32_t result = 0;
  if (!n.too_long && pattern <= 0xFFFFu && n.ended_by != '&') {
    result = static_cast<int16_t>(static_cast<uint16_t>(pattern));
  } else {
    result = static_cast<int32_t>(pattern);
  }
  bool fits = true;
  if (n.ended_by == '&') {
    // The value with its sign must be a signed 32-bit integer.
    fits = n.any_digit && !n.too_long && n.value <= (n.negative ? 0x80000000u : 0x7FFFFFFFu);
  } else if (n.ended_by == '%') {
    fits = n.any_digit && !n.too_long && result >= -32768 && result <= 32767;
  }
  if (!fits) {
    r.error = err::kTypeMismatch;
    return r;
  }
  const bool negative = result < 0;
  const uint32_t magnitude =
      negative ? 0u - static_cast<uint32_t>(result) : static_cast<uint32_t>(result);
  r.bits = extended::double_bits(extended::of_integer(magnitude, negative));
  return r;
}

// The whole reading of bytes[0 .. length): the leading blanks, tabs and line
// feeds skipped, then a radix-prefixed number after "&", a decimal one
// otherwise.
constexpr Reading of_bytes(const uint8_t* bytes, int32_t length) {
  int32_t i = 0;
  while (i < length && lex::is_leading_blank(bytes[i])) ++i;
  if (i < length && bytes[i] == '&') return radix(lex::radix(bytes + i + 1, length - i - 1));
  return decimal(lex::decimal(bytes + i, length - i));
}

}  // namespace number::value
