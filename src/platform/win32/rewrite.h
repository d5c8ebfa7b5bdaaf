// The start and the finish of a rewrite on Windows: the private file made
// beside the target, and moved into its place.
//
// The target is opened for writing when the program opens it. The first
// truncating write (a write of 0 bytes) starts the rewrite: a private file is
// made in the directory of the resolved target (a symbolic link is followed,
// and stays a link) and given the target's security (its owner, group and
// access list), and every write goes to it. The close flushes it, gives it
// the target's attributes and creation time, and moves it over the target
// with write-through. The host keeps the rewrite's states
// (hosted/rewrite.h).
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

#include "platform/hosted/rewrite.h"
#include "platform/win32/errors.h"
#include "platform/win32/handles.h"

namespace win32 {
namespace rewrite {

// Private files begin with this name, in the directory of the target.
inline constexpr const wchar_t* kPrivatePrefix = L".temvaro-rewrite-";

// Rewrites that can be under way at once.
inline constexpr int kRewrites = 4;

// A rewrite's record: the target's handle and the private file's are the
// host's to write, cut and seek.
struct Record : hosted::Rewrite<Native> {
  bool used = false;
  bool live = false;  // the private file exists and is ours to remove
  std::wstring path;
  std::wstring final_path;
  std::wstring private_path;
  DWORD attributes = 0;
  FILETIME creation{};
  BY_HANDLE_FILE_INFORMATION identity{};  // the target's volume and index
};

// Takes charge of `target`, opened for writing under `path`: the record, or
// null when no more rewrites can be kept.
Record* begin(HANDLE target, const std::wstring& path);

// Removes every private file still made; called at the end of the run and
// from the console's control handler, on its own thread.
void remove_private_files();

}  // namespace rewrite

// The OS layer's rewrite: its handle calls, and the start and finish of a
// rewrite. The rewrite's states (started, in place, poisoned) and what a
// write, the move to the end and the close do in each are the host's.
struct Rewrites : Handles {
  using Rewrite = rewrite::Record;

  // The first truncating write: a private file is made and given the
  // target's security, or the rewrite goes on in place (the private file, if
  // any, removed; control events wait from here).
  static hosted::RewriteStart start(Rewrite& r);

  // A write takes nothing from the file that could be given back.
  static bool give_back(Rewrite&) { return false; }

  // The close of a rewrite through the private file that met no failure: it
  // is flushed, given the target's attributes and creation time, and moved
  // over the target with write-through, once `check` answers that the name
  // still names the file read, unchanged (else hosted::kChangedSinceRead);
  // `unconfirmed` when, written over the target in place after all, its
  // flush failed. The rewrite is released afterwards, whatever the outcome.
  static hosted::Outcome finish(Rewrite& r, const hosted::CommitCheck& check, bool& unconfirmed);

  // The volume and file index of what the target's name names now.
  static bool identify_named(Rewrite& r, hosted::FileSeen& seen);

  // Closes the rewrite, removing the private file.
  static void release(Rewrite& r);
};

}  // namespace win32
