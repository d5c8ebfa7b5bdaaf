#include "platform/posix/names.h"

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

}  // namespace

void forget() {
  working.asked = false;
  lookup::forget();
}

int directories_read() {
  return lookup::directories_read();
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

  // Each typed component, from the first: the directory before it is read
  // for the entry it names, unless a listing of it for that name is kept
  // and may be trusted. The directory's times are asked first: for the
  // first component here, for each later one by the test that the entry
  // before it is a directory.
  Seen dir = own < end ? lookup::look(path, own + 1) : Seen{};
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
    int error = 0;
    const Match match = lookup::find(state.first_entries, dir, path, at, length, error);
    if (match == Match::kError) return directory_error(error);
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
      dir = lookup::look(path, stop);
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
