#include "support/text.h"

#include "support/errors.h"
#include "support/frame.h"

namespace text {
namespace {

// The store is one arena. Blocks are laid out from its start, each a 2-byte
// header and the bytes padded to even. A live block's header holds its
// owner's entry in the owner table (1 to 0x7FFF); a released block's header
// holds 8000h plus its size in words, so that the store can be walked. New
// blocks are placed at `top`; when the free space above it is too small, the
// live blocks are slid down together (compaction) and the placing is tried
// once more. Released space between blocks is therefore never lost.
alignas(2) uint8_t store[kStoreSize];
uint16_t size = kStoreSize;
uint16_t top = 0;

constexpr uint16_t kFree = 0x8000;

// Owners: entries 1..20 are the intermediate slots, the rest are variables
// and holders, entered when they first get bytes.
constexpr int kOwners = 1 + kIntermediateSlots + 320;
Text* owners[kOwners];
Text temps[kIntermediateSlots];
bool temp_used[kIntermediateSlots];
int owner_count = 1 + kIntermediateSlots;

const Text kEmpty{};

constexpr uint16_t block_size(uint16_t length) {
  return static_cast<uint16_t>(2 + ((length + 1u) & ~1u));
}

uint16_t read_header(uint16_t at) {
  return static_cast<uint16_t>(store[at] | (store[at + 1] << 8));
}
void write_header(uint16_t at, uint16_t value) {
  store[at] = static_cast<uint8_t>(value & 0xFF);
  store[at + 1] = static_cast<uint8_t>(value >> 8);
}

void copy_bytes(uint8_t* to, const uint8_t* from, int16_t count) {
  for (int16_t i = 0; i < count; ++i) to[i] = from[i];
}
void move_down(uint16_t to, uint16_t from, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) store[to + i] = store[from + i];
}

// The size of the block at `at`, live or released.
uint16_t size_at(uint16_t at) {
  const uint16_t header = read_header(at);
  if ((header & kFree) != 0) return static_cast<uint16_t>((header & 0x7FFF) * 2);
  return block_size(static_cast<uint16_t>(owners[header]->length));
}

void compact() {
  uint16_t to = 0;
  uint16_t at = 0;
  while (at < top) {
    const uint16_t header = read_header(at);
    const uint16_t bytes = size_at(at);
    if ((header & kFree) == 0) {
      if (to != at) move_down(to, at, bytes);
      owners[header]->offset = static_cast<uint16_t>(to + 2);
      to = static_cast<uint16_t>(to + bytes);
    }
    at = static_cast<uint16_t>(at + bytes);
  }
  top = to;
}

// Places a block of `length` bytes for owner entry `id`; the offset of its
// bytes, or 0 when the store cannot hold it.
uint16_t place(uint16_t id, uint16_t length) {
  const uint16_t need = block_size(length);
  if (size - top < need) {
    compact();
    if (size - top < need) return 0;
  }
  const uint16_t at = top;
  write_header(at, id);
  top = static_cast<uint16_t>(top + need);
  return static_cast<uint16_t>(at + 2);
}

// Whether t holds bytes in the store as it is now: a variable left over from
// before the store was set up again holds none.
bool holds_bytes(const Text& t) {
  return t.length > 0 && t.fixed == nullptr && t.owner > 0 && t.owner < owner_count &&
         owners[t.owner] == &t;
}

void release_block(Text& t) {
  if (holds_bytes(t)) {
    const uint16_t at = static_cast<uint16_t>(t.offset - 2);
    const uint16_t bytes = block_size(static_cast<uint16_t>(t.length));
    write_header(at, static_cast<uint16_t>(kFree | (bytes / 2)));
  }
  t.length = 0;
  t.offset = 0;
}

// A variable left over from before the store was set up again is empty.
void forget_stale(Text& variable) {
  if (variable.fixed == nullptr && !holds_bytes(variable)) {
    variable.length = 0;
    variable.offset = 0;
  }
}

uint16_t owner_of(Text& variable) {
  if (variable.owner > kIntermediateSlots && variable.owner < owner_count &&
      owners[variable.owner] == &variable) {
    return variable.owner;
  }
  if (owner_count >= kOwners) frame::raise_error(err::kOutOfStringSpace);
  const auto id = static_cast<uint16_t>(owner_count++);
  owners[id] = &variable;
  variable.owner = id;
  return id;
}

Temp copy_range(Ref t, int16_t from, int16_t count) {
  const Temp result = make_temp(count);
  if (count > 0) copy_bytes(temp_bytes(result), t.bytes() + from, count);
  t.consume();
  return result;
}

}  // namespace

