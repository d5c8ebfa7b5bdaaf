// Opening channels: the checks, the DOS calls and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_helpers.h"
#include "fake/fake_dos.h"
#include "support/channel.h"
#include "support/errors.h"

namespace {

using channel_test::calls_of;
using channel_test::temp_of;

// Lets a table row carry the direction, so one test body can drive both opens.
enum class Open { kInput, kOutput };

// The name is built as an intermediate text, so this must run inside a started frame: call it from
// within fake::run_in_frame, not directly from a test body.
void open(Open how, const std::string& name, int16_t ch) {
  if (how == Open::kInput) {
    channel::open_for_input(temp_of(name), ch);
  } else {
    channel::open_for_output(temp_of(name), ch);
  }
}

// Runs a single open in a frame of its own and returns the error number that ended it, 0 if none.
// The frame is over on return, so a caller that checks handles or channels afterwards sees the
// state the ending left, not the state right after the open.
uint16_t open_in_frame(fake::FakeDos& dos, Open how, const std::string& name, int16_t ch = 1) {
  return fake::run_in_frame(dos, [&] { open(how, name, ch); });
}

// Searches the fake's call log, so it tells whether the extended error was requested, whatever
// answer a script had ready for it.
bool asked_extended_error(const fake::FakeDos& dos) {
  return !calls_of(dos, "exterror").empty();
}

// One version on each side of DOS 3.0, the first that has the extended error call. The same
// refusal can therefore map to different errors: an open refused with 5 and extended 20h is
// "permission denied" on 5.0 but a path/file access error on 2.10.
constexpr dos::Version kDos2{2, 10};
constexpr dos::Version kDos5{5, 0};

// One row: the scripted DOS answers, the version they are given under and the run-time error the
// program must end with.
struct Refusal {
  const char* what;
  Open how;
  std::vector<fake::Script> scripts;
  dos::Version version;
  uint16_t error;
};

// Builds a script that makes one DOS call fail. `occurrence` counts from 1 among the calls of that
// name, so ("open", 2, ...) lets the first open through and hits the one repeated after the
// create. `code` is what the call itself returns, `extended` what the extended error call would
// report.
fake::Script refuse(const char* call, int occurrence, uint16_t code, uint16_t extended) {
  fake::Script s;
  s.call = call;
  s.occurrence = occurrence;
  s.answer = dos::Answer{true, code};
  s.extended = extended;
  return s;
}

TEST(ChannelOpen, EveryRefusal) {
  const Open in = Open::kInput;
  const Open out = Open::kOutput;
  // The same DOS code is read differently at each step. For output, code 3 is "path not found" at
  // the first open but "too many files" at the create and at the repeated open. Code 5 under 2.10
  // is an access error at either open, yet "too many files" at the create.
  const Refusal rows[] = {
      // open_for_input: 3Dh refused.
      {"in 3", in, {refuse("open", 1, 3, 3)}, kDos5, err::kPathNotFound},
      {"in 3 dos2", in, {refuse("open", 1, 3, 3)}, kDos2, err::kPathNotFound},
      {"in 5/20h", in, {refuse("open", 1, 5, 0x20)}, kDos5, err::kPermissionDenied},
      {"in 5/21h", in, {refuse("open", 1, 5, 0x21)}, kDos5, err::kPermissionDenied},
      {"in 5/05h", in, {refuse("open", 1, 5, 0x05)}, kDos5, err::kPathFileAccessError},
      {"in 5/20h dos2", in, {refuse("open", 1, 5, 0x20)}, kDos2, err::kPathFileAccessError},
      {"in 2", in, {refuse("open", 1, 2, 2)}, kDos5, err::kFileNotFound},
      {"in 4", in, {refuse("open", 1, 4, 4)}, kDos5, err::kFileNotFound},
      {"in 12 dos2", in, {refuse("open", 1, 12, 12)}, kDos2, err::kFileNotFound},
      // open_for_output: the first 3Dh refused.
      {"out 3", out, {refuse("open", 1, 3, 3)}, kDos5, err::kPathNotFound},
      {"out 5/20h", out, {refuse("open", 1, 5, 0x20)}, kDos5, err::kPermissionDenied},
      {"out 5/21h", out, {refuse("open", 1, 5, 0x21)}, kDos5, err::kPermissionDenied},
      {"out 5/05h", out, {refuse("open", 1, 5, 0x05)}, kDos5, err::kPathFileAccessError},
      {"out 5/20h dos2", out, {refuse("open", 1, 5, 0x20)}, kDos2, err::kPathFileAccessError},
      {"out 4", out, {refuse("open", 1, 4, 4)}, kDos5, err::kTooManyFiles},
      {"out 12 dos2", out, {refuse("open", 1, 12, 12)}, kDos2, err::kTooManyFiles},
      // The create (the first open answered 2).
      {"create 5/52h", out, {refuse("create", 1, 5, 0x52)}, kDos5, err::kTooManyFiles},
      {"create 5/05h", out, {refuse("create", 1, 5, 0x05)}, kDos5, err::kPathFileAccessError},
      {"create 5 dos2", out, {refuse("create", 1, 5, 0x05)}, kDos2, err::kTooManyFiles},
      {"create 2", out, {refuse("create", 1, 2, 2)}, kDos5, err::kFileNotFound},
      {"create 3", out, {refuse("create", 1, 3, 3)}, kDos5, err::kTooManyFiles},
      {"create 4 dos2", out, {refuse("create", 1, 4, 4)}, kDos2, err::kTooManyFiles},
      // The repeated open after the create.
      {"again 5/20h", out, {refuse("open", 2, 5, 0x20)}, kDos5, err::kPermissionDenied},
      {"again 5/05h", out, {refuse("open", 2, 5, 0x05)}, kDos5, err::kPathFileAccessError},
      {"again 5 dos2", out, {refuse("open", 2, 5, 0x20)}, kDos2, err::kPathFileAccessError},
      {"again 2", out, {refuse("open", 2, 2, 2)}, kDos5, err::kFileNotFound},
      {"again 3", out, {refuse("open", 2, 3, 3)}, kDos5, err::kTooManyFiles},
      {"again 4 dos2", out, {refuse("open", 2, 4, 4)}, kDos2, err::kTooManyFiles},
  };
  for (const Refusal& r : rows) {
    fake::FakeDos dos;
    dos.version = r.version;
    dos.scripts = r.scripts;
    // NEW.TXT is not added to the fake, so an output open without a script for its first call is
    // answered 2 and goes on to the create. The "create" and "again" rows depend on that.
    EXPECT_EQ(open_in_frame(dos, r.how, "NEW.TXT"), r.error) << r.what;
    EXPECT_EQ(channel::is_open(1), false) << r.what;
    // The 2.10 rows still script an extended code such as 20h. Asking for it would be wrong there,
    // and using it would change the expected error.
    if (r.version.major < 3) {
      EXPECT_FALSE(asked_extended_error(dos)) << r.what;
    }
    // The "again" rows matter most here: the create has already given a handle by the time the
    // second open is refused.
    EXPECT_EQ(dos.open_handles(), 0) << r.what;
  }
}

TEST(ChannelOpen, CreatesAMissingFileAndOpensItAgain) {
  fake::FakeDos dos;
  EXPECT_EQ(fake::run_in_frame(
                dos,
                [&] {
                  // Drops whatever was logged before this point, so the list below holds the calls
                  // of the open alone. The comparison also sits inside the frame, before the
                  // ending can add its own close to the log.
                  dos.calls.clear();
                  open(Open::kOutput, "new.txt", 1);
                  // The create's handle 5 is closed and the file opened anew with access 01, write
                  // only. The fake numbers the new handle 6, so "info 6" shows that the device
                  // question is put to the handle that is kept.
                  EXPECT_EQ(dos.calls,
                            (std::vector<std::string>{"drive", "cwd 3", "open C:\\WORK\\NEW.TXT 01",
                                                      "create C:\\WORK\\NEW.TXT 0000", "close 5",
                                                      "open C:\\WORK\\NEW.TXT 01", "info 6"}));
                }),
            0);
  EXPECT_EQ(dos.file("NEW.TXT"), "");
  EXPECT_EQ(dos.open_handles(), 0);
}

TEST(ChannelOpen, CallsOfTheDriversOpens) {
  fake::FakeDos dos;
  // The file needs some content, or the cut checked at the end could not be told from a file that
  // was empty all along.
  dos.add_file("DATA.TXT", "x");
  EXPECT_EQ(fake::run_in_frame(
                dos,
                [&] {
                  dos.calls.clear();
                  open(Open::kInput, "data.txt", 1);
                  // Frees channel 1 for the output open; without it the second open would end with
                  // "file already open".
                  channel::close_channel(1);
                  open(Open::kOutput, "DATA.TXT", 1);
                  // The output open finds the file and so makes no create call. Nothing in this
                  // list shortens the file either; that happens only when the ending closes the
                  // channel.
                  EXPECT_EQ(dos.calls,
                            (std::vector<std::string>{
                                "drive", "cwd 3", "open C:\\WORK\\DATA.TXT 00", "info 5", "close 5",
                                "drive", "cwd 3", "open C:\\WORK\\DATA.TXT 01", "info 6"}));
                }),
            0);
  EXPECT_EQ(dos.file("DATA.TXT"), "") << "cut at the close though nothing was written";
}

TEST(ChannelOpen, ChecksInOrder) {
  struct Case {
    const char* what;
    Open how;
    std::string name;
    int16_t ch;
    uint16_t error;
  };
  // Rows with two faults at once show which check comes first. "a*" on channel 0 gives "bad file
  // name", so the name is judged before the channel number; LPT1: for input on channel 0 likewise
  // gives "bad file mode".
  const Case cases[] = {
      {"empty name", Open::kInput, "", 1, err::kBadFileNameOrNumber},
      {"empty name before channel", Open::kOutput, "", 0, err::kBadFileNameOrNumber},
      {"bad name before channel", Open::kInput, "a*", 0, err::kBadFileName},
      {"channel 0", Open::kInput, "A", 0, err::kBadFileNameOrNumber},
      {"channel 256", Open::kOutput, "A", 256, err::kBadFileNameOrNumber},
      {"channel -1", Open::kInput, "A", -1, err::kBadFileNameOrNumber},
      {"device direction before channel", Open::kInput, "LPT1:", 0, err::kBadFileMode},
      {"pipe before channel", Open::kOutput, "PIPE:", 0, err::kDeviceUnavailable},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    // The file exists, so the channel rows cannot fail merely because A is missing.
    dos.add_file("A", "x");
    EXPECT_EQ(open_in_frame(dos, c.how, c.name, c.ch), c.error) << c.what;
    EXPECT_TRUE(calls_of(dos, "open ").empty()) << c.what;
  }
}

TEST(ChannelOpen, FileAlreadyOpen) {
  fake::FakeDos dos;
  dos.add_file("A.TXT", "x");
  dos.add_file("B.TXT", "x");
  // The channel in use, for either open.
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 // The second open names another file and the other direction, so
                                 // only the shared channel number can cause the refusal.
                                 open(Open::kInput, "A.TXT", 1);
                                 open(Open::kOutput, "B.TXT", 1);
                               }),
            err::kFileAlreadyOpen);
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 open(Open::kOutput, "A.TXT", 3);
                                 open(Open::kInput, "B.TXT", 3);
                               }),
            err::kFileAlreadyOpen);
  // The same full name on another channel, for output; "/" and "\" alike.
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 // Full names keep separators as typed and raise typed letters, so
                                 // the two to be matched are C:\WORK\A.TXT and C:/WORK/A.TXT. A
                                 // plain byte comparison would miss the conflict.
                                 open(Open::kInput, "\\WORK\\A.TXT", 1);
                                 // Removes the first open from the log, so that the check after
                                 // the frame speaks of the second one only.
                                 dos.calls.clear();
                                 open(Open::kOutput, "/work/a.txt", 2);
                               }),
            err::kFileAlreadyOpen);
  EXPECT_TRUE(calls_of(dos, "open ").empty()) << "refused before DOS is asked";
  // Another name, or the same device twice, is no conflict; input may share.
  EXPECT_EQ(fake::run_in_frame(dos,
                               [&] {
                                 open(Open::kInput, "A.TXT", 1);
                                 open(Open::kInput, "A.TXT", 2);
                                 open(Open::kOutput, "B.TXT", 3);
                                 // Both NUL opens have the same full name and are for output,
                                 // which would be a conflict for a disk file.
                                 open(Open::kOutput, "NUL", 4);
                                 open(Open::kOutput, "NUL", 5);
                               }),
            0);
  EXPECT_EQ(dos.open_handles(), 0) << "the ending closed every channel";
}

