// The run's own lock on the files it opens, and the locks of other programs.
//
// From its first sharing open of a file (the open for reading) to its end, a
// run holds an exclusive flock lock on the descriptor it opened the file
// through (kept open, unseen by DOS, after the handle closes), so that the
// lock outlives the handle that took it and is never met by the run's own
// later opens. A second run waits for it, and so does every program that
// takes a flock lock to edit the file. No second open is made for the lock,
// and nothing is read from /proc: a flock lock may be taken on a descriptor
// of any access, except on a file system that keeps flock locks as record
// locks (NFS), where an exclusive one needs write access: the open for
// reading is then made for reading and writing. Beside it, the run holds a
// shared record lock on the same descriptor, so that a program that takes a
// record lock to write the file waits too; and other programs' record locks
// are found by asking the kernel about the run's own descriptor. Every way
// the lock cannot be had is told to the caller.
#pragma once

#include <sys/stat.h>

#include <ctime>

#include "platform/hosted/runs.h"

namespace posix::locks {

// How long an open waits for another holder's lock, in all.
inline constexpr int kWaitMs = hosted::kLockWaitMs;

enum class Taken {
  kLocked,       // the run holds its lock on the file, and no other holder stands against the open
  kHeld,         // another holder's lock still stood when the wait ran out
  kReplaced,     // the name no longer names the open file: open it again
  kNoRoom,       // no room is left for another lock
  kNeedsWrite,   // an exclusive lock needs write access here: open the file for reading and writing
  kUnavailable,  // the file system gives no lock (none kept, none left, or refused)
};

// The end of the wait for an open that starts now.
timespec deadline();

// Takes the run's lock on `fd`, the regular file opened as the entry `entry`
// of the directory held open as `directory`, with the access `access` (O_RDONLY, O_WRONLY or
// O_RDWR) that fstat found as `st`, waiting until `until` for other holders. `stale` when the file
// may have changed since `st` was taken: the lock was taken only now (another run may have
// rewritten the file in place between that look and the lock), or was waited for. The lock is
// exclusive unless `shared`: where an exclusive lock needs write access and the run may only read
// the file (so it can never write it either). A shared lock held since an earlier open gives way to
// an exclusive one. Whether the entry still names the file is looked at in `directory` itself,
// never through a path: a directory on the way renamed meanwhile changes nothing.
Taken take(int fd, const struct stat& st, int directory, const char* entry, int access, bool shared,
           const timespec& until, bool& stale);

// Sets the wait to `ms` (tests; kWaitMs otherwise).
void set_wait(int ms);

// Where the run's lock was taken on `fd`, whose handle now closes, the lock
// keeps the descriptor open to its end instead, and the caller must not
// close it: true. Every close of a file's descriptor asks first.
bool adopt(int fd);

// Gives up every lock the run holds (tests, where one process makes many
// runs).
void release_all();

}  // namespace posix::locks
