// The host's terminal: standard output when it is the terminal, drawn as a
// PC text screen, and the keyboard.
//
// The screen is a model of the PC text screen of the terminal's size (80 by
// 25 when it is not known). Every change is rendered at once with control
// sequences, in UTF-8, rows positioned absolutely; cells it did not draw are
// never repainted, since what the shell left there is not known. Every byte
// is shown as its code-page-437 glyph: no byte of the program's output is
// ever sent to the terminal as a control.
//
// The cursor is asked from the terminal once, when it is first needed (the
// start-up), and only when the process is in the terminal's foreground group
// and no keys are waiting; without an answer within a quarter of a second it
// is taken to be on the last row, and a late answer is removed when it comes
// within half a second of the question (see settle). The terminal's modes
// are borrowed only inside a call and given back before it returns, except
// while a cursor answer is outstanding; settle and restore_on_signal give
// them back.
//
// What the drawing calls (teletype and the video BIOS) send is gathered and
// written out by flush_output, which the host calls before any other call,
// and by the calls that give the terminal back, wait or read from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hosted/screen.h"

namespace posix::terminal {

// The host calls these only when descriptor 1 is the terminal, which it
// decides once at start-up.

// The renderer of the screen model (hosted::Screen) on the terminal: the
// terminal's size, the cursor asked once, cells drawn in UTF-8 at absolute
// positions, scrolling with the scrolling region (a full-width window) or by
// drawing again the cells drawn (part of the width), the bell.
struct Tag;
using Cells = hosted::Renderer<Tag>;

// Writes out what the drawing gathered.
void flush_output();

// Puts back what the drawing changed (colours, scrolling region) and leaves
// the terminal's cursor where the program's cursor is, when it is known.
void restore_video(bool located, uint8_t row, uint8_t column);

// The pause before the key prompt: 200 ms, keys typed meanwhile neither
// echoed nor taken as signals.
void pause();
// Discards every key typed so far, then reads one key from standard input
// with echo, line editing and signal keys off (Ctrl-C is a key): all the
// bytes of that key (a control sequence, a UTF-8 character) and no more, so
// that keys typed after it, even in the same burst, stay for the shell.
// Gives 0 when standard input has ended.
uint8_t flush_and_wait_key();

// Before the terminal is read or its modes are changed, and at the end: a
// cursor answer still outstanding is awaited until half a second after the
// question and removed, and the terminal's modes given back.
void settle();

// Gives the terminal back as it was found (an outstanding cursor answer
// removed as settle does); safe in a signal handler.
void restore_on_signal();

// For a stop: the terminal's own modes are given back while the program is
// stopped, and the modes it borrowed are taken again when it goes on in the
// foreground. Safe in a signal handler.
void give_back_for_stop();
void take_again_after_stop();

}  // namespace posix::terminal
