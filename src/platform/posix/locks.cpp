#include "platform/posix/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace posix::locks {
namespace {

constexpr int kPauseMs = 10;
int wait_ms = kWaitMs;

struct Held {
  bool used;
  bool exclusive;
  bool flocked;  // the kernel's list showed another's flock lock on the file when last read
  dev_t dev;
  ino_t ino;
  int fd;  // -1 where the file system keeps no record locks
};
// A run opens one file, at most a few.
Held held[4];

Held* find(dev_t dev, ino_t ino) {
  for (Held& h : held) {
    if (h.used && h.dev == dev && h.ino == ino) return &h;
  }
  return nullptr;
}

void release(Held& h) {
  if (h.fd >= 0) ::close(h.fd);
  h = Held{};
}

bool after(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Waits a moment; false when the wait has run out.
bool pause_until(const timespec& until) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (!after(until, now)) return false;
  const timespec pause{0, kPauseMs * 1000000L};
  nanosleep(&pause, nullptr);
  return true;
}

// A descriptor of the run's own on the open file `fd` (device `dev`, inode
// `ino`), with write access where the user may write it (so that the lock
// can be exclusive), and whether it has it.
int lock_descriptor(int fd, bool writing, dev_t dev, ino_t ino, bool& exclusive) {
  exclusive = true;
  if (writing) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The same file opened again through its descriptor, never through its
  // name, which may name another file by now.
  char self[40] = "/proc/self/fd/";
  char* end = self + std::strlen(self);
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  while (n > 0) *end++ = digits[--n];
  *end = 0;
  int got = -1;
  do {
    got = ::open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got >= 0) {
    struct stat a {};
    if (fstat(got, &a) == 0 && a.st_dev == dev && a.st_ino == ino) return got;
    ::close(got);
  }
  exclusive = false;
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The outcome of one try at the run's own lock.
enum class Try { kLocked, kBusy, kFailed };

Try try_lock(int fd, bool writing, dev_t dev, ino_t ino) {
  Held* slot = nullptr;
  for (Held& h : held) {
    if (!h.used) {
      slot = &h;
      break;
    }
  }
  if (slot == nullptr) return Try::kFailed;
  bool exclusive = true;
  const int lfd = lock_descriptor(fd, writing, dev, ino, exclusive);
  if (lfd < 0) return Try::kFailed;
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(lfd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    ::close(lfd);
    if (error == EAGAIN || error == EACCES) return Try::kBusy;
    // A file system that keeps no record locks: nothing to hold, nothing
    // another holder could have taken.
    *slot = Held{true, true, false, dev, ino, -1};
    return Try::kLocked;
  }
  *slot = Held{true, exclusive, false, dev, ino, lfd};
  return Try::kLocked;
}

// --- the kernel's list of locks ---

// What a line of the list tells of the file.
enum class Line { kNone, kReadLock, kWriteLock };

// Whether a line of the list is a flock lock held on the file, and which.
Line flock_on(const char* line, unsigned major_number, unsigned minor_number,
              unsigned long long inode) {
  // "N: FLOCK  ADVISORY  WRITE 1234 fe:00:123456 0 EOF"; a waiter's line
  // has "->" after the number and holds nothing. Read by hand: the C
  // library's scanning costs thousands of instructions a line.
  const char* p = std::strchr(line, ':');
  if (p == nullptr) return Line::kNone;
  ++p;
  // The next blank-separated word: where it starts, and its length.
  const auto word = [&p](const char*& start) {
    while (*p == ' ' || *p == '\t') ++p;
    start = p;
    while (*p != 0 && *p != ' ' && *p != '\t') ++p;
    return static_cast<size_t>(p - start);
  };
  const auto is = [](const char* w, size_t n, const char* text) {
    return std::strlen(text) == n && std::memcmp(w, text, n) == 0;
  };
  const char* w = nullptr;
  size_t n = word(w);  // the kind
  if (!is(w, n, "FLOCK")) return Line::kNone;
  n = word(w);  // the advice
  if (n == 0) return Line::kNone;
  n = word(w);  // the type
  const bool write_lock = is(w, n, "WRITE");
  if (n == 0) return Line::kNone;
  n = word(w);                                                 // the process number
  if (n == 0 || w[0] < '0' || w[0] > '9') return Line::kNone;  // "->": a waiter
  n = word(w);                                                 // major:minor:inode
  unsigned long long parts[3] = {};
  int part = 0;
  bool digits = false;
  for (size_t i = 0; i < n && part < 3; ++i) {
    const char c = w[i];
    const int base = part < 2 ? 16 : 10;
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c == ':' && part < 2 && digits) {
      ++part;
      digits = false;
      continue;
    }
    if (d < 0) return Line::kNone;
    parts[part] = parts[part] * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    digits = true;
  }
  if (part != 2 || !digits) return Line::kNone;
  if (parts[0] != major_number || parts[1] != minor_number || parts[2] != inode) return Line::kNone;
  return write_lock ? Line::kWriteLock : Line::kReadLock;
}

// Another program's flock locks on the file, from the kernel's list: none,
// a read lock (which stands against an open for writing) or a write lock
// (against any open). The run itself takes none, so every one found is
// another's.
Line flocks_of_others(dev_t dev, ino_t ino) {
  int fd = -1;
  do {
    fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Line::kNone;
  const unsigned ma = major(dev);
  const unsigned mi = minor(dev);
  const auto inode = static_cast<unsigned long long>(ino);
  // Large enough that the list comes in one read, whatever else the system
  // holds, so a run makes the same calls each time.
  static char buffer[65536];
  size_t kept = 0;
  Line found = Line::kNone;
  for (;;) {
    const size_t room = sizeof buffer - 1 - kept;
    const ssize_t n = ::read(fd, buffer + kept, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept += static_cast<size_t>(n);
    buffer[kept] = 0;
    char* start = buffer;
    for (char* end = std::strchr(start, '\n'); end != nullptr; end = std::strchr(start, '\n')) {
      *end = 0;
      const Line l = flock_on(start, ma, mi, inode);
      if (l > found) found = l;
      start = end + 1;
    }
    kept = static_cast<size_t>(buffer + kept - start);
    // A line that fills the whole buffer is no line of this list.
    if (kept == sizeof buffer - 1) kept = 0;
    std::memmove(buffer, start, kept);
    // The kernel hands the list out whole up to the room given: a shorter
    // answer was its end, and no further read is made (so a run makes the
    // same calls whether the list is empty or not).
    if (found == Line::kWriteLock || static_cast<size_t>(n) < room) break;
  }
  ::close(fd);
  return found;
}

}  // namespace

timespec deadline() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += wait_ms / 1000;
  t.tv_nsec += (wait_ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

Taken take(int fd, const struct stat& st, const char* path, bool writing, const timespec& until,
           bool& waited) {
  waited = false;
  for (;;) {
    Held* h = find(st.st_dev, st.st_ino);
    // A shared lock, taken where the file could not be written, is given up
    // for an exclusive one once the run may write it.
    if (h != nullptr && writing && !h->exclusive) {
      release(*h);
      h = nullptr;
    }
    bool ready = h != nullptr;
    const bool fresh = !ready;
    if (fresh) {
      const Try t = try_lock(fd, writing, st.st_dev, st.st_ino);
      if (t == Try::kFailed) return Taken::kNoRoom;
      ready = t == Try::kLocked;
      if (ready) h = find(st.st_dev, st.st_ino);
    }
    // The list is read when the lock is taken, and again only when it then
    // showed another's lock on the file (or while waiting): a run that
    // reads and then writes reads it once.
    if (ready && (fresh || waited || h->flocked)) {
      const Line l = flocks_of_others(st.st_dev, st.st_ino);
      h->flocked = l != Line::kNone;
      ready = l == Line::kNone || (!writing && l == Line::kReadLock);
    }
    if (ready) {
      // The lock held since an earlier open, met at once: no other run can
      // have replaced the file meanwhile.
      if (!fresh && !waited) return Taken::kLocked;
      break;
    }
    if (!pause_until(until)) return Taken::kHeld;
    waited = true;
  }
  // Another run may have replaced the file under its name before the lock
  // was taken, or during a wait.
  struct stat named {};
  if (stat(path, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    if (Held* h = find(st.st_dev, st.st_ino); h != nullptr) release(*h);
    return Taken::kReplaced;
  }
  return Taken::kLocked;
}

void set_wait(int ms) {
  wait_ms = ms;
}

void release_all() {
  for (Held& h : held) {
    if (h.used) release(h);
  }
}

}  // namespace posix::locks
