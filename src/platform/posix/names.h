// DOS names on the host: one translation for every name the host opens.
//
// Drive C: is the root directory "/" and the current drive; its current
// directory is the process's working directory. "\" and "/" both separate
// components; "." and ".." are taken lexically. The components of the
// working directory are taken as they are, whether they come from a name
// that is not rooted or from a full name that begins with the directory
// that get_current_directory answered. Every other component was typed by
// the user and is found in its directory ignoring ASCII case (lookup.h):
// one matching entry is taken; none answers 2 for the last component and 3
// for a directory on the way; several (even when one matches exactly)
// refuse the name, since an upper-cased name cannot choose between them.
// Blanks that end a typed base name or extension are dropped first.
//
// The translation needs no heap: it builds the path in place in its one
// answer, starting from the working directory.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/hosted/device.h"
#include "platform/posix/errors.h"

namespace posix::names {

// CON is the controlling terminal; AUX, PRN, COM1-COM4 and LPT1-LPT3 are
// absent.
using hosted::Device;

// Room for a host path: the working directory (at most PATH_MAX bytes with
// its NUL) and the components typed after it. A name that would not fit is
// refused as a host path that is too long is (3).
inline constexpr size_t kPathCapacity = PATH_MAX + 512;

struct Resolution {
  enum class Status : uint8_t {
    kFound,    // path names an existing entry (of any type)
    kMissing,  // the last component does not exist: path is where it would be made
    kDevice,   // device tells which
    kRefused,  // failure tells why
  };
  Status status = Status::kRefused;
  Device device = Device::kNone;
  Failure failure{};
  // kFound, kMissing: the directory the entry is (or would be) in, held open
  // for the run, and the entry's name, the last component of `path`.
  int directory = -1;
  const char* entry = nullptr;
  bool regular = false;      // kFound: the entry is known to be a regular file
  char path[kPathCapacity];  // the host path, absolute, NUL-ended (kFound, kMissing)
};

// Opens the entry a resolution found, with `flags` (O_NOFOLLOW is added: a
// symbolic link is followed here, by the rule for links below). The
// descriptor, or -1 with errno; `directory` and `name` then tell where the
// file itself is (another directory, held open too, when the entry is a
// link), and a link refused by the rule fails with EACCES.
//
// A symbolic link owned by neither the caller nor root is followed only to a
// file or directory that the link's owner owns, at every step of the name:
// a link cannot carry a run from one owner's files to another's.
int open_entry(const Resolution& r, int flags, int& directory, const char*& name);

// Translates a NUL-ended DOS name (a name as typed, or a full name). The
// answer is the translation's own, valid until the next call of resolve or
// current_directory.
const Resolution& resolve(const char* name);

// The working directory in DOS form: its real case, "\" separators, no
// leading separator ("" at the root), NUL-ended in the `limit` bytes at
// `out`; one too long for them fills them all, without the NUL. False when
// it cannot be read or holds a "\" byte.
bool current_directory(char* out, size_t limit);

// Forgets what the translation keeps for a run (the working directory, what
// the lookups keep): the start of a run, or of a test.
void forget();

// How many directories were read since then (tests).
int directories_read();

// The device a last component of `length` bytes names (its base before the
// first dot, ASCII case ignored, one trailing colon allowed), or kNone.
Device device_of(const char* component, size_t length);

}  // namespace posix::names
