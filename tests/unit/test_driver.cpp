#include <gtest/gtest.h>

#include "fake/fake_dos.h"

namespace {

const std::string kUsageTail =
    "Correct systax is: TEMVARO filename.ext\r\n"
    "\r\n"
    "TEMVARO rewrites the sixth field of a file's first line from minutes to seconds.\r\n"
    "Its manual page, temvaro(1), tells more.\r\n";

TEST(Driver, UsageBlockWhenTheFileCannotBeOpened) {
  fake::FakeDos dos;
  dos.tail = " missing.txt";
  EXPECT_EQ(fake::run_program(dos), 1);
  EXPECT_EQ(dos.out, "MISSING.TXT File NOT Found...\r\n" + kUsageTail);
}

TEST(Driver, ConvertsTheSixthField) {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", "a b c d e 45 x\r\nsecond line\r\n");
  EXPECT_EQ(fake::run_program(dos), 0) << dos.out;
  EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 2700 x\r\n");
  EXPECT_EQ(dos.out, "");
  EXPECT_EQ(dos.open_handles(), 0);
}

TEST(Driver, ReportsAnEmptyFile) {
  fake::FakeDos dos;
  dos.tail = " empty";
  dos.add_file("EMPTY", "");
  EXPECT_EQ(fake::run_program(dos), 2);
  EXPECT_EQ(dos.out, "\r\nInput past end of file in module TEMVARO  at address 1000:0050\r\n");
  EXPECT_EQ(dos.file("EMPTY"), "");
}

}  // namespace
