// The cursor question: where the terminal's cursor is, asked with a control
// sequence and read from the terminal's answer.
//
// It is asked only when the process is in the terminal's foreground group,
// no keys are waiting and keys can be put back into the input queue, with
// echo and line editing off. The answer ("ESC [ row ; column R") is awaited
// a quarter of a second; one that comes later is still removed, whenever it
// comes while the program runs, and settle waits for it until half a second
// after the question: until then the terminal keeps echo and line editing
// off, so that the answer is neither shown nor left for the shell. The
// answer is read a byte at a time, so that keys typed after it are never
// read; keys that came before it are put back into the input queue once it
// is read.
#pragma once

#include <cstdint>

namespace posix::cursor {

// Asks the terminal of standard output where its cursor is: its row and
// column from 1, as the terminal counts them. False without an answer in
// time (it then stays outstanding until settle).
bool ask(unsigned& row, unsigned& column);

// An answer still outstanding is awaited until half a second after the
// question and removed; the keys that came before it are put back and the
// terminal's modes given back. Safe in a signal handler.
void settle();

// Whether the `count` bytes of a key read at the key wait are the answer to
// a question that was never answered in time ("ESC [ row ; column R"): it
// is then taken as answered, and the bytes are not a key.
bool late_answer(const uint8_t* bytes, int count);

}  // namespace posix::cursor
