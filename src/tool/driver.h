// The conversion driver: the program's main module, "TEMVARO ".
#pragma once

#include "support/frame.h"
#include "support/text.h"

namespace driver {

extern const frame::ModuleDescriptor kModule;

// The main module's entry: runs the conversion once and ends the program.
[[noreturn]] void run();
// Zeroes the tool's module variables (the start-up's zeroing; the store's setup
// empties its texts).
void reset();

// The program as the start-up sees it.
frame::Program program();

// The command tail as the file name: leading blanks skipped, cut at CR or
// NUL, a-z upper-cased. An intermediate text.
text::Temp command_tail();

}  // namespace driver
