// What a descriptor does for a DOS handle on a POSIX host: the OS layer's
// handle calls, each its system call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/dos.h"
#include "platform/hosted/failure.h"
#include "platform/posix/errors.h"
#include "platform/posix/locks.h"
#include "platform/posix/room.h"
#include "platform/posix/terminal.h"

namespace posix {

struct Handles {
  // A DOS handle is the descriptor's own number.
  using Native = int;

  static int descriptor(int fd) { return fd; }

  static hosted::Outcome read(int fd, uint8_t* buffer, uint16_t count, bool character) {
    // A late cursor answer is not taken for input.
    if (character) terminal::settle();
    for (;;) {
      const ssize_t n = ::read(fd, buffer, count);
      if (n >= 0) return hosted::done(static_cast<uint64_t>(n));
      const Failure f = classify(errno, Op::kRead);
      if (f.kind != Failure::Kind::kRetry) return hosted::failed(f);
    }
  }

  static hosted::Outcome write(int fd, const uint8_t* bytes, uint16_t count) {
    uint16_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd, bytes + done, count - done);
      if (n < 0) {
        const Failure f = classify(errno, Op::kWrite);
        if (f.kind == Failure::Kind::kRetry) continue;
        return hosted::failed(f, done);
      }
      if (n == 0) return hosted::failed(Failure{Failure::Kind::kShortWrite, 0, 0, 0}, done);
      done = static_cast<uint16_t>(done + n);
    }
    return hosted::done(done);
  }

  // Room for the file to end at `end`, taken before a byte of it is written
  // (room.h).
  static hosted::Outcome reserve(int fd, uint64_t end) {
    if (const int e = room::take(fd, end); e != 0) return hosted::failed(classify(e, Op::kWrite));
    return hosted::done();
  }

  static hosted::Outcome truncate(int fd, uint64_t size) {
    while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return hosted::failed(classify(errno, Op::kWrite));
    }
    return hosted::done();
  }

  static hosted::Outcome seek(int fd, uint8_t origin, int64_t offset) {
    const int whence = origin == dos::kSeekStart     ? SEEK_SET
                       : origin == dos::kSeekCurrent ? SEEK_CUR
                                                     : SEEK_END;
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0) return hosted::failed(classify(errno, Op::kOther));
    return hosted::done(static_cast<uint64_t>(at));
  }

  // Done also where the file system cannot flush.
  static hosted::Outcome flush(int fd) {
    while (fsync(fd) != 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == EROFS) return hosted::done();
      return hosted::failed(classify(errno, Op::kClose));
    }
    return hosted::done();
  }

  static hosted::Outcome size(int fd) {
    struct stat now {};
    if (fstat(fd, &now) != 0) return hosted::failed(classify(errno, Op::kOther));
    return hosted::done(static_cast<uint64_t>(now.st_size));
  }

  static hosted::Outcome close(int& fd) {
    if (locks::adopt(fd)) return hosted::done();  // the lock's from now on
    if (::close(fd) != 0 && errno != EINTR) return hosted::failed(classify(errno, Op::kClose));
    return hosted::done();
  }
};

}  // namespace posix
