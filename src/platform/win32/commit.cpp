#include "platform/win32/commit.h"

#include <windows.h>

namespace win32::commit {
namespace {

// Set on the main thread, read on the handler's: whether the commit has
// begun, and whether an event came during it.
volatile LONG committing = 0;
volatile LONG signalled = 0;

}  // namespace

void begin() {
  InterlockedExchange(&committing, 1);
}

bool holds_control_events() {
  if (committing == 0) return false;
  InterlockedExchange(&signalled, 1);
  return true;
}

bool committing_now() {
  return committing != 0;
}

bool Window::signalled_at_prompt() {
  if (signalled != 0) return true;
  InterlockedExchange(&committing, 0);
  return false;
}

}  // namespace win32::commit
