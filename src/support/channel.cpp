#include "support/channel.h"

#include "platform/dos.h"
#include "support/channel_names.h"
#include "support/errors.h"
#include "support/frame.h"

namespace channel {
namespace {

// --- the channel record ---
//
// One block of the text store per open channel, kRecordSize (650) bytes:
//   0        flags (below)
//   1        unused, keeps the words even
//   2..3     the DOS handle
//   4..5     input: the valid bytes in the buffer; output: the bytes waiting
//   6..7     input: the position of the next byte to hand out
//   8..137   the full name the channel was opened under, NUL-ended
//   138..649 the buffer: 512 bytes for a disk file, the first one only for a
//            character device
// The kind of the handle is known only after the record is made, so every
// record has room for the larger buffer. The store may move the block
// whenever a text is made: no pointer into it is kept across that, every
// access fetches the block afresh.
constexpr uint16_t kFlags = 0;
constexpr uint16_t kHandle = 2;
constexpr uint16_t kCount = 4;
constexpr uint16_t kNext = 6;
constexpr uint16_t kName = 8;
constexpr uint16_t kBuffer = kName + kFullNameLimit + 1;
constexpr uint16_t kDiskBuffer = 512;
constexpr uint16_t kDeviceBuffer = 1;
static_assert(kBuffer + kDiskBuffer == kRecordSize);

constexpr uint8_t kOutput = 0x01;           // open for output
constexpr uint8_t kNamed = 0x02;            // a named device channel ("KYBD:" ...)
constexpr uint8_t kCharacter = 0x04;        // DOS reports a character device
constexpr uint8_t kConsoleOutput = 0x08;    // ... that is the console output
constexpr uint8_t kDataRemains = 0x10;      // the end-of-data flag: set until the end is met
constexpr uint8_t kTruncatePending = 0x20;  // the first write-out cuts the file

// A channel's record is held by the store's holder of its number; the
// store's setup empties every holder.
text::Text holder(int16_t ch) {
  return text::holder(ch);
}

// How many channels are open, and the highest channel that has had a record
// since the last reset: the ending and the test for a file already open look
// only while open channels remain, so a run with one channel never walks all
// 255.
int16_t open_count = 0;
int16_t highest_used = 0;

// The channel whose close is under way (0: none), the channel whose buffer
// is being written out, and the handle of a file that an open has just
// created and is closing again.
int16_t closing = 0;
int16_t writing = 0;
bool created_pending = false;
uint16_t created_handle = 0;

// The handles below 32 that a channel wrote (or began to write) and whose
// close DOS has not confirmed, one bit each: the ending closes them.
uint32_t unclosed_written = 0;

void note_written(uint16_t handle) {
  if (handle < 32) unclosed_written |= uint32_t{1} << handle;
}
void note_closed(uint16_t handle, const dos::Answer& close) {
  if (!close.carry && handle < 32) unclosed_written &= ~(uint32_t{1} << handle);
}

// The bytes of the line being written that are not in the buffer yet, its
// CR LF included: with the buffer, what the first write-out reserves.
uint32_t coming = 0;

// The full name of the open under way, before its record exists.
FullName scratch;

// A line is gathered here, up to this many bytes at a time.
constexpr int16_t kPiece = 255;
uint8_t piece[kPiece];

uint8_t* record(int16_t ch) {
  return text::block_bytes(holder(ch));
}

uint16_t get16(int16_t ch, uint16_t at) {
  const uint8_t* r = record(ch);
  return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}
void set16(int16_t ch, uint16_t at, uint16_t value) {
  uint8_t* r = record(ch);
  r[at] = static_cast<uint8_t>(value & 0xFF);
  r[at + 1] = static_cast<uint8_t>(value >> 8);
}
bool flag(int16_t ch, uint8_t bit) {
  return (record(ch)[kFlags] & bit) != 0;
}
void set_flag(int16_t ch, uint8_t bit, bool on) {
  uint8_t& f = record(ch)[kFlags];
  f = static_cast<uint8_t>(on ? (f | bit) : (f & ~bit));
}
uint16_t handle_of(int16_t ch) {
  return get16(ch, kHandle);
}
uint16_t buffer_size(int16_t ch) {
  return flag(ch, kCharacter) ? kDeviceBuffer : kDiskBuffer;
}

bool in_range(int16_t ch) {
  return ch > 0 && ch <= kMaxChannel;
}

void release(int16_t ch) {
  if (text::text_length(holder(ch)) > 0) --open_count;
  text::discard(holder(ch));
  if (closing == ch) closing = 0;
  if (writing == ch) writing = 0;
}

// Releases the channel, then closes its handle; a refused close raises
// nothing, since an error is on its way already (the ending closes the
// handle again when it was written).
void release_and_close(int16_t ch) {
  const uint16_t handle = handle_of(ch);
  release(ch);
  note_closed(handle, dos::sys().close_file(handle));
}

// Code 5 from DOS: 70 for a sharing or lock violation that DOS 3 or later
// reports, else 75.
uint16_t access_error() {
  if (frame::dos_version().major >= 3) {
    const uint16_t extended = dos::sys().get_extended_error();
    if (extended == dos::kExtSharingViolation || extended == dos::kExtLockViolation) {
      return err::kPermissionDenied;
    }
  }
  return err::kPathFileAccessError;
}

// A refused read, write or close on the channel.
uint16_t refusal_error(int16_t ch) {
  return flag(ch, kCharacter) ? err::kDeviceIoError : access_error();
}

// --- the opens ---

bool same_full_name(const uint8_t* a, const uint8_t* b) {
  for (int i = 0;; ++i) {
    if (a[i] != b[i] && !(is_separator(a[i]) && is_separator(b[i]))) return false;
    if (a[i] == 0) return true;
  }
}

uint16_t open_disk_input() {
  const dos::Answer a = dos::sys().open_file(scratch.bytes, dos::kOpenRead);
  if (a.carry) {
    if (a.ax == dos::kPathNotFound) frame::raise_error(err::kPathNotFound);
    if (a.ax == dos::kAccessDenied) frame::raise_error(access_error());
    frame::raise_error(err::kFileNotFound);
  }
  return a.ax;
}

uint16_t open_disk_output(int16_t ch) {
  int16_t left = open_count;
  for (int16_t other = 1; other <= kMaxChannel && left > 0; ++other) {
    if (!is_open(other)) continue;
    --left;
    if (other != ch && !flag(other, kCharacter) &&
        same_full_name(record(other) + kName, scratch.bytes)) {
      frame::raise_error(err::kFileAlreadyOpen);
    }
  }
  dos::Dos& d = dos::sys();
  dos::Answer a = d.open_file(scratch.bytes, dos::kOpenWrite);
  if (a.carry && a.ax == dos::kFileNotFound) {
    const dos::Answer made = d.create_file(scratch.bytes, 0);
    if (made.carry) {
      if (made.ax == dos::kFileNotFound) frame::raise_error(err::kFileNotFound);
      if (made.ax == dos::kAccessDenied && frame::dos_version().major >= 3 &&
          d.get_extended_error() != dos::kExtCannotMake) {
        frame::raise_error(err::kPathFileAccessError);
      }
      frame::raise_error(err::kTooManyFiles);
    }
    created_handle = made.ax;
    created_pending = true;
    (void)d.close_file(made.ax);
    created_pending = false;
    a = d.open_file(scratch.bytes, dos::kOpenWrite);
    if (a.carry) {
      if (a.ax == dos::kAccessDenied) frame::raise_error(access_error());
      if (a.ax == dos::kFileNotFound) frame::raise_error(err::kFileNotFound);
      frame::raise_error(err::kTooManyFiles);
    }
    return a.ax;
  }
  if (a.carry) {
    if (a.ax == dos::kPathNotFound) frame::raise_error(err::kPathNotFound);
    if (a.ax == dos::kAccessDenied) frame::raise_error(access_error());
    frame::raise_error(err::kTooManyFiles);
  }
  return a.ax;
}

// A device channel is opened on the DOS device behind it; a device that DOS
// does not have is unavailable.
uint16_t open_device(const Device& device, bool output) {
  const auto* name = reinterpret_cast<const uint8_t*>(device.dos_name);
  const dos::Answer a = dos::sys().open_file(name, output ? dos::kOpenWrite : dos::kOpenRead);
  if (a.carry) {
    if (a.ax == dos::kAccessDenied) frame::raise_error(access_error());
    frame::raise_error(err::kDeviceUnavailable);
  }
  return a.ax;
}

// The record made for the handle DOS returned, then the device information
// asked and a character device switched to raw mode.
void make_record(int16_t ch, uint16_t handle, bool output, bool named) {
  dos::Dos& d = dos::sys();
  if (!text::claim(holder(ch), kRecordSize)) {
    // The handle would be left open with no channel to close it.
    (void)d.close_file(handle);
    frame::raise_error(err::kOutOfMemory);
  }
  ++open_count;
  if (ch > highest_used) highest_used = ch;
  uint8_t* r = record(ch);
  for (uint16_t i = 0; i < kName; ++i) r[i] = 0;
  for (int16_t i = 0; i <= scratch.length; ++i) r[kName + i] = scratch.bytes[i];
  set16(ch, kHandle, handle);
  set_flag(ch, kOutput, output);
  set_flag(ch, kNamed, named);
  set_flag(ch, kDataRemains, true);

  const dos::Answer info = d.get_device_info(handle);
  const uint16_t bits = info.carry ? 0 : info.ax;  // refused: taken as a disk file
  if ((bits & dos::kInfoCharDevice) != 0) {
    set_flag(ch, kCharacter, true);
    set_flag(ch, kConsoleOutput, (bits & dos::kInfoConsoleOut) != 0);
    const auto raw = static_cast<uint16_t>((bits | dos::kInfoRaw) & 0x00FF);
    if (d.set_device_info(handle, raw).carry) frame::raise_error(err::kDeviceIoError);
  } else if (output) {
    set_flag(ch, kTruncatePending, true);
  }
}

void open_channel(text::Ref name, int16_t ch, bool output) {
  const int16_t length = name.length();
  if (length == 0) frame::raise_error(err::kBadFileNameOrNumber);
  const uint8_t* bytes = name.bytes();
  const Device* device = device_of(bytes, length);
  if (device != nullptr) {
    if (!device->available) frame::raise_error(err::kDeviceUnavailable);
    if (!(output ? device->output : device->input)) frame::raise_error(err::kBadFileMode);
    for (int i = 0; i < 5; ++i) scratch.bytes[i] = upper(bytes[i]);
    scratch.bytes[5] = 0;
    scratch.length = 5;
  } else {
    const uint16_t refused = full_name(bytes, length, scratch);
    if (refused != 0) frame::raise_error(refused);
  }
  name.consume();
  if (!in_range(ch)) frame::raise_error(err::kBadFileNameOrNumber);
  if (is_open(ch)) frame::raise_error(err::kFileAlreadyOpen);

  uint16_t handle = 0;
  if (device != nullptr) {
    handle = open_device(*device, output);
  } else if (output) {
    handle = open_disk_output(ch);
  } else {
    handle = open_disk_input();
  }
  make_record(ch, handle, output, device != nullptr);
}

// --- line input ---

constexpr int kEnd = -1;

// The record's fields through a pointer fetched once: no text is made while
// one byte is read or put, so the block stays where it is.
uint16_t get16(const uint8_t* r, uint16_t at) {
  return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}
void set16(uint8_t* r, uint16_t at, uint16_t value) {
  r[at] = static_cast<uint8_t>(value & 0xFF);
  r[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Refills an input channel's buffer, whose bytes have all been handed out:
// the valid bytes DOS gave, 0 at the end of the data (the end-of-data flag
// is then cleared).
uint16_t refill(int16_t ch, uint8_t* r) {
  const uint16_t size = buffer_size(ch);
  const dos::Answer a = dos::sys().read_file(get16(r, kHandle), r + kBuffer, size);
  if (a.carry) frame::raise_error(refusal_error(ch));
  const uint16_t got = a.ax < size ? a.ax : size;
  set16(r, kCount, got);
  set16(r, kNext, 0);
  if (got == 0) set_flag(ch, kDataRemains, false);
  return got;
}

// The next byte of an input channel, or kEnd at the end of its data.
int next_byte(int16_t ch) {
  uint8_t* r = record(ch);
  if ((r[kFlags] & kDataRemains) == 0) return kEnd;
  uint16_t next = get16(r, kNext);
  if (next >= get16(r, kCount)) {
    if (refill(ch, r) == 0) return kEnd;
    next = 0;
  }
  const uint8_t b = r[kBuffer + next];
  if (b == 0x1A && (r[kFlags] & kCharacter) == 0) {
    // The end of a disk file's data; the byte stays unread.
    set_flag(ch, kDataRemains, false);
    return kEnd;
  }
  set16(r, kNext, static_cast<uint16_t>(next + 1));
  return b;
}

// Whether a byte needs a look of its own while a line is gathered: 00h, 0Ah
// and 0Dh on every channel, 1Ah on a disk file. Every other byte is simply
// part of the line.
bool stops(uint8_t b, bool disk) {
  return b == 0x00 || b == 0x0A || b == 0x0D || (b == 0x1A && disk);
}

// Gathers the bytes of one line from the channel's buffer, a run at a time,
// refilling it as next_byte does. Each piece of 255 bytes is added to the
// line the moment it is complete, before another byte is fetched; the piece
// left at the end is added after it.
class Gathering {
 public:
  explicit Gathering(int16_t ch) : ch_(ch) {}

  // Reads up to the end of the line; false when the very first byte asked
  // for was the end of the data (nothing was handed out).
  bool run() {
    for (;;) {
      uint8_t* r = record(ch_);
      if ((r[kFlags] & kDataRemains) == 0) return handed_out_;
      uint16_t next = get16(r, kNext);
      uint16_t count = get16(r, kCount);
      if (next >= count) {
        count = refill(ch_, r);
        next = 0;
        if (count == 0) return handed_out_;
      }
      if (scan(next, count)) return handed_out_;
    }
  }

  // What run() left gathered: the line so far with its last piece.
  text::Temp line() {
    if (gathered_ > 0) add_piece();
    return line_;
  }
  bool ended_by_carriage_return() const { return carriage_return_; }

 private:
  // Takes the bytes of the buffer from `next` up to `count`; true when the
  // line or the data has ended among them.
  bool scan(uint16_t next, uint16_t count) {
    uint8_t* r = record(ch_);
    const bool disk = (r[kFlags] & kCharacter) == 0;
    while (next < count) {
      const uint8_t* buffer = r + kBuffer;
      // A run of ordinary bytes, at most what the piece has room for.
      const int16_t room = static_cast<int16_t>(kPiece - gathered_);
      const uint16_t limit = static_cast<uint16_t>(count - next < room ? count : next + room);
      const uint8_t* from = buffer + next;
      const uint8_t* const bound = buffer + limit;
      const uint8_t* at = from;
      // Every byte that needs a look of its own (00h, 0Ah, 0Dh, 1Ah) is
      // below 1Bh: a byte above it is simply part of the line.
      while (bound - at >= 8 && at[0] > 0x1A && at[1] > 0x1A && at[2] > 0x1A && at[3] > 0x1A &&
             at[4] > 0x1A && at[5] > 0x1A && at[6] > 0x1A && at[7] > 0x1A) {
        at += 8;
      }
      while (at < bound && (*at > 0x1A || !stops(*at, disk))) ++at;
      const auto end = static_cast<uint16_t>(next + (at - from));
      if (end > next) {
        const auto run = static_cast<int16_t>(end - next);
        for (int16_t i = 0; i < run; ++i) piece[gathered_ + i] = buffer[next + i];
        gathered_ = static_cast<int16_t>(gathered_ + run);
        after_line_feed_ = false;
        handed_out_ = true;
        next = end;
      } else {
        const uint8_t b = buffer[next];
        if (b == 0x1A && disk) {
          // The end of a disk file's data; the byte stays unread.
          set16(r, kNext, next);
          set_flag(ch_, kDataRemains, false);
          return true;
        }
        ++next;
        handed_out_ = true;
        if (b == 0x0D && !after_line_feed_) {
          set16(r, kNext, next);
          carriage_return_ = true;
          return true;
        }
        if (b != 0x00) {
          // A 0Dh right after a run of 0Ah does not end the line.
          after_line_feed_ = b == 0x0A;
          piece[gathered_++] = b;
        }
      }
      if (gathered_ == kPiece) {
        set16(r, kNext, next);
        add_piece();
        r = record(ch_);  // the store may have moved the record
      }
    }
    set16(r, kNext, next);
    return false;
  }

  // The piece is added to the line: room for it is as a join of the two
  // would need it.
  void add_piece() {
    line_ = text::append(line_, piece, gathered_);
    gathered_ = 0;
  }

  int16_t ch_;
  text::Temp line_{};
  int16_t gathered_ = 0;
  bool handed_out_ = false;
  bool after_line_feed_ = false;
  bool carriage_return_ = false;
};

// --- line output ---

// A refused write: the channel is given up (its handle closed, the channel
// released) before the error is raised, wherever the write-out was. A buffer
// written out inside write_line holds only the first part of the line; were
// the channel left open, the ending's close would write that part out again
// and could cut the old contents for it, leaving the file half-written after
// the run had already reported the failure.
[[noreturn]] void write_refused(int16_t ch) {
  const uint16_t code = refusal_error(ch);
  release_and_close(ch);
  frame::raise_error(code);
}

// Writes out the buffer; the first write-out of a disk file cuts it at the
// current position first, that is at its start. A critical error during it
// gives the channel up as a refusal does (release_on_critical_error).
void write_out(int16_t ch) {
  dos::Dos& d = dos::sys();
  writing = ch;
  note_written(handle_of(ch));
  if (flag(ch, kTruncatePending)) {
    // Room for what is known of the new contents first: a disk that cannot
    // hold them fails the rewrite before any of its bytes is written.
    if (d.reserve_space(handle_of(ch), get16(ch, kCount) + coming).carry) {
      release_and_close(ch);
      frame::raise_error(err::kDiskFull);
    }
    // The flag goes only once the cut is made, so no new bytes ever land on
    // old contents.
    if (d.write_file(handle_of(ch), record(ch) + kBuffer, 0).carry) write_refused(ch);
    set_flag(ch, kTruncatePending, false);
  }
  const uint16_t count = get16(ch, kCount);
  if (count == 0) {
    writing = 0;
    return;
  }
  const dos::Answer a = d.write_file(handle_of(ch), record(ch) + kBuffer, count);
  if (a.carry) write_refused(ch);
  if (a.ax < count) {
    const bool character = flag(ch, kCharacter);
    const bool console_slack = character && flag(ch, kConsoleOutput) && a.ax + 1 == count;
    if (!console_slack) {
      release_and_close(ch);
      frame::raise_error(character ? err::kDeviceIoError : err::kDiskFull);
    }
  }
  set16(ch, kCount, 0);
  writing = 0;
}

void put_byte(int16_t ch, uint8_t b) {
  uint8_t* r = record(ch);
  const bool character = (r[kFlags] & kCharacter) != 0;
  if (b == 0x1A && character) return;
  uint16_t count = get16(r, kCount);
  if (count >= (character ? kDeviceBuffer : kDiskBuffer)) {
    write_out(ch);
    count = 0;
    r = record(ch);
  }
  r[kBuffer + count] = b;
  set16(r, kCount, static_cast<uint16_t>(count + 1));
  if (coming > 0) --coming;
}

// The bytes in order: on a disk file a run at a time into the buffer, which
// is written out when it already holds 512 bytes and another one comes.
void put_bytes(int16_t ch, const uint8_t* bytes, int16_t length) {
  if (flag(ch, kCharacter)) {
    for (int16_t i = 0; i < length; ++i) put_byte(ch, bytes[i]);
    return;
  }
  while (length > 0) {
    uint8_t* r = record(ch);
    uint16_t count = get16(r, kCount);
    if (count >= kDiskBuffer) {
      write_out(ch);
      count = 0;
      r = record(ch);
    }
    const auto room = static_cast<int16_t>(kDiskBuffer - count);
    const int16_t take = length < room ? length : room;
    for (int16_t i = 0; i < take; ++i) r[kBuffer + count + i] = bytes[i];
    set16(r, kCount, static_cast<uint16_t>(count + take));
    coming -= static_cast<uint32_t>(take);
    bytes += take;
    length = static_cast<int16_t>(length - take);
  }
}

}  // namespace

bool is_open(int16_t ch) {
  return in_range(ch) && text::text_length(holder(ch)) > 0;
}

void reset() {
  open_count = 0;
  highest_used = 0;
  closing = 0;
  writing = 0;
  created_pending = false;
  created_handle = 0;
  unclosed_written = 0;
  coming = 0;
  scratch = FullName{};
}

void open_for_input(text::Ref name, int16_t ch) {
  open_channel(name, ch, false);
}

void open_for_output(text::Ref name, int16_t ch) {
  open_channel(name, ch, true);
}

text::Temp read_line(int16_t ch) {
  if (!is_open(ch)) frame::raise_error(err::kBadFileNameOrNumber);
  if (flag(ch, kOutput)) frame::raise_error(err::kInputPastEnd);

  Gathering gathering(ch);
  if (!gathering.run()) frame::raise_error(err::kInputPastEnd);
  const text::Temp line = gathering.line();
  const bool carriage_return = gathering.ended_by_carriage_return();

  if (carriage_return && !flag(ch, kNamed)) {
    // One byte more: a line feed goes with the line, any other byte is put back.
    if (next_byte(ch) != 0x0A && flag(ch, kDataRemains)) {
      set16(ch, kNext, static_cast<uint16_t>(get16(ch, kNext) - 1));
    }
  }
  return line;
}

void write_line(int16_t ch, text::Ref line) {
  if (!is_open(ch)) frame::raise_error(err::kBadFileNameOrNumber);
  if (!flag(ch, kOutput)) frame::raise_error(err::kBadFileMode);
  const int16_t length = line.length();
  coming = static_cast<uint32_t>(length) + 2;
  put_bytes(ch, line.bytes(), length);  // no text is made while it is written
  put_byte(ch, 0x0D);
  put_byte(ch, 0x0A);
  coming = 0;
  if (flag(ch, kCharacter)) write_out(ch);
  line.consume();
}

void close_channel(int16_t ch) {
  if (!is_open(ch)) return;
  dos::Dos& d = dos::sys();
  closing = ch;
  if (flag(ch, kOutput) && !flag(ch, kCharacter)) {
    write_out(ch);
    uint32_t position = 0;
    if (d.move_file_pointer(handle_of(ch), dos::kSeekEnd, 0, position).carry) {
      release_and_close(ch);
      frame::raise_error(err::kBadRecordNumber);
    }
  }
  const bool character = flag(ch, kCharacter);
  const uint16_t handle = handle_of(ch);
  const dos::Answer a = d.close_file(handle);
  note_closed(handle, a);
  if (a.carry) {
    const uint16_t code = character ? err::kDeviceIoError : access_error();
    release(ch);
    frame::raise_error(code);
  }
  release(ch);
}

void close_all() {
  for (int16_t ch = 1; ch <= kMaxChannel && open_count > 0; ++ch) close_channel(ch);
}

uint32_t take_unclosed_written() {
  const uint32_t handles = unclosed_written;
  unclosed_written = 0;
  return handles;
}

void release_on_critical_error() {
  dos::Dos& d = dos::sys();
  // A channel whose buffer was being written out is given up as well: the
  // ending must not write a part of a line out again.
  int16_t* const under_way[] = {&writing, &closing};
  for (int16_t* const u : under_way) {
    const int16_t ch = *u;
    *u = 0;
    if (ch != 0 && is_open(ch)) release_and_close(ch);
  }
  if (created_pending) {
    created_pending = false;
    (void)d.close_file(created_handle);
  }
}

}  // namespace channel
