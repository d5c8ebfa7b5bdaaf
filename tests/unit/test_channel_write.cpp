// Line output and closing: the write-outs, the cut of the old contents, and
// every refusal, also during the ending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_helpers.h"
#include "fake/fake_dos.h"
#include "support/channel.h"
#include "support/errors.h"

namespace {

using channel_test::calls_of;
using channel_test::reports;
using channel_test::temp_of;

const std::string kOld = "old contents, longer than what is written\r\nsecond line\r\n";

// Opens OLD for output, writes `lines` and closes the channel.
uint16_t rewrite(fake::FakeDos& dos, const std::vector<std::string>& lines,
                 const std::string& name = "OLD") {
  return fake::run_in_frame(dos, [&] {
    channel::open_for_output(temp_of(name), 1);
    for (const auto& l : lines) channel::write_line(1, temp_of(l));
    channel::close_channel(1);
  });
}

fake::Script script(const char* call, int occurrence, dos::Answer answer, uint16_t extended = 0) {
  fake::Script s;
  s.call = call;
  s.occurrence = occurrence;
  s.answer = answer;
  s.extended = extended;
  return s;
}

fake::Script critical(const char* call, int occurrence, uint8_t code) {
  fake::Script s;
  s.call = call;
  s.occurrence = occurrence;
  s.critical = dos::CriticalError{code, 0x00, 0};
  return s;
}

TEST(ChannelWrite, OldContentsStayUntilTheFirstWriteOut) {
  fake::FakeDos dos;
  dos.add_file("OLD", kOld);
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 channel::open_for_output(temp_of("OLD"), 1);
                                 EXPECT_EQ(dos.file("OLD"), kOld);
                                 channel::write_line(1, temp_of("new"));
                                 EXPECT_EQ(dos.file("OLD"), kOld) << "still in the buffer";
                                 dos.calls.clear();
                                 channel::close_channel(1);
                                 EXPECT_EQ(dos.calls, (std::vector<std::string>{
                                                          "reserve 5 5", "write 5 0", "write 5 5",
                                                          "seek 5 2", "close 5"}));
                               }),
            0);
  EXPECT_EQ(dos.file("OLD"), "new\r\n") << "cut to the new line, no 1Ah added";
}

TEST(ChannelWrite, TheCutComesFirstAndOnce) {
  fake::FakeDos dos;
  dos.add_file("OLD", std::string(2000, 'o'));
  const std::string line(300, 'x');
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 channel::open_for_output(temp_of("OLD"), 1);
                                 channel::write_line(1, temp_of(line));
                                 channel::write_line(1, temp_of(line));
                                 EXPECT_EQ(dos.file("OLD").size(), 512u)
                                     << "the full buffer cut the file and went out";
                                 channel::write_line(1, temp_of(line));
                                 channel::close_channel(1);
                               }),
            0);
  EXPECT_EQ(calls_of(dos, "write "),
            (std::vector<std::string>{"write 5 0", "write 5 512", "write 5 394"}));
  EXPECT_EQ(dos.file("OLD"), line + "\r\n" + line + "\r\n" + line + "\r\n");
}

TEST(ChannelWrite, ContentsAsWritten) {
  struct Row {
    std::vector<std::string> lines;
    std::string file;
  };
  const std::string long_line(1000, 'y');
  const Row rows[] = {
      {{}, ""},  // nothing written: cut to length 0 at the close
      {{""}, "\r\n"},
      {{"a\x1A"
        "b"},
       "a\x1A"
       "b\r\n"},  // 1Ah is an ordinary byte on a disk file
      {{std::string("a\0b", 3)}, std::string("a\0b\r\n", 5)},
      {{long_line}, long_line + "\r\n"},  // never broken
      {{std::string(510, 'z')}, std::string(510, 'z') + "\r\n"},
  };
  for (const Row& r : rows) {
    fake::FakeDos dos;
    dos.add_file("OLD", kOld);
    EXPECT_EQ(rewrite(dos, r.lines), 0);
    EXPECT_EQ(dos.file("OLD"), r.file);
    EXPECT_EQ(calls_of(dos, "write 5 0").size(), 1u);
  }
}

