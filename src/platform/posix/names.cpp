#include "platform/posix/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "platform/dos.h"
#include "platform/hosted/name_blanks.h"

namespace posix::names {
namespace {

// The translation's storage, outside the stack. The path is built in place
// in the answer, starting from the working directory that getcwd puts
// there. A directory is read first into a small block that shares the
// answer's first page, and only when there is more, in large blocks: a
// directory of a few dozen entries costs one page, one of thousands a read
// for every few hundred entries.
struct State {
  alignas(8) char first_entries[2048];
  Resolution result;
};
alignas(4096) State state;
Resolution& result = state.result;
alignas(8) char entries[32768];

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

bool has_wildcard(const char* s, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (s[i] == '*' || s[i] == '?') return true;
  }
  return false;
}

// The working directory, asked of the kernel once in a run: the program
// never changes it.
struct WorkingDirectory {
  bool asked = false;
  bool known = false;
  bool identified = false;  // dev and ino were seen
  dev_t dev = 0;
  ino_t ino = 0;
  size_t length = 0;
  char path[PATH_MAX];
};
WorkingDirectory working;

// The working directory as the host names it ("/" upward) into `into`
// (`size` bytes), or false.
bool host_directory(char* into, size_t size) {
  if (!working.asked) {
    working.asked = true;
    working.identified = false;
    working.known = getcwd(working.path, sizeof working.path) != nullptr && working.path[0] == '/';
    working.length = working.known ? std::strlen(working.path) : 0;
  }
  if (!working.known || working.length >= size) return false;
  std::memcpy(into, working.path, working.length + 1);
  return true;
}

const Resolution& refusal(const Failure& failure) {
  result.status = Resolution::Status::kRefused;
  result.failure = failure;
  result.path[0] = 0;
  return result;
}

const Resolution& refusal(uint16_t code) {
  return refusal(refused(code));
}

// An error met while reading or entering a directory on the way.
const Resolution& directory_error(int error) {
  if (error == ENOENT || error == ENOTDIR) return refusal(dos::kPathNotFound);
  return refusal(classify(error, Op::kOpen));
}

enum class Match : uint8_t { kNone, kOne, kSeveral, kError };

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

// A directory's identity and times, and the coarse clock before they were
// asked.
struct Seen {
  bool known = false;
  struct stat st {};
  timespec before{};
};

// Asks the times of the directory whose path is the first `length` bytes
// of `path`.
Seen look(char* path, size_t length) {
  Seen seen;
  clock_gettime(CLOCK_REALTIME_COARSE, &seen.before);
  const char kept = path[length];
  path[length] = 0;
  seen.known = stat(path, &seen.st) == 0;
  path[length] = kept;
  return seen;
}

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
  const int64_t g = std::max(granularity(dir.st.st_mtim), granularity(dir.st.st_ctim));
  if (!older(dir.st.st_mtim, dir.before, g) || !older(dir.st.st_ctim, dir.before, g)) return;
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
// open on `fd`, ignoring case, and closes it; the first match's name takes
// the place of the typed bytes (the same bytes but for case, so the later
// entries compare the same). Every entry is looked at, so that a second
// match is never missed; an entry whose record length cannot hold a name of
// that length, or whose first byte differs, is passed over at once.
Match scan(int fd, char* typed, size_t length, int& error, size_t& bytes) {
  const size_t wanted = record_length(length);
  const char first = upper(typed[0]);
  const char first_lower = first >= 'A' && first <= 'Z' ? static_cast<char>(first + 0x20) : first;
  int matches = 0;
  for (bool first_read = true;; first_read = false) {
    char* block = first_read ? state.first_entries : entries;
    const size_t size = first_read ? sizeof state.first_entries : sizeof entries;
    const ssize_t got = getdents64(fd, block, size);
    if (got < 0) {
      error = errno;
      ::close(fd);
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
      if (++matches == 1) std::memcpy(typed, e->d_name, length);
    }
  }
  ::close(fd);
  if (matches == 0) return Match::kNone;
  return matches == 1 ? Match::kOne : Match::kSeveral;
}

// A directory that may be entered but not listed (mode 0711): the entry is
// looked for under the typed spelling, then its upper-case and its
// lower-case one; when two of them are different files, they are twins. The
// spelling found (else the typed one) is left at `typed`, which ends the
// path's first `stop` bytes.
Match spellings(char* path, size_t stop, char* typed, size_t length, int& error) {
  if (length > NAME_MAX) return Match::kNone;  // no entry has such a name
  char as_typed[NAME_MAX];
  std::memcpy(as_typed, typed, length);
  const char kept = path[stop];
  path[stop] = 0;
  Match match = Match::kNone;
  struct stat found {};
  int taken = 0;  // the spelling found: 0 as typed, 1 upper case, 2 lower case
  for (int spelling = 0; spelling < 3; ++spelling) {
    for (size_t i = 0; i < length; ++i) {
      const char c = as_typed[i];
      typed[i] = spelling == 0 ? c : spelling == 1 ? upper(c) : lower(c);
    }
    struct stat st {};
    if (lstat(path, &st) != 0) {
      if (errno == ENOENT) continue;
      error = errno;
      match = Match::kError;
      break;
    }
    if (match == Match::kNone) {
      match = Match::kOne;
      found = st;
      taken = spelling;
    } else if (st.st_dev != found.st_dev || st.st_ino != found.st_ino) {
      match = Match::kSeveral;
      break;
    }
  }
  for (size_t i = 0; i < length; ++i) {
    const char c = as_typed[i];
    typed[i] = match != Match::kOne || taken == 0 ? c : taken == 1 ? upper(c) : lower(c);
  }
  path[stop] = kept;
  return match;
}

// --- spellings looked up in a large directory ---
//
// The entries that can match a typed component are its spellings that
// differ only in the case of its ASCII letters: 2 to the power of its
// letters. Where the directory is large beside that number, each spelling is
// looked for in it (the final link not followed, so that a link is an entry
// of its own, as a listing sees it) instead of reading every entry: one
// spelling that exists is the match, none is no match, two that are
// different files are twins. Two that are the same file may be two links or
// one entry that the file system finds whatever its case: then, and after
// any error but "no such entry", the directory is read as elsewhere. Only on
// the file systems whose lookups compare a name's bytes exactly, unless the
// directory folds case itself (which the same file under two spellings
// shows), and only for a component of ASCII bytes with at least one letter.

// A directory record of a short name takes 24 to 32 bytes in a listing and
// about as many in a directory's size on disk; a lookup of one spelling
// costs about as much as reading three entries.
constexpr size_t kBytesPerEntry = 32;
constexpr size_t kLeastEntries = 256;
constexpr size_t kEntriesPerSpelling = 8;
constexpr int kMostLetters = 11;  // an 8.3 name's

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
  if (!dir.known || bytes / kBytesPerEntry < kLeastEntries) return;  // no use for it
  Counted* slot = nullptr;
  for (int i = 0; i < counted_count && slot == nullptr; ++i) {
    if (counted[i].dev == dir.st.st_dev && counted[i].ino == dir.st.st_ino) slot = &counted[i];
  }
  if (slot == nullptr) slot = &counted[counted_count < kCountedDirectories ? counted_count++ : 0];
  *slot = Counted{dir.st.st_dev, dir.st.st_ino, bytes};
}

