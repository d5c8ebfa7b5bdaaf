// Full names over arbitrary typed names, drives and working directories. The
// answer is 0, 64 "Bad file name" or 68 "Device unavailable"; a full name
// fits in 129 bytes and a NUL, starts with its drive, keeps the working
// directory as DOS gave it (deeper ones too) and the typed part upper-cased,
// blanks that end a base name or an extension dropped, has no "." or ".."
// component left and no refused byte; it equals an independent rebuilding of
// the name from its components; and the same name gives the same answer
// again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "support/channel_names.h"
#include "support/errors.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "full_name: %s\n", what);
  __builtin_trap();
}

// Working directories of drive C as DOS gives them (without the leading "\").
const char* const kDirectories[] = {
    "WORK",
    "WORK\\Sub",
    "",
    "Long directory.name\\x.y.z",
    "TESTDIR\\SUB",
    "A\\B\\C\\D\\E\\F\\G\\H\\I\\J\\K\\L\\M\\N\\O\\P\\Q\\R\\S\\T\\U\\V\\W\\X\\Y\\Z\\0\\1\\2\\3\\4",
    "ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGHI",  // 63 bytes
};

// Deeper than DOS's own: 120 bytes, room for a short name; 200, for none.
const std::string kDeep[] = {
    std::string(60, 'd') + "\\" + std::string(59, 'e'),
    std::string(100, 'd') + "\\" + std::string(99, 'e'),
};

bool refused_byte(unsigned char c) {
  return c < 0x20 || std::strchr("\"+,:;<=>[]|", c) != nullptr;
}
bool separator(char c) {
  return c == '\\' || c == '/';
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
}

struct Answer {
  uint16_t code = 0;
  std::string full;
};

// The rules again, over whole components: the drive, the working directory
// when the name is not rooted, then each typed component checked (8.3, no
// refused byte, no wildcard in the last one), "." dropped and ".." taking the
// component before it along, each with the separator after it. A byte copied
// beyond the 129th fails the name, counted as the bytes go in.
Answer rebuild(const std::string& typed, const std::string& directory, bool directory_readable,
               uint8_t current_drive) {
  Answer a;
  std::size_t at = 0;
  char drive = static_cast<char>('A' + current_drive);
  if (typed.size() >= 2 && typed[1] == ':') {
    drive = upper(typed[0]);
    at = 2;
  }
  std::string out{drive, ':'};
  std::vector<std::size_t> starts;  // where each removable component begins
  std::size_t peak = out.size();    // the most bytes the name has held
  const auto grow = [&](const std::string& bytes) {
    out += bytes;
    peak = std::max(peak, out.size());
  };
  if (at >= typed.size() || !separator(typed[at])) {
    // The fake answers for drive C, and for drive number 0 (the default
    // drive), which a typed "@" names.
    if (!directory_readable || (drive != 'C' && drive != '@')) return {err::kDeviceUnavailable, {}};
    grow("\\");
    std::size_t from = 0;
    while (from < directory.size()) {
      std::size_t to = directory.find('\\', from);
      if (to == std::string::npos) to = directory.size();
      if (to > from) starts.push_back(out.size());
      grow(directory.substr(from, to - from));
      if (to < directory.size()) grow("\\");
      from = to + 1;
    }
    if (out.back() != '\\') grow("\\");
  }
  // The typed rest, in components, each with the separator that ends it.
  const std::string rest = typed.substr(at);
  std::size_t from = 0;
  bool skip_separator = false;
  for (;;) {
    std::size_t to = from;
    while (to < rest.size() && !separator(rest[to])) ++to;
    const bool last = to == rest.size();
    std::string part;
    for (std::size_t i = from; i < to; ++i) {
      if (refused_byte(static_cast<unsigned char>(rest[i]))) return {err::kBadFileName, {}};
      part += upper(rest[i]);
    }
    // Blanks that end a base name or an extension name nothing.
    for (std::size_t dot = part.find('.'); dot != std::string::npos;
         dot = part.find('.', dot + 1)) {
      while (dot > 0 && part[dot - 1] == ' ') part.erase(--dot, 1);
    }
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (part == "." || part == "..") {
      grow(part);
      if (part == "..") {
        if (starts.empty()) return {err::kBadFileName, {}};
        out.resize(starts.back());
        starts.pop_back();
      } else {
        out.resize(out.size() - 1);
      }
      skip_separator = true;
    } else {
      if (!part.empty() && part[0] == '.') return {err::kBadFileName, {}};
      const std::size_t dot = part.find('.');
      const std::size_t base = dot == std::string::npos ? part.size() : dot;
      if (base > 8) return {err::kBadFileName, {}};
      if (dot != std::string::npos) {
        if (part.find('.', dot + 1) != std::string::npos) return {err::kBadFileName, {}};
        if (part.size() - dot - 1 > 3) return {err::kBadFileName, {}};
      }
      if (last && part.find_first_of("*?") != std::string::npos) return {err::kBadFileName, {}};
      if (!part.empty()) starts.push_back(out.size());
      grow(part);
      skip_separator = false;
    }
    if (peak > channel::kFullNameLimit) return {err::kBadFileName, {}};
    if (last) break;
    if (!skip_separator) grow(std::string(1, rest[to]));
    skip_separator = false;
    if (peak > channel::kFullNameLimit) return {err::kBadFileName, {}};
    from = to + 1;
  }
  a.full = out;
  return a;
}

