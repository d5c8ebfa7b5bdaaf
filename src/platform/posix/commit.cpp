#include "platform/posix/commit.h"

#include <csignal>
#include <cstring>

#include "platform/hosted/runs.h"
#include "platform/posix/process.h"

namespace posix::commit {
namespace {

bool holding = false;
bool open_window = false;
bool answered = false;
bool unconfirmed = false;
sigset_t before;

// Every signal that would end the run.
sigset_t held_set() {
  sigset_t set;
  process::ending_signals(set);
  return set;
}

}  // namespace

void hold() {
  if (holding) return;
  const sigset_t set = held_set();
  sigprocmask(SIG_BLOCK, &set, &before);
  holding = true;
}

void let_go() {
  if (!holding || open_window) return;
  holding = false;
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

int held_signal() {
  if (!holding) return 0;
  // Both sets all zero first, so that their bytes compare: the usual
  // answer, no signal waiting at all, is found at once.
  sigset_t pending{};
  const sigset_t none{};
  if (sigpending(&pending) != 0 || std::memcmp(&pending, &none, sizeof pending) == 0) return 0;
  const sigset_t set = held_set();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&set, s) == 1 && sigismember(&pending, s) == 1 &&
        sigismember(&before, s) != 1) {
      // Only a signal that is not ignored would have ended the run.
      struct sigaction now {};
      if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
      return s;
    }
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

void mark_unconfirmed() {
  unconfirmed = true;
}

uint8_t exit_status(uint8_t status) {
  return hosted::exit_status(status, unconfirmed);
}

void reset() {
  if (holding) sigprocmask(SIG_SETMASK, &before, nullptr);
  holding = false;
  open_window = false;
  answered = false;
  unconfirmed = false;
}

}  // namespace posix::commit
