// The 80-bit extended format, computed in software.
//
// A value is (-1)^negative x significand x 2^(exponent - 63), a 64-bit
// significand with its top bit set (zero: a significand of 0). Every
// operation rounds to the nearest value of the format, ties to even. The
// exponent range is never reached by the number reading (its values stay
// between about 10^-365 and 10^333), so the format's own limits and its
// subnormals play no part.
//
// Everything here builds for a 32-bit target without library help: 64-bit
// products are formed from 32-bit halves, and nothing divides a 64-bit value.
#pragma once

#include <bit>
#include <cstdint>

namespace number {

struct Extended {
  uint64_t significand = 0;
  int32_t exponent = 0;
  bool negative = false;
};

namespace extended {

// The exact 128-bit product of two 64-bit values.
struct Wide {
  uint64_t high;
  uint64_t low;
};

constexpr Wide multiply_wide(uint64_t a, uint64_t b) {
  const auto a0 = static_cast<uint32_t>(a);
  const auto a1 = static_cast<uint32_t>(a >> 32);
  const auto b0 = static_cast<uint32_t>(b);
  const auto b1 = static_cast<uint32_t>(b >> 32);
  const uint64_t p00 = uint64_t{a0} * b0;
  const uint64_t p01 = uint64_t{a0} * b1;
  const uint64_t p10 = uint64_t{a1} * b0;
  const uint64_t p11 = uint64_t{a1} * b1;
  // The middle column: three terms below 2^32 each, so no carry is lost.
  const uint64_t middle = (p00 >> 32) + static_cast<uint32_t>(p01) + static_cast<uint32_t>(p10);
  const uint64_t low = (middle << 32) | static_cast<uint32_t>(p00);
  const uint64_t high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  return {high, low};
}

// A nonnegative integer, exact (any 64-bit integer fits the significand).
constexpr Extended of_integer(uint64_t n, bool negative = false) {
  Extended x;
  x.negative = negative;
  if (n == 0) return x;
  const int lead = std::countl_zero(n);
  x.significand = n << lead;
  x.exponent = 63 - lead;
  return x;
}

// a x b, rounded to nearest, ties to even. Both operands are normal (or zero).
constexpr Extended multiply(const Extended& a, const Extended& b) {
  Extended r;
  r.negative = a.negative != b.negative;
  if (a.significand == 0 || b.significand == 0) return r;
  // The product of two significands in [2^63, 2^64) lies in [2^126, 2^128):
  // a x b = P x 2^(ea + eb - 126). Shifting P left until bit 127 is set
  // leaves the kept 64 bits in `high` and the dropped ones in `low`.
  Wide p = multiply_wide(a.significand, b.significand);
  int32_t exponent = a.exponent + b.exponent + 1;
  if ((p.high >> 63) == 0) {
    p.high = (p.high << 1) | (p.low >> 63);
    p.low <<= 1;
    exponent -= 1;
  }
  // Round on the dropped bits: above half up, exactly half to even.
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  uint64_t significand = p.high;
  if (p.low > kHalf || (p.low == kHalf && (significand & 1) != 0)) {
    significand += 1;
    if (significand == 0) {  // carried out of the top: 2^64 = 2^63 x 2
      significand = kHalf;
      exponent += 1;
    }
  }
  r.significand = significand;
  r.exponent = exponent;
  return r;
}

// |x| >= (2 - 2^-53) x 2^1023: the smallest magnitude that a rounding to a
// double takes to infinity. That bound is 0xFFFFFFFFFFFFFC00 x 2^(1023 - 63).
constexpr bool beyond_double(const Extended& x) {
  if (x.significand == 0) return false;
  if (x.exponent != 1023) return x.exponent > 1023;
  return x.significand >= 0xFFFFFFFFFFFFFC00ULL;
}

// The bits of x taken to the nearest double, ties to even, in one rounding:
// a magnitude below the normal range becomes subnormal or zero directly from
// the 64-bit significand. The sign is kept (so a negative underflow is -0).
// x must not be beyond_double.
constexpr uint64_t double_bits(const Extended& x) {
  const uint64_t sign = x.negative ? uint64_t{1} << 63 : 0;
  if (x.significand == 0) return sign;
  // A normal double keeps 53 bits, so 11 are dropped; below 2^-1022 the unit
  // stays 2^-1074 and one more bit is dropped for each binade lower.
  int32_t drop = 11;
  if (x.exponent < -1022) drop = 11 + (-1022 - x.exponent);
  if (drop > 64) return sign;  // below half the smallest subnormal
  uint64_t kept = drop == 64 ? 0 : x.significand >> drop;
  const uint64_t rest = drop == 64 ? x.significand : x.significand & ((uint64_t{1} << drop) - 1);
  const uint64_t half = uint64_t{1} << (drop - 1);
  if (rest > half || (rest == half && (kept & 1) != 0)) kept += 1;
  if (x.exponent < -1022) {
    // Units of 2^-1074: the bits are the count itself; a count of 2^52 is the
    // smallest normal, which the same bits encode.
    return sign | kept;
  }
  int32_t exponent = x.exponent;
  if (kept == uint64_t{1} << 53) {
    kept >>= 1;
    exponent += 1;
  }
  const int32_t biased = exponent + 1023;  // 1 ... 2046
  return sign | (static_cast<uint64_t>(biased) << 52) | (kept & ((uint64_t{1} << 52) - 1));
}

}  // namespace extended
}  // namespace number
