#include "platform/posix/lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace posix::lookup {
namespace {

// The large blocks a directory with more entries than the first block holds
// is read into.
alignas(8) char entries[32768];

// The type of the entry the last find matched (DT_REG, DT_LNK, ...), or
// DT_UNKNOWN.
unsigned char matched_type = DT_UNKNOWN;

// --- listings kept for the run ---
//
// What a directory's listing answered for one typed component is kept, so
// that the next lookup of the same name (the probe's, the open for reading,
// the open for writing) need not read the directory again. It is trusted
// only while the directory's modification and change times are the ones
// seen just before the listing, and only when those were already older than
// the listing by more than the file system's timestamp granularity: a
// change made after the listing then always shows as a new time. The
// reference is the kernel's coarse clock, from which file systems take
// their times, read before the directory's times were; the granularity is
// judged from the times themselves (whole seconds: 2 s, as FAT's; else the
// largest power of ten their nanoseconds are a multiple of).

constexpr size_t kKeptLength = 12;  // an 8.3 component
constexpr int kKeptListings = 16;
struct Listing {
  dev_t dev;
  ino_t ino;
  timespec mtime;
  timespec ctime;
  Match match;
  uint8_t length;
  char key[kKeptLength];    // the component, upper-cased
  char found[kKeptLength];  // the entry's own name, when one matched
  unsigned char type;       // and its type
};
Listing listings[kKeptListings];
int listing_count = 0;
int listings_made = 0;  // directories read since the run began

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The granularity of a file system's times in nanoseconds, judged from one.
int64_t granularity(const timespec& t) {
  if (t.tv_nsec == 0) return 2000000000;
  int64_t g = 1;
  for (long n = t.tv_nsec; n % 10 == 0; n /= 10) g *= 10;
  return g;
}

// Whether `t` lies more than `g` nanoseconds before `reference`.
bool older(const timespec& t, const timespec& reference, int64_t g) {
  const int64_t gap = (static_cast<int64_t>(reference.tv_sec) - t.tv_sec) * 1000000000 +
                      (reference.tv_nsec - t.tv_nsec);
  return gap > g;
}

bool same_key(const Listing& l, const Seen& dir, const char* typed, size_t length) {
  if (l.dev != dir.st.st_dev || l.ino != dir.st.st_ino || l.length != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (l.key[i] != upper(typed[i])) return false;
  }
  return true;
}

// The listing kept for the component in the directory, while it may be
// trusted; nullptr otherwise.
const Listing* kept_listing(const Seen& dir, const char* typed, size_t length) {
  if (!dir.known || length > kKeptLength) return nullptr;
  for (int i = 0; i < listing_count; ++i) {
    const Listing& l = listings[i];
    if (same_key(l, dir, typed, length) && same_time(l.mtime, dir.st.st_mtim) &&
        same_time(l.ctime, dir.st.st_ctim)) {
      return &l;
    }
  }
  return nullptr;
}

// Keeps what a listing answered (the component now spelt as the entry's own
// name when one matched), when it may be trusted later.
void keep_listing(const Seen& dir, const char* typed, size_t length, Match match) {
  if (!dir.known || length > kKeptLength || match == Match::kError) return;
  if (!listing_may_be_kept(dir.st.st_mtim, dir.st.st_ctim, dir.before)) return;
  Listing* slot = nullptr;
  for (int i = 0; i < listing_count && slot == nullptr; ++i) {
    if (same_key(listings[i], dir, typed, length)) slot = &listings[i];
  }
  if (slot == nullptr) {
    if (listing_count == kKeptListings) return;
    slot = &listings[listing_count++];
  }
  slot->dev = dir.st.st_dev;
  slot->ino = dir.st.st_ino;
  slot->mtime = dir.st.st_mtim;
  slot->ctime = dir.st.st_ctim;
  slot->match = match;
  slot->length = static_cast<uint8_t>(length);
  for (size_t i = 0; i < length; ++i) {
    slot->key[i] = upper(typed[i]);
    slot->found[i] = typed[i];
    slot->type = matched_type;
  }
}

// The record length the kernel gives an entry whose name has `length`
// bytes: the fixed part, the name and its NUL, rounded up to 8 bytes.
constexpr size_t record_length(size_t length) {
  return (offsetof(struct dirent64, d_name) + length + 1 + 7) & ~static_cast<size_t>(7);
}

bool same_ignoring_case(const char* entry, const char* typed, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (upper(entry[i]) != upper(typed[i])) return false;
  }
  return entry[length] == 0;
}

