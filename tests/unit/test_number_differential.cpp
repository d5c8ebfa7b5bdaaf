// The number reading against an independent reference that computes the
// extended format with the hardware's 80-bit long double, over inputs from a
// fixed seed: random decimal texts and texts built on the edges (ties and
// near-ties of both roundings, the exponent clamps, the subnormal range, 18
// to 20 significant digits).
//
// TEMVARO_NUMBER_INPUTS sets how many inputs (a short run by default; the
// "slow" CTest label runs a million).
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "fake/fake_dos.h"
#include "support/number.h"
#include "support/number_value.h"
#include "unit/number_reference.h"

namespace {

using Rng = std::mt19937_64;
__extension__ typedef unsigned __int128 Wide;  // exact products, in the test only

std::size_t input_count() {
  const char* v = std::getenv("TEMVARO_NUMBER_INPUTS");
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : 20000;
}

uint64_t below(Rng& rng, uint64_t n) {
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}
bool chance(Rng& rng, int percent) {
  return below(rng, 100) < static_cast<uint64_t>(percent);
}

std::string random_digits(Rng& rng, std::size_t n, bool nonzero_first) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += static_cast<char>('0' + ((i == 0 && nonzero_first) ? 1 + below(rng, 9) : below(rng, 10)));
  }
  return s;
}

std::string exponent_text(Rng& rng, long e) {
  static const char kLetters[] = "EeDd";
  std::string s(1, kLetters[below(rng, 4)]);
  if (e < 0) {
    s += '-';
  } else if (chance(rng, 30)) {
    s += '+';
  }
  return s + std::to_string(e < 0 ? -e : e);
}

// A mantissa of the given digits with a point somewhere (or none), a sign,
// an exponent that puts the value near 10^target, and now and then an
// ignored blank, tab, line feed or carriage return.
std::string decimal_text(Rng& rng, const std::string& digits, long target) {
  std::string s;
  if (chance(rng, 20)) s += chance(rng, 50) ? '-' : '+';
  const std::size_t point = below(rng, digits.size() + 2);  // digits.size() + 1: none
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == point) s += '.';
    s += digits[i];
  }
  if (point == digits.size()) s += '.';
  const long before = static_cast<long>(std::min(point, digits.size()));
  if (target != LONG_MIN) s += exponent_text(rng, target - before);
  if (chance(rng, 5)) {
    static const char kIgnored[] = " \t\n\r";
    s.insert(below(rng, s.size() + 1), 1, kIgnored[below(rng, 4)]);
  }
  return s;
}

std::string printed(long double v, int significant) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%.*Le", significant - 1, v);
  return buffer;
}

// The last mantissa digit of a printed value moved by one, either way.
std::string nudged(Rng& rng, std::string s) {
  const std::size_t e = s.find('e');
  char& last = s[e - 1];
  if (last > '0' && (last == '9' || chance(rng, 50))) {
    --last;
  } else {
    ++last;
  }
  return s;
}

// Half-way between a double and the next one, printed with 17 to 25
// significant digits, sometimes nudged by one in the last digit.
std::string near_half(Rng& rng, double y) {
  const long double next = std::nextafter(y, std::numeric_limits<double>::infinity());
  const long double half = (static_cast<long double>(y) + next) / 2;  // exact
  std::string s = printed(half, static_cast<int>(17 + below(rng, 9)));
  if (chance(rng, 50)) s = nudged(rng, s);
  return chance(rng, 10) ? "-" + s : s;
}

