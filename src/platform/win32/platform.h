// The platform interface on a Windows host.
#pragma once

#include "platform/dos.h"

namespace win32 {

// Prepares the process (no system error boxes, the console's control events,
// the command tail and environment taken from the process, the screen
// decision) and gives the host's platform.
dos::Dos& make_platform();

}  // namespace win32
