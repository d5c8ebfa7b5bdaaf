// The host's errors as DOS answers: one table for every call the host makes.
#pragma once

#include <cstdint>

namespace posix {

// What a host call was doing when it failed; a few errors answer
// differently by the call (a full disk is a short write on a write, a
// refused create otherwise).
enum class Op : uint8_t { kOpen, kCreate, kRead, kWrite, kClose, kOther };

// How a failure reaches the program.
struct Failure {
  enum class Kind : uint8_t {
    kRefused,     // carry set, code in AX, extended error for function 59h
    kShortWrite,  // no carry: fewer bytes written than asked
    kCritical,    // the critical-error handler is called with `critical`
    kRetry,       // interrupted: the call is made again
  };
  Kind kind = Kind::kRefused;
  uint16_t code = 0;
  uint16_t extended = 0;
  uint8_t critical = 0;
};

// Extended error 05h (access denied), the answer for a name that matches
// several entries and for every refusal without a closer number.
inline constexpr uint16_t kExtAccessDenied = 0x05;

// The DOS answer for a host error number met by `op`.
Failure classify(int error, Op op);

// A plain refusal.
constexpr Failure refused(uint16_t code, uint16_t extended) {
  return Failure{Failure::Kind::kRefused, code, extended, 0};
}
constexpr Failure refused(uint16_t code) {
  return refused(code, code);
}

}  // namespace posix
