#include "platform/posix/commit.h"

#include "platform/posix/process.h"

namespace posix::commit {
namespace {

bool holding = false;
bool open_window = false;
bool changed = false;
process::Signals before = 0;

}  // namespace

void hold() {
  if (holding) return;
  before = process::hold(process::ending_signals());
  holding = true;
}

void let_go() {
  if (!holding || open_window) return;
  holding = false;
  process::set_mask(before);
}

int held_signal() {
  if (!holding) return 0;
  // The usual answer, no signal waiting at all, is found in one call.
  const process::Signals came = process::waiting() & process::ending_signals() & ~before;
  if (came == 0) return 0;
  for (int s = 1; s <= process::kLastSignal; ++s) {
    // Only a signal that is not ignored would have ended the run.
    if ((came & process::signal_bit(s)) != 0 && !process::ignored(s)) return s;
  }
  return 0;
}

void begin() {
  hold();
  open_window = true;
}

bool Window::signalled_at_prompt() {
  // The prompt borrows the terminal: a signal from here on must give it back.
  process::arm();
  if (open_window) {
    if (held_signal() != 0) return true;
    open_window = false;
  }
  let_go();
  return false;
}

void Window::mark_changed() {
  changed = true;
}

int ending_signal() {
  return changed ? 0 : held_signal();
}

void reset() {
  if (holding) process::set_mask(before);
  holding = false;
  changed = false;
  open_window = false;
}

}  // namespace posix::commit
