// Channels: numbered files and devices, opened for reading or for writing,
// with line input and output.
//
// A channel is a number from 1 to 255. An open channel's record (its state,
// the full name it was opened under and its buffer) is one block of the text
// store, made at the open and given back at the close.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace channel {

inline constexpr int16_t kMaxChannel = 255;

// The longest full name, without its NUL end.
inline constexpr int16_t kFullNameLimit = 129;

// The bytes a channel's record takes in the text store (the store adds its
// 2-byte block header): 8 bytes of state, the 130-byte full name and a
// 512-byte buffer, of which a character device uses the first byte.
inline constexpr uint16_t kRecordSize = 650;

// A full name as it is handed to DOS: drive, directory path and file name,
// NUL-ended.
struct FullName {
  uint8_t bytes[kFullNameLimit + 1] = {};
  int16_t length = 0;
};

// Turns the `length` bytes of a file name into its full name: the drive
// (typed, or the current drive), the drive's current directory put in front
// of a name that is not rooted, each typed byte a-z made upper-case, every
// component checked by the 8.3 rules, "." and ".." taken. Asks DOS for the
// current drive and directory as needed. Gives 0, or the error the open
// fails with: 64 for a name that breaks the rules, 68 when the current
// directory cannot be read. Raises nothing.
uint16_t full_name(const uint8_t* name, int16_t length, FullName& result);

// Opens an existing file (or device) for reading on the channel.
void open_for_input(text::Ref name, int16_t channel);
// Opens or creates a file for writing on the channel; its old contents are
// cut away at the first write-out of the channel's buffer.
void open_for_output(text::Ref name, int16_t channel);
// The next line: the bytes up to a carriage return, a line feed right after
// it taken along. Error 62 when nothing is left.
text::Temp read_line(int16_t channel);
// The text and CR LF.
void write_line(int16_t channel, text::Ref line);
// Writes out what is pending and closes; a channel that is not open is left
// alone.
void close_channel(int16_t channel);
// The ending's first step: every channel still open is closed as
// close_channel does.
void close_all();
// Called by the frame's critical-error handler: a channel that was being
// closed when the error struck has its handle closed and is released, and a
// file that an open had just created and was closing is closed.
void release_on_critical_error();

// Whether the channel is open (tests).
bool is_open(int16_t channel);

// Zeroes the module's state (the start-up's zeroing; tests).
void reset();

}  // namespace channel
