#include "tool/probe.h"

#include "platform/dos.h"

namespace probe {
namespace {

constexpr int kNameLimit = 79;

uint8_t name_buffer[kNameLimit + 1];
dos::CriticalHandler saved_vector = nullptr;
uint8_t critical_flag = 0;

// Entered by DOS on a critical error during the probe's open or close: the
// condition is noted and DOS is told to ignore it, so that nobody is asked.
uint8_t probe_handler(const dos::CriticalError& error) {
  critical_flag = static_cast<uint8_t>(error.code + 1);
  return dos::kCritIgnore;
}

// A call failed when a critical error struck during it, whatever DOS
// answered; otherwise the carry flag tells.
bool failed(const dos::Answer& answer) {
  return critical_flag != 0 || answer.carry;
}

}  // namespace

void probe_file(const text::Text& name, int16_t& result) {
  dos::Dos& d = dos::sys();
  saved_vector = d.get_critical_vector();
  d.set_critical_vector(probe_handler);
  critical_flag = 0;

  int16_t answer = 0;
  const int16_t length = text::text_length(name);
  if (length > 0) {
    const uint8_t* bytes = text::Ref(name).bytes();
    int n = 0;
    while (n < length && n < kNameLimit && bytes[n] != 0) {
      name_buffer[n] = bytes[n];
      ++n;
    }
    name_buffer[n] = 0;
    const dos::Version version = d.get_version();
    const uint8_t mode = version.major < 3 ? dos::kOpenRead : dos::kOpenRead | dos::kDenyNone;
    const dos::Answer open = d.open_file(name_buffer, mode);
    if (!failed(open)) {
      d.close_file(open.ax);
      answer = -1;
    }
  }

  result = answer;
  d.set_critical_vector(saved_vector);
}

}  // namespace probe
