#include "platform/posix/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace posix::locks {
namespace {

constexpr int kPauseMs = 10;
int wait_ms = kWaitMs;

struct Held {
  bool used;
  bool exclusive;  // the flock lock is exclusive
  bool records;    // a shared record lock of the run's own is held on `fd` too
  dev_t dev;
  ino_t ino;
  int fd;      // the descriptor the lock was taken on: the one the file was opened through
  bool owned;  // `fd` is the lock's own, its handle closed; otherwise the handle's
};
// A run opens one file, at most a few.
Held held[4];

Held* find(dev_t dev, ino_t ino) {
  for (Held& h : held) {
    if (h.used && h.dev == dev && h.ino == ino) return &h;
  }
  return nullptr;
}

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Gives up the locks that `h` holds, but not its descriptor, which may still
// be a handle's.
void unlock(Held& h) {
  if (h.records) {
    struct flock none = whole_file(F_UNLCK);
    fcntl(h.fd, F_OFD_SETLK, &none);
    h.records = false;
  }
  flock(h.fd, LOCK_UN);
}

void release(Held& h) {
  if (h.fd >= 0) {
    unlock(h);
    if (h.owned) ::close(h.fd);
  }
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

// The outcome of one try.
enum class Try { kLocked, kBusy, kNeedsWrite, kFailed };

// Takes the flock lock on `h.fd`, and beside it, on a descriptor that only
// reads, a shared record lock: a record lock beside a flock lock on one open
// file is safe only where flock locks are not kept as record locks, and a
// flock lock taken on a descriptor that only reads shows that they are not.
Try lock(Held& h, bool reads_only, bool shared) {
  int done = 0;
  do {
    done = flock(h.fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (done != 0 && errno == EINTR);
  if (done != 0) {
    if (errno == EWOULDBLOCK) return Try::kBusy;
    // A file system that keeps flock locks as record locks: an exclusive one
    // needs write access.
    if (errno == EBADF && reads_only && !shared) return Try::kNeedsWrite;
    return Try::kFailed;
  }
  h.exclusive = !shared;
  if (!reads_only || shared) return Try::kLocked;
  struct flock mine = whole_file(F_RDLCK);
  if (fcntl(h.fd, F_OFD_SETLK, &mine) == 0) {
    h.records = true;
    return Try::kLocked;
  }
  const int error = errno;
  // EINVAL: a kernel without open-file-description locks; others' record
  // locks are still asked about.
  if (error == EINVAL) return Try::kLocked;
  unlock(h);
  return error == EAGAIN || error == EACCES ? Try::kBusy : Try::kFailed;
}

// Whether another holder has a record lock of any kind on the file, asked
// of the run's own descriptor (a question takes no lock another could meet).
Try record_locks_of_others(const Held& h) {
  struct flock asked = whole_file(F_WRLCK);
  int done = fcntl(h.fd, F_OFD_GETLK, &asked);
  if (done != 0 && errno == EINVAL) {
    // A kernel without open-file-description locks asks as a process; the
    // run holds no lock of that kind, so every one met is another's.
    asked = whole_file(F_WRLCK);
    done = fcntl(h.fd, F_GETLK, &asked);
  }
  if (done != 0) return Try::kFailed;
  return asked.l_type == F_UNLCK ? Try::kLocked : Try::kBusy;
}

Taken taken(Try t) {
  switch (t) {
    case Try::kLocked:
      return Taken::kLocked;
    case Try::kBusy:
      return Taken::kHeld;
    case Try::kNeedsWrite:
      return Taken::kNeedsWrite;
    case Try::kFailed:
      break;
  }
  return Taken::kUnavailable;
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

Taken take(int fd, const struct stat& st, int directory, const char* entry, int access, bool shared,
           const timespec& until, bool& stale) {
  bool waited = false;
  stale = false;
  Held* h = find(st.st_dev, st.st_ino);
  // A shared lock gives way to an exclusive one.
  if (h != nullptr && !shared && !h->exclusive) release(*h);
  h = find(st.st_dev, st.st_ino);
  const bool fresh = h == nullptr;
  if (fresh) {
    for (Held& free : held) {
      if (!free.used) {
        h = &free;
        break;
      }
    }
    if (h == nullptr) return Taken::kNoRoom;
    // The lock is taken on the open's own descriptor, no second one: when
    // its handle closes, the lock keeps it (adopt).
    *h = Held{true, false, false, st.st_dev, st.st_ino, fd, false};
  }
  for (;;) {
    Try t = fresh ? lock(*h, access == O_RDONLY, shared) : Try::kLocked;
    if (t == Try::kLocked) {
      t = record_locks_of_others(*h);
      if (t != Try::kLocked && fresh) unlock(*h);
    }
    if (t == Try::kLocked) break;
    if (t != Try::kBusy || !pause_until(until)) {
      if (fresh) release(*h);
      return taken(t);
    }
    waited = true;
  }
  // The lock held since an earlier open, met at once: no other run can have
  // replaced or changed the file meanwhile.
  if (!fresh && !waited) return Taken::kLocked;
  stale = true;
  // Another run may have replaced the file under its name before the lock
  // was taken, or during a wait. The entry is looked at where the open found
  // it, a link not followed: the open itself follows none there.
  struct stat named {};
  if (fstatat(directory, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    release(*h);
    return Taken::kReplaced;
  }
  return Taken::kLocked;
}

void set_wait(int ms) {
  wait_ms = ms;
}

bool adopt(int fd) {
  for (Held& h : held) {
    if (h.used && h.fd == fd && !h.owned) {
      h.owned = true;
      return true;
    }
  }
  return false;
}

void release_all() {
  for (Held& h : held) {
    if (h.used) release(h);
  }
}

}  // namespace posix::locks