TEST(ChannelWrite, CharacterDeviceByteByByte) {
  fake::FakeDos dos;
  EXPECT_EQ(fake::run_in_frame(
                dos,
                [&] {
                  channel::open_for_output(temp_of("CON"), 1);
                  channel::write_line(1, temp_of("a\x1A"
                                                 "b"));
                  EXPECT_EQ(dos.device_output["CON"], "ab\r\n")
                      << "out at the end of the line; 1Ah not written";
                  EXPECT_EQ(calls_of(dos, "write 5"), std::vector<std::string>(4, "write 5 1"))
                      << "byte by byte, no cut on a device";
                  dos.calls.clear();
                  channel::close_channel(1);
                  EXPECT_EQ(dos.calls, std::vector<std::string>{"close 5"});
                }),
            0);
}

TEST(ChannelWrite, Checks) {
  fake::FakeDos dos;
  dos.add_file("F", "x");
  EXPECT_EQ(fake::run_in_frame(dos, [] { channel::write_line(1, temp_of("a")); }),
            err::kBadFileNameOrNumber);
  EXPECT_EQ(fake::run_in_frame(dos, [] { channel::write_line(0, temp_of("a")); }),
            err::kBadFileNameOrNumber);
  EXPECT_EQ(fake::run_in_frame(dos,
                               [] {
                                 channel::open_for_input(temp_of("F"), 2);
                                 channel::write_line(2, temp_of("a"));
                               }),
            err::kBadFileMode);
  EXPECT_EQ(dos.file("F"), "x");
  // Closing a channel that is not open does nothing.
  EXPECT_EQ(
      fake::run_in_frame(
          dos,
          [&] {
            dos.calls.clear();
            for (int16_t ch : {int16_t{0}, int16_t{1}, int16_t{255}, int16_t{256}, int16_t{-1}}) {
              channel::close_channel(ch);
            }
            EXPECT_TRUE(dos.calls.empty());
          }),
      0);
}

struct Refusal {
  const char* what;
  const char* name;
  std::vector<fake::Script> scripts;
  dos::Version version;
  uint16_t error;  // 0: none
  bool unchanged;  // the old contents are still there
};

TEST(ChannelWrite, EveryRefusal) {
  const dos::Version v5{5, 0};
  const dos::Version v2{2, 10};
  const dos::Answer no{true, 5};
  const Refusal rows[] = {
      {"cut refused", "OLD", {script("write", 1, no, 0x05)}, v5, err::kPathFileAccessError, true},
      {"cut refused 20h", "OLD", {script("write", 1, no, 0x20)}, v5, err::kPermissionDenied, true},
      {"cut refused dos2",
       "OLD",
       {script("write", 1, no, 0x20)},
       v2,
       err::kPathFileAccessError,
       true},
      {"write refused 21h",
       "OLD",
       {script("write", 2, no, 0x21)},
       v5,
       err::kPermissionDenied,
       false},
      {"write refused",
       "OLD",
       {script("write", 2, no, 0x05)},
       v5,
       err::kPathFileAccessError,
       false},
      {"short write", "OLD", {script("write", 2, {false, 4})}, v5, err::kDiskFull, false},
      {"nothing written", "OLD", {script("write", 2, {false, 0})}, v5, err::kDiskFull, false},
      {"move refused", "OLD", {script("seek", 1, {true, 6})}, v5, err::kBadRecordNumber, false},
      {"close refused",
       "OLD",
       {script("close", 1, no, 0x05)},
       v5,
       err::kPathFileAccessError,
       false},
      {"close refused 20h",
       "OLD",
       {script("close", 1, no, 0x20)},
       v5,
       err::kPermissionDenied,
       false},
      {"close refused dos2",
       "OLD",
       {script("close", 1, no, 0x20)},
       v2,
       err::kPathFileAccessError,
       false},
      // Character devices: every refusal and every short write is 57 ...
      {"device write refused",
       "NUL",
       {script("write", 1, no, 0x20)},
       v5,
       err::kDeviceIoError,
       true},
      {"device short write",
       "NUL",
       {script("write", 1, {false, 0})},
       v5,
       err::kDeviceIoError,
       true},
      {"device close refused",
       "NUL",
       {script("close", 1, no, 0x20)},
       v5,
       err::kDeviceIoError,
       true},
      // ... except one byte fewer on the console output.
      {"console one byte fewer", "CON", {script("write", 0, {false, 0})}, v5, 0, true},
  };
  for (const Refusal& r : rows) {
    fake::FakeDos dos;
    dos.add_file("OLD", kOld);
    dos.version = r.version;
    dos.scripts = r.scripts;
    EXPECT_EQ(rewrite(dos, {"new"}, r.name), r.error) << r.what;
    EXPECT_EQ(reports(dos), r.error != 0 ? 1 : 0) << r.what << ": " << dos.out;
    EXPECT_EQ(dos.open_handles(), 0) << r.what;
    EXPECT_FALSE(channel::is_open(1)) << r.what;
    if (r.unchanged) {
      EXPECT_EQ(dos.file("OLD"), kOld) << r.what;
    }
    if (r.version.major < 3 || r.name[0] != 'O') {
      EXPECT_TRUE(calls_of(dos, "exterror").empty()) << r.what;
    }
  }
}