double random_double(Rng& rng) {
  const uint64_t bits = 1 + below(rng, 0x7FEFFFFFFFFFFFFFULL);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

double subnormal_edge(Rng& rng) {
  uint64_t bits = 0;
  switch (below(rng, 3)) {
    case 0:
      bits = 1 + below(rng, (uint64_t{1} << 52) - 1);  // any subnormal
      break;
    case 1:
      bits = 1 + below(rng, 16);  // the smallest ones
      break;
    default:
      bits = (uint64_t{1} << 52) - 8 + below(rng, 16);  // around the smallest normal
  }
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Integers whose exact value is a double's half-way point, or one unit of
// the 18 kept digits either side: 18-digit ones, and 20-digit ones that end
// in 00 (so that all their significant digits are kept), written plainly or
// with an exponent.
std::string integer_tie(Rng& rng) {
  const bool twenty = chance(rng, 50);
  uint64_t n = 0;
  while (true) {
    // An odd 54-bit multiple of 25 (for the 20-digit form) shifted left:
    // its lowest set bit lies just below a double's 53 bits.
    uint64_t m = (uint64_t{1} << 53) | below(rng, uint64_t{1} << 53) | 1;
    if (twenty) m -= m % 50 - 25;
    if ((m >> 53) != 1 || (m & 1) == 0) continue;
    const int shift = twenty ? 10 : static_cast<int>(3 + below(rng, 4));
    n = m << shift;
    if (twenty ? n >= 10000000000000000000ULL
               : (n >= 100000000000000000ULL && n < 1000000000000000000ULL)) {
      break;
    }
  }
  const uint64_t unit = twenty ? 100 : 1;
  switch (below(rng, 3)) {
    case 0:
      n -= unit;
      break;
    case 1:
      n += unit;
      break;
    default:
      break;
  }
  std::string s = std::to_string(n);
  if (twenty && chance(rng, 50)) s = s.substr(0, 18) + exponent_text(rng, 2);
  return s;
}

// 18-digit D and E = k (2 to 27) whose exact product D x 10^k has an odd part
// of 65 bits: the rounding of the last product to 64 bits is then a tie
// (the earlier products and factors are exact). Sometimes one more or less.
std::string product_tie(Rng& rng) {
  while (true) {
    const int k = static_cast<int>(2 + below(rng, 26));
    uint64_t five = 1;
    for (int i = 0; i < k; ++i) five *= 5;
    const auto five_bits = static_cast<int>(std::bit_width(five));
    const int odd_bits = 65 - five_bits + static_cast<int>(below(rng, 2));
    if (odd_bits < 2 || odd_bits > 60) continue;
    uint64_t odd = (uint64_t{1} << (odd_bits - 1)) | below(rng, uint64_t{1} << (odd_bits - 1)) | 1;
    const Wide product = static_cast<Wide>(odd) * five;
    if (product >> 65 != 0 || product >> 64 == 0) continue;
    uint64_t d = odd;
    while (d < 100000000000000000ULL) d <<= 1;
    if (d >= 1000000000000000000ULL) continue;
    if (chance(rng, 30)) d += chance(rng, 50) ? 1 : -1ULL;
    std::string s = std::to_string(d) + exponent_text(rng, k);
    return chance(rng, 10) ? "-" + s : s;
  }
}

std::string make_input(Rng& rng, std::size_t i) {
  switch (i % 8) {
    case 0:
    case 1: {  // random texts of 1 to 40 digits, points and exponents
      std::string digits(below(rng, 4) == 0 ? below(rng, 4) : 0, '0');
      digits += random_digits(rng, 1 + below(rng, 40), false);
      if (digits.size() > 40) digits.resize(40);
      const long target = chance(rng, 15) ? LONG_MIN : static_cast<long>(below(rng, 700)) - 360;
      return decimal_text(rng, digits, target);
    }
    case 2:
      return near_half(rng, random_double(rng));
    case 3:
      return chance(rng, 50) ? integer_tie(rng) : product_tie(rng);
    case 4: {  // the exponent's clamps, and values at the ends of the range
      const std::string digits = random_digits(rng, 1 + below(rng, 20), true);
      switch (below(rng, 4)) {
        case 0:
          return decimal_text(rng, digits, static_cast<long>(below(rng, 60)) - 380);
        case 1:
          return decimal_text(rng, digits, static_cast<long>(below(rng, 60)) + 290);
        case 2:
          return digits + exponent_text(rng, (chance(rng, 50) ? -1 : 1) *
                                                 static_cast<long>(32760 + below(rng, 20)));
        default:
          return digits + (chance(rng, 50) ? "E-" : "E") +
                 random_digits(rng, 6 + below(rng, 8), true);
      }
    }
    case 5: {  // the subnormal range and its ends
      const double y = subnormal_edge(rng);
      if (chance(rng, 60)) return near_half(rng, y);
      std::string s = printed(y, static_cast<int>(16 + below(rng, 6)));
      return chance(rng, 30) ? nudged(rng, s) : s;
    }
    case 6: {  // the top of the range and the overflow bound
      const uint64_t bits = 0x7FEFFFFFFFFFFFFEULL - below(rng, 4);
      double y;
      std::memcpy(&y, &bits, sizeof y);
      if (chance(rng, 40)) return near_half(rng, y);
      const long double bound = std::ldexp(static_cast<long double>(0xFFFFFFFFFFFFFC00ULL), 960);
      std::string s = printed(bound, static_cast<int>(17 + below(rng, 9)));
      if (chance(rng, 50)) return s;
      return nudged(rng, s);
    }
    default: {  // 18, 19 and 20 significant digits
      const std::string digits = random_digits(rng, 18 + below(rng, 3), true);
      return decimal_text(rng, digits, static_cast<long>(below(rng, 660)) - 330);
    }
  }
}

TEST(NumberDifferential, AgreesWithTheHardwareExtendedFormat) {
  if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit extended format";
  Rng rng(20240531);
  const std::size_t count = input_count();
  std::size_t mismatches = 0;
  std::size_t overflows = 0;
  std::size_t subnormals = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string s = make_input(rng, i);
    const reference::Result want = reference::read(s);
    const number::value::Reading got = number::value::of_bytes(
        reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
    overflows += want.error == 6 ? 1 : 0;
    subnormals +=
        (want.error == 0 && (want.bits & 0x7FF0000000000000ULL) == 0 && (want.bits << 1) != 0) ? 1
                                                                                               : 0;
    if (got.error != want.error || (want.error == 0 && got.bits != want.bits)) {
      if (++mismatches <= 10) {
        ADD_FAILURE() << "\"" << s << "\": got " << got.error << " " << std::hex << got.bits
                      << ", want " << std::dec << want.error << " " << std::hex << want.bits;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << count;
  // The edges were reached.
  if (count >= 10000) {
    EXPECT_GT(overflows, count / 200);
    EXPECT_GT(subnormals, count / 200);
  }
}

// The same inputs through the whole operation, with its working copy in the
// text store.
TEST(NumberDifferential, NumberOfTextAgreesOnASample) {
  if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit extended format";
  Rng rng(7);
  fake::FakeDos dos;
  std::size_t checked = 0;
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 for (std::size_t i = 0; i < 4000; ++i) {
                                   const std::string s = make_input(rng, i);
                                   const reference::Result want = reference::read(s);
                                   if (want.error != 0) continue;
                                   const text::Constant t =
                                       text::constant(s.data(), static_cast<int16_t>(s.size()));
                                   const double got = number::number_of_text(t);
                                   EXPECT_EQ(reference::bits_of(got), want.bits) << s;
                                   ++checked;
                                 }
                               }),
            0);
  EXPECT_GT(checked, 3000u);
}

}  // namespace
