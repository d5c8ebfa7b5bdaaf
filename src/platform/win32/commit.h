// The console's control events, held back while the run may not end at once.
//
// The commit: from the start of a rewrite in place, or from the replacement
// of the target, until the run ends, the console's control events (Ctrl-C,
// Ctrl-Break) wait, so that the run ends with the status that says what the
// file holds; a window closed meanwhile lets the change finish first. Events
// do not wait at the key prompt: one that came during the commit ends the
// run there, without the wait, with the status the run had.
#pragma once

namespace win32::commit {

// The commit begins; control events wait from here on.
void begin();

// From the handler's thread: whether the commit holds the event back (it is
// then remembered).
bool holds_control_events();

// Whether the commit has begun.
bool committing_now();

// The commit window's part of the OS layer.
struct Window {
  // At the key prompt, where events no longer wait: whether one came during
  // the commit (the host then gives the prompt up, and the run ends).
  static bool signalled_at_prompt();
  // The file is no longer as it was: an event held in the commit is passed
  // over whether it changed or not.
  static void mark_changed() {}
};

}  // namespace win32::commit