TEST(ChannelOpen, DeviceNamesInBothDirections) {
  // `input` and `output` are the errors expected in each direction, 0 where the open must succeed.
  struct Case {
    const char* name;
    uint16_t input;
    uint16_t output;
  };
  const Case cases[] = {
      {"KYBD:", 0, err::kBadFileMode},
      {"kybd:", 0, err::kBadFileMode},
      {"SCRN:", err::kBadFileMode, 0},
      {"CONS:", err::kBadFileMode, 0},
      {"cons:rest", err::kBadFileMode, 0},
      {"LPT1:", err::kBadFileMode, 0},
      {"LPT2:", err::kBadFileMode, 0},
      {"LPT3:", err::kBadFileMode, 0},
      {"COM1:", 0, 0},
      {"COM2:", 0, 0},
      {"PIPE:", err::kDeviceUnavailable, err::kDeviceUnavailable},
      {"pipe:", err::kDeviceUnavailable, err::kDeviceUnavailable},
  };
  for (const Case& c : cases) {
    for (const Open how : {Open::kInput, Open::kOutput}) {
      fake::FakeDos dos;
      // The fake has no printer or serial port by itself; without these entries the rows expecting
      // 0 would end with "device unavailable".
      dos.extra_devices = {
          {"COM1", 0x0080}, {"COM2", 0x0080}, {"LPT1", 0x00A0}, {"LPT2", 0x00A0}, {"LPT3", 0x00A0}};
      const uint16_t expected = how == Open::kInput ? c.input : c.output;
      EXPECT_EQ(open_in_frame(dos, how, c.name), expected) << c.name;
      // A plain file name makes the program ask for the current drive to complete it. No such
      // question means the name went to DOS as a device.
      if (expected == 0) {
        // Opened on the DOS device of that name, never as a file.
        EXPECT_TRUE(calls_of(dos, "drive").empty()) << c.name;
        EXPECT_EQ(calls_of(dos, "open ").size(), 1u) << c.name;
      }
    }
  }
}

