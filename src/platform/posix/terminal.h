// The terminal's modes: borrowed for a call (the cursor question, the key
// wait) and given back before it returns, except while a cursor answer is
// outstanding; given back on every path, a signal that ends the run and a
// stop included.
#pragma once

#include <termios.h>

namespace posix::terminal {

// Changes the modes of the terminal open on `fd` to `wanted` (with the
// tcsetattr `action`), keeping `found` for the way back; false when they
// could not be changed. Sets the signal handlers first: a signal must give
// them back.
bool borrow_modes(int fd, const struct termios& found, const struct termios& wanted, int action);
// Gives the modes `found` back.
void give_back_modes(int fd, const struct termios& found, int action);
// Gives the modes found back on `fd` at once; safe in a signal handler.
void give_back_now(int fd);

// Before the terminal is read or its modes are changed, and at the end: what
// the drawing gathered is written out, and a cursor answer still
// outstanding is awaited until half a second after the question and
// removed, the modes given back.
void settle();

// Gives the terminal back as it was found (an outstanding cursor answer
// removed as settle does, what the drawing changed put back); safe in a
// signal handler.
void restore_on_signal();

// For a stop: the terminal's own modes are given back while the program is
// stopped, and the modes it borrowed are taken again when it goes on in the
// foreground. Safe in a signal handler.
void give_back_for_stop();
void take_again_after_stop();

}  // namespace posix::terminal
