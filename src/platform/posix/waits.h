// Waiting on the terminal's descriptors: until one is ready, and while a
// write is not taken. The drawing, the cursor question and the key wait
// share these.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace posix::waits {

// How long a write waits while the terminal takes nothing.
inline constexpr int kWriteWaitMilliseconds = 1000;

// Waits until the descriptor is ready for `events` or the time is up (-1:
// no limit); false when the time is up or the wait failed.
inline bool wait_ready(int fd, short events, int milliseconds) {
  struct pollfd p = {};
  p.fd = fd;
  p.events = events;
  int ready = 0;
  while ((ready = ::poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Writes all of it, waiting a little while the terminal takes nothing; false
// when it could not.
inline bool write_all(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_ready(fd, POLLOUT, kWriteWaitMilliseconds)) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace posix::waits
