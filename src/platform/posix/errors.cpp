/*
 * Sorts a host errno into a retry, a refusal with a DOS error code, a short write or a critical
 * error, in one switch that keeps no state.
 */
#include "platform/posix/errors.h"

#include <cerrno>

#include "platform/dos.h"

namespace posix {

Failure classify(int error, Op op) {
  switch (error) {
    case EINTR:
      return Failure{Failure::Kind::kRetry, 0, 0, 0};
    case ENOENT:
      return refused(dos::kFileNotFound);
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return refused(dos::kPathNotFound);
    case EACCES:
    case EPERM:
    case EISDIR:
      return refused(dos::kAccessDenied, kExtAccessDenied);
    case ETXTBSY:
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, as on Linux, a second label for it would not compile.
    case EWOULDBLOCK:
#endif
      return refused(dos::kAccessDenied, dos::kExtSharingViolation);
    case EMFILE:
    case ENFILE:
      return refused(dos::kTooManyOpenFiles);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // The only group where the operation matters: ENOSPC is a short write for kWrite,
      // kExtCannotMake for kCreate and plain access denied otherwise.
      if (op == Op::kWrite) return Failure{Failure::Kind::kShortWrite, 0, 0, 0};
      if (op == Op::kCreate) return refused(dos::kAccessDenied, dos::kExtCannotMake);
      return refused(dos::kAccessDenied, kExtAccessDenied);
    case EROFS:
      return Failure{Failure::Kind::kCritical, 0, 0, dos::kCritWriteProtect};
    case ENOMEDIUM:
      return Failure{Failure::Kind::kCritical, 0, 0, dos::kCritNotReady};
    case EIO:
      return Failure{Failure::Kind::kCritical, 0, 0, dos::kCritGeneralFailure};
    case ENXIO:
    case ENODEV:
      return Failure{Failure::Kind::kCritical, 0, 0, dos::kCritUnknownUnit};
    case EBADF:
      return refused(dos::kInvalidHandle);
    // Any number not listed, such as EINVAL, is refused as access denied, so every errno gets an
    // answer.
    default:
      return refused(dos::kAccessDenied, kExtAccessDenied);
  }
}

}  // namespace posix
