// Reading numbers from text, the product by 60, and integers as text.
//
// Reals are IEEE 754 doubles; where the reading and the product work in the
// 80-bit extended format (a 64-bit significand, rounding to nearest, ties to
// even), that format is computed in software, so that every result is the
// same on every CPU.
#pragma once

#include <cstdint>

#include "support/number_extended.h"
#include "support/text.h"

namespace number {

// Reads a decimal number (or, after "&", a hexadecimal or octal one) from the
// start of t; 0 when t does not begin with a number. It reads a working copy
// of t (t and a NUL byte) taken from the text store, and gives it back before
// it returns; an intermediate t is consumed. Errors 6, 13, and 16, 14 when the
// store has no slot or no room for the copy.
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