// Finds the `length` bytes at `typed` among the entries of the directory
// open on `fd` (from where its listing stands), ignoring case; the first match's name takes
// the place of the typed bytes (the same bytes but for case, so the later
// entries compare the same). Every entry is looked at, so that a second
// match is never missed; an entry whose record length cannot hold a name of
// that length, or whose first byte differs, is passed over at once.
Match scan(FirstBlock& first_block, int fd, char* typed, size_t length, int& error, size_t& bytes) {
  const size_t wanted = record_length(length);
  const char first = upper(typed[0]);
  const char first_lower = first >= 'A' && first <= 'Z' ? static_cast<char>(first + 0x20) : first;
  int matches = 0;
  for (bool first_read = true;; first_read = false) {
    char* block = first_read ? first_block.bytes : entries;
    const size_t size = first_read ? sizeof first_block.bytes : sizeof entries;
    const ssize_t got = getdents64(fd, block, size);
    if (got < 0) {
      error = errno;
      return Match::kError;
    }
    if (got == 0) break;
    bytes += static_cast<size_t>(got);
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const auto* e = reinterpret_cast<const struct dirent64*>(block + at);
      at += e->d_reclen;
      if (e->d_reclen != wanted) continue;
      if (e->d_name[0] != first && e->d_name[0] != first_lower) continue;
      if (!same_ignoring_case(e->d_name, typed, length)) continue;
      // "." and ".." never come here: the translation takes them lexically.
      if (++matches == 1) {
        std::memcpy(typed, e->d_name, length);
        matched_type = e->d_type;
      }
    }
  }
  if (matches == 0) return Match::kNone;
  return matches == 1 ? Match::kOne : Match::kSeveral;
}

// --- spellings asked for ---
//
// The entries that can match a typed component are its spellings that
// differ only in the case of its ASCII letters. Where a directory is not
// read, spellings are asked for in it instead (the final link not followed,
// so that a link is an entry of its own, as a listing sees it): one that
// exists is the match, none is no match, two that are different files are
// twins.
enum class Spellings : uint8_t {
  // As typed, in upper case, in lower case: a directory that may be entered
  // but not listed (mode 0711). Two of them that are the same file are the
  // match, one entry or two links alike: nothing else can tell.
  kThree,
  // Every spelling, all lower case first: a large directory (2 to the power
  // of its letters). Two that are the same file may be two links or one
  // entry that the file system finds whatever its case: the directory is
  // read then, as after any error but "no such entry".
  kEveryCase,
};

constexpr int kMostLetters = 11;  // an 8.3 name's

