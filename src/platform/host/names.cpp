#include "platform/host/names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/dos.h"

namespace host::names {
namespace {

struct Component {
  std::string text;
  bool typed;  // typed by the user: looked up ignoring case
};

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

bool same_ignoring_case(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != 0; ++i) {
    if (i >= b.size() || upper(a[i]) != upper(b[i])) return false;
  }
  return i == b.size();
}

bool has_wildcard(const std::string& s) {
  return s.find_first_of("*?") != std::string::npos;
}

// The working directory as the host names it ("/" upward), or false.
bool host_directory(std::string& out) {
  std::vector<char> buffer(PATH_MAX + 1);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
  out = buffer.data();
  return !out.empty() && out[0] == '/';
}

void push_directory_components(const std::string& host_path, std::vector<Component>& into) {
  size_t from = 1;
  while (from < host_path.size()) {
    size_t to = host_path.find('/', from);
    if (to == std::string::npos) to = host_path.size();
    if (to > from) into.push_back({host_path.substr(from, to - from), false});
    from = to + 1;
  }
}

Resolution refusal(const Failure& failure) {
  Resolution r;
  r.status = Resolution::Status::kRefused;
  r.failure = failure;
  return r;
}

Resolution refusal(uint16_t code) {
  return refusal(refused(code));
}

// An error met while reading or entering a directory on the way.
Resolution directory_error(int error) {
  if (error == ENOENT || error == ENOTDIR) return refusal(dos::kPathNotFound);
  return refusal(classify(error, Op::kOpen));
}

enum class Match : uint8_t { kNone, kOne, kSeveral, kError };

// Finds `typed` among the entries of the directory `dir`, ignoring case.
Match lookup(const std::string& dir, const std::string& typed, std::string& found, int& error) {
  DIR* d = nullptr;
  do {
    d = opendir(dir.c_str());
  } while (d == nullptr && errno == EINTR);
  if (d == nullptr) {
    error = errno;
    return Match::kError;
  }
  int matches = 0;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (same_ignoring_case(e->d_name, typed)) {
      if (++matches == 1) found = e->d_name;
    }
  }
  const int read_error = errno;
  closedir(d);
  if (read_error != 0) {
    error = read_error;
    return Match::kError;
  }
  if (matches == 0) return Match::kNone;
  return matches == 1 ? Match::kOne : Match::kSeveral;
}

}  // namespace

Device device_of(const std::string& component) {
  std::string base = component.substr(0, component.find('.'));
  if (!base.empty() && base.back() == ':') base.pop_back();
  for (char& c : base) c = upper(c);
  if (base == "NUL") return Device::kNull;
  if (base == "CON") return Device::kConsole;
  static const char* const kAbsent[] = {"AUX",  "PRN",  "COM1", "COM2", "COM3",
                                        "COM4", "LPT1", "LPT2", "LPT3"};
  for (const char* a : kAbsent) {
    if (base == a) return Device::kAbsent;
  }
  return Device::kNone;
}

bool current_directory(std::string& out, size_t limit) {
  std::string host;
  if (!host_directory(host)) return false;
  if (host.find('\\') != std::string::npos) return false;
  out.clear();
  for (size_t i = 1; i < host.size(); ++i) out += host[i] == '/' ? '\\' : host[i];
  return out.size() < limit;
}

Resolution resolve(const char* name) {
  const char* p = name;
  if (p[0] != 0 && p[1] == ':') {
    if (upper(p[0]) != 'C') return refusal(dos::kPathNotFound);
    p += 2;
  }

  std::vector<Component> components;
  if (is_separator(*p)) {
    ++p;
    // A full name: its leading components that are, byte for byte, those of
    // the working directory as get_current_directory gave them (all of them,
    // or the ones a ".." left) are the directory's own and taken as they are.
    std::string host;
    if (host_directory(host) && host.find('\\') == std::string::npos) {
      std::vector<Component> own;
      push_directory_components(host, own);
      for (const Component& c : own) {
        if (std::strncmp(p, c.text.c_str(), c.text.size()) != 0) break;
        const char after = p[c.text.size()];
        if (after != 0 && !is_separator(after)) break;
        components.push_back(c);
        p += c.text.size();
        if (after == 0) break;
        ++p;
      }
    }
  } else {
    std::string host;
    if (!host_directory(host)) return refusal(dos::kPathNotFound);
    push_directory_components(host, components);
  }

  while (*p != 0) {
    while (is_separator(*p)) ++p;
    const char* end = p;
    while (*end != 0 && !is_separator(*end)) ++end;
    if (end == p) break;
    std::string part(p, end);
    p = end;
    if (part == ".") continue;
    if (part == "..") {
      if (components.empty()) return refusal(dos::kPathNotFound);
      components.pop_back();
      continue;
    }
    components.push_back({part, true});
  }

  Resolution r;
  std::string path = "/";
  for (size_t i = 0; i < components.size(); ++i) {
    const Component& c = components[i];
    const bool last = i + 1 == components.size();
    if (c.typed) {
      if (last) {
        const Device device = device_of(c.text);
        if (device != Device::kNone) {
          r.status = Resolution::Status::kDevice;
          r.device = device;
          return r;
        }
        if (has_wildcard(c.text)) return refusal(dos::kFileNotFound);
      } else if (has_wildcard(c.text)) {
        return refusal(dos::kPathNotFound);
      }
      std::string found;
      int error = 0;
      switch (lookup(path, c.text, found, error)) {
        case Match::kError:
          return directory_error(error);
        case Match::kSeveral:
          return refusal(refused(dos::kAccessDenied, kExtAccessDenied));
        case Match::kNone:
          if (!last) return refusal(dos::kPathNotFound);
          r.status = Resolution::Status::kMissing;
          r.path = path + c.text;
          return r;
        case Match::kOne:
          path += found;
          break;
      }
    } else {
      path += c.text;
    }
    if (!last) {
      if (c.typed) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return directory_error(errno);
        if (!S_ISDIR(st.st_mode)) return refusal(dos::kPathNotFound);
      }
      path += '/';
    }
  }
  r.status = Resolution::Status::kFound;
  r.path = path;
  return r;
}

}  // namespace host::names
