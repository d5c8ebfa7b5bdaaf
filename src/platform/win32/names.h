// DOS names on Windows: the drives, the per-drive working directories, case
// and the device names are Windows' own. A name in DOS bytes (the OEM code
// page) is turned into the characters that the Win32 calls take, and the
// working directory is answered in the same code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hosted/device.h"

namespace win32::names {

// CON is the console; AUX, PRN, COM1-COM9, LPT1-LPT9 and a "\\.\" or
// "\\?\" name are absent.
using hosted::Device;

// The characters of a NUL-ended name in OEM bytes, the blanks that end a
// base name or an extension dropped; false when the bytes are not text of
// that code page.
bool to_wide(const uint8_t* name, std::wstring& out);

// The device a name names, by Windows' own rules for DOS device names (any
// directory, any extension, a colon or not), or kNone. A name of Windows'
// device namespace ("\\.\", "\\?\", either separator) is kAbsent: it can
// reach a port, a disk or a long path that no DOS name has.
Device device_of(const std::wstring& name);

// The OS layer's current drive and directory.
struct Drives {
  // The current drive (0 = A). A working directory without a drive letter
  // (a network path) gives 26, a drive that no name can reach.
  static uint8_t current_drive();

  // The working directory of `drive` (0 = the current one, 1 = A) in DOS
  // form: no drive and no leading "\", OEM bytes, NUL-ended, into the
  // directory's room of dos::kDirectoryRoom bytes; one too long for it
  // fills it all, without the NUL. False when the drive does not exist, or
  // its directory has a character the code page cannot show.
  static bool current_directory(uint8_t drive, uint8_t* out);
};

// The drive (0 = A) a full name begins with, or the current drive.
uint8_t drive_of(const std::wstring& name);

}  // namespace win32::names
