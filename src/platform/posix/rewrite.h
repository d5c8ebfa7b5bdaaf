// The start and the finish of a rewrite on a POSIX host: the private file
// made beside the target, and put in its place.
//
// The target is opened for writing when the program opens it. The first
// truncating write (a write of 0 bytes) starts the rewrite: a private file
// is made beside the resolved target (a symbolic link is followed and stays
// a link), and every write goes to it. The close gives it the target's owner,
// mode and extended attributes (metadata.h), flushes it, renames it over the
// target and flushes the directory. The host keeps the rewrite's states
// (hosted/rewrite.h).
//
// The file is written in place only where a rename would take something
// from the user: the target has other hard links, no private file may be
// made in its directory, its owner, extended attributes or inode flags cannot
// be given to the private file, it is a mount point of its own, or its
// directory is append-only.
#pragma once

#include <linux/limits.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>

#include "platform/hosted/rewrite.h"
#include "platform/posix/errors.h"
#include "platform/posix/handles.h"

namespace posix {
namespace rewrite {

// Private files begin with this name, in the directory of the target.
inline constexpr const char* kPrivatePrefix = ".temvaro-rewrite-";

// Rewrites that can be under way at once.
inline constexpr int kRewrites = 4;

// A rewrite's record: the target's descriptor and the private file's (-1
// when not open) are the host's to write, cut and seek. A record is all zero
// until begin() fills it in, so that the pool needs no start-up work and its
// untouched pages are never loaded; begin() and release() set every field
// that matters, and only those.
struct Record : hosted::Rewrite<int> {
  bool used;
  volatile sig_atomic_t live;  // the private file exists and is ours to remove
  int dir_fd;                  // the target's directory, held for the run by the name lookup
  bool no_attributes;          // neither the target nor the private file had any at the start
  bool exchanged;              // the private name holds what the target's name held
  bool unnamed;                // the private file has no name yet (it is given one at the commit)
  struct stat target_stat;
  char target_name[NAME_MAX + 1];
  char private_name[64];
};

// Takes charge of `fd`, the target opened for writing as the entry `name`
// of the directory open on `directory` (held open for the run: the private
// file and the rename are made there, never by path), as fstat found it at
// the open: the record, or null when no more rewrites can be kept.
Record* begin(int fd, int directory, const char* name, const struct stat& st);

// Removes every private file still made; safe in a signal handler.
void remove_private_files() noexcept;

}  // namespace rewrite

// The OS layer's rewrite: its handle calls, and the start and finish of a
// rewrite. The rewrite's states (started, in place, poisoned) and what a
// write, the move to the end and the close do in each are the host's.
struct Rewrites : Handles {
  using Rewrite = rewrite::Record;

  // The first truncating write: a private file is made, or the rewrite goes
  // on in place (the private file, if any, removed; signals held from here).
  static hosted::RewriteStart start(Rewrite& r);

  // In place, the mode given back where a write cleared its set-id bits;
  // whether it was changed.
  static bool give_back(Rewrite& r);

  // The close of a rewrite through the private file that met no failure: it
  // is given the target's mode and attributes, flushed, `check`ed (refused
  // as hosted::kChangedSinceRead), renamed over the target, the directory
  // flushed (`unconfirmed` when that flush failed). The rewrite is released
  // afterwards, whatever the outcome.
  static hosted::Outcome finish(Rewrite& r, const hosted::CommitCheck& check, bool& unconfirmed);

  // What the target's name names now (a symbolic link followed, as the open
  // followed it); false when it names nothing that can be asked.
  static bool identify_named(Rewrite& r, hosted::FileSeen& seen);

  // Closes the rewrite, removing the private file.
  static void release(Rewrite& r);
};

}  // namespace posix
