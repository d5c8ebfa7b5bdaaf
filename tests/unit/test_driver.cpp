#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "tool/driver.h"

namespace {

const std::string kUsageTail =
    "Correct systax is: TEMVARO filename.ext\r\n"
    "\r\n"
    "TEMVARO " TEMVARO_VERSION
    ": the sixth field of a file's first line, from minutes to seconds.\r\n"
    "More: man temvaro\r\n";

std::string report(const std::string& message, const std::string& where) {
  return "\r\n" + message + " in module TEMVARO  at address " + where + "\r\n";
}

TEST(CommandTail, Rules) {
  const struct {
    std::string tail;
    std::string name;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" data.txt", "DATA.TXT"},
      {"  \tdata", "\tDATA"},                                // only blanks are skipped
      {" a b  c ", "A B  C "},                               // inner and trailing blanks stay
      {" ab\rcd", "AB"},                                     // a carriage return ends it
      {std::string(" ab\0cd", 6), "AB"},                     // so does a NUL
      {" \xe4\x80z", "\xe4\x80Z"},                           // bytes from 80h stay as they are
      {" " + std::string(130, 'x'), std::string(125, 'X')},  // DOS keeps 126 bytes
  };
  for (const auto& c : cases) {
    fake::FakeDos dos;
    dos.tail = c.tail;
    std::string got;
    fake::run_in_frame(dos, [&] {
      const text::Temp t = driver::command_tail();
      got.assign(reinterpret_cast<const char*>(text::temp_bytes(t)),
                 static_cast<size_t>(text::temp_length(t)));
      text::release(t);
    });
    EXPECT_EQ(got, c.name) << '"' << c.tail << '"';
  }
}

TEST(Driver, UsageBlockWhenTheFileCannotBeOpened) {
  const struct {
    std::string tail;
    std::string first;
  } cases[] = {
      {"", " File NOT Found..."},
      {" missing.txt", "MISSING.TXT File NOT Found..."},
      {" two words", "TWO WORDS File NOT Found..."},
  };
  for (const auto& c : cases) {
    fake::FakeDos dos;
    dos.tail = c.tail;
    dos.add_file("DATA.TXT", "a b c d e 1 x");
    EXPECT_EQ(fake::run_program(dos), 1);
    EXPECT_EQ(dos.out, c.first + "\r\n" + kUsageTail);
    EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 1 x");
    EXPECT_EQ(dos.open_handles(), 0);
  }
}

// The first line of the file and what the file holds afterwards.
TEST(Driver, Conversions) {
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"a b c d e 45 x\r\n", "a b c d e 2700 x\r\n"},
      {"a b c d e 45", "a b c d e 2700\r\n"},  // no line end: one is added
      {"a b c d e 1.5 x\r\n", "a b c d e 90 x\r\n"},
      {"a b c d e -2 x\r\n", "a b c d e -120 x\r\n"},
      {"a b c d e abc x\r\n", "a b c d e 0 x\r\n"},
      {"a b c d e  x\r\n", "a b c d e 0 x\r\n"},  // an empty sixth field
      {"a b c d e \r\n", "a b c d e 0\r\n"},      // a blank after the fifth field
      {"a b c d e 45 x\r\nline 2\r\nline 3\r\n", "a b c d e 2700 x\r\n"},
      {"a b c d e 4 5\nx y\r\n", "a b c d e 240 5\nx y\r\n"},  // a lone LF ends no line
  };
  for (const auto& c : cases) {
    fake::FakeDos dos;
    dos.tail = " data.txt";
    dos.add_file("DATA.TXT", c.before);
    EXPECT_EQ(fake::run_program(dos), 0) << c.before << dos.out;
    EXPECT_EQ(dos.file("DATA.TXT"), c.after) << c.before;
    EXPECT_EQ(dos.out, "");
    EXPECT_EQ(dos.open_handles(), 0);
  }
}

// A batch line "TEMVARO DATA.TXT > OUT" leaves a blank at the end of the
// tail; the existence test and the opens both take the name without it, as
// DOS itself pads 8.3 names with blanks.
TEST(Driver, BlanksAtTheEndOfTheNameNameTheFile) {
  for (const char* tail : {" data.txt ", " data.txt   ", " data .txt", " .\\data.txt "}) {
    fake::FakeDos dos;
    dos.tail = tail;
    dos.add_file("DATA.TXT", "a b c d e 1 x");
    EXPECT_EQ(fake::run_program(dos), 0) << tail << dos.out;
    EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 60 x\r\n") << tail;
  }
}

// A line with fewer than five blanks has no sixth field: the file is left
// as it was and the run ends with a report of its own call site.
TEST(Driver, NoSixthField) {
  for (const std::string before :
       {"a b c", "a b c ", "a b c d e", "", "\r\n", "a\tb\tc\td\te\tf\tg"}) {
    fake::FakeDos dos;
    dos.tail = " data.txt";
    dos.add_file("DATA.TXT", before);
    EXPECT_EQ(fake::run_program(dos), 2);
    if (before.empty()) {
      EXPECT_EQ(dos.out, report("Input past end of file", "1000:0050"));
    } else {
      EXPECT_EQ(dos.out, report("Input past end of file", "1000:0078")) << before;
    }
    EXPECT_EQ(dos.file("DATA.TXT"), before);
  }
}

TEST(Driver, ErrorsBeforeTheRewriteLeaveTheFile) {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", "a b c d e 35791394.125 x\r\nmore\r\n");
  EXPECT_EQ(fake::run_program(dos), 2);
  EXPECT_EQ(dos.out, report("Overflow", "1000:00B6"));
  EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 35791394.125 x\r\nmore\r\n");
}

// Every DOS call of a conversion after the start-up, in the order of the
// steps: the probe, the read, the rewrite, the end.
TEST(Driver, DosCallsInTheOrderOfTheSteps) {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", "a b c d e 45 x\r\nmore\r\n");
  ASSERT_EQ(fake::run_program(dos), 0);
  const auto probe = std::find(dos.calls.begin(), dos.calls.end(), "setbreak 0") + 1;
  EXPECT_EQ(std::vector<std::string>(probe, dos.calls.end()),
            (std::vector<std::string>{"version",
                                      "open DATA.TXT 40",
                                      "close 5",  // 2
                                      "drive",
                                      "cwd 3",
                                      "open C:\\WORK\\DATA.TXT 00",
                                      "info 6",      // 4
                                      "read 6 512",  // 5
                                      "close 6",     // 6
                                      "drive",
                                      "cwd 3",
                                      "open C:\\WORK\\DATA.TXT 01",
                                      "info 7",  // 14
                                      "reserve 7 18",
                                      "write 7 0",
                                      "write 7 18",
                                      "seek 7 2",  // 15
                                      "close 7",   // 16
                                      "setbreak 1",
                                      "terminate 0"}));  // 17
}

TEST(Driver, TheFileIsTouchedTwiceAndClosedBetween) {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", "a b c d e 2 x\r\n");
  ASSERT_EQ(fake::run_program(dos), 0);
  int opens = 0;
  int open_now = 0;
  int most = 0;
  for (const auto& c : dos.calls) {
    if (c.rfind("open ", 0) == 0 || c.rfind("create ", 0) == 0) {
      ++opens;
      most = std::max(most, ++open_now);
    }
    if (c.rfind("close ", 0) == 0) --open_now;
  }
  EXPECT_EQ(opens, 3) << "the probe, the read and the rewrite";
  EXPECT_EQ(most, 1);
}

}  // namespace