// Asks for the spellings `which` names of the `length` bytes at `typed`,
// which end the name at `name`, in the directory `dir_fd` (AT_FDCWD for a
// name from the root). The spelling found (else the typed one) is left at
// `typed`. kError: an error but "no such entry" (`error` tells), or asking
// every case decided nothing (the directory must be read).
Match ask_spellings(int dir_fd, const char* name, char* typed, size_t length, Spellings which,
                    int& error) {
  if (length > NAME_MAX) return Match::kNone;  // no entry has such a name
  char as_typed[NAME_MAX];
  std::memcpy(as_typed, typed, length);
  size_t at[kMostLetters];  // the letters' places (every case)
  int letters = 0;
  uint32_t spellings = 3;
  if (which == Spellings::kEveryCase) {
    for (size_t i = 0; i < length; ++i) {
      if (upper(typed[i]) == lower(typed[i])) continue;
      if (letters == kMostLetters) return Match::kError;
      at[letters++] = i;
    }
    spellings = uint32_t{1} << letters;
  }
  // Spelling `n` at `typed`: as typed, upper case, lower case; or the bits
  // of `n` telling which letters are upper case.
  const auto spell = [&](uint32_t n) {
    if (which == Spellings::kEveryCase) {
      for (int b = 0; b < letters; ++b) {
        const char c = as_typed[at[b]];
        typed[at[b]] = (n >> b & 1) != 0 ? upper(c) : lower(c);
      }
      return;
    }
    for (size_t i = 0; i < length; ++i) {
      const char c = as_typed[i];
      typed[i] = n == 0 ? c : n == 1 ? upper(c) : lower(c);
    }
  };
  const char kept = typed[length];
  typed[length] = 0;
  Match match = Match::kNone;
  struct stat found {};
  uint32_t taken = 0;
  for (uint32_t n = 0; n < spellings; ++n) {
    spell(n);
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      error = errno;
      match = Match::kError;
      break;
    }
    if (match == Match::kNone) {
      match = Match::kOne;
      found = st;
      matched_type = static_cast<unsigned char>(IFTODT(st.st_mode));
      taken = n;
    } else if (st.st_dev != found.st_dev || st.st_ino != found.st_ino) {
      match = Match::kSeveral;
      break;
    } else if (which == Spellings::kEveryCase) {
      match = Match::kError;
      break;
    }
  }
  typed[length] = kept;
  if (match == Match::kOne) {
    spell(taken);
  } else {
    std::memcpy(typed, as_typed, length);
  }
  return match;
}

// --- large directories ---
//
// Where the directory is large beside the number of the spellings, they are
// asked for instead of reading every entry; only on the file systems whose
// lookups compare a name's bytes exactly, unless the directory folds case
// itself (which the same file under two spellings shows), and only for a
// component of ASCII bytes with at least one letter.

// A directory record of a short name takes 24 to 32 bytes in a listing.
constexpr size_t kBytesPerEntry = 32;

// What this run's listings of a directory read (bytes of records), where
// that tells of more entries than its size on disk does.
struct Counted {
  dev_t dev;
  ino_t ino;
  size_t bytes;
};
constexpr int kCountedDirectories = 16;
Counted counted[kCountedDirectories];
int counted_count = 0;

void count(const Seen& dir, size_t bytes) {
  if (!dir.known || bytes / kBytesPerEntry < 256) return;  // no use for it
  Counted* slot = nullptr;
  for (int i = 0; i < counted_count && slot == nullptr; ++i) {
    if (counted[i].dev == dir.st.st_dev && counted[i].ino == dir.st.st_ino) slot = &counted[i];
  }
  if (slot == nullptr) slot = &counted[counted_count < kCountedDirectories ? counted_count++ : 0];
  *slot = Counted{dir.st.st_dev, dir.st.st_ino, bytes};
}

// The file system of the directory open on `fd` (asked once a run for each
// device): its kind, 0 when it cannot be asked.
struct Device {
  bool known = false;
  dev_t dev = 0;
  unsigned long type = 0;
};
Device device;

unsigned long file_system(int fd, dev_t dev) {
  if (!device.known || device.dev != dev) {
    struct statfs fs {};
    device.known = true;
    device.dev = dev;
    device.type = fstatfs(fd, &fs) == 0 ? static_cast<unsigned long>(fs.f_type) : 0;
  }
  return device.type;
}

// The letters of a component whose spellings can be asked: ASCII bytes, at
// least one letter, at most an 8.3 name's; else -1.
int letters_of(const char* typed, size_t length) {
  if (length > NAME_MAX) return -1;
  int letters = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(typed[i]);
    if (c >= 0x80) return -1;
    if (upper(static_cast<char>(c)) != lower(static_cast<char>(c))) ++letters;
  }
  return letters > 0 && letters <= kMostLetters ? letters : -1;
}

// The most a directory's size on disk and this run's listings of it tell
// of its entries, on a file system of kind `type`.
size_t entries_of(const Seen& dir, unsigned long type) {
  const uint64_t size = dir.st.st_size > 0 ? static_cast<uint64_t>(dir.st.st_size) : 0;
  size_t most = estimated_entries(type, size);
  for (int i = 0; i < counted_count; ++i) {
    if (counted[i].dev == dir.st.st_dev && counted[i].ino == dir.st.st_ino) {
      most = std::max(most, counted[i].bytes / kBytesPerEntry);
    }
  }
  return most;
}

