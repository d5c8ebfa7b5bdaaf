// The number reading, the product by 60, the rounding to a 32-bit integer
// and the integer's text: named cases, end to end as the sixth field and on
// the operations themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "fake/fake_dos.h"
#include "support/errors.h"
#include "support/number.h"
#include "support/text.h"

namespace {

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// --- the sixth field, through the whole program ---

struct FieldCase {
  std::string field;
  std::string seconds;  // written into the line, or empty for an error
  uint16_t error = 0;
  std::string site = "00B4";  // where the report places an error
};

const char* message(uint16_t code) {
  switch (code) {
    case err::kOverflow:
      return "Overflow";
    case err::kTypeMismatch:
      return "Type mismatch";
    default:
      return "?";
  }
}

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.field);
}

class SixthField : public testing::TestWithParam<FieldCase> {};

TEST_P(SixthField, IsConvertedOrRefused) {
  const FieldCase& c = GetParam();
  const std::string line = "a b c d e " + c.field + " x\r\nsecond\r\n";
  fake::FakeDos dos;
  dos.tail = " f.txt";
  dos.add_file("F.TXT", line);
  const int status = fake::run_program(dos);
  if (c.error == 0) {
    EXPECT_EQ(status, 0) << dos.out;
    EXPECT_EQ(dos.file("F.TXT"), "a b c d e " + c.seconds + " x\r\n");
    EXPECT_EQ(dos.out, "");
  } else {
    EXPECT_EQ(status, 2);
    EXPECT_EQ(dos.out, std::string("\r\n") + message(c.error) +
                           " in module TEMVARO  at address 1000:" + c.site + "\r\n");
    EXPECT_EQ(dos.file("F.TXT"), line);  // the target keeps its contents
  }
  EXPECT_EQ(dos.open_handles(), 0);
}

const FieldCase kFields[] = {
    {"45", "2700"},
    {"1.5", "90"},
    {"0.0083", "0"},
    {"0.0084", "1"},
    {"0.375", "22"},               // 22.5 to the even 22
    {"0.625", "38"},               // 37.5 to the even 38
    {"0.09166666666666666", "5"},  // the exact product lies just below 5.5
    {"0.10833333333333334", "7"},  // just above 6.5
    {"-1.5", "-90"},
    {"1E3", "60000"},
    {"1e3", "60000"},
    {"1d3", "60000"},
    {"1E+3", "60000"},
    {"1E", "60"},
    {"12abc", "720"},
    {"", "0"},
    {"abc", "0"},
    {"-", "0"},
    {"--5", "0"},
    {"E5", "0"},
    {"1.2.3", "72"},
    {".5", "30"},
    {"12%", "720"},
    {"1.5%", "", err::kTypeMismatch},
    {"40000%", "", err::kTypeMismatch},
    {"40000&", "2400000"},
    {"&H10", "960"},
    {"&HFFFF", "-60"},
    {"&O17", "900"},
    {"&17", "900"},
    {"35791394.1", "2147483646"},
    {"35791394.125", "", err::kOverflow, "00B6"},
    {"-35791394.125", "-2147483648"},
    {"1E400", "", err::kOverflow},
    {"1E99999", "", err::kOverflow},
    {"1E-400", "0"},
    {"0E99999", "0"},
    // Further edges.
    {"1234567.89012345678999", "74074073"},  // past 18 digits as if zeros: ...678 x 60 = ...4.07
    {"1\t5", "900"},                         // a tab inside is ignored
    {"-0.00001", "0"},                       // -0.0006 rounds to 0, no "-"
    {"1E-99999", "0"},
    {"%", "", err::kTypeMismatch},
    {"-&", "", err::kTypeMismatch},
    {"&H8000", "-1966080"},
    {"&HFFFF&", "3932100"},
    {"&H123456789%", "", err::kTypeMismatch},
};

INSTANTIATE_TEST_SUITE_P(Number, SixthField, testing::ValuesIn(kFields));

// --- number_of_text on its own ---

struct Read {
  uint16_t error;
  double value;
};

