// Console output: through DOS when standard output is redirected, straight
// onto the text screen when it is the console.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace console {

// Decides the destination for the run (the start-up's console flag) and,
// for the screen, reads its size; the cursor is read once, when the first
// line is about to be drawn.
void setup(bool stdout_is_console);
// The text and a line end on the console. Raises no error of its own.
void console_line(text::Ref line);
// The end step: when the screen was used, puts back the screen settings the
// program changed.
void end();

void reset();

}  // namespace console
