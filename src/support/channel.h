// Channels: numbered files and devices, opened for reading or for writing,
// with line input and output.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace channel {

inline constexpr int16_t kMaxChannel = 255;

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
// closed when the error struck has its handle closed and is released.
void release_on_critical_error();

// Zeroes the module's state (the start-up's zeroing; tests).
void reset();

}  // namespace channel
