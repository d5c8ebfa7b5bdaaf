// Long first lines through the whole program: what the text store holds at
// each step decides which lines convert and which end with error 14.
#include <gtest/gtest.h>

#include <string>

#include "fake/fake_dos.h"

namespace {

const std::string kOutOfStringSpace =
    "\r\nOut of string space in module TEMVARO  at address 1000:00D2\r\n";
const std::string kNoRoomForTheChannel =
    "\r\nOut of memory in module TEMVARO  at address 1000:00E0\r\n";

// A line of `length` bytes: five fields of letters filling `before` bytes
// with their blanks, the sixth field, then, when bytes are left, a blank and
// a seventh field.
std::string line(int length, int before, const std::string& field = "45") {
  const int letters = before - 5;
  std::string s;
  for (int f = 0; f < 5; ++f) {
    const int n = letters / 5 + (f < letters % 5 ? 1 : 0);
    s.append(static_cast<size_t>(n), static_cast<char>('a' + f));
    s += ' ';
  }
  s += field;
  const int rest = length - static_cast<int>(s.size());
  if (rest > 0) {
    s += ' ';
    s.append(static_cast<size_t>(rest - 1), 'z');
  }
  return s;
}

std::string converted(std::string s, int before, const std::string& field = "45",
                      const std::string& seconds = "2700") {
  return s.replace(static_cast<size_t>(before), field.size(), seconds) + "\r\n";
}

struct Outcome {
  int status;
  std::string out;
  std::string file;
};

Outcome run(const std::string& contents) {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", contents);
  const int status = fake::run_program(dos);
  return {status, dos.out, dos.file("DATA.TXT")};
}

TEST(LongLines, TenThousandBytesConvert) {
  const std::string first = line(10000, 9990);
  ASSERT_EQ(first.size(), 10000u);
  const Outcome r = run(first + "\r\nsecond\r\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.file, converted(first, 9990));
}

TEST(LongLines, SixteenThousandFiveHundredEndAtTheSecondJoin) {
  // Five long fields, the sixth beginning at byte 16,006: the first line, the
  // part before the field, the part before with the seconds, and the whole new
  // line do not fit together.
  const std::string contents = line(16500, 16005) + "\r\nsecond\r\n";
  const Outcome r = run(contents);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kOutOfStringSpace);
  EXPECT_EQ(r.file, contents);
}

TEST(LongLines, LongestLinesThatConvert) {
  // With the file name DATA.TXT. A line whose sixth field comes late needs
  // about four times its length at the second join; the longest seconds
  // text, after a long part before the field, fills the store to its last
  // byte. A line whose sixth field comes first needs about three times its
  // length, and then the record of the channel that writes it out no longer
  // fits beside the line, its parts and the new line.
  struct Case {
    const char* name;
    int longest;
    int after;   // bytes behind the sixth field
    int before;  // 0: all the bytes not behind it
    const char* field;
    const char* seconds;
    const std::string& failure;
  };
  const Case cases[] = {
      {"a short field at the end", 15290, 0, 0, "45", "2700", kOutOfStringSpace},
      {"the longest seconds, then a blank", 15288, 1, 0, "-35791394", "-2147483640",
       kOutOfStringSpace},
      {"a short field near the start", 20170, 0, 10, "45", "2700", kNoRoomForTheChannel},
  };
  for (const Case& k : cases) {
    for (const int length : {k.longest, k.longest + 1}) {
      const std::string field = k.field;
      const int before =
          k.before != 0 ? k.before : length - static_cast<int>(field.size()) - k.after;
      const std::string first = line(length, before, field);
      ASSERT_EQ(first.size(), static_cast<size_t>(length));
      const Outcome r = run(first + "\r\n");
      if (length == k.longest) {
        EXPECT_EQ(r.status, 0) << k.name << " " << length << r.out;
        EXPECT_EQ(r.file, converted(first, before, field, k.seconds)) << k.name << " " << length;
      } else {
        EXPECT_EQ(r.out, k.failure) << k.name << " " << length;
        EXPECT_EQ(r.file, first + "\r\n") << k.name << " " << length;
      }
    }
  }
}

TEST(LongLines, LongestLineThatIsRead) {
  // The line is gathered in pieces of 255 bytes beside the channel's record:
  // 30,345 bytes (119 pieces) are read and then fail at a later step, one
  // byte more fails at the read itself.
  const std::string at_read = "\r\nOut of string space in module TEMVARO  at address 1000:0050\r\n";
  for (const int length : {30345, 30346}) {
    const std::string contents = line(length, 10) + "\r\n";
    const Outcome r = run(contents);
    EXPECT_EQ(r.status, 2) << length;
    EXPECT_EQ(r.out.find("Out of string space"), 2u) << length << r.out;
    EXPECT_EQ(r.out == at_read, length == 30346) << length << r.out;
    EXPECT_EQ(r.file, contents) << length;
  }
}

}  // namespace