Read read_text(const std::string& s) {
  fake::FakeDos dos;
  double value = -12345;
  const uint16_t error = fake::run_in_frame(dos, [&] {
    const text::Constant t = text::constant(s.data(), static_cast<int16_t>(s.size()));
    value = number::number_of_text(t);
    EXPECT_EQ(text::temps_alive(), 0);
    EXPECT_EQ(text::bytes_in_use(), 0);  // the working copy was given back
  });
  return {error, value};
}

double nearest(const char* decimal) {
  return std::strtod(decimal, nullptr);
}

struct ValueCase {
  std::string text;
  double value;
  uint16_t error = 0;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.text);
}

class NumberOfText : public testing::TestWithParam<ValueCase> {};

TEST_P(NumberOfText, ReadsTheValue) {
  const ValueCase& c = GetParam();
  const Read r = read_text(c.text);
  EXPECT_EQ(r.error, c.error);
  if (c.error == 0) {
    EXPECT_EQ(bits_of(r.value), bits_of(c.value)) << r.value << " for " << c.value;
  }
}

const std::string k254Zeros(254, '0');

const ValueCase kValues[] = {
    // Blanks, tabs, line feeds and carriage returns.
    {" \t\n12", 12},
    {"1 2", 12},
    {"- 5", -5},
    {"1 e 3", 1000},
    {"1\r\n2", 12},
    {"\r5", 5},
    {"\r&H10", 0, err::kTypeMismatch},  // after a CR "&" is no prefix but a type letter
    {" &H10", 16},
    {"12 %", 12},
    {"1.5 %", 0, err::kTypeMismatch},
    // Sign, points and the exponent.
    {"+5", 5},
    {"+-5", 0},
    {"-0", 0.0},  // +0, not -0
    {"-0.0E5", 0.0},
    {"-1E-400", -0.0},  // a negative underflow is -0
    {"1-2", 1},
    // A second point ends the number: after a digit it is the byte that
    // ended it; with no digit before it, it is taken and the next byte is.
    {"0..5", 0},
    {"..5", 0},
    {"..%", 0, err::kTypeMismatch},
    {"..E%", 0},  // no exponent after the second point
    {". .5", 0},
    {"1E+-3", 1},
    {"1E3.5", 1000},
    {"1D-2", 0.01},
    {"1E0000000000000000000000000003", 1000},
    {"1E32767", 0, err::kOverflow},
    {"0.0000000000000000000000000001E32767", 0, err::kOverflow},
    {"1E-32768", 0},
    // Digits past the 18th significant one count as zeros.
    {"1234567890123456789", nearest("1234567890123456780")},
    {"0.000123456789012345678999", nearest("0.000123456789012345678")},
    {"99999999999999999999", nearest("99999999999999999900")},
    // The steps' own rounding: one below the nearest double.
    {"0.092072170884", std::nextafter(nearest("0.092072170884"), 0.0)},
    // Type letters.
    {"32767%", 32767},
    {"-32768%", -32768},
    {"32768%", 0, err::kTypeMismatch},
    {"-32769%", 0, err::kTypeMismatch},
    {"000000000000000000000000012%", 12},
    {"2147483647&", 2147483647},
    {"-2147483648&", -2147483648.0},
    {"2147483648&", 0, err::kTypeMismatch},
    {"99999999999999999999&", 0, err::kTypeMismatch},
    {"-%", 0, err::kTypeMismatch},
    {"+%", 0, err::kTypeMismatch},
    {"5.%", 0, err::kTypeMismatch},
    {"1E2%", 0, err::kTypeMismatch},
    {"E%", 0, err::kTypeMismatch},
    {"1E400%", 0, err::kTypeMismatch},  // the type letter is tested first
    {"0.1!", 0.1},                      // "!" keeps the full double
    {"0.1#", 0.1},
    // The 255 bytes examined.
    {k254Zeros + "5", 5},
    {k254Zeros + "05", 0},
    {"\r" + k254Zeros + "5", 0},     // a CR counts towards the 255 bytes
    {"1" + k254Zeros + "%", 1e254},  // the "%" lies past the bytes examined
    {std::string("5\0%", 3), 5},     // a NUL ends the number like any other byte
    // Subnormals and the top of the range.
    {"4.9406564584124654E-324", std::numeric_limits<double>::denorm_min()},
    {"2.4703282292062328E-324", std::numeric_limits<double>::denorm_min()},
    {"2.4703282292062327E-324", 0},
    {"-2.4703282292062327E-324", -0.0},
    {"2.2250738585072014E-308", std::numeric_limits<double>::min()},
    {"2.2250738585072009E-308", nearest("2.2250738585072009E-308")},
    {"1.7976931348623157E308", std::numeric_limits<double>::max()},
    {"1.7976931348623158E308", std::numeric_limits<double>::max()},
    {"1.7976931348623159E308", 0, err::kOverflow},
    // Radix-prefixed numbers.
    {"&h10", 16},
    {"&o17", 15},
    {"&H8000", -32768},
    {"&H7FFF%", 32767},
    {"&H10000", 65536},
    {"&H10000%", 0, err::kTypeMismatch},
    {"&HFFFFFFFF", -1},
    {"&HFFFFFFFF%", -1},
    {"&HFFFFFFFF&", 0, err::kTypeMismatch},
    {"&HFFFF&", 65535},
    {"&H7FFFFFFF&", 2147483647},
    {"&H80000000&", 0, err::kTypeMismatch},
    {"&H-80000000&", -2147483648.0},
    {"&H-1", -1},
    {"&-17", -15},
    {"&H1 0", 1},  // nothing is ignored inside
    {"&H 10", 0},
    {"&8", 0},
    {"&", 0},
    {"&H", 0},
    {"&%", 0, err::kTypeMismatch},
    {"&H&", 0, err::kTypeMismatch},
    {"&H-%", 0, err::kTypeMismatch},
    {"&H!", 0},
    {"&37777777777", -1},
    {"&H00000000000010", 16},
    {"&H" + k254Zeros + "1", 1},
    {"&H" + k254Zeros + "01", 0},
    {"&" + k254Zeros + "1", 1},
    // Digits past 32 bits: the last digit taken is the one that overflowed;
    // the value is the low 32 bits of the digits taken.
    {"&H123456789", 0x23456789},
    {"&H1234567890%", 0x23456789},  // the "%" is not the next byte
    {"&H123456789&", 0, err::kTypeMismatch},
    {"&H-123456789", -0x23456789},
    {"&40000000000", 0},
    {"&H10000FFFF", 65535},  // counts as 32 bits, not as a 16-bit pattern
};

