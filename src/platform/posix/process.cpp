#include "platform/posix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/hosted/command_tail.h"

namespace posix::process {
namespace {

constexpr int kTimeoutMs = 1000;
bool dropped = false;

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether a standard handle is a pipe or a socket, asked once per handle.
bool is_stream(int fd) {
  static int8_t known[3] = {-1, -1, -1};
  if (fd >= 0 && fd <= 2 && known[fd] >= 0) return known[fd] != 0;
  struct stat st {};
  const bool stream = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  if (fd >= 0 && fd <= 2) known[fd] = stream ? 1 : 0;
  return stream;
}

}  // namespace

bool fill_standard_handles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", O_RDWR);
    if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);
    if (got != fd) {
      if (got >= 0) close(got);
      return false;
    }
  }
  return true;
}

uint8_t build_tail(int argc, char** argv, uint8_t* tail) {
  // One byte past the limit is enough to tell that the tail does not fit.
  constexpr size_t kOver = hosted::kTailLimit + 1;
  size_t n = 0;
  for (int i = 1; i < argc && n < kOver; ++i) {
    tail[n++] = ' ';
    for (const char* a = argv[i]; *a != 0 && n < kOver; ++a) tail[n++] = static_cast<uint8_t>(*a);
  }
  return hosted::finish_tail(tail, n);
}

bool build_environment(char** envp, uint8_t* block, size_t size, size_t room) {
  if (room > size) room = size;
  size_t whole = 0;       // what the whole block would hold of the entries counted so far
  char** counted = envp;  // the first entry not yet counted
  size_t n = 0;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    if (!(entry[0] == 'N' && entry[1] == 'O' && entry[2] == '8' && entry[3] == '7' &&
          entry[4] == '=')) {
      continue;
    }
    // Whether the whole block would have held it: every entry up to it is
    // counted, the way a copy of them all would have been cut.
    size_t length = 0;
    for (; counted <= e; ++counted) {
      length = std::strlen(*counted);
      if (length == 0) continue;
      if (whole + length + 2 > size) {
        block[n] = 0;
        return true;
      }
      whole += length + 1;
    }
    if (n + length + 2 > room) return false;
    std::memcpy(block + n, entry, length + 1);
    n += length + 1;
  }
  block[n] = 0;
  return true;
}

size_t write_console(int fd, const uint8_t* bytes, size_t count) {
  if (dropped) return 0;
  // A pipe or a socket is written only when it has room for the next piece,
  // so that a reader who never reads cannot hold the run.
  const bool stream = is_stream(fd);
  const int64_t deadline = now_ms() + kTimeoutMs;
  size_t done = 0;
  while (done < count) {
    size_t piece = count - done;
    if (stream) {
      if (piece > PIPE_BUF) piece = PIPE_BUF;
      pollfd p{fd, POLLOUT, 0};
      const int64_t left = deadline - now_ms();
      const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        dropped = true;
        break;
      }
    }
    const ssize_t n = write(fd, bytes + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && stream) continue;
      dropped = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool console_dropped() {
  return dropped;
}

}  // namespace posix::process
