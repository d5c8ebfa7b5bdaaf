// The host's terminal: standard output when it is the terminal, drawn as a
// PC text screen, and the keyboard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

namespace host::terminal {

// Decided once at start-up: whether descriptor 1 is the terminal.
void start(bool stdout_is_terminal);
bool active();

// DOS character output that reaches the terminal (a write on handle 1,
// direct console output), drawn with teletype rules.
void teletype(const uint8_t* bytes, size_t count);

dos::VideoInfo video_info();
void get_cursor(uint8_t& row, uint8_t& column);
void set_cursor(uint8_t row, uint8_t column);
void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
               uint8_t attribute);
void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute);
void restore_video();

void pause();
uint8_t flush_and_wait_key();

// Gives the terminal back as it was found; safe in a signal handler.
void restore_on_signal();

}  // namespace host::terminal
