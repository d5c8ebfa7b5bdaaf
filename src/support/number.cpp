#include "support/number.h"

#include <bit>

#include "support/errors.h"
#include "support/frame.h"

namespace number {
namespace {

// Shifts right by n (0..63), rounding to nearest, ties to even; n of 64 or more
// gives the rounding of a value below one half or exactly a half of the unit.
struct Split {
  uint64_t whole;
  bool above_half;
  bool exactly_half;
};

Split split_at(uint64_t value, int n) {
  if (n <= 0) return {value, false, false};
  if (n > 64) return {0, false, false};
  const uint64_t whole = n == 64 ? 0 : value >> n;
  const uint64_t rest = n == 64 ? value : value & ((uint64_t{1} << n) - 1);
  const uint64_t half = uint64_t{1} << (n - 1);
  return {whole, rest > half, rest == half};
}

}  // namespace

double number_of_text(text::Ref t) {
  // Plain decimal numbers: optional sign, digits, an optional point.
  const int16_t length = t.length();
  const uint8_t* b = t.bytes();
  int i = 0;
  while (i < length && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n')) ++i;
  bool negative = false;
  if (i < length && (b[i] == '+' || b[i] == '-')) negative = b[i++] == '-';
  double value = 0;
  double scale = 1;
  bool point = false;
  for (; i < length; ++i) {
    if (b[i] == '.' && !point) {
      point = true;
    } else if (b[i] >= '0' && b[i] <= '9') {
      value = value * 10 + (b[i] - '0');
      if (point) scale *= 10;
    } else {
      break;
    }
  }
  t.consume();
  value /= scale;
  return negative ? -value : value;
}

Extended times_60(double x) {
  const auto bits = std::bit_cast<uint64_t>(x);
  Extended r;
  r.negative = (bits >> 63) != 0;
  const auto biased = static_cast<int32_t>((bits >> 52) & 0x7FF);
  uint64_t significand = bits & ((uint64_t{1} << 52) - 1);
  int32_t exponent = 0;  // value = significand x 2^(exponent)
  if (biased == 0) {
    if (significand == 0) return r;
    exponent = -1074;
  } else {
    significand |= uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  // At most 53 bits times 6 bits: the product fits in 64 bits, exactly.
  uint64_t product = significand * 60;
  // Normalise so that bit 63 is set: value = product x 2^(exponent), and the
  // extended value is significand x 2^(e - 63).
  const int lead = std::countl_zero(product);
  product <<= lead;
  r.significand = product;
  r.exponent = exponent - lead + 63;
  return r;
}

int32_t round_to_int32(const Extended& x) {
  if (x.significand == 0) return 0;
  // value = significand x 2^(exponent - 63)
  const int32_t shift = 63 - x.exponent;
  if (shift < 0) frame::raise_error(err::kOverflow);
  const Split s = split_at(x.significand, shift);
  uint64_t n = s.whole;
  if (s.above_half || (s.exactly_half && (n & 1) != 0)) ++n;
  if (x.negative) {
    if (n > uint64_t{0x80000000}) frame::raise_error(err::kOverflow);
    return static_cast<int32_t>(-static_cast<int64_t>(n));
  }
  if (n > uint64_t{0x7FFFFFFF}) frame::raise_error(err::kOverflow);
  return static_cast<int32_t>(n);
}

text::Temp text_of_int32(int32_t n) {
  uint8_t digits[11];
  int count = 0;
  uint32_t magnitude = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  do {
    digits[count++] = static_cast<uint8_t>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const text::Temp result = text::make_temp(static_cast<int16_t>(count + 1));
  uint8_t* out = text::temp_bytes(result);
  out[0] = n < 0 ? '-' : ' ';
  for (int i = 0; i < count; ++i) out[1 + i] = digits[count - 1 - i];
  return result;
}

}  // namespace number