Ref::Ref(Temp t) : text_(t.slot >= 0 ? &temps[t.slot] : &kEmpty), slot_(t.slot) {}

const uint8_t* Ref::bytes() const {
  if (text_->fixed != nullptr) return reinterpret_cast<const uint8_t*>(text_->fixed);
  return store + text_->offset;
}

void Ref::consume() const {
  if (slot_ >= 0) release(Temp{slot_});
}

void setup(uint16_t store_bytes) {
  size = store_bytes < kStoreSize ? store_bytes : kStoreSize;
  size = static_cast<uint16_t>(size & ~1u);
  top = 0;
  owner_count = 1 + kIntermediateSlots;
  for (auto& o : owners) o = nullptr;
  for (int i = 0; i < kIntermediateSlots; ++i) {
    temps[i] = Text{};
    temps[i].owner = static_cast<uint16_t>(i + 1);
    owners[i + 1] = &temps[i];
    temp_used[i] = false;
  }
}

Temp make_temp(int16_t length) {
  if (length <= 0) return Temp{};
  int8_t slot = -1;
  for (int8_t i = 0; i < kIntermediateSlots; ++i) {
    if (!temp_used[i]) {
      slot = i;
      break;
    }
  }
  if (slot < 0) frame::raise_error(err::kFormulaTooComplex);
  const uint16_t offset = place(static_cast<uint16_t>(slot + 1), static_cast<uint16_t>(length));
  if (offset == 0) frame::raise_error(err::kOutOfStringSpace);
  temp_used[slot] = true;
  temps[slot].length = length;
  temps[slot].offset = offset;
  return Temp{slot};
}

uint8_t* temp_bytes(Temp t) { return t.slot >= 0 ? store + temps[t.slot].offset : nullptr; }
int16_t temp_length(Temp t) { return t.slot >= 0 ? temps[t.slot].length : 0; }

void release(Temp t) {
  if (t.slot < 0 || !temp_used[t.slot]) return;
  release_block(temps[t.slot]);
  temp_used[t.slot] = false;
}

bool claim(Text& holder, uint16_t bytes) {
  forget_stale(holder);
  release_block(holder);
  if (bytes == 0) return true;
  const uint16_t id = owner_of(holder);
  const uint16_t offset = place(id, bytes);
  if (offset == 0) return false;
  holder.length = static_cast<int16_t>(bytes);
  holder.offset = offset;
  holder.fixed = nullptr;
  return true;
}

uint8_t* block_bytes(Text& holder) { return store + holder.offset; }

void assign(Text& variable, Ref value) {
  forget_stale(variable);
  if (value.temp_slot() >= 0) {
    // The intermediate text's bytes pass to the variable.
    Text& temp = temps[value.temp_slot()];
    const uint16_t id = owner_of(variable);
    release_block(variable);
    variable.length = temp.length;
    variable.offset = temp.offset;
    variable.fixed = nullptr;
    write_header(static_cast<uint16_t>(temp.offset - 2), id);
    temp.length = 0;
    temp.offset = 0;
    temp_used[value.temp_slot()] = false;
    return;
  }
  const int16_t length = value.length();
  if (length == 0) {
    release_block(variable);
    return;
  }
  // A copy of its own; the old bytes are released once it is made.
  const uint16_t id = owner_of(variable);
  const uint16_t offset = place(id, static_cast<uint16_t>(length));
  if (offset == 0) frame::raise_error(err::kOutOfStringSpace);
  copy_bytes(store + offset, value.bytes(), length);
  release_block(variable);
  variable.length = length;
  variable.offset = offset;
  variable.fixed = nullptr;
}

