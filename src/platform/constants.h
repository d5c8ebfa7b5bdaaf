// Constant tables that a program may keep apart from its variables.
//
// The MS-DOS program keeps its larger constant tables (the message texts, the
// powers of ten) in its code segment, where they take none of the one 64 KB
// data segment; a plain load cannot reach them there. A table is therefore
// declared `TEMVARO_IN_CODE` and every read of it goes through fetch(), which
// on that program copies the bytes from the code segment and elsewhere is a
// plain read.
//
// This header is part of the freestanding core's view of the platform: it
// needs no run-time support.
#pragma once

#include <cstddef>
#include <type_traits>

#if defined(TEMVARO_CONSTANTS_IN_CODE)

// Placed in the code segment (see src/platform/msdos/msdos.ld).
#define TEMVARO_IN_CODE [[gnu::section(".code_constants")]]

// Copies `count` bytes at `from` in the code segment to `to` in the data
// segment (src/platform/msdos/start.asm).
extern "C" void msdos_code_copy(void* to, const void* from, std::size_t count);

namespace constants {
template <class T>
constexpr T fetch(const T& at) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (std::is_constant_evaluated()) return at;
  T value;
  msdos_code_copy(&value, &at, sizeof(T));
  return value;
}
}  // namespace constants

#else

#define TEMVARO_IN_CODE

namespace constants {
template <class T>
constexpr T fetch(const T& at) {
  static_assert(std::is_trivially_copyable_v<T>);
  return at;
}
}  // namespace constants

#endif
