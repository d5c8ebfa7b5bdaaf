// The whole run on the fake platform with an arbitrary target, name,
// environment, DOS version, console and scripted platform failures.
//
// Every run ends in exactly one of four ways, and the exit status matches it:
// a rewrite (0; nothing written but the "NO87=" echo), a usage block (1; the
// five lines, whole), a report (2; one report line at the end, after at most
// a part of the usage block), or, below DOS 2.00, silently (2). The target
// holds its old bytes, or exactly the rebuilt line and CR LF, or, only when a
// scripted failure came after the truncating write (the fake writes in place,
// as DOS does), a prefix of them. The rebuilt line is computed here from the
// old bytes: the line rules, the cut around the sixth field, and the seconds
// from the independent number reading where it is available. Nothing else on
// the fake file system changes, and no handle is left open.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "line_reference.h"
#include "support/frame.h"
#include "unit/number_reference.h"

namespace {

const char* const kCalls[] = {"open", "create", "close",   "read", "write",
                              "seek", "info",   "setinfo", "cwd"};

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string piece(size_t limit) {
    std::string s;
    while (n > 0 && s.size() < limit) {
      const uint8_t b = byte();
      if (b == 0xFF) break;
      s += static_cast<char>(b);
    }
    return s;
  }
};

const fake::FakeDos* current = nullptr;
int current_status = 0;

// Shows what the run did, then stops the fuzzer.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run: %s\n", what);
  if (current != nullptr) {
    std::fprintf(stderr, "status %d, output:\n%s\ncalls:\n", current_status, current->out.c_str());
    for (const auto& c : current->calls) std::fprintf(stderr, "  %s\n", c.c_str());
    for (const auto& sc : current->scripts) {
      std::fprintf(stderr, "script %s #%d answer %d/%d critical %d\n", sc.call.c_str(),
                   sc.occurrence, sc.answer ? sc.answer->carry : -1, sc.answer ? sc.answer->ax : -1,
                   sc.critical ? sc.critical->code : -1);
    }
    for (const auto& [name, f] : current->files) {
      std::fprintf(stderr, "file %s: %zu bytes\n", name.c_str(), f.bytes.size());
    }
  }
  __builtin_trap();
}

// The name as the driver takes it from the command tail: after the blanks,
// up to a 0Dh or 00h, a-z made upper-case.
std::string driver_name(const std::string& tail) {
  const std::string t = tail.substr(0, 126);
  size_t from = 0;
  while (from < t.size() && t[from] == ' ') ++from;
  std::string name;
  for (size_t i = from; i < t.size() && t[i] != '\r' && t[i] != '\0'; ++i) {
    const char c = t[i];
    name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  }
  return name;
}

// What the start-up echoes for the environment: the value of the first
// "NO87=" entry after its blanks, with CR LF, when it is not empty.
std::string echo_of(const std::vector<std::string>& entries) {
  std::string block;
  for (const auto& e : entries) block += e + '\0';
  block += '\0';
  size_t at = 0;
  while (at < block.size() && block[at] != '\0') {
    const size_t end = block.find('\0', at);
    const std::string entry = block.substr(at, end - at);
    if (entry.rfind("NO87=", 0) == 0) {
      size_t v = 5;
      while (v < entry.size() && entry[v] == ' ') ++v;
      return v < entry.size() ? entry.substr(v) + "\r\n" : "";
    }
    at = end + 1;
  }
  return "";
}

// A console line on redirected standard output: 00h dropped, 0Ah as CR LF,
// then CR LF.
std::string redirected(const std::string& line) {
  std::string s;
  for (char c : line) {
    if (c == '\0') continue;
    if (c == '\n') s += '\r';
    s += c;
  }
  return s + "\r\n";
}

const char* const kUsageTail[] = {
    "Correct systax is: TEMVARO filename.ext",
    "",
    "TEMVARO " TEMVARO_VERSION ": the sixth field of a file's first line, from minutes to seconds.",
    "More: man temvaro",
};

std::string usage_bytes(const std::string& name) {
  std::string s = redirected(name + " File NOT Found...");
  for (const char* line : kUsageTail) s += redirected(line);
  return s;
}

