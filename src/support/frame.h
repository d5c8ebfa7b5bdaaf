// Start-up, the ending and the run-time error report.
//
// start_program is the program's entry; it prepares the run and enters the
// main module once. Every failing operation ends the run through
// raise_error, which writes the one-line report naming the error, the
// current module and the call site, runs the ending and leaves through the
// platform's terminate call. Nothing returns from either.
#pragma once

#include <cstdint>

#include "platform/dos.h"

namespace frame {

// One module of the tool: its 8-byte report name and the fixed 16-bit value
// that stands for the segment of its code in a report.
struct ModuleDescriptor {
  char name[8];
  uint16_t segment;
};

// What the start-up needs from the tool: its main module, the routine that
// zeroes the tool's module variables, and the main module's entry.
struct Program {
  const ModuleDescriptor* main_module;
  void (*reset)();
  void (*entry)();
};

// Exit statuses.
inline constexpr uint8_t kStatusRewritten = 0;
inline constexpr uint8_t kStatusUsage = 1;
inline constexpr uint8_t kStatusReport = 2;

[[noreturn]] void start_program(dos::Dos& platform, const Program& program);
[[noreturn]] void end_program();
[[noreturn]] void raise_error(uint16_t code);

// The call site of the next call of a failing operation, within the current
// module. The report shows it as the offset of the location.
void call_site(uint16_t offset);
// Makes `module` the current module and gives the one that was.
const ModuleDescriptor* enter_module(const ModuleDescriptor* module);

// The driver records that it wrote the usage block; the ending reads it.
void note_usage_written();

uint16_t reported_code();
bool stdin_is_console();
bool stdout_is_console();
dos::Version dos_version();  // the version found at start-up

// The message table: the text under key, or nullptr when no entry has it.
// Its bytes are read through constants::fetch() (platform/constants.h).
const char* message_text(uint16_t key);

// Maps a DOS critical error onto an ordinary run-time error code.
uint16_t map_critical_error(uint8_t critical_code, bool character_device, bool sharing_violation);

// The start-up's zeroing of every module variable of the support layer,
// callable from tests.
void reset_state();

}  // namespace frame
