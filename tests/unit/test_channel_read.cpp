// Line input: the line rules, the buffering and the read errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_helpers.h"
#include "fake/fake_dos.h"
#include "support/channel.h"
#include "support/errors.h"

namespace {

using channel_test::calls_of;
using channel_test::string_of;
using channel_test::temp_of;

const std::string k62 = "<62>";

// Opens `name` for input and reads `lines` lines; each is its bytes, or
// "<code>" for the error that ended the run.
std::vector<std::string> read_lines(fake::FakeDos& dos, const std::string& name, size_t lines) {
  std::vector<std::string> got;
  const uint16_t code = fake::run_in_frame(dos, [&] {
    channel::open_for_input(temp_of(name), 1);
    for (size_t i = 0; i < lines; ++i) got.push_back(string_of(channel::read_line(1)));
  });
  if (code != 0) got.push_back("<" + std::to_string(code) + ">");
  return got;
}

std::vector<std::string> read_file(const std::string& bytes, size_t lines = 4) {
  fake::FakeDos dos;
  dos.add_file("F", bytes);
  return read_lines(dos, "F", lines);
}

TEST(ChannelRead, LineRules) {
  struct Row {
    std::string bytes;
    std::vector<std::string> lines;
  };
  using S = std::string;
  const Row rows[] = {
      {"", {k62}},
      {"\x1A", {k62}},
      {"\x1A"
       "abc\r\n",
       {k62}},
      {"abc", {"abc", k62}},
      {"abc\r\n", {"abc", k62}},
      {"abc\ndef\r\n", {"abc\ndef", k62}},            // a lone LF does not end a line
      {"abc\n\rdef\r\n", {"abc\n\rdef", k62}},        // nor a CR right after it
      {"abc\n\n\n\rdef\r", {"abc\n\n\n\rdef", k62}},  // a run of LF, then one CR
      {"abc\n\r\rdef", {"abc\n\r", "def", k62}},      // the second CR ends it
      {"abc\r\rdef", {"abc", "", "def", k62}},        // a CR after a CR is put back
      {"abc\rX", {"abc", "X", k62}},                  // so is any other byte
      {"abc\r\n\nx", {"abc", "\nx", k62}},            // one LF only goes with the CR
      {"abc\r", {"abc", k62}},
      {"\r\n", {"", k62}},
      {"\n", {"\n", k62}},
      {S("ab\0c\r\n", 6), {"abc", k62}},  // NUL is skipped
      {S("\0", 1), {"", k62}},
      {S("a\n\0\rb", 5), {"a\n\rb", k62}},  // even inside a run of LF
      {S("\r\0x", 3), {"", "x", k62}},      // a NUL after CR is put back
      {"abc\x1A"
       "def\r\n",
       {"abc", k62}},  // 1Ah ends a disk file's data
      {"abc\r\n\x1A", {"abc", k62}},
      {"abc\r\x1A\n", {"abc", k62}},  // and stays unread
      {"a\x80\xff\t\r\n", {"a\x80\xff\t", k62}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(read_file(r.bytes, r.lines.size()), r.lines) << testing::PrintToString(r.bytes);
  }
}

// Bytes that need a look of their own, at the edges of the runs the line is
// gathered in: a group of eight, a piece of 255, a block of 512.
TEST(ChannelRead, SpecialBytesAtEveryEdge) {
  std::string letters;
  for (int i = 0; i < 1100; ++i) letters += static_cast<char>('a' + i % 26);
  for (const size_t at : {0u, 7u, 8u, 9u, 254u, 255u, 256u, 510u, 511u, 512u, 513u}) {
    const std::string head = letters.substr(0, at);
    const std::string tail = letters.substr(at);
    struct Row {
      std::string put;
      std::vector<std::string> lines;
    };
    const Row rows[] = {
        {std::string(1, '\0'), {letters, k62}},
        {"\t", {head + "\t" + tail, k62}},
        {"\x19\x1B", {head + "\x19\x1B" + tail, k62}},
        {"\n\r", {head + "\n\r" + tail, k62}},
        {"\x1A", at == 0 ? std::vector<std::string>{k62} : std::vector<std::string>{head, k62}},
        {"\r", {head, tail, k62}},
    };
    for (const Row& r : rows) {
      EXPECT_EQ(read_file(head + r.put + tail + "\r\n", r.lines.size()), r.lines)
          << at << " " << testing::PrintToString(r.put);
    }
  }
}

TEST(ChannelRead, DiskFileInBlocksOf512) {
  fake::FakeDos dos;
  const std::string line(600, 'x');
  dos.add_file("F", line + "\r\n");
  EXPECT_EQ(read_lines(dos, "F", 2), (std::vector<std::string>{line, k62}));
  EXPECT_EQ(calls_of(dos, "read "),
            (std::vector<std::string>{"read 5 512", "read 5 512", "read 5 512"}))
      << "two refills for the line, a third finds the end";
}

TEST(ChannelRead, LookAheadAcrossARefill) {
  std::string bytes(511, 'a');
  bytes += "\r";  // the CR is the 512th byte, its LF the first of the next block
  bytes += "\nb";
  EXPECT_EQ(read_file(bytes, 3), (std::vector<std::string>{std::string(511, 'a'), "b", k62}));
  std::string put_back(511, 'a');
  put_back += "\rb";
  EXPECT_EQ(read_file(put_back, 3), (std::vector<std::string>{std::string(511, 'a'), "b", k62}));
}

TEST(ChannelRead, NulDeviceHasNoData) {
  fake::FakeDos dos;
  EXPECT_EQ(read_lines(dos, "NUL", 1), std::vector<std::string>{k62});
  EXPECT_EQ(calls_of(dos, "read "), std::vector<std::string>{"read 5 1"});
}

TEST(ChannelRead, OnceTheEndIsMetDosIsNotAskedAgain) {
  fake::FakeDos dos;
  dos.add_file("F", "ab");
  EXPECT_EQ(read_lines(dos, "F", 3), (std::vector<std::string>{"ab", k62}));
  EXPECT_EQ(calls_of(dos, "read ").size(), 2u);
}

// A character device is read byte by byte; 1Ah is an ordinary byte there. A
// DOS device opened by its name takes the LF after a CR along; a named device
// channel reads nothing after the CR.
TEST(ChannelRead, CharacterDevices) {
  fake::FakeDos dos;
  dos.device_input["CON"] =
      "a\x1A"
      "b\r\ncd\r";
  EXPECT_EQ(read_lines(dos, "CON", 3), (std::vector<std::string>{"a\x1A"
                                                                 "b",
                                                                 "cd", k62}));
  for (const auto& c : calls_of(dos, "read ")) EXPECT_EQ(c, "read 5 1");
  // The look for a LF after a CR meets the 1Ah as any other byte: put back.
  fake::FakeDos after_cr;
  after_cr.device_input["CON"] =
      "ab\r\x1A"
      "cd\r";
  EXPECT_EQ(read_lines(after_cr, "CON", 3), (std::vector<std::string>{"ab",
                                                                      "\x1A"
                                                                      "cd",
                                                                      k62}));
  fake::FakeDos keyboard;
  keyboard.device_input["CON"] = "ab\r\ncd\r";
  EXPECT_EQ(read_lines(keyboard, "KYBD:", 3), (std::vector<std::string>{"ab", "\ncd", k62}));
  EXPECT_EQ(calls_of(keyboard, "read ").size(), 8u) << "nothing read after each CR";
}

TEST(ChannelRead, Checks) {
  fake::FakeDos dos;
  dos.add_file("F", "x");
  EXPECT_EQ(fake::run_in_frame(dos, [] { (void)channel::read_line(1); }),
            err::kBadFileNameOrNumber);
  EXPECT_EQ(fake::run_in_frame(dos, [] { (void)channel::read_line(0); }),
            err::kBadFileNameOrNumber);
  EXPECT_EQ(fake::run_in_frame(dos, [] { (void)channel::read_line(256); }),
            err::kBadFileNameOrNumber);
  EXPECT_EQ(fake::run_in_frame(dos,
                               [] {
                                 channel::open_for_output(temp_of("F"), 2);
                                 (void)channel::read_line(2);
                               }),
            err::kInputPastEnd);
  EXPECT_EQ(dos.file("F"), "") << "the output channel was closed by the ending";
}

TEST(ChannelRead, ReadRefused) {
  struct Row {
    const char* name;
    dos::Version version;
    uint16_t extended;
    uint16_t error;
  };
  const Row rows[] = {
      {"F", {5, 0}, 0x20, err::kPermissionDenied},
      {"F", {5, 0}, 0x21, err::kPermissionDenied},
      {"F", {5, 0}, 0x05, err::kPathFileAccessError},
      {"F", {2, 10}, 0x20, err::kPathFileAccessError},
      {"CON", {5, 0}, 0x20, err::kDeviceIoError},
  };
  for (const Row& r : rows) {
    fake::FakeDos dos;
    dos.add_file("F", "abc");
    dos.version = r.version;
    fake::Script s;
    s.call = "read";
    s.answer = dos::Answer{true, 5};
    s.extended = r.extended;
    dos.scripts = {s};
    EXPECT_EQ(read_lines(dos, r.name, 1),
              std::vector<std::string>{"<" + std::to_string(r.error) + ">"})
        << r.name << " " << r.extended;
    EXPECT_EQ(dos.open_handles(), 0);
  }
}

TEST(ChannelRead, LongLineRunsOutOfStringSpace) {
  fake::FakeDos dos;
  const std::string bytes = std::string(40000, 'x') + "\r\n";
  dos.add_file("F", bytes);
  EXPECT_EQ(read_lines(dos, "F", 1), std::vector<std::string>{"<14>"});
  EXPECT_EQ(dos.file("F"), bytes);
  EXPECT_EQ(dos.open_handles(), 0);
  // The store runs out before the line could reach the longest text: it
  // holds the part gathered and that part with the next piece at once.
  EXPECT_LT(calls_of(dos, "read ").size(), 32767u / 512);
}

// The record moves when the store is compacted while a line is gathered;
// reading goes on from where it now lies.
TEST(ChannelRead, RecordMovesDuringTheRead) {
  fake::FakeDos dos;
  const std::string first(700, 'a');
  const std::string second = std::string(300, 'b') + "c";
  dos.add_file("F", first + "\r\n" + second + "\r\n");
  static text::Text low;
  static text::Text high;
  std::vector<std::string> got;
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 text::assign(low, text::make_temp(30000));
                                 text::assign(high, text::make_temp(30000));
                                 text::discard(low);  // room below, little above
                                 channel::open_for_input(temp_of("F"), 1);
                                 got.push_back(string_of(channel::read_line(1)));
                                 got.push_back(string_of(channel::read_line(1)));
                               }),
            0);
  EXPECT_EQ(got, (std::vector<std::string>{first, second}));
}

}  // namespace