TEST(ChannelOpen, DevicesReachDosUnderTheirDosNames) {
  struct Case {
    const char* name;
    Open how;
    const char* open_call;
    uint16_t error;  // on this fake, which has CON but no printer or serial port
  };
  const Case cases[] = {
      {"KYBD:", Open::kInput, "open CON 00", 0},
      {"SCRN:", Open::kOutput, "open CON 01", 0},
      {"CONS:", Open::kOutput, "open CON 01", 0},
      {"COM2:", Open::kInput, "open COM2 00", err::kDeviceUnavailable},
      {"COM1:", Open::kOutput, "open COM1 01", err::kDeviceUnavailable},
      {"LPT3:", Open::kOutput, "open LPT3 01", err::kDeviceUnavailable},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    EXPECT_EQ(open_in_frame(dos, c.how, c.name), c.error) << c.name;
    // The call is logged even when DOS refuses it, so the rows that end in an error still prove
    // which name was tried.
    EXPECT_EQ(calls_of(dos, "open "), std::vector<std::string>{c.open_call}) << c.name;
  }
  // A device that DOS refuses is an access error like any other.
  fake::FakeDos dos;
  // CON exists here, so the refusal comes from the script: code 5 with extended 20h gives
  // "permission denied", not the "device unavailable" of a missing device.
  dos.scripts = {refuse("open", 1, 5, 0x20)};
  EXPECT_EQ(open_in_frame(dos, Open::kInput, "KYBD:"), err::kPermissionDenied);
}