// Whether the spellings are asked for in the directory open on `fd`: on a
// file system whose lookups compare a name's bytes exactly, where it holds
// enough entries. The file system is asked only where even the smallest
// entries would make the directory large enough: those of a directory kept
// in blocks (ext4, XFS), else Btrfs's.
bool worth_spelling(int fd, const Seen& dir, const char* typed, size_t length) {
  if (!dir.known) return false;
  const int letters = letters_of(typed, length);
  const unsigned long likely = dir.st.st_blocks > 0 ? kExt : kBtrfs;
  if (letters < 0 || !spellings_beat_listing(entries_of(dir, likely), letters)) return false;
  const unsigned long type = file_system(fd, dir.st.st_dev);
  return compares_exactly(type) && spellings_beat_listing(entries_of(dir, type), letters);
}

}  // namespace

Seen look(int fd) {
  Seen seen;
  clock_gettime(CLOCK_REALTIME_COARSE, &seen.before);
  seen.known = fstat(fd, &seen.st) == 0;
  return seen;
}

Match find(FirstBlock& first, const Seen& dir, const Directory& at, char* text, size_t length,
           int& error) {
  error = 0;
  matched_type = DT_UNKNOWN;
  if (const Listing* kept = kept_listing(dir, text, length); kept != nullptr) {
    if (kept->match == Match::kOne) std::memcpy(text, kept->found, length);
    matched_type = kept->type;
    return kept->match;
  }
  if (!at.listable) return ask_spellings(at.fd, text, text, length, Spellings::kThree, error);
  Match match = Match::kError;
  if (worth_spelling(at.fd, dir, text, length)) {
    match = ask_spellings(at.fd, text, text, length, Spellings::kEveryCase, error);
  }
  if (match == Match::kError) {
    // A directory listed before in this run is listed again from its start.
    if (at.listed && lseek(at.fd, 0, SEEK_SET) != 0) {
      error = errno;
      return Match::kError;
    }
    at.listed = true;
    ++listings_made;
    size_t bytes = 0;
    match = scan(first, at.fd, text, length, error, bytes);
    if (match != Match::kError) count(dir, bytes);
  }
  keep_listing(dir, text, length, match);
  return match;
}

bool listing_may_be_kept(const timespec& mtime, const timespec& ctime, const timespec& before) {
  const int64_t g = std::max(granularity(mtime), granularity(ctime));
  return older(mtime, before, g) && older(ctime, before, g);
}

bool compares_exactly(unsigned long type) {
  switch (type) {
    case kExt:
    case kXfs:
    case kBtrfs:
    case kTmpfs:
      return true;
    default:
      return false;
  }
}

size_t estimated_entries(unsigned long type, uint64_t size) {
  // Bytes of a directory's size per entry of a short name, as measured with
  // 3,000 entries of 2 to 5 bytes: tmpfs 20 (a fixed 20 an entry), ext4
  // 21.5 and XFS 21.8 (blocks of records of 8 bytes and the name, rounded),
  // Btrfs 9.3 (twice the name's bytes). Each estimate errs on the side of
  // fewer entries for longer names.
  size_t per_entry = kBytesPerEntry;
  switch (type) {
    case kTmpfs:
      per_entry = 20;
      break;
    case kExt:
    case kXfs:
      per_entry = 24;
      break;
    case kBtrfs:
      per_entry = 10;
      break;
    default:
      break;
  }
  return static_cast<size_t>(size / per_entry);
}

bool spellings_beat_listing(size_t entry_count, int letters) {
  // A lookup of one spelling costs about as much as reading eight entries;
  // a directory of fewer than 256 is read in one or two calls anyway.
  constexpr size_t kLeastEntries = 256;
  constexpr size_t kEntriesPerSpelling = 8;
  return letters > 0 && letters <= kMostLetters && entry_count >= kLeastEntries &&
         entry_count >= (kEntriesPerSpelling << letters);
}

void forget() {
  listing_count = 0;
  counted_count = 0;
  device.known = false;
  listings_made = 0;
}

int directories_read() {
  return listings_made;
}

unsigned char found_type() {
  return matched_type;
}

}  // namespace posix::lookup
