// Line input over arbitrary file bytes, with arbitrary refill sizes from the
// fake platform (scripted short reads, an early end, a refused read), on a
// disk file, a DOS character device and a named device channel. Every line
// read must equal an independent split of the bytes, hold no 00h and a 0Dh
// only right after a 0Ah; a disk file's data ends at its first 1Ah; the
// reading ends with "Input past end of file" or the refused read's error;
// each line leaves the text store as it found it, the close empties it, and
// no handle stays open.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "line_reference.h"
#include "support/channel.h"
#include "support/errors.h"
#include "support/text.h"

namespace {

enum class Kind { kDisk, kDevice, kNamed };

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "read_line: %s\n", what);
  __builtin_trap();
}

// What the reading is expected to give: the lines, then the error that ends
// it.
struct Expected {
  std::vector<std::string> lines;
  uint16_t error = 0;
};

// The bytes the program can see, and what stops it at their end: the end of
// the data, or a refused read.
struct Stream {
  std::string bytes;
  bool refused = false;
};

// Whether the store holds a line of `length` bytes as it is gathered: in
// pieces of 255 bytes, each added to the part gathered so far while both are
// in the store, beside the channel's record. `whole`: the last, shorter piece
// is added too (the line ended); otherwise only the full pieces were.
bool fits(std::size_t length, bool whole, std::size_t store) {
  const auto even = [](std::size_t n) { return (n + 1) & ~static_cast<std::size_t>(1); };
  const std::size_t record = channel::kRecordSize + 2;
  for (std::size_t had = 0; had < length; had += 255) {
    const std::size_t longer = std::min(length, had + 255);
    if (longer - had < 255 && !whole) break;
    const std::size_t held = had == 0 ? 0 : even(had) + 2;
    if (longer > 32767 || record + held + even(longer) + 2 > store) return false;
  }
  return true;
}