// Raw mode sets bit 5 and clears DH: DOS answers 4400h with DH bits (8084h
// for NUL, 80D3h for CON) and refuses 4401h unless DH is 0.
TEST(ChannelOpen, CharacterDeviceGoesRaw) {
  struct Case {
    const char* name;
    Open how;
    const char* open_call;
    const char* setinfo_call;
  };
  // Worked through: NUL answers 8084h, the low byte 84h with bit 5 (20h) set is A4h, and DH
  // becomes 0, giving 00A4. CON's D3h becomes F3h in the same way. CON.TXT is opened under its
  // full file name, so it is DOS's answer that marks it as a device.
  const Case cases[] = {
      {"NUL", Open::kInput, "open C:\\WORK\\NUL 00", "setinfo 5 00A4"},
      {"con.txt", Open::kOutput, "open C:\\WORK\\CON.TXT 01", "setinfo 5 00F3"},
      {"COM1:", Open::kOutput, "open COM1 01", "setinfo 5 00E0"},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    // More than one bit of the high byte is set here, so the expected 00E0 shows that the whole of
    // DH is cleared, not just its top bit.
    dos.extra_devices["COM1"] = 0xC0C0;
    EXPECT_EQ(open_in_frame(dos, c.how, c.name), 0) << c.name;
    EXPECT_EQ(calls_of(dos, "open "), std::vector<std::string>{c.open_call}) << c.name;
    EXPECT_EQ(calls_of(dos, "setinfo"), std::vector<std::string>{c.setinfo_call}) << c.name;
  }
  // A disk file is left as it is.
  fake::FakeDos disk;
  disk.add_file("A", "");
  EXPECT_EQ(open_in_frame(disk, Open::kInput, "A"), 0);
  EXPECT_TRUE(calls_of(disk, "setinfo").empty());
}

