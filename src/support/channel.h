// Channels: numbered files and devices, opened for reading or for writing,
// with line input and output.
//
// A channel is a number from 1 to 255. An open channel's record (its state,
// the full name it was opened under and its buffer) is one block of the text
// store, made at the open and given back at the close.
#pragma once

#include <cstdint>

#include "support/channel_names.h"
#include "support/text.h"

namespace channel {

inline constexpr int16_t kMaxChannel = 255;

// The bytes a channel's record takes in the text store (the store adds its
// 2-byte block header): 8 bytes of state, the 130-byte full name and a
// 512-byte buffer, of which a character device uses the first byte.
inline constexpr uint16_t kRecordSize = 650;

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
// The handles below 32 (one bit each) that channels wrote and whose close DOS
// did not confirm (a refused close, a critical error during it), forgotten
// as they are handed out: the ending commits and closes them.
uint32_t take_unclosed_written();

// Whether the channel is open (tests).
bool is_open(int16_t channel);

// Zeroes the module's state (the start-up's zeroing; tests).
void reset();

}  // namespace channel
