/*
 * Keeps the pointer to the run's platform, which use() must set before sys() or end_process(), and
 * reads environment blocks through a cursor that find() and piece() share.
 */
#include "platform/dos.h"

namespace dos {
namespace {
Dos* current = nullptr;
}

void use(Dos& platform) {
  current = &platform;
}
Dos& sys() {
  return *current;
}

uint16_t EnvironmentBlock::find(const uint8_t* prefix, uint8_t length) {
  if (block_ == nullptr) return kNoEntry;
  uint16_t entry = 0;
  for (const uint8_t* e = block_; *e != 0 && entry != kNoEntry; ++entry) {
    // A NUL in the entry ends the match, since the prefix holds none.
    uint8_t n = 0;
    while (n < length && e[n] == prefix[n]) ++n;
    if (n == length) {
      entry_ = entry;
      start_ = e;
      return entry;
    }
    while (*e != 0) ++e;
    ++e;
  }
  return kNoEntry;
}

const uint8_t* EnvironmentBlock::piece(uint16_t entry, uint32_t at) {
  static constexpr uint8_t kNone[1] = {0};
  if (block_ == nullptr) return kNone;
  // The cursor only moves forward, so an earlier entry means starting over.
  if (entry < entry_) {
    entry_ = 0;
    start_ = block_;
  }
  while (entry_ < entry) {
    if (*start_ == 0) return start_;  // the list ended before that entry
    while (*start_ != 0) ++start_;
    ++start_;
    ++entry_;
  }
  return start_ + at;
}

void end_process(uint8_t status, bool old) {
  current->terminate(status, old);
  __builtin_trap();
}

}  // namespace dos
