// Text values, the text store and the eight text operations.
//
// A text is a byte string of 0 to 32,767 bytes; lengths, positions and counts
// are signed 16-bit integers and positions count from 1. Every text alive at
// one moment lives in one shared store; a text of n bytes occupies n rounded
// up to even plus 2 bytes (the 2 bytes name the block's owner, so that the
// store can be compacted), the empty text nothing.
//
// Text variables are module-level `Text` objects. The result of an operation
// is an intermediate text (`Temp`) until it is assigned or handed to another
// operation, which consumes it; at most 20 are alive at once. Operations take
// `Ref`s, made from a variable, a constant or an intermediate text.
//
// Any operation that makes a text may compact the store and so move every
// block: bytes() pointers are valid only until the next text is made.
//
// The store keeps the length and place of every text in one array of
// descriptors: the intermediate slots, the text variables and one holder per
// channel number. A block's 2-byte header holds its owner's index in that
// array. A `Text` names one descriptor, taken when the variable is made and
// kept for the run: a `Text` is therefore made once (a module-level or static
// variable) and never copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace text {

inline constexpr int16_t kMaxLength = 32767;
inline constexpr uint16_t kStoreSize = 61194;
inline constexpr int kIntermediateSlots = 20;
// The holders a channel's record may be claimed for, one per channel number.
inline constexpr int kHolders = 256;
// The text variables a program may make; a variable made beyond them holds
// nothing (assigning to it is error 14). The MS-DOS program builds with room
// for the tool's own.
#ifdef TEMVARO_TEXT_VARIABLES
inline constexpr int kVariables = TEMVARO_TEXT_VARIABLES;
#else
inline constexpr int kVariables = 128;
#endif

// The store's array of descriptors, for the inline readers below: 0 is the
// empty text and is never written; 1..20 are the intermediate slots, then
// the variables, then the holders.
namespace detail {
struct Descriptor {
  int16_t length;
  uint16_t offset;  // where its bytes lie in the store
};
inline constexpr int kFirstVariable = 1 + kIntermediateSlots;
inline constexpr int kFirstHolder = kFirstVariable + kVariables;
inline constexpr int kDescriptors = kFirstHolder + kHolders;
extern Descriptor descriptors[kDescriptors];
extern uint8_t store[kStoreSize];
}  // namespace detail

// A text variable: the index of its descriptor in the store.
class Text {
 public:
  Text();  // takes the next free descriptor, for the run
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  uint16_t id() const { return id_; }

 private:
  friend Text holder(int number);
  explicit Text(uint16_t id) : id_(id) {}
  uint16_t id_;
};

// The holder of number 0 to kHolders - 1, for a channel's record and buffer.
inline Text holder(int number) {
  return Text(
      static_cast<uint16_t>(number >= 0 && number < kHolders ? detail::kFirstHolder + number : 0));
}

// A constant text over bytes that live for the whole run, outside the store.
struct Constant {
  const char* bytes = nullptr;
  int16_t length = 0;
};
constexpr Constant constant(const char* bytes, int16_t length) {
  return Constant{bytes, length};
}
template <std::size_t N>
constexpr Constant constant(const char (&bytes)[N]) {
  return constant(bytes, static_cast<int16_t>(N - 1));
}

// A text over `length` bytes outside the store that stay unchanged while the
// text is in use, such as a piece of a line being gathered.
Constant view(const uint8_t* bytes, int16_t length);

// An intermediate text: one of the 20 slots, or -1 for the empty text, which
// needs no slot.
struct Temp {
  int8_t slot = -1;
};

// An argument of an operation. A Ref made from a Temp is consumed by the
// operation it is handed to.
class Ref {
 public:
  Ref(const Text& t) : id_(t.id()) {}  // NOLINT(google-explicit-constructor)
  Ref(const Constant& c)               // NOLINT(google-explicit-constructor)
      : fixed_(reinterpret_cast<const uint8_t*>(c.bytes)), length_(c.length) {}
  Ref(Temp t);  // NOLINT(google-explicit-constructor)

  int16_t length() const { return fixed_ != nullptr ? length_ : detail::descriptors[id_].length; }
  // Valid until the next text is made.
  const uint8_t* bytes() const {
    return fixed_ != nullptr ? fixed_ : detail::store + detail::descriptors[id_].offset;
  }
  int8_t temp_slot() const { return slot_; }
  // Gives an intermediate argument back to the store; does nothing for a
  // variable or a constant. Operations call it once they are done with it.
  void consume() const;

 private:
  const uint8_t* fixed_ = nullptr;  // a constant's bytes; nullptr: a descriptor's
  int16_t length_ = 0;              // a constant's length
  uint16_t id_ = 0;                 // the descriptor; 0 is always the empty text
  int8_t slot_ = -1;
};

// --- the eight operations ---
int16_t text_length(Ref t);
int16_t text_find(int16_t start, Ref t, Ref p);
Temp text_left(Ref t, int16_t n);
Temp text_right(Ref t, int16_t n);
Temp text_mid(Ref t, int16_t start, int16_t n);
Temp trim_leading(Ref t);
Temp trim_trailing(Ref t);
Temp text_concat(Ref a, Ref b);

// --- variables ---
// The variable gets the value: an intermediate text's bytes pass to it, any
// other text is copied; its old bytes are released after the copy is made.
void assign(const Text& variable, Ref value);
// Releases the variable's bytes and leaves it empty.
void discard(const Text& variable);

// --- the store, for the support layer ---
// Sets the store up over its first `size` bytes (at most kStoreSize) and
// forgets every text and intermediate slot: a variable or holder that held
// bytes before is empty afterwards.
void setup(uint16_t size);
// A new intermediate text of `length` bytes, its contents undefined: error 16
// when no slot is free, 14 when the store cannot hold it even after
// compaction. A length of 0 gives the empty text and needs nothing.
Temp make_temp(int16_t length);
// The intermediate text t followed by `count` bytes that lie outside the
// store, as text_concat(t, view(bytes, count)) would give it, but grown in
// place where t is the store's last block, so that t's bytes are not copied
// again. Its limits are a join's: error 14 when the whole would exceed
// 32,767 bytes; for a t that is not empty, error 16 when no second
// intermediate slot is free, then 14 when the store, compacted, would have
// no room for a new block of the whole beside every live one. t is consumed
// (an empty t is simply a new text); the result is the same slot or another.
Temp append(Temp t, const uint8_t* bytes, int16_t count);
uint8_t* temp_bytes(Temp t);  // valid until the next text is made
int16_t temp_length(Temp t);
void release(Temp t);  // gives an intermediate text back
// Gives `holder` a block of `bytes` bytes owned by it (a channel's record
// and buffer), its contents undefined; false when the store cannot hold it
// even after compaction, or when `bytes` is above 32,767. Any block the
// holder had is released first. Needs no intermediate slot. Released with
// discard(); the holder's length is the block's byte count.
bool claim(const Text& holder, uint16_t bytes);
uint8_t* block_bytes(const Text& holder);  // valid until the next text is made

// What the store holds, for tests and the benchmark.
uint16_t store_size();
uint16_t bytes_in_use();  // the blocks of every live text and holder
int temps_alive();

}  // namespace text
