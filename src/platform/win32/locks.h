// The run's own lock on the files it opens, on Windows.
//
// From its first sharing open of a file (the open for reading) to its end, or
// until its rewrite replaces the file, a run holds an exclusive byte-range
// lock far beyond any file's end, on a handle of its own that shares
// everything: it stands only against another run's lock, never against
// another program's reading or writing. A second run waits for it, and also
// while a run's private file stands beside the file (a replacement under
// way, after the first run's handles on the file had to close). Another
// program that holds the file without the sharing the open needs is waited
// for in the same way.
#pragma once

#include <windows.h>

#include <string>

namespace win32::locks {

enum class Taken {
  kLocked,  // the run holds its lock on the file named by the path, or the
            // path names no file it could lock (the open then tells why)
  kHeld,    // another run, or another program's sharing, still stood when
            // the wait ran out
};

// Takes the run's lock on the file named by `path`, opened with `access`
// and `sharing`, waiting at most 2 s for other holders.
Taken take(const std::wstring& path, DWORD access, DWORD sharing);

// Gives up the run's lock on the file of this volume and index (before a
// replacement, which no open handle may stand against).
void give_up(DWORD volume, DWORD index_high, DWORD index_low);

}  // namespace win32::locks
