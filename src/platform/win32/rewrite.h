// Rewriting a disk file opened for writing, so that no failure leaves a part
// of it.
//
// The target is opened for writing when the program opens it. The first
// truncating write (a write of 0 bytes) starts the rewrite: a private file is
// made in the directory of the resolved target (a symbolic link is followed,
// and stays a link) and given the target's security (its owner, group and
// access list), and every write goes to it. The close flushes it, gives it
// the target's attributes and creation time, and moves it over the target
// with write-through. The first failure of any kind poisons the rewrite:
// later writes fail the same way and the close removes the private file,
// leaving the target as it was.
//
// The file is written in place only where a replacement would take something
// from the user: the target has other hard links or named streams, it cannot
// be looked at or deleted (no private file could take its place), no private
// file may be made in its directory, or its security, compression or
// encryption cannot be given to the private file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/hosted/hosted.h"
#include "platform/win32/errors.h"

// The OS part of a rewrite: the private file, its start and its finish. The
// rewrite's states (started, in place, poisoned) and what a write, the move
// to the end and the close do in each are the hosted layer's.
namespace win32::rewrite {

// Private files begin with this name, in the directory of the target.
inline constexpr const wchar_t* kPrivatePrefix = L".temvaro-rewrite-";

// Rewrites that can be under way at once.
inline constexpr int kRewrites = 4;

// Takes charge of `target`, opened for writing under `path`: the slot, or -1
// when no more rewrites can be kept.
int begin(HANDLE target, const std::wstring& path);

// The first truncating write: a private file is made and given the target's
// security, or the rewrite goes on in place (the private file, if any,
// removed; control events wait from here).
hosted::RewriteStart start(int slot);

// The handle the writes go to: the private file's, or the target's.
HANDLE handle(int slot, bool private_file);

// Closes the rewrite, removing the private file.
void release(int slot);

// In place, the target: its position, a move to `position`, a cut at
// `size`, its size, a flush (done where the file system cannot flush), and
// the mark that the flush after the last write failed.
hosted::Outcome position(int slot);
hosted::Outcome seek(int slot, uint64_t position);
hosted::Outcome cut_target(int slot, uint64_t size);
hosted::Outcome size(int slot);
hosted::Outcome flush_target(int slot);
void mark_unconfirmed();

// The close of a rewrite through the private file that met no failure: it is
// flushed, given the target's attributes and creation time, and moved over
// the target with write-through, once `check` answers that the name still
// names the file read, unchanged (else hosted::kChangedSinceRead). The
// rewrite is closed afterwards, whatever the outcome.
hosted::Outcome finish(int slot, const hosted::CommitCheck& check);

// The volume and file index of what the target's name names now.
bool look_named(int slot, hosted::FileSeen& seen);

// The commit: from the start in place, or from the replacement, until the run
// ends, the console's control events wait, and the run ends with the status
// that says what the file holds.
//
// From the handler's thread: whether the commit holds the event back (it is
// then remembered).
bool commit_holds_control_events();
// Whether the commit has begun.
bool committing_now();
// At the key prompt, where events no longer wait: whether one came during
// the commit (the prompt is then given up and the run ends).
bool signalled_at_prompt();
// Whether the flush after the last write in place failed: the file holds the
// new line, not confirmed on disk.
bool unconfirmed();

// Removes every private file still made; called at the end of the run and
// from the console's control handler, on its own thread.
void remove_private_files();

}  // namespace win32::rewrite
