#include "platform/posix/commit.h"

#include "platform/hosted/runs.h"
#include "platform/posix/process.h"

namespace posix::commit {
namespace {

bool holding = false;
bool open_window = false;
bool answered = false;
bool unconfirmed = false;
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

bool signalled_at_prompt() {
  if (answered) return true;
  // The prompt borrows the terminal: a signal from here on must give it back.
  process::arm();
  if (open_window) {
    if (held_signal() != 0) {
      answered = true;
      return true;
    }
    open_window = false;
  }
  let_go();
  return false;
}

void mark_changed() {
  changed = true;
}

int ending_signal() {
  return changed ? 0 : held_signal();
}

void mark_unconfirmed() {
  unconfirmed = true;
}

uint8_t exit_status(uint8_t status) {
  return hosted::exit_status(status, unconfirmed);
}

void reset() {
  if (holding) process::set_mask(before);
  holding = false;
  changed = false;
  open_window = false;
  answered = false;
  unconfirmed = false;
}

}  // namespace posix::commit