TEST(ChannelOpen, RawModeRefused) {
  for (const Open how : {Open::kInput, Open::kOutput}) {
    fake::FakeDos dos;
    // The setinfo call comes after a successful open, so a handle is already held when the error
    // is raised and has to be closed on the way out.
    dos.scripts = {refuse("setinfo", 1, 5, 5)};
    EXPECT_EQ(open_in_frame(dos, how, "NUL"), err::kDeviceIoError);
    EXPECT_EQ(dos.open_handles(), 0) << "the ending closed it";
    EXPECT_TRUE(calls_of(dos, "write 5").empty()) << "nothing is written to the device";
  }
}

TEST(ChannelOpen, OutOfMemoryForTheRecord) {
  fake::FakeDos dos;
  dos.add_file("A", "x");
  static text::Text big;
  static text::Text rest;
  EXPECT_EQ(fake::run_in_frame(
                dos,
                [&] {
                  // Takes up a large part of the store first, because what remains must fit the
                  // int16_t length of a single text below.
                  text::assign(big, text::make_temp(text::kMaxLength));
                  // Sized so that, beside `rest`, the store keeps kRecordSize and four bytes more,
                  // which is just enough for the open that follows.
                  const auto left = static_cast<int16_t>(text::store_size() - text::bytes_in_use() -
                                                         2 - 2 - channel::kRecordSize);
                  text::assign(rest, text::make_temp(left));
                  open(Open::kInput, "A", 1);  // exactly room
                  // Gives the record's room back, so the second attempt starts from the same
                  // amount of free store as the first.
                  channel::close_channel(1);
                  text::discard(rest);
                  // Two bytes longer than before, so the record no longer fits and the same open
                  // must now fail.
                  text::assign(rest, text::make_temp(static_cast<int16_t>(left + 2)));
                  open(Open::kInput, "A", 1);
                }),
            err::kOutOfMemory);
  EXPECT_EQ(dos.open_handles(), 0) << "the handle DOS gave is not left open";
  EXPECT_FALSE(channel::is_open(1));
}

}  // namespace
