#include "support/channel_names.h"

#include "platform/dos.h"
#include "platform/name_blanks.h"
#include "support/errors.h"

namespace channel {
namespace {

bool is_refused(uint8_t b) {
  if (b < 0x20) return true;
  switch (b) {
    case 0x22:  // "
    case 0x2B:  // +
    case 0x2C:  // ,
    case 0x3A:  // :
    case 0x3B:  // ;
    case 0x3C:  // <
    case 0x3D:  // =
    case 0x3E:  // >
    case 0x5B:  // [
    case 0x5D:  // ]
    case 0x7C:  // |
      return true;
    default:
      return false;
  }
}

// Builds a full name byte by byte. Components are the bytes between two
// separators; `starts` holds where each finished component that ".." may
// remove begins (empty components are not counted).
class Builder {
 public:
  explicit Builder(FullName& out) : out_(out) {}

  // The drive letter and its colon, which ".." never removes.
  void put_drive(uint8_t letter) {
    (void)put(letter);
    (void)put(':');
    begin_component();
  }

  // Copies one byte; false when it would go beyond the 129th.
  bool put(uint8_t b) {
    if (length_ >= kFullNameLimit) return false;
    out_.bytes[length_++] = b;
    return true;
  }
  bool ends_with_separator() const { return length_ > 0 && is_separator(out_.bytes[length_ - 1]); }

  // The current directory's path as DOS gave it: its components are taken
  // as they are, unchecked. The path may already stand where it goes (the
  // byte after the drive's "\"): each byte is then put over itself.
  bool put_directory(const uint8_t* path, int16_t count) {
    if (!put('\\')) return false;
    begin_component();
    for (int16_t i = 0; i < count; ++i) {
      if (path[i] == '\\') {
        finish_plain();
        if (!put('\\')) return false;
        begin_component();
      } else if (!put(path[i])) {
        return false;
      }
    }
    if (!ends_with_separator()) {
      finish_plain();
      if (!put('\\')) return false;
    }
    begin_component();
    return true;
  }

  // One typed byte that is not a separator; false when the name breaks a rule.
  // Blanks are held back by the blank rule until the byte after them tells
  // whether they stay.
  bool put_typed(uint8_t raw) {
    if (is_refused(raw)) return false;
    const uint8_t b = upper(raw);
    if (blanks_.hold(b)) return true;
    return put_held(b) && put_kept(b);
  }

  // A typed separator; false when the name breaks a rule.
  bool put_separator(uint8_t b) {
    if (!put_held(b) || !finish_typed()) return false;
    if (skip_separator_) {
      // The component before it was removed, and its separator with it.
      skip_separator_ = false;
    } else if (!put(b)) {
      return false;
    }
    begin_component();
    return true;
  }

  // The end of the typed bytes; false when the name breaks a rule.
  bool finish() {
    if (wildcard_) return false;  // "*" or "?" in the last component
    if (!put_held(0) || !finish_typed()) return false;
    out_.bytes[length_] = 0;
    out_.length = length_;
    return true;
  }

 private:
  // The blanks held back that stay in front of `next` (0: the end).
  bool put_held(uint8_t next) {
    for (size_t n = blanks_.release(next); n > 0; --n) {
      if (!put_kept(' ')) return false;
    }
    return true;
  }

  // A typed byte that stays in the name, by the 8.3 rules.
  bool put_kept(uint8_t b) {
    const int16_t size = static_cast<int16_t>(length_ - start_);
    if (only_dots_) {
      // "." so far may become ".."; anything else after leading dots is refused.
      if (b != '.' || size != 1) return false;
      return put(b);
    }
    if (b == '.') {
      if (size == 0) {
        only_dots_ = true;
      } else if (has_dot_) {
        return false;  // a second dot
      } else {
        has_dot_ = true;
      }
      return put(b);
    }
    if (has_dot_) {
      if (++extension_ > 3) return false;
    } else if (++base_ > 8) {
      return false;
    }
    if (b == '*' || b == '?') wildcard_ = true;
    return put(b);
  }

