// Rewriting a regular file opened for writing, so that no failure leaves a
// part of it.
//
// The target is opened for writing when the program opens it. The first
// truncating write (a write of 0 bytes) starts the rewrite: a private file
// is made beside the resolved target (a symbolic link is followed and stays
// a link), and every write goes to it. The close gives it the target's owner,
// mode and extended attributes, flushes it, renames it over the target and
// flushes the directory. The first failure of any kind poisons the rewrite:
// later writes fail the same way and the close removes the private file,
// leaving the target as it was.
//
// The file is written in place only where a rename would take something
// from the user: the target has other hard links, no private file may be
// made in its directory, or its owner or extended attributes cannot be given
// to the private file.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/posix/errors.h"

namespace posix::rewrite {

// Private files begin with this name, in the directory of the target.
inline constexpr const char* kPrivatePrefix = ".temvaro-rewrite-";

// What a call came to: a failure, or the bytes written (the position for a
// move).
struct Result {
  bool failed = false;
  Failure failure{};
  uint32_t value = 0;
};

struct Rewrite;

// Takes charge of `fd`, the target opened for writing under the host path
// `path`, as fstat found it at the open; nullptr when no more rewrites can
// be kept.
Rewrite* begin(int fd, const char* path, const struct stat& st);

// A write of `count` bytes; 0 bytes is the truncating write.
Result write(Rewrite& r, const uint8_t* bytes, uint16_t count);

// The move to the end. A refused move closes the rewrite (removing the
// private file); `r` is gone then.
Result move_to_end(Rewrite& r);

// The close; `r` is gone afterwards, whatever the result. A poisoned
// rewrite closes without a failure of its own: the write that met the
// failure reported it.
Result close(Rewrite& r);

// Whether `r` writes in place (tests).
bool in_place(const Rewrite& r);

// Removes every private file still made; safe in a signal handler.
void remove_private_files() noexcept;

}  // namespace posix::rewrite
