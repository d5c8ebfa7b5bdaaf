// The commit window: from the moment a rewrite starts to change the file (the
// cut in place, or the rename) until the run ends, every signal that would
// end the run is held, so that the run ends with the status that says what
// the file holds, never with 128 + n. Signals are not held at the key
// prompt: a signal that came in the window ends the run there, without the
// wait, with the status the run had.
//
// A rewrite whose flush after the rename, or after the last write in place,
// failed is "rewritten, not confirmed": a run that then ends with status 2
// ends with 3.
#pragma once

#include <cstdint>

namespace posix::commit {

// Opens the window; signals are held from here on.
void begin();

// Whether the window is open.
bool holding();

// At the key prompt. True when a signal came while the window was open: the
// prompt is then given up and the run ends. Otherwise the window closes and
// signals end the run again.
bool signalled_at_prompt();

// The file holds the new line, but its flush to disk failed.
void mark_unconfirmed();

// The exit status for a run that ends with `status`.
uint8_t exit_status(uint8_t status);

// Closes the window and forgets the mark (tests, where one process makes
// many runs).
void reset();

}  // namespace posix::commit
