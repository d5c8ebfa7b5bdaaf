#include "support/text.h"

#include "support/errors.h"
#include "support/frame.h"

namespace text {

namespace detail {
alignas(2) uint8_t store[kStoreSize];
Descriptor descriptors[kDescriptors];
}  // namespace detail

namespace {

// The store is one arena. Blocks are laid out from its start, each a 2-byte
// header and the bytes padded to even. A live block's header holds its
// owner's index in the array of descriptors (1 to 7FFFh); a released block's
// header holds 8000h plus its size in words, so that the store can be walked.
// New blocks are placed at `top`; when the free space above it is too small,
// the live blocks are slid down together (compaction) and the placing is
// tried once more. Released space between blocks is therefore never lost:
// only the total of the live blocks decides whether a new one fits.
using detail::Descriptor;
using detail::descriptors;
using detail::kDescriptors;
using detail::kFirstVariable;
using detail::store;

uint16_t size = kStoreSize;
uint16_t top = 0;

constexpr uint16_t kFree = 0x8000;

// A variable's descriptor is taken when it is made and kept for the run; the
// store's setup empties every descriptor up to the highest that has held
// bytes.
static_assert(kDescriptors < kFree);
uint16_t highest = 0;         // the highest descriptor that has held bytes since the setup
uint16_t variables_made = 0;  // kept across setups: a variable keeps its index

bool temp_used[kIntermediateSlots];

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
void mark_free(uint16_t at, uint16_t bytes) {
  write_header(at, static_cast<uint16_t>(kFree | (bytes / 2)));
}

void copy_bytes(uint8_t* to, const uint8_t* from, int16_t count) {
  for (int16_t i = 0; i < count; ++i) to[i] = from[i];
}
void move_down(uint16_t to, uint16_t from, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) store[to + i] = store[from + i];
}

Descriptor& temp_of(int8_t slot) {
  return descriptors[1 + slot];
}

// The size of the block at `at`, live or released.
uint16_t size_at(uint16_t at) {
  const uint16_t header = read_header(at);
  if ((header & kFree) != 0) return static_cast<uint16_t>((header & 0x7FFF) * 2);
  return block_size(static_cast<uint16_t>(descriptors[header].length));
}

void compact() {
  uint16_t to = 0;
  uint16_t at = 0;
  while (at < top) {
    const uint16_t header = read_header(at);
    const uint16_t bytes = size_at(at);
    if ((header & kFree) == 0) {
      if (to != at) move_down(to, at, bytes);
      descriptors[header].offset = static_cast<uint16_t>(to + 2);
      to = static_cast<uint16_t>(to + bytes);
    }
    at = static_cast<uint16_t>(at + bytes);
  }
  top = to;
}

// Writes the header of the block at `at` for descriptor `id`.
void own(uint16_t at, uint16_t id) {
  write_header(at, id);
  if (id > highest) highest = id;
}

// Places a block of `need` bytes (header included) for descriptor `id`; the
// offset of its bytes, or 0 when the store cannot hold it even after one
// compaction. Nothing changes when it fails, except that the live blocks may
// have been moved together.
uint16_t place(uint16_t id, uint16_t need) {
  if (size - top < need) {
    compact();
    if (size - top < need) return 0;
  }
  const uint16_t at = top;
  own(at, id);
  top = static_cast<uint16_t>(top + need);
  return static_cast<uint16_t>(at + 2);
}

// Releases the block of a variable or holder (not of a slot).
void release_block(uint16_t id) {
  Descriptor& d = descriptors[id];
  if (d.length > 0) {
    mark_free(static_cast<uint16_t>(d.offset - 2), block_size(static_cast<uint16_t>(d.length)));
  }
  d = Descriptor{};
}

// A variable's descriptor: error 14 for a variable made beyond the array.
uint16_t owner_of(const Text& variable) {
  const uint16_t id = variable.id();
  if (id == 0) frame::raise_error(err::kOutOfStringSpace);
  return id;
}

// A free slot for a new intermediate text: error 16 when all 20 are taken.
int8_t free_slot() {
  for (int8_t i = 0; i < kIntermediateSlots; ++i) {
    if (!temp_used[i]) return i;
  }
  frame::raise_error(err::kFormulaTooComplex);
}

// A new intermediate text of `length` bytes (1 or more): error 16, then 14,
// in that order.
Temp new_temp(int16_t length) {
  const int8_t slot = free_slot();
  const uint16_t offset =
      place(static_cast<uint16_t>(slot + 1), block_size(static_cast<uint16_t>(length)));
  if (offset == 0) frame::raise_error(err::kOutOfStringSpace);
  temp_used[slot] = true;
  temp_of(slot) = Descriptor{length, offset};
  return Temp{slot};
}

bool temp_alive(int8_t slot) {
  return slot >= 0 && slot < kIntermediateSlots && temp_used[slot];
}

// The result of an operation: `count` bytes of t from index `from`, copied
// once; t is consumed after the copy.
Temp copy_range(Ref t, int16_t from, int16_t count) {
  const Temp result = make_temp(count);
  if (count > 0) copy_bytes(temp_bytes(result), t.bytes() + from, count);
  t.consume();
  return result;
}

}  // namespace

Text::Text() : id_(0) {
  if (variables_made < kVariables) id_ = static_cast<uint16_t>(kFirstVariable + variables_made++);
}

Ref::Ref(Temp t) : id_(static_cast<uint16_t>(temp_alive(t.slot) ? 1 + t.slot : 0)), slot_(t.slot) {}

