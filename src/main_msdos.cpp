#include "platform/msdos/platform.h"
#include "support/frame.h"
#include "support/text.h"
#include "tool/driver.h"

// Entered from the start-up code (src/platform/msdos/start.asm) with the
// program segment prefix and the end of the data segment; never returns.
extern "C" [[noreturn]] void temvaro_main(uint32_t psp, uint32_t data_end) {
  frame::start_program(msdos::make_platform(static_cast<uint16_t>(psp), data_end, text::kStoreSize),
                       driver::program());
}
