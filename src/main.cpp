/*
 * Runs the driver's program on a platform made from main's arguments.
 */
#include "platform/host/posix_host.h"
#include "support/frame.h"
#include "tool/driver.h"

int main(int argc, char** argv, char** envp) {
  frame::start_program(host::make_posix_host(argc, argv, envp), driver::program());
}
