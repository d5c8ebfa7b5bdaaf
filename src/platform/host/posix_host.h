// The platform interface on a POSIX host.
#pragma once

#include "platform/dos.h"

namespace host {

// Prepares the process (the standard handles, the signals, the command tail
// and environment built from the arguments, the terminal decision) and gives
// the host's platform.
dos::Dos& make_posix_host(int argc, char** argv, char** envp);

// The host's platform without preparing the process (tests).
dos::Dos& posix_platform();

}  // namespace host