// The lines of the stream by the line rules; the reading then ends at the
// end of the data, or at the refused read when a line needs one byte more
// (to go on, or to look past the 0Dh that ended it), or with "Out of string
// space" when the store cannot hold a line before that.
Expected split(const Stream& s, Kind kind, uint16_t refusal, std::size_t store) {
  Expected e;
  const bool look_ahead = kind != Kind::kNamed;
  std::size_t at = 0;
  while (at < s.bytes.size()) {
    const line_reference::Line l = line_reference::line_at(s.bytes, at, look_ahead);
    // A line that runs to the end of the stream is added to in full pieces
    // only, before the read beyond it; one ended by 0Dh is whole before the
    // byte after the 0Dh is looked at.
    const bool runs_out = !l.ended_by_cr;
    const bool looks_past =
        look_ahead && l.ended_by_cr && !l.took_line_feed && l.next == s.bytes.size();
    if (!fits(l.bytes.size(), !(runs_out && s.refused), store)) {
      e.error = err::kOutOfStringSpace;
      return e;
    }
    if ((runs_out || looks_past) && s.refused) {
      e.error = refusal;
      return e;
    }
    e.lines.push_back(l.bytes);
    at = l.next;
  }
  e.error = s.refused ? refusal : err::kInputPastEnd;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t at = 0;
  const uint8_t flags = data[at++];
  const auto kind = static_cast<Kind>((flags & 3) == 3 ? 2 : (flags & 3) == 2 ? 1 : 0);
  const bool small_store = (flags & 4) != 0;
  const bool refuse = (flags & 8) != 0;
  const dos::Version version = (flags & 0x30) == 0x10   ? dos::Version{2, 10}
                               : (flags & 0x30) == 0x20 ? dos::Version{3, 30}
                                                        : dos::Version{5, 0};
  const int scripted_reads = data[at++] % 16;
  std::vector<uint16_t> sizes;
  for (int i = 0; i < scripted_reads && at < size; ++i) {
    const uint8_t b = data[at++];
    sizes.push_back(b == 0xFF ? 512 : b);
  }
  // A small store (little memory from DOS) meets "Out of string space" with
  // lines of a few hundred bytes.
  uint32_t granted = 0x10000;
  if (small_store && at < size) {
    granted = 0x10000 - text::kStoreSize + 700 + data[at++] * 16u;
  }
  int refused_read = 0;
  uint16_t extended = 0;
  if (refuse && at + 1 < size) {
    refused_read = 1 + data[at++] % 16;
    extended = (data[at++] & 1) != 0 ? dos::kExtSharingViolation : 0x05;
  }
  std::string bytes(reinterpret_cast<const char*>(data + at), size - at);
  // A device is read byte by byte: a short input says as much.
  if (kind != Kind::kDisk && bytes.size() > 1024) bytes.resize(1024);

  // The fake as each run below finds it.
  const auto set_up = [&](fake::FakeDos& dos) {
    dos.version = version;
    dos.granted = granted;
    if (kind == Kind::kDisk) {
      dos.add_file("F", bytes);
    } else {
      dos.device_input["CON"] = bytes;
    }
    if (refused_read != 0) {
      fake::Script s;
      s.call = "read";
      s.occurrence = refused_read;
      s.answer = dos::Answer{true, dos::kAccessDenied};
      s.extended = extended;
      dos.scripts.push_back(s);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      fake::Script s;
      s.call = "read";
      s.occurrence = static_cast<int>(i + 1);
      s.answer = dos::Answer{false, sizes[i]};
      dos.scripts.push_back(s);
    }
  };
  const std::string name = kind == Kind::kDisk ? "F" : kind == Kind::kNamed ? "KYBD:" : "CON";
  static text::Text name_text;

  // The bytes the reads hand out, read by read, as the fake gives them.
  const uint16_t buffer = kind == Kind::kDisk ? 512 : 1;
  Stream stream;
  std::size_t given = 0;
  for (int read = 1;; ++read) {
    if (read == refused_read) {
      stream.refused = true;
      break;
    }
    const std::size_t asked =
        static_cast<std::size_t>(read) <= sizes.size() ? std::min(sizes[read - 1], buffer) : buffer;
    const std::size_t got = std::min(asked, bytes.size() - given);
    if (got == 0) break;
    given += got;
  }
  stream.bytes = bytes.substr(0, given);
  if (kind == Kind::kDisk) {
    // 1Ah ends a disk file's data; nothing after it is read, so a later
    // refusal is never met.
    const std::size_t eof = stream.bytes.find('\x1A');
    if (eof != std::string::npos) {
      stream.bytes.resize(eof);
      stream.refused = false;
    }
  }
  uint16_t refusal = err::kDeviceIoError;
  if (kind == Kind::kDisk) {
    refusal = version.major >= 3 && extended == dos::kExtSharingViolation
                  ? err::kPermissionDenied
                  : err::kPathFileAccessError;
  }
  const std::size_t store = (granted - (0x10000 - text::kStoreSize)) & ~static_cast<std::size_t>(1);
  const Expected want = split(stream, kind, refusal, store);

  // Reading until the reading ends.
  fake::FakeDos dos;
  set_up(dos);
  std::vector<std::string> got;
  bool store_kept = true;
  const uint16_t code = fake::run_in_frame(dos, [&] {
    text::assign(name_text, text::constant(name.data(), static_cast<int16_t>(name.size())));
    channel::open_for_input(name_text, 1);
    text::discard(name_text);
    const uint16_t open_bytes = text::bytes_in_use();
    for (;;) {
      text::Ref line = channel::read_line(1);
      got.emplace_back(reinterpret_cast<const char*>(line.bytes()),
                       static_cast<std::size_t>(line.length()));
      line.consume();
      // (Counting the store walks it: every line of the first few, then now and then.)
      if (got.size() <= 32 || got.size() % 256 == 0) {
        store_kept = store_kept && text::temps_alive() == 0 && text::bytes_in_use() == open_bytes;
      }
      if (got.size() > bytes.size() + 1) fail("more lines than bytes");
    }
  });

  for (const std::string& line : got) {
    if (line.find('\0') != std::string::npos) fail("00h in a line");
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\r' && (i == 0 || line[i - 1] != '\n')) fail("0Dh not right after 0Ah");
    }
    if (kind == Kind::kDisk && line.find('\x1A') != std::string::npos) {
      fail("1Ah in a disk file's line");
    }
  }
  if (got != want.lines) fail("lines differ from the reference split");
  if (code != want.error) fail("the reading ended with another error");
  if (!store_kept) fail("a line left the store changed");
  if (dos.open_handles() != 0) fail("a handle left open");
  if (kind == Kind::kDisk && dos.file("F") != bytes) fail("the file changed");

  // The same lines again, then the close: the store is empty afterwards.
  fake::FakeDos again;
  set_up(again);
  bool emptied = false;
  const uint16_t closed = fake::run_in_frame(again, [&] {
    text::assign(name_text, text::constant(name.data(), static_cast<int16_t>(name.size())));
    channel::open_for_input(name_text, 1);
    text::discard(name_text);
    for (std::size_t i = 0; i < want.lines.size(); ++i) {
      text::Ref line = channel::read_line(1);
      line.consume();
    }
    channel::close_channel(1);
    emptied = text::bytes_in_use() == 0 && text::temps_alive() == 0 && again.open_handles() == 0;
  });
  if (closed != 0 || !emptied) fail("the close left the store or a handle behind");
  return 0;
}