bool worth_spelling(const Seen& dir, const char* typed, size_t length) {
  if (!dir.known || length > NAME_MAX) return false;
  size_t bytes = dir.st.st_size > 0 ? static_cast<size_t>(dir.st.st_size) : 0;
  for (int i = 0; i < counted_count; ++i) {
    if (counted[i].dev == dir.st.st_dev && counted[i].ino == dir.st.st_ino) {
      bytes = std::max(bytes, counted[i].bytes);
    }
  }
  const size_t held = bytes / kBytesPerEntry;
  if (held < kLeastEntries) return false;
  int letters = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(typed[i]);
    if (c >= 0x80) return false;
    if (upper(static_cast<char>(c)) != lower(static_cast<char>(c))) ++letters;
  }
  return letters > 0 && letters <= kMostLetters && held >= (kEntriesPerSpelling << letters);
}

// Whether the file system of the directory open on `fd` compares names
// byte for byte (asked once a run for each device).
struct Exact {
  bool known = false;
  dev_t dev = 0;
  bool exact = false;
};
Exact exact_device;

bool compares_exactly(int fd, dev_t dev) {
  if (!exact_device.known || exact_device.dev != dev) {
    struct statfs fs {};
    exact_device.known = true;
    exact_device.dev = dev;
    exact_device.exact = false;
    if (fstatfs(fd, &fs) == 0) {
      switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0x01021994:  // tmpfs
          exact_device.exact = true;
          break;
        default:
          break;
      }
    }
  }
  return exact_device.exact;
}

