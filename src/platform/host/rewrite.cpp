/*
 * Replaces a file's contents through a private file in the same directory, which takes the
 * target's name by a rename at the close. begin takes a slot from a fixed pool, and the first
 * write of no bytes starts the rewrite; later writes go to the private file. Where a private file
 * cannot stand in for the target, the target itself is cut and written in place. The first failed
 * write or start poisons the slot, so later writes repeat that failure, and close then gives the
 * slot back. A signal handler can remove the private files through the pool's live flags.
 */
#include "platform/host/rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace host::rewrite {

// One file being rewritten. The names are fixed arrays, so a signal handler can read them without
// touching the heap. The slot owns its three descriptors, and -1 marks one that is not open.
struct Rewrite {
  bool used = false;
  volatile sig_atomic_t live = 0;  // the private file exists and is ours to remove
  int target_fd = -1;
  int dir_fd = -1;
  int private_fd = -1;
  bool started = false;
  bool in_place = false;
  bool poisoned = false;
  Result poison{};
  struct stat target_stat {};
  char path[PATH_MAX] = {};
  char target_name[NAME_MAX + 1] = {};
  char private_name[64] = {};
};

namespace {

constexpr int kRewrites = 4;
Rewrite pool[kRewrites];
unsigned counter = 0;

// Holds back the signals that end the run while a private file comes into
// being or goes, so that the signal handler knows exactly which exist.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  // The earlier mask comes back, not an empty one, so signals the caller had blocked stay blocked.
  // One that arrived meanwhile is delivered here, when live and the directory agree again.
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_{};
};

Result ok(uint32_t value) {
  Result r;
  r.value = value;
  return r;
}

Result failure(int error, Op op) {
  Result r;
  r.failed = true;
  r.failure = classify(error, op);
  // An interrupted call is not handed back to be repeated: the caller gets a final refusal.
  if (r.failure.kind == Failure::Kind::kRetry) r.failure = refused(dos::kAccessDenied, 5);
  return r;
}

Result failure(const Failure& f) {
  Result r;
  r.failed = true;
  r.failure = f;
  return r;
}