// A write-out refused inside write_line gives the channel up before the
// error is raised: the buffer holds only the first part of the line, and the
// ending must not write it out (nor cut the old contents for it) after the
// failure was reported. A refused cut leaves the old contents whole, however
// the later calls would be answered.
TEST(ChannelWrite, RefusedInsideWriteLineGivesTheChannelUp) {
  struct Case {
    const char* what;
    std::vector<fake::Script> scripts;
    std::vector<std::string> writes;
    std::string file;
  };
  const dos::Answer no{true, 5};
  const std::string line(600, 'x');
  const std::string old(1000, 'o');
  const Case cases[] = {
      {"cut refused, later calls answered", {script("write", 1, no, 5)}, {"write 5 0"}, old},
      {"cut refused on every call", {script("write", 0, no, 5)}, {"write 5 0"}, old},
      // The cut was made: in place, the file is then empty, never a part of the line.
      {"write refused", {script("write", 2, no, 5)}, {"write 5 0", "write 5 512"}, ""},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    dos.add_file("OLD", old);
    dos.scripts = c.scripts;
    EXPECT_EQ(fake::run_in_frame(dos,
                                 [&] {
                                   channel::open_for_output(temp_of("OLD"), 1);
                                   channel::write_line(1, temp_of(line));
                                   ADD_FAILURE() << "write_line came back";
                                 }),
              err::kPathFileAccessError)
        << c.what;
    EXPECT_EQ(calls_of(dos, "write 5"), c.writes) << c.what;
    EXPECT_EQ(reports(dos), 1) << c.what;
    EXPECT_EQ(dos.file("OLD"), c.file) << c.what;
    EXPECT_EQ(dos.open_handles(), 0) << c.what;
    EXPECT_EQ(calls_of(dos, "close 5").size(), 1u) << c.what;
  }
}

// A short write gives the channel up before "Disk full" is raised, so the
// ending does not write the buffer out again: the file holds what the short
// write wrote and nothing more.
TEST(ChannelWrite, AShortWriteGivesTheChannelUp) {
  struct Case {
    const char* what;
    std::string line;
    uint16_t written;  // by the second write, the first after the cut
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"in the close's write-out", "new", 4, {"write 5 0", "write 5 5"}},
      {"in write_line", std::string(600, 'x'), 100, {"write 5 0", "write 5 512"}},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    dos.add_file("OLD", kOld);
    dos.scripts = {script("write", 2, {false, c.written})};
    EXPECT_EQ(rewrite(dos, {c.line}), err::kDiskFull) << c.what;
    EXPECT_EQ(calls_of(dos, "write 5"), c.writes) << c.what;
    EXPECT_EQ(dos.file("OLD"), (c.line + "\r\n").substr(0, c.written)) << c.what;
    EXPECT_EQ(reports(dos), 1) << c.what;
    EXPECT_EQ(calls_of(dos, "close 5").size(), 1u) << c.what;
    EXPECT_EQ(dos.open_handles(), 0) << c.what;
  }
}

