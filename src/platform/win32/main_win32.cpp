/*
 * Starts the tool's program on the Windows host through the frame.
 */
#include "platform/win32/win32_host.h"
#include "support/frame.h"
#include "tool/driver.h"

int main() {
  frame::start_program(win32::make_win32_host(), driver::program());
}