INSTANTIATE_TEST_SUITE_P(Number, NumberOfText, testing::ValuesIn(kValues));

TEST(NumberOfTextStore, ReadsTheGreatestLength) {
  const std::string s = std::string(32766, ' ') + "7";
  EXPECT_EQ(read_text(s).value, 7);
  // Only 255 digits are examined.
  EXPECT_EQ(read_text(std::string(32767, '7')).value, read_text(std::string(255, '7')).value);
}

TEST(NumberOfTextStore, NeedsASlotAndRoomForTheCopy) {
  fake::FakeDos dos;
  // No free intermediate slot, even for the empty text.
  EXPECT_EQ(fake::run_in_frame(dos,
                               [] {
                                 for (int i = 0; i < text::kIntermediateSlots; ++i) {
                                   text::make_temp(1);
                                 }
                                 number::number_of_text(text::constant(""));
                               }),
            err::kFormulaTooComplex);
  // No room: a store of 16 bytes holds a text of 7 but not its 8-byte copy.
  EXPECT_EQ(fake::run_in_frame(dos,
                               [] {
                                 text::setup(16);
                                 text::Temp t = text::make_temp(7);
                                 std::memcpy(text::temp_bytes(t), "1234567", 7);
                                 number::number_of_text(t);
                               }),
            err::kOutOfStringSpace);
}

TEST(NumberOfTextStore, ReadsAnIntermediateTextMovedByTheCopy) {
  fake::FakeDos dos;
  double value = 0;
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 text::setup(36);
                                 const text::Temp gap = text::make_temp(2);
                                 const text::Temp t = text::make_temp(14);
                                 std::memcpy(text::temp_bytes(t), "12345678901234", 14);
                                 text::release(gap);
                                 // The copy does not fit above: the store is
                                 // compacted and the argument moves down.
                                 value = number::number_of_text(t);
                                 EXPECT_EQ(text::temps_alive(), 0);  // consumed
                                 EXPECT_EQ(text::bytes_in_use(), 0);
                               }),
            0);
  EXPECT_EQ(value, 12345678901234.0);
}