TEST(ChannelWrite, CriticalErrors) {
  struct Case {
    const char* what;
    bool create;  // the file does not exist yet
    std::vector<fake::Script> scripts;
    int reports;
    int closes;  // of handle 5
  };
  const Case cases[] = {
      // In write_line the channel is given up: the ending writes none of it.
      {"at the cut in write_line", false, {critical("write", 1, 0x00)}, 1, 1},
      {"in write_line", false, {critical("write", 2, 0x00)}, 1, 1},
      {"in write_line, the ending's calls answered",
       false,
       {critical("write", 2, 0x00), critical("write", 3, 0x00)},
       1,
       1},
      // During a close the channel is given up and its handle closed.
      {"in the close's write-out", false, {critical("write", 3, 0x02)}, 1, 1},
      {"in the move", false, {critical("seek", 1, 0x02)}, 1, 1},
      // ... and, its close not confirmed, closed again by the ending's last step.
      {"in the close", false, {critical("close", 1, 0x02)}, 1, 3},
      // The file an open created is closed again.
      {"closing the created file", true, {critical("close", 1, 0x02)}, 1, 2},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    if (!c.create) dos.add_file("OLD", kOld);
    dos.scripts = c.scripts;
    EXPECT_NE(fake::run_in_frame(dos,
                                 [&] {
                                   channel::open_for_output(temp_of("OLD"), 1);
                                   channel::write_line(1, temp_of(std::string(600, 'x')));
                                   channel::close_channel(1);
                                 }),
              0)
        << c.what;
    EXPECT_EQ(reports(dos), c.reports) << c.what << ": " << dos.out;
    EXPECT_EQ(dos.open_handles(), 0) << c.what;
    EXPECT_EQ(calls_of(dos, "close 5").size(), static_cast<size_t>(c.closes)) << c.what;
  }
}

// Before its first write-out a rewrite asks for room for all it knows of
// the new contents: the buffer and the rest of the line being written, CR LF
// included. A disk that cannot hold them gives "Disk full" with the channel
// given up and nothing written.
TEST(ChannelWrite, TheFirstWriteOutReservesWhatIsKnown) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string reserve;  // the call
  };
  const Case cases[] = {
      {"a short line, at the close", {"new"}, "reserve 5 5"},
      {"a long line, inside write_line", {std::string(600, 'x')}, "reserve 5 602"},
      {"two lines, at the close", {"one", "two"}, "reserve 5 10"},
      {"a line just filling the buffer", {std::string(510, 'y')}, "reserve 5 512"},
  };
  for (const Case& c : cases) {
    for (const bool full : {false, true}) {
      fake::FakeDos dos;
      dos.add_file("OLD", kOld);
      if (full) dos.scripts = {script("reserve", 1, {true, 5})};
      std::string all;
      for (const std::string& l : c.lines) all += l + "\r\n";
      EXPECT_EQ(rewrite(dos, c.lines), full ? err::kDiskFull : 0) << c.what;
      EXPECT_EQ(calls_of(dos, "reserve"), std::vector<std::string>{c.reserve}) << c.what;
      EXPECT_EQ(dos.file("OLD"), full ? kOld : all) << c.what;
      EXPECT_EQ(calls_of(dos, "write 5").empty(), full) << c.what;
      EXPECT_EQ(dos.open_handles(), 0) << c.what;
    }
  }
}

}  // namespace
