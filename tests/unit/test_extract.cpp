#include <gtest/gtest.h>

#include <string>

#include "fake/fake_dos.h"
#include "tool/extract.h"

namespace {

struct Located {
  int16_t start;
  int16_t length;
};

// EXTRACT on line and delimiter, start preset to 99 so that an untouched
// start shows.
Located locate(const std::string& line, const std::string& delimiter, int16_t field) {
  Located r{99, 99};
  fake::FakeDos dos;
  const uint16_t code = fake::run_in_frame(dos, [&] {
    static text::Text l;
    static text::Text d;
    text::assign(l, text::constant(line.data(), static_cast<int16_t>(line.size())));
    text::assign(d, text::constant(delimiter.data(), static_cast<int16_t>(delimiter.size())));
    const int16_t number = field;
    extract::EXTRACT(l, d, number, r.start, r.length);
    EXPECT_EQ(number, field);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text::Ref(l).bytes()),
                          static_cast<size_t>(text::text_length(l))),
              line);
    EXPECT_EQ(text::temps_alive(), 0);
  });
  EXPECT_EQ(code, 0) << dos.out;
  return r;
}

TEST(Extract, WorkedTable) {
  const struct {
    const char* line;
    int16_t start;
    int16_t length;
  } cases[] = {
      {"a b c d e 45 x", 11, 2},
      {"a b c d e 45", 11, 2},
      {"a b c d e ", 11, 0},
      {"a  b c d e f", 10, 1},
      {"a b c", 5, 0},
      {"hello", 1, 0},
      {"", 1, 0},
  };
  for (const auto& c : cases) {
    const Located r = locate(c.line, " ", 6);
    EXPECT_EQ(r.start, c.start) << '"' << c.line << '"';
    EXPECT_EQ(r.length, c.length) << '"' << c.line << '"';
  }
}

TEST(Extract, InvalidRequestsLeaveStartUntouched) {
  for (const int16_t field : {int16_t{0}, int16_t{-1}, int16_t{-32768}}) {
    const Located r = locate("a b c", " ", field);
    EXPECT_EQ(r.start, 99);
    EXPECT_EQ(r.length, -1);
  }
  const Located r = locate("a b c", "", 2);
  EXPECT_EQ(r.start, 99);
  EXPECT_EQ(r.length, -1);
}

TEST(Extract, FieldsAndDelimiters) {
  // Field 1 without a delimiter is the whole text.
  Located r = locate("hello", " ", 1);
  EXPECT_EQ(r.start, 1);
  EXPECT_EQ(r.length, 5);
  // A two-byte delimiter is skipped whole.
  r = locate("ab, cd, ef", ", ", 2);
  EXPECT_EQ(r.start, 5);
  EXPECT_EQ(r.length, 2);
  // A delimiter at position 1 makes field 1 empty.
  r = locate(" x", " ", 1);
  EXPECT_EQ(r.start, 1);
  EXPECT_EQ(r.length, 0);
  // A tab is no blank.
  r = locate("a\tb c", " ", 2);
  EXPECT_EQ(r.start, 5);
  EXPECT_EQ(r.length, 1);
}

// The search position is worked out in signed 16-bit arithmetic: past a
// delimiter in the last byte of a text of 32,767 bytes it wraps to -32,768,
// and the next search raises error 5 in EXTRACT's own module.
TEST(Extract, SixteenBitWrapFailsInsideTheFieldLocator) {
  fake::FakeDos dos;
  static const std::string line = std::string(32766, 'a') + " ";
  EXPECT_EQ(fake::run_in_frame(dos,
                               [] {
                                 static text::Text l;
                                 static text::Text d;
                                 text::assign(l, text::constant(line.data(), 32767));
                                 text::assign(d, text::constant(" "));
                                 frame::call_site(0x0999);
                                 const int16_t field = 3;
                                 int16_t start = 0;
                                 int16_t length = 0;
                                 extract::EXTRACT(l, d, field, start, length);
                               }),
            5);
  EXPECT_EQ(dos.out, "\r\nIllegal function call in module EXTRACT  at address 1100:0024\r\n");
}

TEST(Extract, RunsAsItsOwnModule) {
  fake::FakeDos dos;
  fake::run_in_frame(dos, [&] {
    static text::Text l;
    static text::Text d;
    text::assign(l, text::constant("a b"));
    text::assign(d, text::constant(" "));
    const frame::ModuleDescriptor* before = frame::enter_module(nullptr);
    frame::enter_module(before);
    int16_t s = 0;
    int16_t n = 0;
    const int16_t field = 2;
    extract::EXTRACT(l, d, field, s, n);
    EXPECT_EQ(frame::enter_module(before), before) << "the caller's module is current again";
  });
}

}  // namespace
