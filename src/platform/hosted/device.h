// The DOS devices a name can name on a host that runs on an operating
// system, as each OS layer's name translation answers them.
#pragma once

#include <cstdint>

namespace hosted {

enum class Device : uint8_t {
  kNone,     // no device: the name is a file's
  kNull,     // NUL, in any directory and with any extension: the null device
  kConsole,  // CON: the terminal or the console
  kAbsent,   // a device this host does not have (AUX, PRN, the ports): never opened (2)
};

// The device a name names when a colon follows the device's name ("NUL:",
// "CON:"): none that is opened, as DOS answers such a name, so the existence
// test sends the run to the usage block, "NUL:" and "CON:" alike, where an
// open would only lead to the name's refusal ("Bad file name").
constexpr Device with_colon(Device device) {
  return device == Device::kNone ? Device::kNone : Device::kAbsent;
}

}  // namespace hosted