// Looks each spelling of the `length` bytes at `typed` up in the directory
// open on `fd`; true with `match` when that decides it (the spelling found
// then in place of the typed bytes), false when the directory must be read.
bool look_up_spellings(int fd, char* typed, size_t length, Match& match) {
  size_t at[kMostLetters];
  int letters = 0;
  char name[NAME_MAX + 1];
  for (size_t i = 0; i < length; ++i) {
    name[i] = lower(typed[i]);
    if (upper(typed[i]) == name[i]) continue;
    if (letters == kMostLetters) return false;
    at[letters++] = i;
  }
  name[length] = 0;
  struct stat found {};
  uint32_t taken = 0;
  bool any = false;
  for (uint32_t spelling = 0; spelling < (uint32_t{1} << letters); ++spelling) {
    for (int b = 0; b < letters; ++b) {
      const char c = typed[at[b]];
      name[at[b]] = (spelling >> b & 1) != 0 ? upper(c) : lower(c);
    }
    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (any) {
      if (st.st_dev == found.st_dev && st.st_ino == found.st_ino) return false;
      match = Match::kSeveral;
      return true;
    }
    any = true;
    found = st;
    taken = spelling;
  }
  if (!any) {
    match = Match::kNone;
    return true;
  }
  for (int b = 0; b < letters; ++b) {
    const char c = typed[at[b]];
    typed[at[b]] = (taken >> b & 1) != 0 ? upper(c) : lower(c);
  }
  match = Match::kOne;
  return true;
}

// Opens the directory whose path is the first `length` bytes of `path`.
int open_directory(char* path, size_t length) {
  const char kept = path[length];
  path[length] = 0;
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const int error = errno;
  path[length] = kept;
  errno = error;
  return fd;
}

}  // namespace

void forget() {
  working.asked = false;
  listing_count = 0;
  counted_count = 0;
  exact_device.known = false;
  listings_made = 0;
}

int directories_read() {
  return listings_made;
}

Device device_of(const char* component, size_t length) {
  size_t base = 0;
  while (base < length && component[base] != '.') ++base;
  if (base > 0 && component[base - 1] == ':') --base;
  // Every device name has three or four letters.
  if (base != 3 && base != 4) return Device::kNone;
  char u[4];
  for (size_t i = 0; i < base; ++i) u[i] = upper(component[i]);
  const auto is = [&](const char* name) { return std::memcmp(u, name, base) == 0; };
  if (base == 3) {
    if (is("NUL")) return Device::kNull;
    if (is("CON")) return Device::kConsole;
    if (is("AUX") || is("PRN")) return Device::kAbsent;
    return Device::kNone;
  }
  if (is("COM1") || is("COM2") || is("COM3") || is("COM4") || is("LPT1") || is("LPT2") ||
      is("LPT3")) {
    return Device::kAbsent;
  }
  return Device::kNone;
}

bool current_directory(char* out, size_t limit) {
  // The answer's buffer serves as the place getcwd writes to.
  char* host = result.path;
  result.status = Resolution::Status::kRefused;
  bool readable = limit > 0 && host_directory(host, PATH_MAX);
  const size_t length = readable ? std::strlen(host + 1) : 0;  // without its leading "/"
  readable = readable && std::memchr(host, '\\', length + 1) == nullptr;
  if (readable) {
    const size_t n = length < limit ? length : limit;
    for (size_t i = 0; i < n; ++i) {
      const char c = host[i + 1];
      out[i] = c == '/' ? '\\' : c;
    }
    if (n < limit) out[n] = 0;
  }
  host[0] = 0;
  return readable;
}

namespace {

// The translation; `moved` when the working directory is no longer the one
// its name was asked for (renamed while the run went on), so that its name
// must be asked again.
const Resolution& translate(const char* name, bool& moved) {
  moved = false;
  result.device = Device::kNone;
  result.failure = Failure{};
  char* path = result.path;

  const char* p = name;
  if (p[0] != 0 && p[1] == ':') {
    if (upper(p[0]) != 'C') return refusal(dos::kPathNotFound);
    p += 2;
  }

  // The path is built in `path`: first the working directory's own part,
  // its first `own` bytes (a run of whole components; 0: none, the root),
  // then each typed component as "/" and its bytes, up to `end`.
  size_t own = 0;
  if (is_separator(*p)) {
    ++p;
    // A full name: its leading components that are, byte for byte, those of
    // the working directory as get_current_directory gave them (all of them,
    // or the ones a ".." left) are the directory's own and taken as they are.
    if (host_directory(path, PATH_MAX) && std::strchr(path, '\\') == nullptr) {
      const char* w = path + 1;
      while (*w != 0) {
        const char* w_end = w;
        while (*w_end != 0 && *w_end != '/') ++w_end;
        const auto length = static_cast<size_t>(w_end - w);
        size_t k = 0;
        while (k < length && p[k] == w[k]) ++k;
        if (k < length) break;
        const char after = p[length];
        if (after != 0 && !is_separator(after)) break;
        own = static_cast<size_t>(w_end - path);
        p += length;
        if (after == 0 || *w_end == 0) {
          if (after != 0) ++p;
          break;
        }
        ++p;
        w = w_end + 1;
      }
    }
  } else {
    if (!host_directory(path, PATH_MAX)) return refusal(dos::kPathNotFound);
    own = path[1] == 0 ? 0 : std::strlen(path);
  }

  // The typed components. A ".." takes the last typed one, or else the last
  // of the working directory's own, whose bytes before `own` are untouched.
  size_t end = own;
  while (*p != 0) {
    while (is_separator(*p)) ++p;
    const char* stop = p;
    while (*stop != 0 && !is_separator(*stop)) ++stop;
    if (stop == p) break;
    const auto typed = static_cast<size_t>(stop - p);
    // The separator, the component and the NUL must fit.
    if (typed + 2 > kPathCapacity - end) return refusal(dos::kPathNotFound);
    // The component goes where it would stand; the blanks that end its base
    // name or extension are dropped there.
    char* const part = path + end + 1;
    std::memcpy(part, p, typed);
    p = stop;
    const size_t length = hosted::drop_end_blanks(part, typed);
    if (length == 0 || (length == 1 && part[0] == '.')) continue;
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      if (end > own) {
        do {
          --end;
        } while (path[end] != '/');
      } else if (own > 0) {
        do {
          --own;
        } while (path[own] != '/');
        end = own;
      } else {
        return refusal(dos::kPathNotFound);
      }
      continue;
    }
    path[end] = '/';
    end += 1 + length;
  }
  if (end == 0) {
    path[0] = '/';
    path[1] = 0;
    result.status = Resolution::Status::kFound;
    return result;
  }
  path[end] = 0;

