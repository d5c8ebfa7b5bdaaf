#include "platform/host/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/dos.h"

namespace host::names {
namespace {

// A component typed by the user, looked up ignoring case: its bytes in the
// name.
struct Component {
  const char* text;
  size_t length;
};

// The translation's working storage. It lives outside the stack so that a
// deep call does not touch pages it never uses; only what a name needs is
// ever written.
constexpr size_t kMaxComponents = kPathCapacity / 2;
Component components[kMaxComponents];
size_t component_count = 0;
char working[PATH_MAX];  // the working directory as the host names it
Resolution result;

// Directory entries are read in blocks this large: a directory of a few
// hundred entries takes one read and the read that finds its end.
alignas(8) char entries[32768];

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

bool has_wildcard(const char* s, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (s[i] == '*' || s[i] == '?') return true;
  }
  return false;
}

// The working directory as the host names it ("/" upward) in `working`, or
// false.
bool host_directory() {
  return getcwd(working, sizeof working) != nullptr && working[0] == '/';
}

bool push(const char* text, size_t length) {
  if (component_count == kMaxComponents) return false;
  components[component_count++] = Component{text, length};
  return true;
}

const Resolution& refusal(const Failure& failure) {
  result.status = Resolution::Status::kRefused;
  result.failure = failure;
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

// Finds the `length` bytes of `typed` among the entries of the directory
// `dir`, ignoring case; the first match's name (as many bytes) goes to
// `found`. Every entry is looked at, so that a second match is never missed;
// an entry whose record length cannot hold a name of that length is passed
// over at once.
Match lookup(const char* dir, const char* typed, size_t length, char* found, int& error) {
  int fd = -1;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return Match::kError;
  }
  const size_t wanted = record_length(length);
  // The two forms of the first byte, tested before anything else.
  const char first = upper(typed[0]);
  const char first_lower = first >= 'A' && first <= 'Z' ? static_cast<char>(first + 0x20) : first;
  int matches = 0;
  for (;;) {
    const ssize_t got = getdents64(fd, entries, sizeof entries);
    if (got < 0) {
      error = errno;
      ::close(fd);
      return Match::kError;
    }
    if (got == 0) break;
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const auto* e = reinterpret_cast<const struct dirent64*>(entries + at);
      at += e->d_reclen;
      if (e->d_reclen != wanted) continue;
      if (e->d_name[0] != first && e->d_name[0] != first_lower) continue;
      if (!same_ignoring_case(e->d_name, typed, length)) continue;
      // "." and ".." never come here: the translation takes them lexically.
      if (++matches == 1) std::memcpy(found, e->d_name, length);
    }
  }
  ::close(fd);
  if (matches == 0) return Match::kNone;
  return matches == 1 ? Match::kOne : Match::kSeveral;
}

}  // namespace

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
  if (limit == 0 || !host_directory()) return false;
  if (std::strchr(working, '\\') != nullptr) return false;
  size_t n = 0;
  for (const char* c = working + 1; *c != 0; ++c) {
    if (n + 1 >= limit) return false;
    out[n++] = *c == '/' ? '\\' : *c;
  }
  out[n] = 0;
  return true;
}

const Resolution& resolve(const char* name) {
  result.device = Device::kNone;
  result.failure = Failure{};
  result.path[0] = 0;
  component_count = 0;

  const char* p = name;
  if (p[0] != 0 && p[1] == ':') {
    if (upper(p[0]) != 'C') return refusal(dos::kPathNotFound);
    p += 2;
  }

  // The working directory's own part of the path: its first `own` bytes, a
  // run of whole components (0: none, the root). Only typed components go
  // into the list.
  size_t own = 0;
  if (is_separator(*p)) {
    ++p;
    // A full name: its leading components that are, byte for byte, those of
    // the working directory as get_current_directory gave them (all of them,
    // or the ones a ".." left) are the directory's own and taken as they are.
    if (host_directory() && std::strchr(working, '\\') == nullptr) {
      const char* w = working + 1;
      while (*w != 0) {
        const char* w_end = w;
        while (*w_end != 0 && *w_end != '/') ++w_end;
        const auto length = static_cast<size_t>(w_end - w);
        size_t k = 0;
        while (k < length && p[k] == w[k]) ++k;
        if (k < length) break;
        const char after = p[length];
        if (after != 0 && !is_separator(after)) break;
        own = static_cast<size_t>(w_end - working);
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
    if (!host_directory()) return refusal(dos::kPathNotFound);
    own = working[1] == 0 ? 0 : std::strlen(working);
  }

  while (*p != 0) {
    while (is_separator(*p)) ++p;
    const char* end = p;
    while (*end != 0 && !is_separator(*end)) ++end;
    if (end == p) break;
    const auto length = static_cast<size_t>(end - p);
    const char* part = p;
    p = end;
    if (length == 1 && part[0] == '.') continue;
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      if (component_count > 0) {
        --component_count;
      } else if (own > 0) {
        // The working directory's last component goes.
        do {
          --own;
        } while (working[own] != '/');
      } else {
        return refusal(dos::kPathNotFound);
      }
      continue;
    }
    if (!push(part, length)) return refusal(dos::kPathNotFound);
  }

  char* path = result.path;
  size_t used = 1;
  path[0] = '/';
  if (own > 0) {
    std::memcpy(path, working, own);
    used = own;
    if (component_count > 0) path[used++] = '/';
  }
  for (size_t i = 0; i < component_count; ++i) {
    const Component& c = components[i];
    const bool last = i + 1 == component_count;
    // The component, a separator and the NUL must fit.
    if (c.length + 2 > kPathCapacity - used) return refusal(dos::kPathNotFound);
    if (last) {
      const Device device = device_of(c.text, c.length);
      if (device != Device::kNone) {
        result.status = Resolution::Status::kDevice;
        result.device = device;
        return result;
      }
      if (has_wildcard(c.text, c.length)) return refusal(dos::kFileNotFound);
    } else if (has_wildcard(c.text, c.length)) {
      return refusal(dos::kPathNotFound);
    }
    path[used] = 0;
    int error = 0;
    switch (lookup(path, c.text, c.length, path + used, error)) {
      case Match::kError:
        return directory_error(error);
      case Match::kSeveral:
        return refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      case Match::kNone:
        if (!last) return refusal(dos::kPathNotFound);
        std::memcpy(path + used, c.text, c.length);
        path[used + c.length] = 0;
        result.status = Resolution::Status::kMissing;
        return result;
      case Match::kOne:
        break;  // the entry's own name is in place
    }
    used += c.length;
    if (!last) {
      path[used] = 0;
      struct stat st {};
      if (stat(path, &st) != 0) return directory_error(errno);
      if (!S_ISDIR(st.st_mode)) return refusal(dos::kPathNotFound);
      path[used++] = '/';
    }
  }
  path[used] = 0;
  result.status = Resolution::Status::kFound;
  return result;
}

}  // namespace host::names
