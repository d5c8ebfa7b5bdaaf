// The field locator over arbitrary lines, delimiters and field numbers: the
// answer always lies within the line, and nothing is changed.
#include <cstdint>
#include <cstring>
#include <string>

#include "fake/fake_dos.h"
#include "tool/extract.h"

// Cuts the input into a field number, a delimiter of at most three bytes and a line, runs EXTRACT
// on text-store copies inside a fake DOS frame, and traps on a broken answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto field = static_cast<int16_t>(data[0] | (data[1] << 8));
  const size_t split = data[2] % 4;
  std::string delimiter(reinterpret_cast<const char*>(data + 3), std::min(split, size - 3));
  std::string line(reinterpret_cast<const char*>(data + 3 + delimiter.size()),
                   size - 3 - delimiter.size());
  // Lengths are passed as int16_t, so a longer line would turn negative in the cast.
  if (line.size() > 32767) line.resize(32767);
  fake::FakeDos dos;
  const uint16_t code = fake::run_in_frame(dos, [&] {
    static text::Text l;
    static text::Text d;
    text::assign(l, text::constant(line.data(), static_cast<int16_t>(line.size())));
    text::assign(d, text::constant(delimiter.data(), static_cast<int16_t>(delimiter.size())));
    // Neither a valid start nor a valid length, so an output left unwritten shows.
    int16_t start = -7;
    int16_t length = -7;
    const int16_t number = field;
    extract::EXTRACT(l, d, number, start, length);
    const auto n = static_cast<int>(line.size());
    if (delimiter.empty() || field <= 0) {
      if (length != -1 || start != -7) __builtin_trap();
    } else {
      // Start is 1-based and may be one past the end: with n = 5, start 6 passes only with length
      // 0.
      if (start < 1 || start > n + 1 || length < 0 || start + length > n + 1) __builtin_trap();
    }
    if (text::text_length(l) != n ||
        std::memcmp(text::Ref(l).bytes(), line.data(), line.size()) != 0) {
      __builtin_trap();
    }
  });
  if (code != 0) __builtin_trap();
  return 0;
}
