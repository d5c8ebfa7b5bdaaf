/*
 * Starts the driver's program on the Win32 platform, which takes no arguments here.
 */
#include "platform/win32/platform.h"
#include "support/frame.h"
#include "tool/driver.h"

int main() {
  frame::start_program(win32::make_platform(), driver::program());
}
