#include "platform/posix/terminal.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/posix/cursor.h"
#include "platform/posix/process.h"
#include "platform/posix/renderer.h"

namespace posix::terminal {
namespace {

// What a signal handler needs to give the modes back.
volatile sig_atomic_t modes_changed = 0;
volatile sig_atomic_t modes_fd = -1;
struct termios modes_found {};
struct termios modes_borrowed {};  // taken again after a stop

}  // namespace

bool borrow_modes(int fd, const struct termios& found, const struct termios& wanted, int action) {
  process::arm();  // a signal must give them back
  modes_found = found;
  modes_borrowed = wanted;
  modes_fd = fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  modes_changed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  int r = 0;
  while ((r = ::tcsetattr(fd, action, &wanted)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

void give_back_modes(int fd, const struct termios& found, int action) {
  while (::tcsetattr(fd, action, &found) != 0 && errno == EINTR) {
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  modes_changed = 0;
}

void give_back_now(int fd) {
  (void)::tcsetattr(fd, TCSANOW, &modes_found);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  modes_changed = 0;
}

void settle() {
  Renderer::write_out();
  cursor::settle();
}

void restore_on_signal() {
  cursor::settle();
  if (modes_changed != 0) {
    (void)::tcsetattr(modes_fd, TCSANOW, &modes_found);
    modes_changed = 0;
  }
  Renderer::restore_on_signal();
}

void give_back_for_stop() {
  if (modes_changed != 0) (void)::tcsetattr(modes_fd, TCSANOW, &modes_found);
}

void take_again_after_stop() {
  // Only in the foreground: a job continued in the background leaves the
  // shell's modes alone (it stops again when it reads the terminal).
  if (modes_changed != 0 && ::tcgetpgrp(modes_fd) == ::getpgrp()) {
    (void)::tcsetattr(modes_fd, TCSANOW, &modes_borrowed);
  }
}

}  // namespace posix::terminal
