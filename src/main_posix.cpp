/*
 * Builds the POSIX platform from main's arguments and starts the driver's program on it.
 */
#include "platform/posix/platform.h"
#include "support/frame.h"
#include "tool/driver.h"

int main(int argc, char** argv, char** envp) {
  frame::start_program(posix::make_platform(argc, argv, envp), driver::program());
}
