/*
 * Turns a Win32 error number, and the operation that met it, into the answer DOS would give: a
 * refusal with its codes, a critical error, a short write or an end of input. One switch holds the
 * whole table and keeps no state. The operation changes the answer in two groups only, the
 * full-disk errors and the two end-of-data errors; elsewhere the number alone decides.
 */
#include "platform/win32/errors.h"

#include <windows.h>

#include "platform/dos.h"

namespace win32 {
namespace {

using hosted::critical;

// Critical-error codes DOS has besides those the program names.
constexpr uint8_t kCritDataError = 0x04;
constexpr uint8_t kCritSeekError = 0x06;
constexpr uint8_t kCritSectorNotFound = 0x08;
constexpr uint8_t kCritReadFault = 0x0B;
constexpr uint8_t kCritBadDiskChange = 0x0F;

constexpr uint16_t kInvalidFunction = 0x01;

// Not named by every SDK's headers.
constexpr uint32_t kDiskQuotaExceeded = 1295;
constexpr uint16_t kNotEnoughMemory = 0x08;

}  // namespace

// The number must be taken right after the failing call, since a cleanup call in between may
// replace the thread's last error.
Failure classify(uint32_t error, Op op) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return refused(dos::kFileNotFound);
    // Every fault in the name's form, drive or network share counts as a bad path; "file not
    // found" is kept for the error that says just that.
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_CANT_RESOLVE_FILENAME:
      return refused(dos::kPathNotFound);
    case ERROR_TOO_MANY_OPEN_FILES:
      return refused(dos::kTooManyOpenFiles);
    case ERROR_INVALID_HANDLE:
      return refused(dos::kInvalidHandle);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return refused(kNotEnoughMemory);
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return refused(kInvalidFunction);
    case ERROR_SHARING_VIOLATION:
      // This and the lock violation share the plain code for access denied; only the extended code
      // tells them apart.
      return refused(dos::kAccessDenied, dos::kExtSharingViolation);
    case ERROR_LOCK_VIOLATION:
      return refused(dos::kAccessDenied, dos::kExtLockViolation);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
      // A full disk is no refusal to a write. ERROR_DISK_FULL gives a short write for kWrite,
      // "cannot make" for kCreate and plain access denied for kOpen.
      if (op == Op::kWrite) return Failure{Failure::Kind::kShortWrite, 0, 0, 0};
      if (op == Op::kCreate) return refused(dos::kAccessDenied, dos::kExtCannotMake);
      return refused(dos::kAccessDenied, kExtAccessDenied);
    case ERROR_CANNOT_MAKE:
      return refused(dos::kAccessDenied, dos::kExtCannotMake);
    case ERROR_HANDLE_EOF:
    case ERROR_BROKEN_PIPE:
      // The host's read turns kEnd into a successful read of 0 bytes, so a pipe whose writer has
      // gone looks like the end of a file.
      if (op == Op::kRead) return Failure{Failure::Kind::kEnd, 0, 0, 0};
      return refused(dos::kAccessDenied, kExtAccessDenied);
    // The conditions DOS reports through its critical-error handler.
    case ERROR_WRITE_PROTECT:
      return critical(dos::kCritWriteProtect);
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return critical(dos::kCritUnknownUnit);
    case ERROR_NOT_READY:
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return critical(dos::kCritNotReady);
    case ERROR_CRC:
      return critical(kCritDataError);
    case ERROR_SEEK:
      return critical(kCritSeekError);
    case ERROR_NOT_DOS_DISK:
    case ERROR_UNRECOGNIZED_MEDIA:
      return critical(dos::kCritBadMedia);
    case ERROR_SECTOR_NOT_FOUND:
      return critical(kCritSectorNotFound);
    case ERROR_OUT_OF_PAPER:
      return critical(dos::kCritOutOfPaper);
    case ERROR_WRITE_FAULT:
      return critical(dos::kCritWriteFault);
    case ERROR_READ_FAULT:
      return critical(kCritReadFault);
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_DISK_OPERATION_FAILED:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return critical(dos::kCritGeneralFailure);
    case ERROR_WRONG_DISK:
    case ERROR_MEDIA_CHANGED:
      return critical(kCritBadDiskChange);
    default:
      // ERROR_ACCESS_DENIED and every error without a closer answer.
      return refused(dos::kAccessDenied, kExtAccessDenied);
  }
}

}  // namespace win32
