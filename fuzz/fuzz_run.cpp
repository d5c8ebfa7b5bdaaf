// The whole run on the fake platform with an arbitrary target, name,
// environment, DOS version and scripted platform failures. Every run ends in
// a rewrite, a usage block, a report, or (below DOS 2.00) silently; the exit
// status matches the end; the target holds its old bytes or a whole new line
// (or, after a failure that came after the truncating write, a part of one);
// nothing else changes; no handle is left open.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fake/fake_dos.h"

namespace {

const char* const kCalls[] = {"open", "create", "close", "read", "write", "seek", "info", "setinfo", "cwd"};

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
[[noreturn]] void fail() {
  if (current != nullptr) {
    std::fprintf(stderr, "status %d, output:\n%s\ncalls:\n", current_status, current->out.c_str());
    for (const auto& c : current->calls) std::fprintf(stderr, "  %s\n", c.c_str());
    for (const auto& sc : current->scripts) {
      std::fprintf(stderr, "script %s #%d answer %d/%d critical %d\n", sc.call.c_str(), sc.occurrence,
                   sc.answer ? sc.answer->carry : -1, sc.answer ? sc.answer->ax : -1,
                   sc.critical ? sc.critical->code : -1);
    }
    for (const auto& [name, f] : current->files) {
      std::fprintf(stderr, "file %s: %zu bytes\n", name.c_str(), f.bytes.size());
    }
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  fake::FakeDos dos;
  const uint8_t flags = in.byte();
  switch (flags & 7) {
    case 1: dos.version = {1, 10}; break;
    case 2: dos.version = {2, 0}; break;
    case 3: dos.version = {2, 10}; break;
    case 4: dos.version = {3, 30}; break;
    default: break;
  }
  if ((flags & 8) != 0) dos.stdout_info = 0x0083;
  if ((flags & 16) != 0) dos.stdin_info = 0x0083;
  const int scripts = in.byte() % 4;
  bool scripted_write = false;
  for (int i = 0; i < scripts; ++i) {
    fake::Script s;
    s.call = kCalls[in.byte() % 9];
    s.occurrence = in.byte() % 4;
    const uint8_t kind = in.byte();
    const uint8_t value = in.byte();
    if ((kind & 3) == 0) {
      s.critical = dos::CriticalError{static_cast<uint8_t>(value % 16), static_cast<uint8_t>(kind & 0x80),
                                      static_cast<uint16_t>((kind & 0x80) != 0 ? 0x8080 : 0)};
    } else if ((kind & 3) == 1) {
      s.answer = dos::Answer{true, static_cast<uint16_t>(value % 8)};
      if ((kind & 4) != 0) s.extended = static_cast<uint16_t>(0x20 + (value & 1));
    } else if ((kind & 3) == 2) {
      s.answer = dos::Answer{false, static_cast<uint16_t>(value % 4)};
      // A read that answers bytes on every call is a device without end.
      if (s.occurrence == 0) s.occurrence = 1;
    } else {
      continue;
    }
    if (s.call == "write" || s.call == "close" || s.call == "seek") scripted_write = true;
    dos.scripts.push_back(s);
  }
  std::string name = in.piece(140);
  if ((flags & 32) == 0) name = "data.txt";
  dos.tail = " " + name;
  const std::string env = in.piece(80);
  if (!env.empty()) dos.environment_entries.push_back(env);
  const std::string old = in.piece(40000);
  dos.add_file("DATA.TXT", old);
  dos.add_file("OTHER.TXT", "other");
  const auto files_before = dos.files;

  const int status = fake::run_program(dos);
  current = &dos;
  current_status = status;

  if (dos.version.major < 2) {
    if (status != 2 || !dos.out.empty()) fail();
  } else if (status == 1) {
    bool shown = dos.out.find(" File NOT Found...\r\n") != std::string::npos;
    for (int row = 0; row < dos.video.rows && !shown; ++row) {
      shown = dos.row_text(row).rfind("Correct systax is: TEMVARO filename.ext", 0) == 0;
    }
    if (!shown) fail();
  } else if (status == 2) {
    if (dos.out.find(" in module ") == std::string::npos &&
        dos.out.find("Requires DOS 2.10 or later") == std::string::npos) {
      fail();
    }
  } else if (status != 0) {
    fail();
  }
  for (const auto& [full, file] : dos.files) {
    auto was = files_before.find(full);
    const bool target = full == dos.resolve("DATA.TXT").full;
    if (!target) {
      // Only the target may change; a file made by a create must be empty.
      if (was == files_before.end() ? !file.bytes.empty() : was->second.bytes != file.bytes) fail();
      continue;
    }
    if (file.bytes == old) continue;
    if (status == 0) {
      if (file.bytes.size() < 2 || file.bytes.compare(file.bytes.size() - 2, 2, "\r\n") != 0) fail();
    } else if (!scripted_write) {
      fail();
    }
  }
  if (dos.open_handles() != 0) fail();
  return 0;
}
