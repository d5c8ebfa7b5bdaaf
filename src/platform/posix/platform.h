// The platform interface on a POSIX host.
#pragma once

#include "platform/dos.h"

namespace posix {

// Prepares the process (the standard handles, the signals, the command tail
// and environment built from the arguments, the terminal decision) and gives
// the host's platform.
dos::Dos& make_platform(int argc, char** argv, char** envp);

// The host's platform without preparing the process (tests).
dos::Dos& platform();

// Gives up the file a run read, kept open to its end (tests, where one
// process makes many runs).
void forget_run_file();

}  // namespace posix
