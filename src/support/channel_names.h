// The names a channel is opened under: full names, built from a typed file
// name by DOS's rules, and the device names ("KYBD:" and the like) that open
// a device instead.
#pragma once

#include <cstdint>

namespace channel {

// The longest full name, without its NUL end.
inline constexpr int16_t kFullNameLimit = 129;

// A full name as it is handed to DOS: drive, directory path and file name,
// NUL-ended.
struct FullName {
  uint8_t bytes[kFullNameLimit + 1] = {};
  int16_t length = 0;
};

// Turns the `length` bytes of a file name into its full name: the drive
// (typed, or the current drive), the drive's current directory put in front
// of a name that is not rooted, each typed byte a-z made upper-case, every
// component checked by the 8.3 rules, "." and ".." taken. Asks DOS for the
// current drive and directory as needed. Gives 0, or the error the open
// fails with: 64 for a name that breaks the rules, 68 when the current
// directory cannot be read. Raises nothing.
uint16_t full_name(const uint8_t* name, int16_t length, FullName& result);

// A device name: four letters and a colon, ASCII case ignored.
struct Device {
  char name[5];
  bool input;
  bool output;
  bool available;
  const char* dos_name;  // the DOS device the channel is opened on
};

// The device a name of the form "XXXX:..." names, or nullptr.
const Device* device_of(const uint8_t* name, int16_t length);

// A byte a-z made upper-case; every other byte as it is.
inline uint8_t upper(uint8_t b) {
  return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 0x20) : b;
}

// "\" and "/" both separate the components of a name.
inline bool is_separator(uint8_t b) {
  return b == '\\' || b == '/';
}

}  // namespace channel