  void begin_component() {
    start_ = length_;
    only_dots_ = has_dot_ = wildcard_ = false;
    base_ = extension_ = 0;
  }
  // A finished component that ".." may remove later.
  void finish_plain() {
    if (length_ > start_ && depth_ < kMaxDepth) starts_[depth_++] = start_;
  }
  // A finished typed component: "." goes, ".." takes the one before it along.
  bool finish_typed() {
    if (!only_dots_) {
      finish_plain();
      return true;
    }
    int16_t cut = start_;
    if (length_ - start_ == 2) {
      if (depth_ == 0) return false;  // nothing left to remove
      cut = starts_[--depth_];
    }
    length_ = cut;
    skip_separator_ = true;
    only_dots_ = false;
    return true;
  }

  static constexpr int kMaxDepth = kFullNameLimit / 2 + 1;
  FullName& out_;
  int16_t length_ = 0;
  int16_t start_ = 0;
  int16_t starts_[kMaxDepth] = {};
  int depth_ = 0;
  bool only_dots_ = false;
  bool has_dot_ = false;
  bool wildcard_ = false;
  bool skip_separator_ = false;
  int base_ = 0;
  int extension_ = 0;
  dos::HeldBlanks blanks_;
};

constexpr Device kDevices[] = {
    {"KYBD", true, false, true, "CON"},    {"SCRN", false, true, true, "CON"},
    {"CONS", false, true, true, "CON"},    {"COM1", true, true, true, "COM1"},
    {"COM2", true, true, true, "COM2"},    {"LPT1", false, true, true, "LPT1"},
    {"LPT2", false, true, true, "LPT2"},   {"LPT3", false, true, true, "LPT3"},
    {"PIPE", false, false, false, "PIPE"},
};

}  // namespace

const Device* device_of(const uint8_t* name, int16_t length) {
  if (length < 5 || name[4] != ':') return nullptr;
  for (const Device& d : kDevices) {
    bool same = true;
    for (int i = 0; i < 4; ++i) same = same && upper(name[i]) == static_cast<uint8_t>(d.name[i]);
    if (same) return &d;
  }
  return nullptr;
}

uint16_t full_name(const uint8_t* name, int16_t length, FullName& result) {
  dos::Dos& d = dos::sys();
  int16_t at = 0;
  uint8_t drive = 0;
  if (length >= 2 && name[1] == ':') {
    drive = upper(name[0]);
    at = 2;
  } else {
    drive = static_cast<uint8_t>('A' + d.get_current_drive());
  }
  const bool relative = at >= length || !is_separator(name[at]);
  // The current directory is asked into the full name's own bytes, the 129
  // from the second on, and then moved to its place behind the drive and
  // "\", where the builder takes it as it stands: no buffer of its own.
  constexpr int16_t kRoom = static_cast<int16_t>(dos::kDirectoryRoom);
  static_assert(1 + kRoom <= kFullNameLimit + 1);
  int16_t count = 0;
  if (relative) {
    uint8_t* const asked = result.bytes + 1;
    if (d.get_current_directory(static_cast<uint8_t>(drive - 'A' + 1), asked).carry) {
      return err::kDeviceUnavailable;
    }
    while (count < kRoom && asked[count] != 0) ++count;
    if (count > kFullNameLimit - 3) return err::kBadFileName;  // "C:\" and the path
    for (int16_t i = count; i-- > 0;) result.bytes[3 + i] = asked[i];
  }
  Builder b(result);
  b.put_drive(drive);
  if (relative && !b.put_directory(result.bytes + 3, count)) return err::kBadFileName;
  for (; at < length; ++at) {
    const bool kept = is_separator(name[at]) ? b.put_separator(name[at]) : b.put_typed(name[at]);
    if (!kept) return err::kBadFileName;
  }
  return b.finish() ? 0 : err::kBadFileName;
}

}  // namespace channel
