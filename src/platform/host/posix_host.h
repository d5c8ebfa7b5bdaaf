// The platform interface on a POSIX host.
#pragma once

#include "platform/dos.h"

namespace host {

// Prepares the process (standard handles, signals, the command tail built
// from the arguments) and gives the host's platform.
dos::Dos& make_posix_host(int argc, char** argv, char** envp);

}  // namespace host
