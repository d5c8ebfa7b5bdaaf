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

// The first truncating write: a private file is made, or the rewrite goes
// on in place (the private file, if any, removed; signals held from here).
hosted::RewriteStart start(int slot);

// A write to the private file, or over the target in place, at its position.
hosted::Outcome write(int slot, bool in_place, const uint8_t* bytes, uint16_t count);

// The private file ends at its position.
hosted::Outcome cut(int slot);

// The private file's position moved to its end.
hosted::Outcome move_to_end(int slot);

// In place, the target: its position, a move to `position`, a cut at
// `size`, its size, a flush (done where the file system cannot flush), and
// the mode given back where a write cleared its set-id bits (whether it was
// changed).
hosted::Outcome position(int slot);
hosted::Outcome seek(int slot, uint64_t position);
hosted::Outcome cut_target(int slot, uint64_t size);
hosted::Outcome size(int slot);
hosted::Outcome flush_target(int slot);
bool give_back(int slot);

// Closes the rewrite, removing the private file.
void release(int slot);

// The close of a rewrite through the private file that met no failure: it is
// given the target's mode and attributes, flushed, `check`ed (refused as
// hosted::kChangedSinceRead), renamed over the target, the directory
// flushed. The rewrite is closed afterwards, whatever the outcome.
hosted::Outcome finish(int slot, const hosted::CommitCheck& check);

// What the target's name names now (a symbolic link followed, as the open
// followed it); false when it names nothing that can be asked.
bool look_named(int slot, hosted::FileSeen& seen);

// Removes every private file still made; safe in a signal handler.
void remove_private_files() noexcept;

}  // namespace posix::rewrite
