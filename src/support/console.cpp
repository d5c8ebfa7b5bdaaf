#include "support/console.h"

#include "platform/dos.h"

namespace console {
namespace {

bool on_screen = false;

void out(uint8_t byte) { (void)dos::sys().write_file(1, &byte, 1); }

}  // namespace

void reset() { on_screen = false; }

void setup(bool stdout_is_console) { on_screen = stdout_is_console; }

void console_line(text::Ref line) {
  const int16_t length = line.length();
  const uint8_t* b = line.bytes();
  for (int16_t i = 0; i < length; ++i) {
    if (b[i] == 0x00) continue;
    if (b[i] == 0x0A) out(0x0D);
    out(b[i]);
  }
  out(0x0D);
  out(0x0A);
  line.consume();
}

void end() {}

}  // namespace console
