// The signals that would end the run, held while it may not end at once.
//
// The commit window: from the moment a rewrite starts to change the file (the
// first write in place, or the rename) until the run ends, every signal that
// would end the run is held. Once the file is no longer as it was (the rename
// made, a byte written in place) the run ends with the status that says what
// the file holds (0, 2 or 3), the signal passed over; while it is still as it
// was (the rename refused), a signal that came ends the run by that signal,
// as it would have before the window. Signals are not held at the key prompt:
// a signal that came in the window ends the run there, without the wait.
//
// Outside the window they are held while a private file comes into being or
// goes, and, while no signal handler is set, as long as the private file
// exists: a signal that comes meanwhile is met before the rename (the run
// then ends as the signal would have ended it, the private file removed), or
// arrives when the private file has gone.
#pragma once

namespace posix::commit {

// Holds the signals (once; a second hold changes nothing).
void hold();

// Lets them through again, unless the window is open: one that came
// meanwhile arrives now.
void let_go();

// A signal that came while they were held and that would end the run (not
// one ignored, nor one the process held before), or 0.
int held_signal();

// Opens the window; signals are held from here on.
void begin();

// The signal that is to end the run at its end, once what it holds has been
// given back: one held while the file is still as it was, or 0.
int ending_signal();

// Closes the window and forgets the mark (tests, where one process makes
// many runs).
void reset();

// The commit window's part of the OS layer.
struct Window {
  // At the key prompt, where the signal handlers are set first: true when a
  // signal came while the window was open (the host then gives the prompt
  // up, and the run ends). Otherwise signals are let through, and end the
  // run again.
  static bool signalled_at_prompt();
  // The file is no longer as it was (the rename made, a byte written over
  // it in place).
  static void mark_changed();
};

}  // namespace posix::commit
