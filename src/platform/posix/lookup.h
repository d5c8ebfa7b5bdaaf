// Finding a typed component in a directory, ASCII case ignored: the entry
// it names, none, or several (twins that an upper-cased name cannot choose
// between).
//
// A directory is read with large getdents reads, so that a lookup costs a
// few system calls and a small, fixed amount of work per entry; what a
// listing answered is kept for the run while the directory's times show it
// unchanged. Where the directory cannot be listed, or is large beside the
// spellings of the component (2 to the power of its ASCII letters), its
// spellings are asked for instead. Nothing here needs the heap.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace posix::lookup {

inline char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}
inline char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

enum class Match : uint8_t { kNone, kOne, kSeveral, kError };

// A directory's identity and times, and the coarse clock before they were
// asked.
struct Seen {
  bool known = false;
  struct stat st {};
  timespec before{};
};

// Asks the identity and times of the directory open on `fd`.
Seen look(int fd);

// A directory of the walk: open for listing, or (where it may be entered but
// not listed) for lookups only; whether this run has listed it already.
struct Directory {
  int fd = -1;
  bool listable = true;
  mutable bool listed = false;
};

// The small block a directory's first entries are read into; only a
// directory with more is read into large blocks. The caller keeps it where
// it touches memory anyway, so that a directory of a few dozen entries
// costs no page of its own.
struct FirstBlock {
  alignas(8) char bytes[2048];
};

// Finds the component of `length` bytes at `text` in the directory `at`
// (whose identity and times are `dir`), or takes what a kept listing
// answered for it. kOne: the entry's own name now stands in place of the
// typed bytes (the same bytes but for case). kError: `error` tells why.
Match find(FirstBlock& first, const Seen& dir, const Directory& at, char* text, size_t length,
           int& error);

// Whether a directory's listing may be kept for the run: its modification
// and change times, asked after the coarse clock read `before`, both lie
// more than their file system's timestamp granularity before it. A time
// equal to the clock may still change within the same tick.
bool listing_may_be_kept(const timespec& mtime, const timespec& ctime, const timespec& before);

// The large-directory rule. File systems by the kind statfs tells; those
// whose lookups compare a name's bytes exactly, where spellings may be asked.
inline constexpr unsigned long kExt = 0xEF53;  // ext2, ext3, ext4
inline constexpr unsigned long kXfs = 0x58465342;
inline constexpr unsigned long kBtrfs = 0x9123683E;
inline constexpr unsigned long kTmpfs = 0x01021994;
bool compares_exactly(unsigned long type);
// The entries a directory of `size` bytes holds at least, on a file system
// of kind `type`.
size_t estimated_entries(unsigned long type, uint64_t size);
// Whether asking for the 2^`letters` spellings of a component costs less
// than reading a directory of `entry_count` entries.
bool spellings_beat_listing(size_t entry_count, int letters);

// Forgets what is kept for a run (listings, what directories held, the file
// systems' kind): the start of a run, or of a test.
void forget();

// The type of the entry the last find matched (DT_REG, DT_LNK and so on,
// as a listing tells it), or DT_UNKNOWN.
unsigned char found_type();

// How many directories were read since then (tests).
int directories_read();

}  // namespace posix::lookup
