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

}  // namespace hosted
