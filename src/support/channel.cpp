#include "support/channel.h"

#include "platform/dos.h"
#include "support/errors.h"
#include "support/frame.h"

namespace channel {
namespace {

constexpr uint16_t kBufferSize = 512;

struct Channel {
  bool open = false;
  bool output = false;
  uint16_t handle = 0;
  uint16_t count = 0;
  uint16_t next = 0;
  bool at_end = false;
  bool truncate_pending = false;
  uint8_t buffer[kBufferSize];
};

Channel channels[kMaxChannel + 1];

uint8_t name_buffer[130];

void to_dos_name(text::Ref name) {
  const int16_t length = name.length();
  const uint8_t* b = name.bytes();
  int n = 0;
  for (; n < length && n < 129; ++n) name_buffer[n] = b[n];
  name_buffer[n] = 0;
  name.consume();
}

Channel& checked(int16_t number) {
  if (number <= 0 || number > kMaxChannel) frame::raise_error(err::kBadFileNameOrNumber);
  return channels[number];
}

void write_out(Channel& c) {
  dos::Dos& d = dos::sys();
  if (c.truncate_pending) {
    c.truncate_pending = false;
    const dos::Answer cut = d.write_file(c.handle, c.buffer, 0);
    if (cut.carry) frame::raise_error(err::kPathFileAccessError);
  }
  if (c.count > 0) {
    const dos::Answer w = d.write_file(c.handle, c.buffer, c.count);
    if (w.carry) frame::raise_error(err::kPathFileAccessError);
    if (w.ax < c.count) frame::raise_error(err::kDiskFull);
    c.count = 0;
  }
}

}  // namespace

void reset() {
  for (auto& c : channels) {
    c.open = false;
    c.count = 0;
  }
}

void open_for_input(text::Ref name, int16_t number) {
  if (name.length() == 0) frame::raise_error(err::kBadFileNameOrNumber);
  to_dos_name(name);
  Channel& c = checked(number);
  if (c.open) frame::raise_error(err::kFileAlreadyOpen);
  const dos::Answer a = dos::sys().open_file(name_buffer, dos::kOpenRead);
  if (a.carry) {
    if (a.ax == dos::kPathNotFound) frame::raise_error(err::kPathNotFound);
    if (a.ax == dos::kAccessDenied) frame::raise_error(err::kPathFileAccessError);
    frame::raise_error(err::kFileNotFound);
  }
  c = Channel{};
  c.open = true;
  c.handle = a.ax;
  c.at_end = false;
}

void open_for_output(text::Ref name, int16_t number) {
  if (name.length() == 0) frame::raise_error(err::kBadFileNameOrNumber);
  to_dos_name(name);
  Channel& c = checked(number);
  if (c.open) frame::raise_error(err::kFileAlreadyOpen);
  dos::Dos& d = dos::sys();
  dos::Answer a = d.open_file(name_buffer, dos::kOpenWrite);
  if (a.carry && a.ax == dos::kFileNotFound) {
    const dos::Answer made = d.create_file(name_buffer, 0);
    if (made.carry) frame::raise_error(err::kTooManyFiles);
    d.close_file(made.ax);
    a = d.open_file(name_buffer, dos::kOpenWrite);
  }
  if (a.carry) {
    if (a.ax == dos::kPathNotFound) frame::raise_error(err::kPathNotFound);
    if (a.ax == dos::kAccessDenied) frame::raise_error(err::kPathFileAccessError);
    frame::raise_error(err::kTooManyFiles);
  }
  c = Channel{};
  c.open = true;
  c.output = true;
  c.handle = a.ax;
  c.truncate_pending = true;
}

text::Temp read_line(int16_t number) {
  Channel& c = checked(number);
  if (!c.open) frame::raise_error(err::kBadFileNameOrNumber);
  if (c.output) frame::raise_error(err::kInputPastEnd);
  uint8_t line[32767];
  int length = 0;
  bool any = false;
  for (;;) {
    if (c.next >= c.count && !c.at_end) {
      const dos::Answer r = dos::sys().read_file(c.handle, c.buffer, kBufferSize);
      if (r.carry) frame::raise_error(err::kPathFileAccessError);
      c.count = r.ax;
      c.next = 0;
      if (r.ax == 0) c.at_end = true;
    }
    if (c.at_end) break;
    const uint8_t b = c.buffer[c.next++];
    any = true;
    if (b == 0x0D) break;
    if (length < 32767) line[length++] = b;
  }
  if (!any) frame::raise_error(err::kInputPastEnd);
  const text::Temp result = text::make_temp(static_cast<int16_t>(length));
  uint8_t* out = text::temp_bytes(result);
  for (int i = 0; i < length; ++i) out[i] = line[i];
  return result;
}

void write_line(int16_t number, text::Ref line) {
  Channel& c = checked(number);
  if (!c.open) frame::raise_error(err::kBadFileNameOrNumber);
  if (!c.output) frame::raise_error(err::kBadFileMode);
  const int16_t length = line.length();
  for (int i = 0; i < length + 2; ++i) {
    if (c.count == kBufferSize) write_out(c);
    const uint8_t b = i < length ? line.bytes()[i] : (i == length ? 0x0D : 0x0A);
    c.buffer[c.count++] = b;
  }
  line.consume();
}

void close_channel(int16_t number) {
  if (number <= 0 || number > kMaxChannel) return;
  Channel& c = channels[number];
  if (!c.open) return;
  dos::Dos& d = dos::sys();
  if (c.output) {
    write_out(c);
    uint32_t position = 0;
    if (d.move_file_pointer(c.handle, dos::kSeekEnd, 0, position).carry) {
      c.open = false;
      frame::raise_error(err::kBadRecordNumber);
    }
  }
  c.open = false;
  if (d.close_file(c.handle).carry) frame::raise_error(err::kPathFileAccessError);
}

void close_all() {
  for (int16_t n = 1; n <= kMaxChannel; ++n) close_channel(n);
}

void release_on_critical_error() {}

}  // namespace channel