bool hex4(const std::string& s, size_t at) {
  if (at + 4 > s.size()) return false;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The length of the report line at `at` in `s` (CR LF, a message, the
// module and the location, CR LF), 0 when there is none there; `where` gets
// its module and location.
size_t report_at(const std::string& s, size_t at, std::string& where) {
  if (s.compare(at, 2, "\r\n") != 0) return 0;
  const size_t in = s.find(" in module ", at);
  if (in == std::string::npos || in <= at + 2) return 0;
  for (size_t i = at + 2; i < in; ++i) {
    if (s[i] < 0x20 || s[i] > 0x7E) return 0;
  }
  const std::string module = s.substr(in + 11, 8);
  if (module != "TEMVARO " && module != "EXTRACT ") return 0;
  const size_t address = in + 19;
  if (s.compare(address, 12, " at address ") != 0) return 0;
  if (!hex4(s, address + 12) || s.size() <= address + 16 || s[address + 16] != ':' ||
      !hex4(s, address + 17) || s.compare(address + 21, 2, "\r\n") != 0) {
    return 0;
  }
  where = s.substr(in, address + 21 - in);
  return address + 23 - at;
}

// Whether `s` from `at` on is the start-up's DOS version line, or one report
// line or more; a report that the ending met when it closed the channels
// starts the ending again, and names the same module and location.
bool is_report(const std::string& s, size_t at) {
  if (s.substr(at) == "\r\nRequires DOS 2.10 or later\r\n") return true;
  std::string first;
  const size_t n = report_at(s, at, first);
  if (n == 0) return false;
  for (at += n; at < s.size();) {
    std::string where;
    const size_t more = report_at(s, at, where);
    if (more == 0 || where != first) return false;
    at += more;
  }
  return true;
}

// What the program must make of a target's bytes: the rebuilt line (without
// its CR LF), or the report of the error that stops it.
struct Outcome {
  bool known = false;  // false: the number reading has no reference here
  std::string line;    // the rebuilt line, when no error
  std::string report;  // the expected report line, when an error
};

std::string report_line(const char* message, const char* site) {
  return std::string("\r\n") + message + " in module TEMVARO  at address 1000:" + site + "\r\n";
}

Outcome rebuild(const std::string& data) {
  Outcome o;
  if (data.empty()) {
    o.known = true;
    o.report = report_line("Input past end of file", "0050");
    return o;
  }
  const std::string line = line_reference::line_at(data, 0, true).bytes;
  // The sixth blank-separated field, by the blanks themselves.
  size_t start = 0;
  for (int blanks = 0; blanks < 5; ++blanks) {
    const size_t blank = line.find(' ', start);
    if (blank == std::string::npos) {
      o.known = true;
      o.report = report_line("Input past end of file", "0078");
      return o;
    }
    start = blank + 1;
  }
  const size_t end = std::min(line.find(' ', start), line.size());
  const std::string field = line.substr(start, end - start);
  if (!reference::kAvailable) return o;
  o.known = true;
  const reference::Result minutes = reference::read(field);
  if (minutes.error == 6) {
    o.report = report_line("Overflow", "00B4");
    return o;
  }
  if (minutes.error == 13) {
    o.report = report_line("Type mismatch", "00B4");
    return o;
  }
  double value = 0;
  std::memcpy(&value, &minutes.bits, sizeof value);
  const long double product = static_cast<long double>(value) * 60.0L;  // exact
  const long double rounded = std::nearbyintl(product);                 // ties to even
  if (rounded < -2147483648.0L || rounded > 2147483647.0L) {
    o.report = report_line("Overflow", "00B6");
    return o;
  }
  const auto seconds = static_cast<int64_t>(rounded);
  o.line = line.substr(0, start) + std::to_string(seconds) + line.substr(end);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  fake::FakeDos dos;
  const uint8_t flags = in.byte();
  switch (flags & 7) {
    case 1:
      dos.version = {1, 10};
      break;
    case 2:
      dos.version = {2, 0};
      break;
    case 3:
      dos.version = {2, 10};
      break;
    case 4:
      dos.version = {3, 30};
      break;
    default:
      break;
  }
  if ((flags & 8) != 0) dos.stdout_info = 0x0083;
  if ((flags & 16) != 0) dos.stdin_info = 0x0083;
  const int scripts = in.byte() % 4;
  bool short_reads = false;
  for (int i = 0; i < scripts; ++i) {
    fake::Script s;
    s.call = kCalls[in.byte() % 9];
    s.occurrence = in.byte() % 4;
    const uint8_t kind = in.byte();
    const uint8_t value = in.byte();
    if ((kind & 3) == 0) {
      s.critical =
          dos::CriticalError{static_cast<uint8_t>(value % 16), static_cast<uint8_t>(kind & 0x80),
                             static_cast<uint16_t>((kind & 0x80) != 0 ? 0x8080 : 0)};
    } else if ((kind & 3) == 1) {
      s.answer = dos::Answer{true, static_cast<uint16_t>(value % 8)};
      if ((kind & 4) != 0) s.extended = static_cast<uint16_t>(0x20 + (value & 1));
    } else if ((kind & 3) == 2) {
      // A success: a short read or write; for an open or a create, a handle
      // that the fake does not know (DOS never hands out the standard ones).
      const bool opens = s.call == "open" || s.call == "create";
      s.answer = dos::Answer{false, static_cast<uint16_t>(opens ? 20 + value % 4 : value % 4)};
      // A read that answers bytes on every call is a device without end.
      if (s.occurrence == 0) s.occurrence = 1;
      if (s.call == "read") short_reads = true;
    } else {
      continue;
    }
    dos.scripts.push_back(s);
  }
  std::string name = in.piece(140);
  if ((flags & 32) == 0) name = "data.txt";
  dos.tail = " " + name;
  // The environment as DOS keeps it: entries each ended by a NUL, the list
  // ended by an empty one.
  const std::string env = in.piece(80);
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    if (end == at) break;
    dos.environment_entries.push_back(env.substr(at, end - at));
    at = end + 1;
  }
  const std::string old = in.piece(40000);
  dos.add_file("DATA.TXT", old);
  dos.add_file("OTHER.TXT", "other");
  const auto files_before = dos.files;

  const int status = fake::run_program(dos);
  current = &dos;
  current_status = status;

  const std::string target_name = dos.resolve("DATA.TXT").full;
  const std::string& target = dos.files.at(target_name).bytes;
  const std::string echo = dos.version.major < 2 ? "" : echo_of(dos.environment_entries);
  const bool on_screen = frame::stdout_is_console();
  const bool prompt = frame::stdin_is_console() && on_screen;
  const std::string driver = driver_name(dos.tail);
  bool usage_on_screen = false;
  for (int row = 0; row < dos.video.rows && !usage_on_screen; ++row) {
    usage_on_screen = dos.row_text(row).rfind(kUsageTail[0], 0) == 0;
  }
  // On the screen a bell byte of the name still goes out through DOS.
  std::string bells;
  for (char c : driver) {
    if (c == '\x07') bells += c;
  }
  const std::string usage = on_screen ? bells : usage_bytes(driver);

  // --- the end, and the status that goes with it ---
  if (dos.out.compare(0, echo.size(), echo) != 0) fail("the NO87= echo is not first");
  const std::string after = dos.out.substr(echo.size());
  if (dos.version.major < 2) {
    if (status != 2 || !dos.out.empty()) fail("below DOS 2.00: not silent with status 2");
  } else if (status == 0) {
    if (!after.empty() || usage_on_screen) fail("a rewrite that wrote more than the echo");
  } else if (status == 1) {
    if (after != usage || (on_screen && !usage_on_screen)) fail("a usage block not whole, or more");
  } else if (status == 2) {
    // The report is the last line, after a part of the usage block at most,
    // and before the key prompt on a console.
    std::string body = after;
    const std::string key = "\r\nHit any key to return to system\r\n";
    const bool old_dos = dos.version.major == 2 && dos.version.minor < 10;
    if (prompt && !old_dos) {
      if (body.size() < key.size() ||
          body.compare(body.size() - key.size(), key.size(), key) != 0) {
        fail("no key prompt on the console");
      }
      body.resize(body.size() - key.size());
    }
    size_t start = std::string::npos;
    for (size_t i = 0; i <= body.size() && i <= usage.size(); ++i) {
      if (body.compare(0, i, usage, 0, i) == 0 && is_report(body, i)) start = i;
    }
    if (start == std::string::npos) fail("a status of 2 without a report line at the end");
  } else {
    fail("an unknown exit status");
  }

  // --- the files ---
  // The truncating event: the first write-out's cut, or a create over the
  // target (the platform said it was not there).
  long truncated = -1;
  for (size_t i = 0; i < dos.calls.size() && truncated < 0; ++i) {
    const std::string& c = dos.calls[i];
    const bool cut = c.rfind("write ", 0) == 0 && c.size() > 2 &&
                     c.compare(c.size() - 2, 2, " 0") == 0 && c.rfind("write 1 ", 0) != 0 &&
                     c.rfind("write 2 ", 0) != 0;
    if (cut || c.rfind("create ", 0) == 0) truncated = static_cast<long>(i);
  }
  // Whether a scripted answer struck a call after that event: each call is
  // answered by the first script for its kind and occurrence.
  bool failed_after_cut = false;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < dos.calls.size(); ++i) {
    const std::string kind = dos.calls[i].substr(0, dos.calls[i].find(' '));
    const int n = ++seen[kind];
    if (truncated < 0 || static_cast<long>(i) <= truncated) continue;
    for (const auto& sc : dos.scripts) {
      if (sc.call == kind && (sc.occurrence == 0 || sc.occurrence == n)) {
        failed_after_cut = true;
        break;
      }
    }
  }

  for (const auto& [full, file] : dos.files) {
    auto was = files_before.find(full);
    if (full == target_name) continue;
    // Only the target may change; a file made by a create must be empty.
    if (was == files_before.end() ? !file.bytes.empty() : was->second.bytes != file.bytes) {
      fail("a file other than the target changed");
    }
  }

  // The lines the target may now hold: the one rebuilt from its bytes, or,
  // after a short read ended the data early, from a prefix of them.
  const std::string visible = line_reference::disk_data(old);
  std::vector<Outcome> outcomes{rebuild(visible)};
  if (short_reads) {
    const size_t region = line_reference::line_at(visible, 0, true).next;
    if (region <= 2000) {
      for (size_t k = 0; k < region; ++k) outcomes.push_back(rebuild(visible.substr(0, k)));
    } else {
      outcomes.push_back(Outcome{});  // too many to try: any line
    }
  }
  const bool is_data_txt = driver == "DATA.TXT";
  const bool plain = dos.scripts.empty() && is_data_txt &&
                     (dos.version.major > 2 || (dos.version.major == 2 && dos.version.minor >= 10));

  if (target != old) {
    bool whole = false;
    bool prefix = false;
    for (const Outcome& o : outcomes) {
      if (!o.known) {
        whole = whole || (target.size() >= 2 && target.compare(target.size() - 2, 2, "\r\n") == 0);
        prefix = true;
        continue;
      }
      if (!o.report.empty()) continue;
      const std::string want = o.line + "\r\n";
      whole = whole || target == want;
      prefix = prefix || want.compare(0, target.size(), target) == 0;
    }
    if (status == 0 && !whole) fail("a rewrite that is not the rebuilt line");
    if (status != 0) {
      if (!failed_after_cut) fail("the target changed, with no failure after the truncating write");
      if (!prefix) fail("the target is not a prefix of the rebuilt line");
    }
  } else if (status == 0) {
    // A rewrite that left the bytes as they were: they must be the new line.
    bool same = false;
    for (const Outcome& o : outcomes) {
      same = same || !o.known || (o.report.empty() && old == o.line + "\r\n");
    }
    if (!same) fail("a rewrite that did not write the rebuilt line");
  }

  // Without scripted failures, the run on DATA.TXT ends exactly as the
  // target's bytes say: the rewrite, or the report of the error. A line too
  // long for the store may end with "Out of string space" instead.
  if (plain && outcomes[0].known) {
    const Outcome& o = outcomes[0];
    const std::string key =
        prompt && !o.report.empty() ? "\r\nHit any key to return to system\r\n" : "";
    const bool long_line = line_reference::line_at(visible, 0, true).bytes.size() > 8000;
    const bool store_full =
        status == 2 && target == old &&
        (after.find("Out of string space in module") != std::string::npos ||
         after.find("String formula too complex in module") != std::string::npos);
    if (!(long_line && store_full)) {
      if (o.report.empty()) {
        if (status != 0 || target != o.line + "\r\n") {
          fail("the plain run did not rewrite as expected");
        }
      } else if (status != 2 || target != old || after != o.report + key) {
        fail("the plain run did not report as expected");
      }
    }
  }

  if (dos.open_handles() != 0) fail("a handle left open");
  return 0;
}
