// The console on Windows: standard output's screen buffer drawn as a PC text
// screen, and the keyboard.
//
// The screen is the console window's visible part as it stands when the
// screen is first used (at most 255 by 255 cells); rows and columns count from
// its top left corner. Cells are written with their characters and
// attributes, the cursor is set and the window scrolls, all through the
// screen buffer's own calls: no byte of the program's output reaches the
// console as a control. Bytes are shown as the OEM code page shows them,
// and the control bytes as their PC glyphs. Attribute 07h is the console's
// own colours as found at the start.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "platform/hosted/screen.h"

namespace win32::console {

// The renderer of the screen model (hosted::Screen) on the console's screen
// buffer.
struct Tag;
using Cells = hosted::Renderer<Tag>;

// Decided once at start-up: the screen buffer of standard output, or none
// (standard output is not a console).
void start(HANDLE console_output);
bool active();
// Takes this screen buffer when standard output's was not taken at start-up
// (a CON handle); true when it is another than the one drawn on so far,
// which the screen model then measures anew.
bool take(HANDLE console_output);

// The pause before the key prompt: 200 ms, keys typed meanwhile neither
// echoed nor taken as Ctrl-C.
void pause();
// Discards every key typed so far, then waits for one key on standard input
// without echo (Ctrl-C is a key like any other) and discards what else the
// key left. Gives 0 when standard input has ended.
uint8_t flush_and_wait_key();

// Gives the console's input modes back as they were found; safe from the
// control handler's thread.
void restore_on_signal();

}  // namespace win32::console
