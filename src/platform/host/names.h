// DOS names on the host: one translation for every name the host opens.
//
// Drive C: is the root directory "/" and the current drive; its current
// directory is the process's working directory. "\" and "/" both separate
// components; "." and ".." are taken lexically. The components of the
// working directory are taken as they are, whether they come from a name
// that is not rooted or from a full name that begins with the directory
// that get_current_directory answered. Every other component was typed by
// the user and is looked up ignoring ASCII case: one matching entry is
// taken; none answers 2 for the last component and 3 for a directory on
// the way; several (even when one matches exactly) refuse the name, since
// an upper-cased name cannot choose between them.
#pragma once

#include <string>

#include "platform/host/errors.h"

namespace host::names {

enum class Device : uint8_t {
  kNone,
  kNull,     // NUL, in any directory and with any extension
  kConsole,  // CON: the controlling terminal
  kAbsent,   // AUX, PRN, COM1-COM4, LPT1-LPT3: not on this host
};

struct Resolution {
  enum class Status : uint8_t {
    kFound,    // path names an existing entry (of any type)
    kMissing,  // the last component does not exist: path is where it would be made
    kDevice,   // device tells which
    kRefused,  // failure tells why
  };
  Status status = Status::kRefused;
  Device device = Device::kNone;
  Failure failure{};
  std::string path;  // the host path, absolute
};

// Translates a NUL-ended DOS name (a name as typed, or a full name).
Resolution resolve(const char* name);

// The working directory in DOS form: its real case, "\" separators, no
// leading separator ("" at the root). False when it cannot be read, holds a
// "\" byte, or does not fit `limit` bytes with its NUL.
bool current_directory(std::string& out, size_t limit);

// The device a last component names (its base before the first dot,
// ASCII case ignored, one trailing colon allowed), or kNone.
Device device_of(const std::string& component);

}  // namespace host::names
