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

#include "platform/hosted/hosted.h"
#include "platform/posix/errors.h"

// The OS part of a rewrite: the private file, its start and its finish. The
// rewrite's states (started, in place, poisoned) and what a write, the move
// to the end and the close do in each are the hosted layer's.
namespace posix::rewrite {

// Private files begin with this name, in the directory of the target.
inline constexpr const char* kPrivatePrefix = ".temvaro-rewrite-";

// Rewrites that can be under way at once.
inline constexpr int kRewrites = 4;

// Takes charge of `fd`, the target opened for writing under the host path
// `path`, as fstat found it at the open: the slot, or -1 when no more
// rewrites can be kept.
int begin(int fd, const char* path, const struct stat& st);

// The first truncating write: a private file is made, or the rewrite goes on
// in place (the private file, if any, removed). In place the new bytes are
// written over the old ones, and the file is cut where they end only once
// they are on disk, or at once after a failure.
hosted::RewriteStart start(int slot);

// A later truncating write: the file written ends at its position (in
// place, it is to end there).
hosted::Outcome cut(int slot, bool in_place);

// A write to the private file, or over the target in place.
hosted::Outcome write(int slot, bool in_place, const uint8_t* bytes, uint16_t count);

// The move to the end of the file written, as the program sees it.
hosted::Outcome move_to_end(int slot, bool in_place);

// Closes the rewrite, removing the private file.
void release(int slot);

// The close of a rewrite that started and met no failure: in place, the
// target flushed; else the private file given the target's mode and
// attributes, flushed, renamed over the target, the directory flushed. The
// rewrite is closed afterwards, whatever the outcome.
hosted::Outcome finish(int slot, bool in_place);

// Removes every private file still made; safe in a signal handler.
void remove_private_files() noexcept;

}  // namespace posix::rewrite
