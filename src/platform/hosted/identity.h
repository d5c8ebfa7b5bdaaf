// One file from the read to the commit, on every host that runs on an
// operating system.
//
// The file that the open for reading reaches is the file the run reads,
// keeps its lock on and rewrites: its descriptor (or handle) stays open,
// unseen by DOS, whose handle the read's close gives back, until the run
// ends. Each later open of the same name must reach that same file (device
// and inode, or volume and file index, as the OS layer identifies a file),
// judged on what it has just opened; so must the existence test, which came
// before, when it opened the same name. An open for writing never creates a
// file by the name of the file read. Any other file is refused as DOS
// refuses access (5, extended error 05h), before anything is written or
// made.
//
// The line is taken only from a file unchanged while it was read (its size,
// modification and change times the same after the read as before it), and
// the commit (the rename, or the first write in place) is made only while
// the name still names that file, unchanged since; otherwise the answer is
// the one a lock held by another program gets (5, extended error 20h) and
// nothing is changed. Where the file's times were as new as their tick
// when it was opened, a change within that tick would not show in them: the
// bytes read are then compared too.
#pragma once

#include <cstdint>

#include "platform/dos.h"
#include "platform/hosted/failure.h"

namespace hosted {

// What the OS layer tells of an open regular file.
struct FileSeen {
  uint64_t volume = 0;  // the device, or the volume's serial number
  uint64_t file = 0;    // the inode, or the file index on the volume
  uint64_t size = 0;
  int64_t modified = 0;  // the modification and change times, in the OS's own units
  int64_t changed = 0;
  uint64_t owner = 0;
  bool recent = false;  // its times were not yet older than their tick
};

constexpr bool same_file(const FileSeen& a, const FileSeen& b) {
  return a.volume == b.volume && a.file == b.file;
}

constexpr bool unchanged(const FileSeen& a, const FileSeen& b) {
  return same_file(a, b) && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// An open that reaches another file than the one read.
inline constexpr Failure kOtherFile = refused(dos::kAccessDenied, kExtAccessDenied);
// The file read changed, or its name no longer names it.
inline constexpr Failure kChangedSinceRead = refused(dos::kAccessDenied, dos::kExtSharingViolation);

// The 64-bit FNV-1a hash, for the bytes read and for a name's place.
inline constexpr uint64_t kHashStart = 0xCBF29CE484222325ull;
constexpr uint64_t hash_bytes(uint64_t h, const uint8_t* bytes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// How an open takes part.
enum class Role : uint8_t {
  kTest,   // the existence test's deny-none open for reading
  kRead,   // an open for reading
  kWrite,  // an open for writing (or reading and writing)
};

// The run's one file: the rules above, with the OS layer's primitives left
// to the caller. `Native` is the OS layer's handle.
template <class Native>
class OneFile {
 public:
  // Whether an open in `role` that reached the file `seen` under the name
  // whose place is `place` may go on; `run_file` when it is the open for
  // reading that makes the run's file.
  bool admits(Role role, uint64_t place, const FileSeen& seen, const Native& native,
              bool& run_file) {
    run_file = false;
    switch (role) {
      case Role::kTest:
        if (!read_) {
          tested_ = true;
          test_place_ = place;
          test_seen_ = seen;
        }
        return true;
      case Role::kRead:
        if (read_) return place != place_ || same_file(seen, seen_);
        if (tested_ && test_place_ == place && seen.owner != test_seen_.owner) return false;
        read_ = true;
        run_file = true;
        place_ = place;
        seen_ = seen;
        native_ = native;
        return true;
      case Role::kWrite:
        return !read_ || place != place_ || same_file(seen, seen_);
    }
    return false;
  }

  // Whether a file may be made at `place`: never by the name of the file
  // read.
  bool may_create(uint64_t place) const { return !read_ || place != place_; }

  // The run file's handle, kept from the read's close to the end.
  void keep() { kept_ = true; }
  bool kept() const { return kept_; }
  const Native& native() const { return native_; }
  // The handle given up (a test that makes many runs in one process).
  void forget() { *this = OneFile{}; }

  // The bytes a read through the run file's handle gave, in order from the
  // start; a move of its position leaves only the times to compare.
  void took(const uint8_t* bytes, uint64_t count) {
    hash_ = hash_bytes(hash_, bytes, count);
    count_ += count;
  }
  void moved() { in_order_ = false; }

  // Whether the file, as `now` shows it and as `bytes_same` tells of its
  // bytes when asked, is the file read, unchanged since. `bytes_same(hash,
  // count)` answers whether the first `count` bytes of the file hash to
  // `hash`.
  // `renamed`: the file was just renamed by the run itself, which moves its
  // change time; its size and modification time still tell.
  template <class Compare>
  bool unchanged_since(const FileSeen& now, Compare&& bytes_same, bool renamed = false) const {
    FileSeen then = seen_;
    if (renamed) then.changed = now.changed;
    if (!unchanged(then, now)) return false;
    if (!seen_.recent || !in_order_) return true;
    return bytes_same(hash_, count_);
  }

  // The commit's look: the name's entry (`named`) is the file read, which
  // `now` shows unchanged.
  template <class Compare>
  bool still_named(const FileSeen& named, const FileSeen& now, Compare&& bytes_same,
                   bool renamed = false) const {
    return same_file(named, seen_) && unchanged_since(now, bytes_same, renamed);
  }

  bool read() const { return read_; }
  uint64_t place() const { return place_; }

 private:
  bool tested_ = false;
  bool read_ = false;
  bool kept_ = false;
  bool in_order_ = true;
  uint64_t test_place_ = 0;
  uint64_t place_ = 0;
  FileSeen test_seen_{};
  FileSeen seen_{};
  uint64_t hash_ = kHashStart;
  uint64_t count_ = 0;
  Native native_{};
};

// The commit's look, handed to the OS layer's finish: called just before the
// rename, it answers whether the commit may be made; where the OS layer
// exchanges the private file with the target, called again after the
// exchange (`renamed`), where the name's entry is then the private one.
// Where an open handle stands in the way of a replacement (Windows), the OS
// layer lets go of the file read after the last look.
struct CommitCheck {
  void* host = nullptr;
  void* rewrite = nullptr;  // the OS layer's record of the rewrite
  bool (*check)(void* host, void* rewrite, bool renamed) = nullptr;
  void (*close_read)(void* host) = nullptr;
  bool operator()(bool renamed = false) const {
    return check == nullptr || check(host, rewrite, renamed);
  }
  void let_go() const {
    if (close_read != nullptr) close_read(host);
  }
};

}  // namespace hosted
