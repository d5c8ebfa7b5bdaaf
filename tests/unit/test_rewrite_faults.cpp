// Whole runs on the fake whose rewrite fails part-way: the file never holds a
// part of the new line after a failure was reported. (Found by fuzzing the
// whole run: a first line longer than the 512-byte buffer, whose first
// write-out's cut was refused, had the ending's close retry the cut and write
// the first 512 bytes of the new line over the old contents.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_dos.h"

namespace {

std::string report(const std::string& message) {
  return "\r\n" + message + " in module TEMVARO  at address 1000:00F0\r\n";
}

TEST(RewriteFaults, AFailedWriteOutOfALongLineLeavesNoPartOfIt) {
  const std::string old = "a b c d e 2 " + std::string(700, 'x') + "\r\nsecond\r\n";
  struct Case {
    const char* what;
    fake::Script script;
    std::string message;
    std::string file;  // afterwards
  };
  const Case cases[] = {
      {"the cut refused once",
       {"write", 1, dos::Answer{true, 5}, {}, uint16_t{0x20}, "DATA.TXT"},
       "Permission denied",
       old},
      {"a critical error at the cut",
       {"write", 1, {}, dos::CriticalError{0x00, 0x00, 0x0000}, {}, "DATA.TXT"},
       "Permission denied",
       old},
      // After the cut the file is empty in place; it is never given a part of the line.
      {"the first 512 bytes refused",
       {"write", 2, dos::Answer{true, 5}, {}, uint16_t{0x05}, "DATA.TXT"},
       "Path/File access error",
       ""},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    dos.tail = " data.txt";
    dos.add_file("DATA.TXT", old);
    dos.scripts = {c.script};
    EXPECT_EQ(fake::run_program(dos), 2) << c.what;
    EXPECT_EQ(dos.out, report(c.message)) << c.what;
    EXPECT_EQ(dos.file("DATA.TXT"), c.file) << c.what;
    EXPECT_EQ(dos.open_handles(), 0) << c.what;
  }
}

}  // namespace
