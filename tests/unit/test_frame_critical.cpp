// The frame's critical-error handler: every DOS critical error outside the
// existence probe becomes the run-time error of its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "support/errors.h"
#include "support/frame.h"

namespace {

std::string text_of(uint16_t code) {
  return frame::message_text(static_cast<uint16_t>(0x1000 + code));
}

// The calls from the first critical error to the end of the run.
std::vector<std::string> from_critical(const fake::FakeDos& dos) {
  const auto it = std::find_if(dos.calls.begin(), dos.calls.end(),
                               [](const std::string& c) { return c.rfind("critical ", 0) == 0; });
  return {it, dos.calls.end()};
}

// Raises the critical error during an open made inside a started frame.
uint16_t strike(fake::FakeDos& dos, const dos::CriticalError& error,
                std::optional<uint16_t> extended) {
  dos.scripts.push_back({"open", 1, {}, error, extended, ""});
  return fake::run_in_frame(dos, [] {
    frame::call_site(0x0042);
    static const uint8_t kName[] = "A.TXT";
    (void)dos::sys().open_file(kName, dos::kOpenRead);
    ADD_FAILURE() << "the call that met the error is abandoned";
  });
}

struct Device {
  const char* what;
  uint8_t ah;
  uint16_t attributes;
  bool character;
};
const Device kDevices[] = {
    {"disk", 0x01, 0x0000, false},
    {"disk, not a disk error by AH", 0x80, 0x0000, false},
    {"disk, character bit in the header only", 0x00, 0x0080, false},
    {"character device", 0x80, 0x0080, true},
    {"printer", 0x81, 0xA0C0, true},
};

TEST(FrameCritical, EachRowOnADiskAndOnACharacterDevice) {
  struct Row {
    uint8_t code;
    uint16_t disk;
    uint16_t character;
  };
  const Row rows[] = {
      {0x00, err::kPermissionDenied, err::kPermissionDenied},
      {0x01, err::kDeviceUnavailable, err::kDeviceUnavailable},
      {0x09, err::kOutOfPaper, err::kOutOfPaper},
      {0x0A, err::kDeviceFault, err::kDeviceFault},
      {0x02, err::kDiskNotReady, err::kDeviceTimeout},
      {0x07, err::kDiskMediaError, err::kDeviceIoError},
      {0x03, err::kDeviceIoError, err::kDeviceIoError},
      {0x04, err::kDeviceIoError, err::kDeviceIoError},
      {0x08, err::kDeviceIoError, err::kDeviceIoError},
      {0x0C, err::kDeviceIoError, err::kDeviceIoError},
      // Codes that no row above names: the rest of those DOS defines, and beyond.
      {0x05, err::kDeviceIoError, err::kDeviceIoError},
      {0x06, err::kDeviceIoError, err::kDeviceIoError},
      {0x0B, err::kDeviceIoError, err::kDeviceIoError},
      {0x0F, err::kDeviceIoError, err::kDeviceIoError},
      {0x10, err::kDeviceIoError, err::kDeviceIoError},
      {0x11, err::kDeviceIoError, err::kDeviceIoError},
      {0x12, err::kDeviceIoError, err::kDeviceIoError},
      {0x17, err::kDeviceIoError, err::kDeviceIoError},
      {0x19, err::kDeviceIoError, err::kDeviceIoError},
      {0x1A, err::kDeviceIoError, err::kDeviceIoError},
      {0x80, err::kDeviceIoError, err::kDeviceIoError},
      {0x82, err::kDeviceIoError, err::kDeviceIoError},
      {0xFF, err::kDeviceIoError, err::kDeviceIoError},
  };
  // Extended errors 20h and 21h are sharing and lock violations; others are not.
  const std::optional<uint16_t> extended[] = {std::nullopt, uint16_t{0x13}, uint16_t{0x1F},
                                              uint16_t{0x20}, uint16_t{0x21}};
  for (const Row& row : rows) {
    for (const Device& device : kDevices) {
      for (const auto& ext : extended) {
        const bool sharing = ext && (*ext == 0x20 || *ext == 0x21);
        const uint16_t expected =
            sharing ? err::kPermissionDenied : (device.character ? row.character : row.disk);
        fake::FakeDos dos;
        const uint16_t raised =
            strike(dos, dos::CriticalError{row.code, device.ah, device.attributes}, ext);
        SCOPED_TRACE(std::to_string(row.code) + " on " + device.what + " extended " +
                     (ext ? std::to_string(*ext) : "none"));
        EXPECT_EQ(raised, expected);
        EXPECT_EQ(frame::map_critical_error(row.code, device.character, sharing), expected);
        EXPECT_EQ(dos.out,
                  "\r\n" + text_of(expected) + " in module TEST     at address 0100:0042\r\n");
        std::vector<std::string> after = {"critical " + std::to_string(row.code)};
        if (row.code == 0x00) after.emplace_back("resetdisks");
        after.insert(after.end(),
                     {"exterror", "version", "commit 1", "close 1", "setbreak 1", "terminate 2"});
        EXPECT_EQ(from_critical(dos), after);
        EXPECT_EQ(dos.disk_resets, row.code == 0x00 ? 1 : 0);
        EXPECT_EQ(dos.get_critical_vector(), nullptr) << "the vector found at start-up";
      }
    }
  }
}

TEST(FrameCritical, ExtendedErrorAskedOnlyUnderDos3) {
  for (const dos::Version v : {dos::Version{2, 10}, dos::Version{2, 11}, dos::Version{3, 0}}) {
    fake::FakeDos dos;
    dos.version = v;
    const uint16_t raised = strike(dos, dos::CriticalError{0x02, 0x00, 0x0000}, uint16_t{0x20});
    const bool asked = v.major >= 3;
    EXPECT_EQ(raised, asked ? err::kPermissionDenied : err::kDiskNotReady);
    std::vector<std::string> after = {"critical 2"};
    if (asked) after.emplace_back("exterror");
    after.insert(after.end(), {"version", "close 1", "setbreak 1", "terminate 2"});
    EXPECT_EQ(from_critical(dos), after);
  }
}

// A critical error that strikes during the handler's own disk reset is
// answered with "ignore"; the first one is still the error reported.
TEST(FrameCritical, DiskResetEnteredAgainAnswersIgnore) {
  fake::FakeDos dos;
  dos.scripts.push_back({"resetdisks", 1, {}, dos::CriticalError{0x02, 0x00, 0x0000}, {}, ""});
  const uint16_t raised = strike(dos, dos::CriticalError{0x00, 0x00, 0x0000}, std::nullopt);
  EXPECT_EQ(raised, err::kPermissionDenied);
  EXPECT_EQ(dos.critical_answers, std::vector<uint8_t>{dos::kCritIgnore});
  EXPECT_EQ(dos.disk_resets, 1);
  EXPECT_EQ(from_critical(dos), (std::vector<std::string>{"critical 0", "resetdisks", "critical 2",
                                                          "exterror", "version", "commit 1",
                                                          "close 1", "setbreak 1", "terminate 2"}));
  EXPECT_EQ(dos.out, "\r\nPermission denied in module TEST     at address 0100:0042\r\n");
}

// A write-protected disk met while the tool writes the file back: "Permission
// denied" at the driver's close, not DOS's question; the channel was released
// by the handler, so the ending does not write it out again.
TEST(FrameCritical, WriteProtectedDiskDuringTheRewrite) {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", "a b c d e 45 x\r\nsecond line\r\n");
  dos.scripts.push_back(
      {"write", 1, {}, dos::CriticalError{0x00, 0x00, 0x0000}, uint16_t{0x13}, "DATA.TXT"});
  EXPECT_EQ(fake::run_program(dos), 2);
  EXPECT_EQ(dos.out, "\r\nPermission denied in module TEMVARO  at address 1000:0100\r\n");
  EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 45 x\r\nsecond line\r\n");
  EXPECT_EQ(dos.open_handles(), 0);
  EXPECT_EQ(dos.disk_resets, 1);
  EXPECT_EQ(dos.break_flag, 1);
  // The extended error is the failed write's only while the channel's
  // handle is still open: the close would answer one of its own.
  const std::vector<std::string> after = from_critical(dos);
  const auto asked = std::find(after.begin(), after.end(), "exterror");
  const auto closed = std::find_if(after.begin(), after.end(),
                                   [](const std::string& c) { return c.rfind("close ", 0) == 0; });
  ASSERT_NE(asked, after.end());
  EXPECT_LT(asked - after.begin(), closed - after.begin()) << ::testing::PrintToString(after);
}

// A critical error during the close of a channel: that channel is released,
// one report, nothing left open.
TEST(FrameCritical, DuringTheCloseOfAnInputChannel) {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", "a b c d e 45 x\r\n");
  dos.scripts.push_back({"close", 2, {}, dos::CriticalError{0x0C, 0x00, 0x0000}, {}, ""});
  EXPECT_EQ(fake::run_program(dos), 2);  // the probe's close is the first
  EXPECT_EQ(dos.out, "\r\nDevice I/O error in module TEMVARO  at address 1000:0060\r\n");
  EXPECT_EQ(dos.open_handles(), 0);
  EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 45 x\r\n");
}

}  // namespace
