// The run-time error codes the support layer raises.
#pragma once

#include <cstdint>

namespace err {

// Codes passed to frame::raise_error, which reports them and ends the run; full_name returns its
// codes instead, with 0 for success. A code below 0x100 finds its message under 0x1000 plus the
// code, so 5 reads entry 0x1005; without an entry it reports as unprintable.
inline constexpr uint16_t kIllegalFunctionCall = 5;
inline constexpr uint16_t kOverflow = 6;
inline constexpr uint16_t kOutOfMemory = 7;
inline constexpr uint16_t kTypeMismatch = 13;
inline constexpr uint16_t kOutOfStringSpace = 14;
inline constexpr uint16_t kFormulaTooComplex = 16;
inline constexpr uint16_t kDeviceTimeout = 24;
inline constexpr uint16_t kDeviceFault = 25;
inline constexpr uint16_t kOutOfPaper = 27;
inline constexpr uint16_t kBadFileNameOrNumber = 52;
inline constexpr uint16_t kFileNotFound = 53;
inline constexpr uint16_t kBadFileMode = 54;
inline constexpr uint16_t kFileAlreadyOpen = 55;
inline constexpr uint16_t kDeviceIoError = 57;
inline constexpr uint16_t kDiskFull = 61;
inline constexpr uint16_t kInputPastEnd = 62;
inline constexpr uint16_t kBadRecordNumber = 63;
inline constexpr uint16_t kBadFileName = 64;
inline constexpr uint16_t kTooManyFiles = 67;
inline constexpr uint16_t kDeviceUnavailable = 68;
inline constexpr uint16_t kPermissionDenied = 70;
inline constexpr uint16_t kDiskNotReady = 71;
inline constexpr uint16_t kDiskMediaError = 72;
inline constexpr uint16_t kPathFileAccessError = 75;
inline constexpr uint16_t kPathNotFound = 76;
// Also replaces a raised 0, which would otherwise end the run as a success.
inline constexpr uint16_t kUnprintable = 255;
// Used unchanged as its message key. Codes from here up are reported without module and address,
// and the ending skips the key prompt.
inline constexpr uint16_t kRequiresDos210 = 0x9800;

}  // namespace err