void Ref::consume() const {
  if (slot_ >= 0) release(Temp{slot_});
}

Constant view(const uint8_t* bytes, int16_t length) {
  return constant(reinterpret_cast<const char*>(bytes), length);
}

void setup(uint16_t store_bytes) {
  size = store_bytes < kStoreSize ? store_bytes : kStoreSize;
  size = static_cast<uint16_t>(size & ~1u);
  top = 0;
  // Only the descriptors up to the highest that has held bytes can be other
  // than empty.
  for (int i = 1; i <= highest; ++i) descriptors[i] = Descriptor{};
  highest = 0;
  for (bool& used : temp_used) used = false;
}

Temp make_temp(int16_t length) {
  if (length <= 0) return Temp{};
  return new_temp(length);
}

Temp append(Temp t, const uint8_t* bytes, int16_t count) {
  const int16_t had = temp_length(t);
  if (count > kMaxLength - had) frame::raise_error(err::kOutOfStringSpace);
  if (count <= 0) return t;
  if (had == 0) {
    const Temp first = make_temp(count);
    copy_bytes(temp_bytes(first), bytes, count);
    return first;
  }
  // What a join of the two would need: a second intermediate slot, and room
  // for a new block of the whole beside every live one (this one included).
  (void)free_slot();
  const auto longer = static_cast<int16_t>(had + count);
  const uint16_t need = block_size(static_cast<uint16_t>(longer));
  if (size - top < need) {
    compact();
    if (size - top < need) frame::raise_error(err::kOutOfStringSpace);
  }
  Descriptor& temp = temp_of(t.slot);
  const uint16_t old_block = block_size(static_cast<uint16_t>(had));
  if (temp.offset - 2 + old_block != top) {
    // Another block lies above this one: joined as a new block after all.
    const Temp joined = new_temp(longer);
    copy_bytes(temp_bytes(joined), store + temp.offset, had);
    copy_bytes(temp_bytes(joined) + had, bytes, count);
    release(t);
    return joined;
  }
  // The last block grows where it lies, into room that is there already.
  top = static_cast<uint16_t>(top + (need - old_block));
  copy_bytes(store + temp.offset + had, bytes, count);
  temp.length = longer;
  return t;
}

uint8_t* temp_bytes(Temp t) {
  return temp_alive(t.slot) ? store + temp_of(t.slot).offset : nullptr;
}
int16_t temp_length(Temp t) {
  return temp_alive(t.slot) ? temp_of(t.slot).length : 0;
}

void release(Temp t) {
  if (!temp_alive(t.slot)) return;
  Descriptor& temp = temp_of(t.slot);
  mark_free(static_cast<uint16_t>(temp.offset - 2), block_size(static_cast<uint16_t>(temp.length)));
  temp = Descriptor{};
  temp_used[t.slot] = false;
}

bool claim(const Text& holder, uint16_t bytes) {
  const uint16_t id = holder.id();
  release_block(id);
  if (bytes == 0) return true;
  if (bytes > static_cast<uint16_t>(kMaxLength)) return false;
  if (id == 0) return false;
  const uint16_t offset = place(id, block_size(bytes));
  if (offset == 0) return false;
  descriptors[id] = Descriptor{static_cast<int16_t>(bytes), offset};
  return true;
}

uint8_t* block_bytes(const Text& holder) {
  return store + descriptors[holder.id()].offset;
}

void assign(const Text& variable, Ref value) {
  const int8_t slot = value.temp_slot();
  if (temp_alive(slot)) {
    // The intermediate text's bytes pass to the variable, the variable's old
    // bytes are released; nothing is copied.
    Descriptor& temp = temp_of(slot);
    const uint16_t id = owner_of(variable);
    release_block(id);
    own(static_cast<uint16_t>(temp.offset - 2), id);
    descriptors[id] = temp;
    temp = Descriptor{};
    temp_used[slot] = false;
    return;
  }
  const int16_t length = value.length();
  if (length == 0) {
    release_block(variable.id());
    return;
  }
  // A copy of its own; the old bytes are released once it is made, so for a
  // moment the store holds both.
  const uint16_t id = owner_of(variable);
  const uint16_t offset = place(id, block_size(static_cast<uint16_t>(length)));
  if (offset == 0) frame::raise_error(err::kOutOfStringSpace);
  copy_bytes(store + offset, value.bytes(), length);
  release_block(id);
  descriptors[id] = Descriptor{length, offset};
}

void discard(const Text& variable) {
  release_block(variable.id());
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
    const uint8_t head = pb[0];
    // Candidates from left to right: the next byte equal to the pattern's
    // first, eight at a time while eight remain, then the rest compared.
    const int last = tl - pl;  // the last candidate, counted from 0
    for (int at = start - 1; at <= last && found == 0; ++at) {
      while (at + 8 <= last + 1 && tb[at] != head && tb[at + 1] != head && tb[at + 2] != head &&
             tb[at + 3] != head && tb[at + 4] != head && tb[at + 5] != head && tb[at + 6] != head &&
             tb[at + 7] != head) {
        at += 8;
      }
      while (at <= last && tb[at] != head) ++at;
      if (at > last) break;
      int i = 1;
      while (i < pl && tb[at + i] == pb[i]) ++i;
      if (i == pl) found = static_cast<int16_t>(at + 1);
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
  // The length test comes before any room is sought.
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

uint16_t store_size() {
  return size;
}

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