// The stored value is 0 because later writes move no bytes; only the write that failed reports its
// partial count.
Result& poison(Rewrite& r, const Result& why) {
  r.poisoned = true;
  r.poison = why;
  r.poison.value = 0;
  return r.poison;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The directory descriptor must still be open, since the private name is relative to it.
void remove_private(Rewrite& r) {
  if (r.live != 0) {
    SignalsHeld held;
    unlinkat(r.dir_fd, r.private_name, 0);
    r.live = 0;
  }
  close_fd(r.private_fd);
}

// Ends the slot's use and closes the target's descriptor too; begin may hand the slot out again,
// so the caller must drop its reference.
void release(Rewrite& r) {
  remove_private(r);
  close_fd(r.dir_fd);
  close_fd(r.target_fd);
  r = Rewrite{};
}

// Before the start, and in place, reads as the target; only a started private rewrite has its own
// file.
int active_fd(const Rewrite& r) {
  return r.started && !r.in_place ? r.private_fd : r.target_fd;
}

// Writes all of `count` bytes; the bytes written, and the error that stopped
// it (0 when none).
uint32_t write_all(int fd, const uint8_t* bytes, uint32_t count, int& error) {
  uint32_t done = 0;
  error = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // A write that takes nothing and gives no error would loop for ever, so it counts as a full
    // disk.
    if (n == 0) {
      error = ENOSPC;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int cut_at_position(int fd) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return errno;
  while (ftruncate(fd, at) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// --- extended attributes ---

bool not_supported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP;
}

// The names of the attributes of `fd`, NUL-separated; an error number or 0.
int list_attributes(int fd, std::vector<char>& names) {
  // The size is asked first and the list fetched after; if the list grew in between, ERANGE sends
  // the loop round again. A file system without attributes counts as an empty list.
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (not_supported(errno)) {
        names.clear();
        return 0;
      }
      return errno;
    }
    names.resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// The value of one attribute; ENODATA when it has none.
int attribute_value(int fd, const char* name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<size_t>(size));
    // An empty value is a valid one. It returns here because a fetch with size 0 would only ask
    // for the size again.
    if (size == 0) return 0;
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

bool listed(const std::vector<char>& names, const char* name) {
  // Each step passes a name and its NUL: in "user.a", "user.b" the names start at 0 and 7, and the
  // loop ends at 14.
  for (size_t i = 0; i < names.size(); i += std::strlen(names.data() + i) + 1) {
    if (std::strcmp(names.data() + i, name) == 0) return true;
  }
  return false;
}

// Makes the attributes of `to` those of `from` (ACLs among them); an error
// number or 0.
int give_attributes(int from, int to) {
  std::vector<char> from_names;
  std::vector<char> to_names;
  if (const int e = list_attributes(from, from_names); e != 0) return e;
  if (const int e = list_attributes(to, to_names); e != 0) return e;
  for (size_t i = 0; i < to_names.size(); i += std::strlen(to_names.data() + i) + 1) {
    const char* name = to_names.data() + i;
    if (listed(from_names, name)) continue;
    if (fremovexattr(to, name) != 0 && errno != ENODATA) return errno;
  }
  std::vector<char> wanted;
  std::vector<char> present;
  for (size_t i = 0; i < from_names.size(); i += std::strlen(from_names.data() + i) + 1) {
    const char* name = from_names.data() + i;
    const int e = attribute_value(from, name, wanted);
    if (e == ENODATA) continue;
    if (e != 0) return e;
    const int p = attribute_value(to, name, present);
    if (p != 0 && p != ENODATA) return p;
    // An equal value is not set again, since setting some attributes needs a privilege that the
    // process may lack even when nothing would change.
    if (p == 0 && present == wanted) continue;
    if (fsetxattr(to, name, wanted.data(), wanted.size(), 0) != 0) return errno;
  }
  return 0;
}

// --- the start ---

// The rewrite goes on in place: the target itself is cut at the position.
Result go_in_place(Rewrite& r) {
  // The private file goes first, while dir_fd is still open for the unlink. After the cut below,
  // the old bytes past the position are lost, so a later failure cannot bring them back.
  remove_private(r);
  close_fd(r.dir_fd);
  r.in_place = true;
  r.started = true;
  if (const int e = cut_at_position(r.target_fd); e != 0) return poison(r, failure(e, Op::kWrite));
  return ok(0);
}

bool denied(int error) {
  return error == EACCES || error == EPERM;
}

// Prepares the private file, or falls back to writing in place when permissions, ownership or
// attributes stand in the way. On a failure, what was opened stays in the slot until close
// releases it.
Result start(Rewrite& r) {
  struct stat& st = r.target_stat;
  if (fstat(r.target_fd, &st) != 0) return poison(r, failure(errno, Op::kWrite));
  // A rename would replace just one of the file's names and leave the other hard links on the old
  // contents.
  if (st.st_nlink > 1) return go_in_place(r);

  char resolved[PATH_MAX];
  if (realpath(r.path, resolved) == nullptr) return poison(r, failure(errno, Op::kWrite));
  char* slash = std::strrchr(resolved, '/');
  if (slash == nullptr || std::strlen(slash + 1) > NAME_MAX) {
    return poison(r, failure(refused(dos::kAccessDenied, kExtAccessDenied)));
  }
  std::strcpy(r.target_name, slash + 1);
  // "/a/b.txt" leaves "/a" as the directory, but "/b.txt" must keep its slash, or the directory
  // would be an empty name.
  if (slash == resolved) {
    slash[1] = 0;
  } else {
    *slash = 0;
  }
  do {
    r.dir_fd = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (r.dir_fd < 0 && errno == EINTR);
  if (r.dir_fd < 0) {
    if (denied(errno)) return go_in_place(r);
    return poison(r, failure(errno, Op::kWrite));
  }

  // The name must still be the file that was opened: a rename must replace
  // exactly that file.
  struct stat named {};
  if (fstatat(r.dir_fd, r.target_name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return poison(r, failure(errno, Op::kWrite));
  }
  if (!S_ISREG(named.st_mode) || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return poison(r, failure(refused(dos::kAccessDenied, kExtAccessDenied)));
  }

  // The counter gives each attempt a new name, so a leftover file with the same process id costs
  // one more turn, not a failure.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) return poison(r, failure(refused(dos::kAccessDenied, kExtAccessDenied)));
    std::snprintf(r.private_name, sizeof r.private_name, "%s%ld-%u", kPrivatePrefix,
                  static_cast<long>(getpid()), counter++);
    int error = 0;
    {
      SignalsHeld held;
      r.private_fd = openat(r.dir_fd, r.private_name,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (r.private_fd >= 0) {
        r.live = 1;
      } else {
        // Copied before SignalsHeld ends, as its sigprocmask call may change errno.
        error = errno;
      }
    }
    if (r.private_fd >= 0) break;
    if (error == EEXIST || error == EINTR) continue;
    if (denied(error)) return go_in_place(r);
    return poison(r, failure(error, Op::kWrite));
  }

  // The new file belongs to this process's user until now; if the owner cannot be matched, writing
  // in place keeps it.
  if (fchown(r.private_fd, st.st_uid, st.st_gid) != 0) {
    if (denied(errno) || errno == EINVAL) return go_in_place(r);
    return poison(r, failure(errno, Op::kWrite));
  }
  if (const int e = give_attributes(r.target_fd, r.private_fd); e != 0) {
    if (e == EIO) return poison(r, failure(e, Op::kWrite));
    return go_in_place(r);
  }
  r.started = true;
  return ok(0);
}

}  // namespace

// From here the slot owns fd. On nullptr, for a path too long or a full pool, fd is still the
// caller's.
Rewrite* begin(int fd, const char* path) {
  if (std::strlen(path) >= PATH_MAX) return nullptr;
  for (Rewrite& r : pool) {
    if (r.used) continue;
    r = Rewrite{};
    r.used = true;
    r.target_fd = fd;
    std::strcpy(r.path, path);
    return &r;
  }
  return nullptr;
}

Result write(Rewrite& r, const uint8_t* bytes, uint16_t count) {
  if (r.poisoned) return r.poison;
  if (count == 0) {
    if (!r.started) return start(r);
    if (const int e = cut_at_position(active_fd(r)); e != 0) {
      return poison(r, failure(e, Op::kWrite));
    }
    return ok(0);
  }
  int error = 0;
  const uint32_t done = write_all(active_fd(r), bytes, count, error);
  if (error == 0) return ok(done);
  Result why = failure(error, Op::kWrite);
  poison(r, why);
  // If 200 of 512 bytes went out before the disk filled, this answer carries 200 and the next
  // write's carries 0.
  why.value = done;
  return why;
}

Result move_to_end(Rewrite& r) {
  const off_t at = lseek(active_fd(r), 0, SEEK_END);
  if (at < 0 || at > static_cast<off_t>(UINT32_MAX)) {
    // The failure is built before release, whose own calls may change errno.
    const Result why = at < 0 ? failure(errno, Op::kOther)
                              : failure(refused(dos::kAccessDenied, kExtAccessDenied));
    release(r);
    return why;
  }
  return ok(static_cast<uint32_t>(at));
}

Result close(Rewrite& r) {
  // The write that failed has already reported it, so the close answers success; a target not
  // written in place keeps its name and contents.
  if (r.poisoned || !r.started) {
    release(r);
    return ok(0);
  }
  if (r.in_place) {
    Result out = ok(0);
    while (fsync(r.target_fd) != 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != EROFS) out = failure(errno, Op::kClose);
      break;
    }
    release(r);
    return out;
  }

  // The private file gets the target's mode (the owner was given at the
  // start, so set-id bits survive) and its attributes again, since a write
  // may have taken some away; then it is flushed and takes the target's
  // place.
  int error = 0;
  // The mask drops the file type: 0100644 gives 0644. Until here the private file was open to its
  // owner alone.
  if (fchmod(r.private_fd, r.target_stat.st_mode & 07777) != 0) {
    error = errno;
  } else if (const int e = give_attributes(r.target_fd, r.private_fd); e != 0) {
    error = e;
  } else {
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    while (fsync(r.private_fd) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
  }
  if (error == 0) {
    SignalsHeld held;
    if (renameat(r.dir_fd, r.private_name, r.dir_fd, r.target_name) == 0) {
      r.live = 0;
    } else {
      error = errno;
    }
  }
  if (error != 0) {
    const Result why = failure(error, Op::kClose);
    release(r);
    return why;
  }
  Result out = ok(0);
  // This makes the rename itself lasting. A failure here is reported although the new file is
  // already in place.
  while (fsync(r.dir_fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL) out = failure(errno, Op::kClose);
    break;
  }
  release(r);
  return out;
}

bool in_place(const Rewrite& r) {
  return r.in_place;
}

// Makes only unlinkat calls and flag writes, so it can run inside a signal handler; descriptors
// are left open.
void remove_private_files() noexcept {
  for (Rewrite& r : pool) {
    if (r.live != 0) {
      unlinkat(r.dir_fd, r.private_name, 0);
      r.live = 0;
    }
  }
}

}  // namespace host::rewrite