void discard(Text& variable) {
  forget_stale(variable);
  release_block(variable);
}

int16_t text_length(Ref t) {
  const int16_t n = t.length();
  t.consume();
  return n;
}

int16_t text_find(int16_t start, Ref t, Ref p) {
  if (start <= 0) frame::raise_error(err::kIllegalFunctionCall);
  const int16_t tl = t.length();
  const int16_t pl = p.length();
  int16_t found = 0;
  if (tl == 0) {
    found = 0;
  } else if (pl == 0) {
    found = start <= tl ? start : 0;
  } else if (start <= tl && pl <= tl - start + 1) {
    const uint8_t* tb = t.bytes();
    const uint8_t* pb = p.bytes();
    const int last = tl - pl + 1;
    for (int at = start; at <= last && found == 0; ++at) {
      int i = 0;
      while (i < pl && tb[at - 1 + i] == pb[i]) ++i;
      if (i == pl) found = static_cast<int16_t>(at);
    }
  }
  t.consume();
  p.consume();
  return found;
}

Temp text_left(Ref t, int16_t n) {
  if (n < 0) frame::raise_error(err::kIllegalFunctionCall);
  const int16_t count = n < t.length() ? n : t.length();
  return copy_range(t, 0, count);
}

Temp text_right(Ref t, int16_t n) {
  if (n < 0) frame::raise_error(err::kIllegalFunctionCall);
  const int16_t count = n < t.length() ? n : t.length();
  return copy_range(t, static_cast<int16_t>(t.length() - count), count);
}

Temp text_mid(Ref t, int16_t start, int16_t n) {
  if (n < 0) frame::raise_error(err::kIllegalFunctionCall);
  if (start <= 0) frame::raise_error(err::kIllegalFunctionCall);
  const int16_t length = t.length();
  int16_t count = 0;
  if (start <= length) {
    const int rest = length - start + 1;
    count = static_cast<int16_t>(n < rest ? n : rest);
  }
  return copy_range(t, static_cast<int16_t>(count > 0 ? start - 1 : 0), count);
}

Temp trim_leading(Ref t) {
  const int16_t length = t.length();
  const uint8_t* b = t.bytes();
  int16_t from = 0;
  while (from < length && b[from] == 0x20) ++from;
  return copy_range(t, from, static_cast<int16_t>(length - from));
}

Temp trim_trailing(Ref t) {
  int16_t length = t.length();
  const uint8_t* b = t.bytes();
  while (length > 0 && b[length - 1] == 0x20) --length;
  return copy_range(t, 0, length);
}

Temp text_concat(Ref a, Ref b) {
  const int total = a.length() + b.length();
  if (total > kMaxLength) frame::raise_error(err::kIllegalFunctionCall);
  const Temp result = make_temp(static_cast<int16_t>(total));
  if (total > 0) {
    uint8_t* to = temp_bytes(result);
    copy_bytes(to, a.bytes(), a.length());
    copy_bytes(to + a.length(), b.bytes(), b.length());
  }
  a.consume();
  b.consume();
  return result;
}

uint16_t store_size() { return size; }

uint16_t bytes_in_use() {
  uint32_t used = 0;
  for (uint16_t at = 0; at < top;) {
    const uint16_t bytes = size_at(at);
    if ((read_header(at) & kFree) == 0) used += bytes;
    at = static_cast<uint16_t>(at + bytes);
  }
  return static_cast<uint16_t>(used);
}

int temps_alive() {
  int n = 0;
  for (bool used : temp_used) n += used ? 1 : 0;
  return n;
}

}  // namespace text
