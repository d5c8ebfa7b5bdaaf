// How a failure of the operating system reaches the program: the shape each
// OS layer's table of errors gives its errors.
#pragma once

#include <cstdint>

namespace hosted {

// What an OS call was doing when it failed; a few errors answer differently
// by the call (a full disk is a short write on a write, a refused create
// otherwise).
enum class Op : uint8_t { kOpen, kCreate, kRead, kWrite, kClose, kOther };

struct Failure {
  enum class Kind : uint8_t {
    kRefused,     // carry set, code in AX, extended error for function 59h
    kShortWrite,  // no carry: fewer bytes written than asked
    kCritical,    // the critical-error handler is called with `critical`
    kRetry,       // interrupted: the call is made again
    kEnd,         // a read met the end of the data: 0 bytes
  };
  Kind kind = Kind::kRefused;
  uint16_t code = 0;
  uint16_t extended = 0;
  uint8_t critical = 0;
};

// Extended error 05h (access denied), the answer for every refusal without a
// closer number.
inline constexpr uint16_t kExtAccessDenied = 0x05;

// A plain refusal.
constexpr Failure refused(uint16_t code, uint16_t extended) {
  return Failure{Failure::Kind::kRefused, code, extended, 0};
}
constexpr Failure refused(uint16_t code) {
  return refused(code, code);
}
// A condition DOS reports through its critical-error handler.
constexpr Failure critical(uint8_t code) {
  return Failure{Failure::Kind::kCritical, 0, 0, code};
}

// What an OS call came to: nothing failed, or `failure`; `value` holds the
// bytes moved or the position reached, up to the failure.
struct Outcome {
  bool failed = false;
  Failure failure{};
  uint64_t value = 0;
};

constexpr Outcome done(uint64_t value = 0) {
  return Outcome{false, Failure{}, value};
}
constexpr Outcome failed(const Failure& f, uint64_t value = 0) {
  return Outcome{true, f, value};
}

}  // namespace hosted
