// libFuzzer target for the number reading: any bytes as the text. The
// reading must agree with the independent reference (where long double is
// the 80-bit format), and the whole operation, with its working copy in the
// text store, must give the same value or raise the same error and leave the
// store as it found it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fake/fake_dos.h"
#include "support/number.h"
#include "support/number_value.h"
#include "support/text.h"
#include "unit/number_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(text::kMaxLength)) return 0;
  const std::string s(reinterpret_cast<const char*>(data), size);
  const number::value::Reading r = number::value::of_bytes(data, static_cast<int32_t>(size));
  if (reference::kAvailable) {
    const reference::Result want = reference::read(s);
    if (want.error != r.error || (r.error == 0 && want.bits != r.bits)) std::abort();
  }
  fake::FakeDos dos;
  uint64_t bits = 0;
  bool store_kept = false;
  const uint16_t code = fake::run_in_frame(dos, [&] {
    const text::Constant t = text::constant(s.data(), static_cast<int16_t>(s.size()));
    const double v = number::number_of_text(t);
    bits = reference::bits_of(v);
    store_kept = text::temps_alive() == 0 && text::bytes_in_use() == 0;
  });
  if (code != r.error) std::abort();
  if (code == 0 && (bits != r.bits || !store_kept)) std::abort();
  return 0;
}