Answer program(fake::FakeDos& dos, const std::string& typed) {
  dos::use(dos);
  channel::FullName f;
  Answer a;
  a.code = channel::full_name(reinterpret_cast<const uint8_t*>(typed.data()),
                              static_cast<int16_t>(typed.size()), f);
  if (a.code == 0) {
    if (f.length < 0 || f.length > channel::kFullNameLimit) fail("longer than 129 bytes");
    if (f.bytes[f.length] != 0) fail("not NUL-ended");
    a.full.assign(reinterpret_cast<const char*>(f.bytes), static_cast<std::size_t>(f.length));
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string directory =
      (flags & 0x40) != 0
          ? kDeep[flags >> 7]
          : kDirectories[(flags & 7) % (sizeof kDirectories / sizeof *kDirectories)];
  const bool readable = (flags & 8) == 0;
  const auto drive = static_cast<uint8_t>((flags & 0x30) == 0x30 ? 0 : 2);  // A: now and then
  const std::string typed(reinterpret_cast<const char*>(data + 1),
                          std::min<std::size_t>(size - 1, 300));

  fake::FakeDos dos;
  dos.current_directory = directory;
  dos.directory_readable = readable;
  dos.current_drive = drive;
  const Answer got = program(dos, typed);

  if (got.code != 0 && got.code != err::kBadFileName && got.code != err::kDeviceUnavailable) {
    fail("an answer other than 0, 64 and 68");
  }
  // DOS is asked for the drive only when none is typed, for the directory
  // only when the name is not rooted.
  const bool typed_drive = typed.size() >= 2 && typed[1] == ':';
  const bool rooted =
      typed.size() > (typed_drive ? 2u : 0u) && separator(typed[typed_drive ? 2 : 0]);
  int drive_calls = 0;
  int directory_calls = 0;
  for (const auto& c : dos.calls) {
    drive_calls += c == "drive";
    directory_calls += c.rfind("cwd ", 0) == 0;
  }
  if (drive_calls != (typed_drive ? 0 : 1) || directory_calls != (rooted ? 0 : 1)) {
    fail("DOS asked for more than is missing");
  }

  if (got.code == 0) {
    const std::string& full = got.full;
    const char drive_letter = typed_drive ? upper(typed[0]) : static_cast<char>('A' + drive);
    if (full.size() < 2 || full[0] != drive_letter || full[1] != ':') {
      fail("not started by its drive");
    }
    // The working directory as DOS gave it, then nothing but upper case.
    const std::string prefix = std::string(1, drive_letter) + ":\\" + directory + "\\";
    std::size_t kept = 0;
    while (!rooted && kept < full.size() && kept < prefix.size() && full[kept] == prefix[kept]) {
      ++kept;
    }
    for (std::size_t i = std::max<std::size_t>(kept, 2); i < full.size(); ++i) {
      const auto c = static_cast<unsigned char>(full[i]);
      if (c >= 'a' && c <= 'z') fail("a typed byte not upper-cased");
      if (refused_byte(c)) fail("a refused byte in the full name");
    }
    std::size_t from = 2;
    while (from <= full.size()) {
      std::size_t to = from;
      while (to < full.size() && !separator(full[to])) ++to;
      const std::string part = full.substr(from, to - from);
      if (part == "." || part == "..") fail("a \".\" or \"..\" component left");
      from = to + 1;
    }
  }

  const Answer want = rebuild(typed, directory, readable, drive);
  if (got.code != want.code || got.full != want.full) fail("differs from the rebuilt name");

  fake::FakeDos again;
  again.current_directory = directory;
  again.directory_readable = readable;
  again.current_drive = drive;
  const Answer second = program(again, typed);
  if (second.code != got.code || second.full != got.full) fail("not the same answer twice");
  return 0;
}
