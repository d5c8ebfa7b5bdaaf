// The run's own lock on the files it opens, and the locks of other programs.
//
// From its first sharing open of a file (the open for reading) to its end, a
// run holds an exclusive open-file-description lock of its own on that file,
// on a descriptor of its own, so that the lock outlives the handle that took
// it and is never met by the run's own later opens. A second run waits for
// it. Another program's flock lock is found in the kernel's list of locks,
// so that finding it takes no lock that program could meet; its record locks
// (POSIX or open-file-description) are met by taking the run's own lock.
// Where no descriptor with write access can be had, the run's lock is a
// shared one.
#pragma once

#include <sys/stat.h>

#include <ctime>

#include "platform/hosted/runs.h"

namespace posix::locks {

// How long an open waits for another holder's lock, in all.
inline constexpr int kWaitMs = hosted::kLockWaitMs;

enum class Taken {
  kLocked,    // the run holds its lock on the file, and no other holder stands against the open
  kHeld,      // another holder's lock still stood when the wait ran out
  kReplaced,  // the name no longer names the open file: open it again
  kNoRoom,    // no descriptor is left for the lock
};

// The end of the wait for an open that starts now.
timespec deadline();

// Takes the run's lock on `fd`, the regular file opened under the host path
// `path` (for writing or not) that fstat found as `st`, waiting until
// `until` for other holders; `waited` when it had to.
Taken take(int fd, const struct stat& st, const char* path, bool writing, const timespec& until,
           bool& waited);

// Sets the wait to `ms` (tests; kWaitMs otherwise).
void set_wait(int ms);

// Gives up every lock the run holds (tests, where one process makes many
// runs).
void release_all();

}  // namespace posix::locks
