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

namespace win32::screen {

// Decided once at start-up: the screen buffer of standard output, or none
// (standard output is not a console).
void start(HANDLE console_output);
bool active();
// Takes this screen buffer when standard output's was not taken at start-up
// (a CON handle).
void attach(HANDLE console_output);

// DOS character output that reaches the console, drawn with teletype rules:
// 07h rings, 08h moves left, 09h blanks up to the next multiple of eight,
// 0Ah moves down (the whole screen scrolls at the last row), 0Dh goes to the
// first column; every other byte is drawn and moves right, to the next row
// after the last column.
void teletype(const uint8_t* bytes, size_t count);

// The video BIOS over the screen buffer.
dos::VideoInfo video_info();
void get_cursor(uint8_t& row, uint8_t& column);
void set_cursor(uint8_t row, uint8_t column);
void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
               uint8_t attribute);
void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute);
// Leaves the console's cursor where the program's cursor is.
void restore_video();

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

}  // namespace win32::screen
