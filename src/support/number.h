// Reading numbers from text, the product by 60, and integers as text.
//
// Reals are IEEE 754 doubles; where the reading and the product work in the
// 80-bit extended format (a 64-bit significand, rounding to nearest, ties to
// even), that format is computed in software, so that every result is the
// same on every CPU.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace number {

// A value of the 80-bit extended format: (-1)^negative x significand x
// 2^(exponent - 63). A nonzero normal value has bit 63 of the significand set;
// zero has a significand of 0.
struct Extended {
  uint64_t significand = 0;
  int32_t exponent = 0;
  bool negative = false;
};

// Reads a decimal number (or, after "&", a hexadecimal or octal one) from the
// start of t; 0 when t does not begin with a number. Errors 6, 13, 16, 14.
double number_of_text(text::Ref t);

// x times 60 in the extended format; exact, since a double has at most 53
// significant bits and 60 has 4.
Extended times_60(double x);

// The nearest signed 32-bit integer, half-way values to the even one; error 6
// outside the range, tested after the rounding.
int32_t round_to_int32(const Extended& x);

// A sign byte (a blank, or "-") and the decimal digits of n: 2 to 11 bytes,
// an intermediate text. Errors 16, 14.
text::Temp text_of_int32(int32_t n);

}  // namespace number
