#include "support/number.h"

#include <bit>

#include "support/errors.h"
#include "support/frame.h"
#include "support/number_value.h"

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
  // The working copy: the text and a NUL byte. A text of the greatest length
  // gets a copy of its own length, which takes the same room in the store
  // (blocks are padded to even) and is all that is ever read.
  const int16_t length = t.length();
  const auto copy_length =
      static_cast<int16_t>(length < text::kMaxLength ? length + 1 : text::kMaxLength);
  const text::Temp copy = text::make_temp(copy_length);
  // Making the copy may have moved the argument's bytes: fetch them now.
  uint8_t* bytes = text::temp_bytes(copy);
  const uint8_t* from = t.bytes();
  for (int16_t i = 0; i < length; ++i) bytes[i] = from[i];
  if (length < copy_length) bytes[length] = 0;

  const value::Reading r = value::of_bytes(bytes, length);
  text::release(copy);
  t.consume();
  if (r.error != 0) frame::raise_error(r.error);
  return r.value();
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