  // Each typed component, from the first: the directory before it is read
  // for the entry it names, unless a listing of it for that name is kept
  // and may be trusted. The directory's times are asked first: for the
  // first component here, for each later one by the test that the entry
  // before it is a directory.
  Seen dir = own < end ? look(path, own + 1) : Seen{};
  if (own > 0 && own == working.length) {
    if (!working.identified && dir.known) {
      working.identified = true;
      working.dev = dir.st.st_dev;
      working.ino = dir.st.st_ino;
    } else if (working.identified &&
               (!dir.known || dir.st.st_dev != working.dev || dir.st.st_ino != working.ino)) {
      moved = true;
      return result;
    }
  }
  for (size_t at = own; at < end;) {
    size_t stop = at + 1;
    while (stop < end && path[stop] != '/') ++stop;
    const bool last = stop == end;
    char* text = path + at + 1;
    const size_t length = stop - at - 1;
    if (last) {
      const Device device = device_of(text, length);
      if (device != Device::kNone) {
        result.status = Resolution::Status::kDevice;
        result.device = device;
        path[0] = 0;
        return result;
      }
      if (has_wildcard(text, length)) return refusal(dos::kFileNotFound);
    } else if (has_wildcard(text, length)) {
      return refusal(dos::kPathNotFound);
    }
    Match match = Match::kError;
    if (const Listing* kept = kept_listing(dir, text, length); kept != nullptr) {
      match = kept->match;
      if (match == Match::kOne) std::memcpy(text, kept->found, length);
    } else {
      // The directory's path keeps its "/" ("/" alone for the root).
      const int fd = open_directory(path, at + 1);
      int error = fd < 0 ? errno : 0;
      if (fd >= 0) {
        if (worth_spelling(dir, text, length) && compares_exactly(fd, dir.st.st_dev) &&
            look_up_spellings(fd, text, length, match)) {
          ::close(fd);
        } else {
          ++listings_made;
          size_t bytes = 0;
          match = scan(fd, text, length, error, bytes);
          if (match != Match::kError) count(dir, bytes);
        }
        keep_listing(dir, text, length, match);
      } else if (error == EACCES) {
        match = spellings(path, stop, text, length, error);
      }
      if (match == Match::kError) return directory_error(error);
    }
    switch (match) {
      case Match::kError:
        break;
      case Match::kSeveral:
        return refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      case Match::kNone:
        if (!last) return refusal(dos::kPathNotFound);
        result.status = Resolution::Status::kMissing;  // the typed name, where it would be made
        return result;
      case Match::kOne:
        break;  // the entry's own name is in place
    }
    if (!last) {
      dir = look(path, stop);
      if (!dir.known) return directory_error(errno);
      if (!S_ISDIR(dir.st.st_mode)) return refusal(dos::kPathNotFound);
    }
    at = stop;
  }
  result.status = Resolution::Status::kFound;
  return result;
}

}  // namespace

const Resolution& resolve(const char* name) {
  bool moved = false;
  const Resolution& r = translate(name, moved);
  if (!moved) return r;
  working.asked = false;
  return translate(name, moved);
}

}  // namespace posix::names