// --- the extended format's stages on their own ---

TEST(NumberStages, ProductsRoundToNearestTiesToEven) {
  using number::Extended;
  using number::extended::multiply;
  const Extended three_quarters{0xC000000000000000ULL, 0, false};  // 1.5
  // 1.5 x (1 + 2^-63) = 1.5 + 1.5 x 2^-63: exactly half-way, the kept
  // significand ...01 is odd and goes up to ...02.
  Extended p = multiply(three_quarters, Extended{0x8000000000000001ULL, 0, false});
  EXPECT_EQ(p.significand, 0xC000000000000002ULL);
  EXPECT_EQ(p.exponent, 0);
  // 1.5 x (1 + 3 x 2^-63): half-way above ...04, which is even and stays.
  p = multiply(three_quarters, Extended{0x8000000000000003ULL, 0, true});
  EXPECT_EQ(p.significand, 0xC000000000000004ULL);
  EXPECT_TRUE(p.negative);
  // A carry out of the top: (2 - 2^-63)^2 rounds up to 4.
  p = multiply(Extended{~0ULL, 0, false}, Extended{~0ULL, 0, false});
  EXPECT_EQ(p.significand, 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ(p.exponent, 1);
  p = multiply(Extended{~0ULL, 0, false}, Extended{0x8000000000000001ULL, 0, false});
  EXPECT_EQ(p.significand, 0x8000000000000000ULL);  // 2 - 2^-63 + 2^-63 - 2^-126 rounds to 2
  EXPECT_EQ(p.exponent, 1);
}

TEST(NumberStages, TheOverflowBoundAndTheFinalRounding) {
  using number::Extended;
  using number::extended::beyond_double;
  using number::extended::double_bits;
  // The bound is half-way between the largest double and 2^1024.
  EXPECT_TRUE(beyond_double({0xFFFFFFFFFFFFFC00ULL, 1023, false}));
  EXPECT_TRUE(beyond_double({0x8000000000000000ULL, 1024, false}));
  EXPECT_FALSE(beyond_double({0xFFFFFFFFFFFFFBFFULL, 1023, false}));
  EXPECT_EQ(double_bits({0xFFFFFFFFFFFFFBFFULL, 1023, false}), 0x7FEFFFFFFFFFFFFFULL);
  EXPECT_EQ(double_bits({~0ULL, 1022, false}), 0x7FE0000000000000ULL);  // up into 2^1023
  // Below the normal range: one rounding, straight to the subnormal unit.
  EXPECT_EQ(double_bits({0x8000000000000000ULL, -1075, false}), 0u);  // half of 2^-1074: even 0
  EXPECT_EQ(double_bits({0x8000000000000001ULL, -1075, false}), 1u);
  EXPECT_EQ(double_bits({0xC000000000000000ULL, -1074, false}), 2u);  // 1.5 units: even 2
  EXPECT_EQ(double_bits({~0ULL, -1076, false}), 0u);                  // below half a unit
  EXPECT_EQ(double_bits({0x8000000000000000ULL, -1075, true}), 0x8000000000000000ULL);  // -0
  // 2^-1022 x (1 - 2^-64): rounds up into the smallest normal.
  EXPECT_EQ(double_bits({~0ULL, -1023, false}), 0x0010000000000000ULL);
  // Rounded once, at the subnormal unit (13 bits dropped here), where a first
  // rounding to 53 bits and a second one would land on a tie and go the
  // other way.
  EXPECT_EQ(double_bits({0x8000000000001001ULL, -1024, false}), 0x0004000000000001ULL);
  EXPECT_EQ(double_bits({0x8000000000002FFFULL, -1024, false}), 0x0004000000000001ULL);
}

// --- the product and the rounding ---

number::Extended extended_of(double v) {
  // v is a multiple of 1/2 here: 2v is an integer, held exactly.
  const double twice = std::fabs(v) * 2;
  number::Extended x = number::extended::of_integer(static_cast<uint64_t>(twice), v < 0);
  if (x.significand != 0) x.exponent -= 1;
  return x;
}

TEST(RoundToInt32, HalvesGoToEvenAndTheRangeIsTestedAfterRounding) {
  struct Case {
    double value;
    int32_t rounded;
    uint16_t error;
  };
  const Case cases[] = {
      {22.5, 22, 0},
      {37.5, 38, 0},
      {-2.5, -2, 0},
      {0.5, 0, 0},
      {-0.5, 0, 0},
      {1.5, 2, 0},
      {2147483646.5, 2147483646, 0},
      {2147483647.0, 2147483647, 0},
      {2147483647.5, 0, err::kOverflow},
      {-2147483648.5, -2147483647 - 1, 0},
      {-2147483649.0, 0, err::kOverflow},
      {1e30, 0, err::kOverflow},
      {-1e30, 0, err::kOverflow},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    int32_t got = 12345;
    const number::Extended x =
        std::fabs(c.value) < 1e20 ? extended_of(c.value) : number::times_60(c.value);
    const uint16_t error = fake::run_in_frame(dos, [&] { got = number::round_to_int32(x); });
    EXPECT_EQ(error, c.error) << c.value;
    if (c.error == 0) {
      EXPECT_EQ(got, c.rounded) << c.value;
    }
  }
}

TEST(RoundToInt32, SmallMagnitudesGiveZero) {
  fake::FakeDos dos;
  const double denorm = std::numeric_limits<double>::denorm_min();
  for (double v : {0.0, -0.0, denorm, -denorm, 0.49999999999999994 / 60, -0.008}) {
    int32_t got = 1;
    EXPECT_EQ(fake::run_in_frame(dos, [&] { got = number::round_to_int32(number::times_60(v)); }),
              0);
    EXPECT_EQ(got, 0) << v;
  }
}

TEST(Times60, IsExact) {
  // 60x for x with a full 53-bit significand: 57 bits, held whole.
  const double x = 0.09166666666666666;
  const number::Extended p = number::times_60(x);
  long double exact = static_cast<long double>(x) * 60;  // exact in any 64-bit significand
  int e = 0;
  const long double m = std::frexp(exact, &e);
  if (std::numeric_limits<long double>::digits >= 64) {
    EXPECT_EQ(p.significand, static_cast<uint64_t>(std::ldexp(m, 64)));
    EXPECT_EQ(p.exponent, e - 1);
  }
  EXPECT_LT(p.significand, 0xB000000000000000ULL);  // below 5.5 = 0xB000... x 2^-61
  EXPECT_EQ(p.exponent, 2);
  // The largest double and the smallest subnormal.
  const number::Extended big = number::times_60(std::numeric_limits<double>::max());
  EXPECT_EQ(big.significand, ((uint64_t{1} << 53) - 1) * 60 << 5);
  EXPECT_EQ(big.exponent, 1023 + 6);
  const number::Extended tiny = number::times_60(-std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.significand, uint64_t{60} << 58);
  EXPECT_EQ(tiny.exponent, -1074 + 5);
  EXPECT_TRUE(tiny.negative);
}

// --- the integer's text ---

TEST(TextOfInt32, SignByteAndDigits) {
  struct Case {
    int32_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, " 0"},
      {7, " 7"},
      {-90, "-90"},
      {2147483647, " 2147483647"},
      {-2147483647 - 1, "-2147483648"},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    std::string got;
    EXPECT_EQ(fake::run_in_frame(dos,
                                 [&] {
                                   const text::Temp t = number::text_of_int32(c.n);
                                   got.assign(reinterpret_cast<const char*>(text::temp_bytes(t)),
                                              static_cast<std::size_t>(text::temp_length(t)));
                                 }),
              0);
    EXPECT_EQ(got, c.text);
  }
  fake::FakeDos dos;
  EXPECT_EQ(fake::run_in_frame(dos,
                               [] {
                                 for (int i = 0; i < text::kIntermediateSlots; ++i) {
                                   text::make_temp(1);
                                 }
                                 number::text_of_int32(5);
                               }),
            err::kFormulaTooComplex);
}

}  // namespace
