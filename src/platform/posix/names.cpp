#include "platform/posix/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/dos.h"
#include "platform/name_blanks.h"
#include "platform/posix/lookup.h"

namespace posix::names {
namespace {

using lookup::Match;
using lookup::Seen;
using lookup::upper;

// The translation's storage, outside the stack. The path is built in place
// in the answer, starting from the working directory that getcwd puts
// there. The block a directory's first entries are read into shares the
// answer's first page.
struct State {
  lookup::FirstBlock first_entries;
  Resolution result;
};
alignas(4096) State state;
Resolution& result = state.result;
// The name's directory part as it was typed, for the directories held.
char typed_copy[kPathCapacity];

bool is_separator(char c) {
  return c == '\\' || c == '/';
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

int open_at(int dir, const char* name, int flags) {
  int fd = -1;
  do {
    fd = openat(dir, name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// --- links that cross owners ---

// Whether a link's owner is one whose links are followed anywhere: the
// caller, or root.
bool trusted(uid_t owner) {
  static const uid_t caller = geteuid();
  return owner == caller || owner == 0;
}

// Whether what a link owned by `owner` led to, open on `fd`, may be taken:
// it belongs to the link's owner, or the owner is trusted.
bool may_follow(uid_t owner, int fd) {
  if (trusted(owner)) return true;
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_uid == owner;
}

// --- the directories held for the run ---
//
// The walk opens each directory from the one before it, closing that one,
// and holds the last: every later lookup of a name in it (the existence
// test's, the open for reading, the open for writing) starts there, and its
// kept listings are checked on it. Kept by the name's directory part as it
// was typed (the working directory's own part byte for byte, the typed part
// ASCII case ignored) and as it was found.
struct Held {
  lookup::Directory dir;
  size_t own = 0;
  size_t length = 0;
  char typed[PATH_MAX];
  char found[PATH_MAX];
};
constexpr int kHeld = 4;
Held held[kHeld];
int held_count = 0;
// Directories a final link led to, held for the rewrite there.
int linked[8];
int linked_count = 0;

Held* held_for(const char* path, size_t own, size_t length) {
  for (int i = 0; i < held_count; ++i) {
    Held& h = held[i];
    if (h.length != length || h.own != own || std::memcmp(h.typed, path, own) != 0) continue;
    size_t k = own;
    while (k < length && upper(h.typed[k]) == upper(path[k])) ++k;
    if (k == length) return &h;
  }
  return nullptr;
}

void hold(const lookup::Directory& dir, const char* typed, const char* found, size_t own,
          size_t length) {
  Held* h = nullptr;
  if (held_count < kHeld) {
    h = &held[held_count++];
  } else {
    h = &held[0];  // the oldest gives way; its descriptor stays open for the rewrite there
  }
  h->dir = dir;
  h->own = own;
  h->length = length;
  std::memcpy(h->typed, typed, length);
  std::memcpy(h->found, found, length);
}

// Opens the directory named by the entry `name` in `from` for the walk,
// a symbolic link followed by the rule for links; -1 with errno (EACCES for
// a link refused).
lookup::Directory enter(int from, const char* name) {
  lookup::Directory next;
  next.fd = open_at(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (next.fd < 0 && errno == EACCES) {
    // May be entered but not listed: the lookups ask for spellings there.
    next.fd = open_at(from, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    next.listable = false;
    struct stat st {};
    if (next.fd >= 0 && (fstat(next.fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
      ::close(next.fd);
      next.fd = -1;
      errno = ELOOP;
    }
  }
  if (next.fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return next;
  struct stat link {};
  if (fstatat(from, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
    errno = ENOTDIR;
    return next;
  }
  next.listable = true;
  next.fd = open_at(from, name, O_RDONLY | O_DIRECTORY);
  if (next.fd < 0 && errno == EACCES) {
    next.fd = open_at(from, name, O_PATH | O_DIRECTORY);
    next.listable = false;
  }
  if (next.fd >= 0 && !may_follow(link.st_uid, next.fd)) {
    ::close(next.fd);
    next.fd = -1;
    errno = EACCES;
  }
  return next;
}

// A directory on the way whose component has at most two letters: each of
// its spellings is opened as a directory at once, which finds the next
// directory in as many calls as there are spellings, where a listing takes
// two reads and an open. True when that decided (`match`; kOne: `next` is
// open and the spelling found stands in place of the typed bytes). False
// when a listing must decide: a spelling that names something other than a
// directory (a link, a file), one that may not be opened, or two that open
// the same directory (a file system that ignores case).
bool enter_by_spelling(int from, char* text, size_t length, lookup::Directory& next, Match& match) {
  constexpr int kMostLetters = 2;
  size_t at[kMostLetters];
  int letters = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || length > NAME_MAX) return false;
    if (lookup::upper(text[i]) == lookup::lower(text[i])) continue;
    if (letters == kMostLetters) return false;
    at[letters++] = i;
  }
  char as_typed[kMostLetters];
  for (int b = 0; b < letters; ++b) as_typed[b] = text[at[b]];
  const auto spell = [&](uint32_t n) {
    for (int b = 0; b < letters; ++b) {
      text[at[b]] = (n >> b & 1) != 0 ? lookup::upper(as_typed[b]) : lookup::lower(as_typed[b]);
    }
  };
  const char kept = text[length];
  text[length] = 0;
  int found = -1;
  uint32_t taken = 0;
  bool decided = true;
  match = Match::kNone;
  for (uint32_t n = 0; n < (uint32_t{1} << letters) && decided; ++n) {
    spell(n);
    const int fd = open_at(from, text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      decided = errno == ENOENT;
      continue;
    }
    if (found < 0) {
      found = fd;
      taken = n;
      match = Match::kOne;
      continue;
    }
    struct stat a {};
    struct stat b {};
    decided = fstat(found, &a) == 0 && fstat(fd, &b) == 0 &&
              (a.st_dev != b.st_dev || a.st_ino != b.st_ino);
    match = Match::kSeveral;
    ::close(fd);
  }
  text[length] = kept;
  if (!decided || match != Match::kOne) {
    if (found >= 0) ::close(found);
    for (int b = 0; b < letters; ++b) text[at[b]] = as_typed[b];
    return decided;
  }
  spell(taken);
  next.fd = found;
  next.listable = true;
  return true;
}

}  // namespace

int open_entry(const Resolution& r, int flags, int& directory, const char*& name) {
  directory = r.directory;
  name = r.entry;
  if (directory < 0) return open_at(AT_FDCWD, r.path, flags);
  int fd = open_at(directory, name, flags | O_NOFOLLOW);
  // A symbolic link: followed a step at a time, from the directory it is in;
  // what the chain leads to must belong to the owner of every link in it
  // that is not trusted.
  static char targets[2][PATH_MAX];
  bool any_untrusted = false;
  uid_t untrusted = 0;
  for (int hop = 0; fd < 0 && errno == ELOOP; ++hop) {
    struct stat link {};
    if (hop == 8 || fstatat(directory, name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!trusted(link.st_uid)) {
      if (any_untrusted && untrusted != link.st_uid) {
        errno = EACCES;
        return -1;
      }
      any_untrusted = true;
      untrusted = link.st_uid;
    }
    char* target = targets[hop % 2];
    const ssize_t n = readlinkat(directory, name, target, PATH_MAX - 1);
    if (n <= 0) return -1;
    target[n] = 0;
    char* slash = std::strrchr(target, '/');
    if (slash != nullptr) {
      *slash = 0;
      const int next = open_at(directory, slash == target ? "/" : target, O_RDONLY | O_DIRECTORY);
      if (next < 0) return -1;
      if (linked_count < static_cast<int>(sizeof linked / sizeof linked[0])) {
        linked[linked_count++] = next;
      }
      directory = next;
      name = slash + 1;
    } else {
      name = target;
    }
    fd = open_at(directory, name, flags | O_NOFOLLOW);
  }
  if (fd >= 0 && any_untrusted && !may_follow(untrusted, fd)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

void forget() {
  working.asked = false;
  lookup::forget();
  for (int i = 0; i < held_count; ++i) ::close(held[i].dir.fd);
  for (int i = 0; i < linked_count; ++i) ::close(linked[i]);
  held_count = 0;
  linked_count = 0;
}

int directories_read() {
  return lookup::directories_read();
}

Device device_of(const char* component, size_t length) {
  size_t base = 0;
  while (base < length && component[base] != '.') ++base;
  if (base > 0 && component[base - 1] == ':') {
    return hosted::with_colon(device_of(component, base - 1));
  }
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
  result.directory = -1;
  result.entry = nullptr;
  result.regular = false;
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
    const size_t length = dos::drop_end_blanks(part, typed);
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

  // Nothing typed: the working directory itself, or the root.
  if (own == end) {
    result.status = Resolution::Status::kFound;
    return result;
  }

  // Each typed component, from the first: the directory before it is read
  // for the entry it names, unless a listing of it for that name is kept
  // and may be trusted, and the entry is then opened from it as the next
  // directory. The directory the last component is in stays open for the
  // run: a later name in it starts there.
  size_t last = end;
  while (path[last] != '/') --last;
  lookup::Directory at_dir;
  size_t at = own;
  Held* const h = held_for(path, own, last);
  const bool walked = h == nullptr;
  if (h != nullptr) {
    std::memcpy(path, h->found, last);
    at_dir = h->dir;
    at_dir.listed = true;  // a listing made again starts from the top
    at = last;
  } else {
    char start[2] = "/";
    const char kept = path[own];
    path[own] = 0;
    at_dir.fd = open_at(AT_FDCWD, own == 0 ? start : path, O_RDONLY | O_DIRECTORY);
    if (at_dir.fd < 0 && errno == EACCES) {
      at_dir.fd = open_at(AT_FDCWD, own == 0 ? start : path, O_PATH | O_DIRECTORY);
      at_dir.listable = false;
    }
    path[own] = kept;
    if (at_dir.fd < 0) return directory_error(errno);
  }
  std::memcpy(typed_copy, path, last);
  // A directory's identity and times are asked only where a listing is
  // looked at or kept, and for the working directory, which must still be
  // the one its name was asked for.
  Seen dir;
  bool looked = false;
  if (at == own && own > 0 && own == working.length) {
    dir = lookup::look(at_dir.fd);
    looked = true;
    if (!working.identified && dir.known) {
      working.identified = true;
      working.dev = dir.st.st_dev;
      working.ino = dir.st.st_ino;
    } else if (working.identified &&
               (!dir.known || dir.st.st_dev != working.dev || dir.st.st_ino != working.ino)) {
      ::close(at_dir.fd);
      moved = true;
      return result;
    }
  }
  while (at < end) {
    size_t stop = at + 1;
    while (stop < end && path[stop] != '/') ++stop;
    const bool last_one = stop == end;
    char* text = path + at + 1;
    const size_t length = stop - at - 1;
    if (last_one) {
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
    int error = 0;
    Match match = Match::kError;
    lookup::Directory next;
    const bool spelt =
        !last_one && at_dir.listable && enter_by_spelling(at_dir.fd, text, length, next, match);
    if (!spelt) {
      if (!looked) dir = lookup::look(at_dir.fd);
      looked = true;
      match = lookup::find(state.first_entries, dir, at_dir, text, length, error);
    }
    if (match != Match::kOne || last_one) {
      // The directory of the last component is held; one on the way that
      // ends the walk is closed.
      if (last_one && walked) hold(at_dir, typed_copy, path, own, at);
      if (!last_one) ::close(at_dir.fd);
      result.directory = at_dir.fd;
      result.entry = text;
    }
    switch (match) {
      case Match::kError:
        return directory_error(error);
      case Match::kSeveral:
        return refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      case Match::kNone:
        if (!last_one) return refusal(dos::kPathNotFound);
        result.status = Resolution::Status::kMissing;  // the typed name, where it would be made
        return result;
      case Match::kOne:
        break;  // the entry's own name is in place
    }
    if (!last_one) {
      if (!spelt) {
        const char kept = path[stop];
        path[stop] = 0;
        next = enter(at_dir.fd, text);
        const int why = errno;
        path[stop] = kept;
        if (next.fd < 0) {
          ::close(at_dir.fd);
          if (why == EACCES) return refusal(refused(dos::kAccessDenied, kExtAccessDenied));
          return directory_error(why);
        }
      }
      ::close(at_dir.fd);
      at_dir = next;
      looked = false;
    }
    at = stop;
  }
  result.regular = lookup::found_type() == DT_REG;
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
