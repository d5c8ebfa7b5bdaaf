#include "platform/posix/rewrite.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/hosted/rewrite.h"
#include "platform/posix/commit.h"
#include "platform/posix/locks.h"
#include "platform/posix/metadata.h"
#include "platform/posix/process.h"

namespace posix {

using hosted::failed;
using hosted::Outcome;
using hosted::RewriteStart;
using rewrite::Record;

namespace {

// The records, which the ending walks.
struct Pool {
  Record records[rewrite::kRewrites];
};
alignas(4096) Pool pool;

// The signals that end the run are held while a private file comes into
// being or goes, so that a signal handler knows exactly which exist. Where
// no handler is set, they stay held as long as a private file exists, and
// its removal lets them through again.
bool any_live() {
  for (const Record& r : pool.records) {
    if (r.live != 0) return true;
  }
  return false;
}

void settle_signals() {
  if (process::armed() || !any_live()) commit::let_go();
}

Outcome ok(uint64_t value = 0) {
  return hosted::done(value);
}

Outcome failure(int error, Op op) {
  return hosted::failed_in_rewrite(classify(error, op));
}

void close_fd(int& fd) {
  if (fd >= 0 && !locks::adopt(fd)) ::close(fd);
  fd = -1;
}

void remove_private(Record& r) {
  if (r.live != 0) {
    commit::hold();
    unlinkat(r.dir_fd, r.private_name, 0);
    r.live = 0;
    settle_signals();
  }
  close_fd(r.private_file);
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
    if (n == 0) {
      error = ENOSPC;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

// Flushes the private file to disk; an error number or 0.
int flush_private(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// --- the start ---

// The name of a private file: the prefix and random bytes from the system
// that no other user can guess, as letters, NUL-ended in `out` (64 bytes);
// false when the system gives none.
bool make_private_name(char* out) {
  uint8_t bytes[12];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  size_t n = std::strlen(rewrite::kPrivatePrefix);
  std::memcpy(out, rewrite::kPrivatePrefix, n);
  static constexpr char kLetters[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    out[n++] = kLetters[b >> 4];
    out[n++] = kLetters[b & 15];
  }
  out[n] = 0;
  return true;
}

// Whether a file made without a name can be given one at the commit: by
// its descriptor (a kernel from 6.10 on lets the one who opened it; before,
// only a holder of the right to search every directory, as root usually
// is), or through /proc.
bool can_name_unnamed() {
  static int known = -1;
  if (known < 0) {
    utsname u{};
    unsigned major = 0;
    unsigned minor = 0;
    if (uname(&u) == 0) {
      const char* p = u.release;
      for (; *p >= '0' && *p <= '9'; ++p) major = major * 10 + static_cast<unsigned>(*p - '0');
      if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p) minor = minor * 10 + static_cast<unsigned>(*p - '0');
      }
    }
    known = major > 6 || (major == 6 && minor >= 10) || geteuid() == 0 ||
                    access("/proc/self/fd", X_OK) == 0
                ? 1
                : 0;
  }
  return known == 1;
}

// Makes the private file: where the file system allows, without a name, so
// that nothing of it is left however the run ends before the commit; else
// by a name of random bytes, made anew while one exists. An error number
// or 0.
int make_private(Record& r) {
  r.unnamed = false;
  if (can_name_unnamed()) {
    do {
      r.private_file = openat(r.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (r.private_file < 0 && errno == EINTR);
    if (r.private_file >= 0) {
      r.unnamed = true;
      return 0;
    }
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!make_private_name(r.private_name)) return EACCES;
    int error = 0;
    commit::hold();
    r.private_file =
        openat(r.dir_fd, r.private_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (r.private_file >= 0) {
      r.live = 1;
    } else {
      error = errno;
    }
    settle_signals();
    if (r.private_file >= 0) return 0;
    if (error != EEXIST && error != EINTR) return error;
  }
  return EEXIST;
}

// Gives the private file made without a name a name of random bytes, made
// anew while one exists. An error number or 0.
int name_private(Record& r) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!make_private_name(r.private_name)) return EACCES;
    commit::hold();
    int done = linkat(r.private_file, "", r.dir_fd, r.private_name, AT_EMPTY_PATH);
    if (done != 0 && (errno == ENOENT || errno == EPERM)) {
      // A kernel that names an open file only for a holder of the right to
      // search every directory: through /proc.
      char self[32];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", r.private_file);
      done = linkat(AT_FDCWD, self, r.dir_fd, r.private_name, AT_SYMLINK_FOLLOW);
    }
    const int error = done == 0 ? 0 : errno;
    if (done == 0) {
      r.live = 1;
      r.unnamed = false;
    }
    settle_signals();
    if (done == 0) return 0;
    if (error != EEXIST && error != EINTR) return error;
  }
  return EEXIST;
}

// The rewrite goes on in place. From here on the file is changing, so
// signals are held.
RewriteStart go_in_place(Record& r) {
  remove_private(r);
  commit::begin();
  return RewriteStart{RewriteStart::Kind::kInPlace, {}};
}

// A rename the kernel refuses with EBUSY (the target is a mount point of its
// own that could not be told beforehand): the private file goes, and what it
// holds is written over the target in place.
Outcome copy_in_place(Record& r, bool& unconfirmed) {
  if (r.live != 0) {
    unlinkat(r.dir_fd, r.private_name, 0);
    r.live = 0;
  }
  uint64_t end = 0;
  static uint8_t block[4096];
  int error = 0;
  if (lseek(r.private_file, 0, SEEK_SET) != 0 || lseek(r.target, 0, SEEK_SET) != 0) {
    error = errno;
  }
  while (error == 0) {
    const ssize_t n = ::read(r.private_file, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    const uint32_t wrote = write_all(r.target, block, static_cast<uint32_t>(n), error);
    if (wrote > 0) commit::Window::mark_changed();
    end += wrote;
  }
  Rewrites rewrites;
  if (error != 0) {
    // As a failure while writing in place leaves it: cut where it stopped.
    (void)rewrites.truncate(r.target, end);
    return failure(error, Op::kClose);
  }
  return dos::end_in_place(rewrites, r, r.target, end, unconfirmed);
}

bool denied(int error) {
  return error == EACCES || error == EPERM;
}

}  // namespace

RewriteStart Rewrites::start(Record& r) {
  // The target's owner, mode and links as the open found them.
  const struct stat& st = r.target_stat;
  if (st.st_nlink > 1) return go_in_place(r);

  // The name must still be the file that was opened: a rename must replace
  // exactly that file. A directory that may be entered but not read cannot
  // be flushed after a rename: the file is written in place there.
  const int dir_flags = fcntl(r.dir_fd, F_GETFL);
  if (dir_flags < 0 || (dir_flags & O_PATH) != 0) return go_in_place(r);
  metadata::Entry named{};
  if (const int e = metadata::look_at_entry(r.dir_fd, r.target_name, named); e != 0) {
    return hosted::stop(failure(e, Op::kWrite));
  }
  if (!S_ISREG(named.mode) || named.dev != st.st_dev || named.ino != st.st_ino) {
    return hosted::stop(failed(refused(dos::kAccessDenied, kExtAccessDenied)));
  }
  // Where a rename cannot replace the file, or the private file could not
  // go again, in place is chosen before anything is made.
  if (named.mount_point || metadata::append_only(r.dir_fd)) return go_in_place(r);

  if (const int e = make_private(r); e != 0) {
    if (denied(e)) return go_in_place(r);
    if (e == EEXIST) return hosted::stop(failed(refused(dos::kAccessDenied, kExtAccessDenied)));
    return hosted::stop(failure(e, Op::kWrite));
  }

  if (fchown(r.private_file, st.st_uid, st.st_gid) != 0) {
    if (denied(errno) || errno == EINVAL) return go_in_place(r);
    return hosted::stop(failure(errno, Op::kWrite));
  }
  if (const int e = metadata::give_attributes(r.target, r.private_file, r.no_attributes); e != 0) {
    if (e == EIO) return hosted::stop(failure(e, Op::kWrite));
    return go_in_place(r);
  }
  if (!metadata::give_flags(r.target, r.private_file) ||
      !metadata::give_project(r.target, r.private_file)) {
    return go_in_place(r);
  }
  return RewriteStart{RewriteStart::Kind::kPrivate, {}};
}

// In place, a write by anyone without the right to keep them clears the
// set-id bits; the owner may set them again. A failure leaves the mode as
// the kernel made it: the bits were not the user's to keep.
bool Rewrites::give_back(Record& r) {
  struct stat now {};
  const mode_t mode = r.target_stat.st_mode & 07777;
  return fstat(r.target, &now) == 0 && (now.st_mode & 07777) != mode && fchmod(r.target, mode) == 0;
}

void Rewrites::release(Record& r) {
  remove_private(r);
  close_fd(r.target);
  r.used = false;
}

Record* rewrite::begin(int fd, int directory, const char* name, const struct stat& st) {
  if (directory < 0 || std::strlen(name) > NAME_MAX) return nullptr;
  for (int i = 0; i < rewrite::kRewrites; ++i) {
    Record& r = pool.records[i];
    if (r.used) continue;
    r.used = true;
    r.live = 0;
    r.target = fd;
    r.target_stat = st;
    r.dir_fd = directory;
    std::strcpy(r.target_name, name);
    r.private_file = -1;
    r.no_attributes = false;
    r.exchanged = false;
    r.unnamed = false;
    r.private_name[0] = 0;
    return &r;
  }
  return nullptr;
}

bool Rewrites::identify_named(Record& r, hosted::FileSeen& seen) {
  struct stat st {};
  // The private file's directory holds the target (a link followed); in
  // place, the name as the open found it.
  const char* name = r.exchanged ? r.private_name : r.target_name;
  if (fstatat(r.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  seen.volume = st.st_dev;
  seen.file = st.st_ino;
  seen.size = static_cast<uint64_t>(st.st_size);
  seen.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  seen.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  seen.owner = st.st_uid;
  return true;
}

Outcome Rewrites::finish(Record& r, const hosted::CommitCheck& check, bool& unconfirmed) {
  // The private file gets the target's mode (the owner was given at the
  // start, so set-id bits survive) and its attributes again, since a write
  // may have taken some away; then it is flushed and takes the target's
  // place. Where neither had attributes at the start, the private file has
  // none either (a write only takes them away), and neither is asked again:
  // the attributes carried are those the target had when the rewrite began,
  // as its bytes are.
  int error = 0;
  bool none = false;
  if (fchmod(r.private_file, r.target_stat.st_mode & 07777) != 0) {
    error = errno;
  } else {
    if (!r.no_attributes) error = metadata::give_attributes(r.target, r.private_file, none);
    if (error == 0) error = flush_private(r.private_file);
  }
  // The private file made without a name is named only now, ready, so that
  // a kill can leave it behind only from here to the exchange.
  if (error == 0 && r.unnamed) error = name_private(r);
  if (error != 0) {
    const Outcome why = error == EEXIST ? failed(refused(dos::kAccessDenied, kExtAccessDenied))
                                        : failure(error, Op::kClose);
    release(r);
    return why;
  }
  // A signal held while the private file was made ready ends the run here,
  // before anything has changed. From the rename on, signals are held: the
  // status must say what the file holds.
  if (const int s = commit::held_signal(); s != 0) {
    rewrite::remove_private_files();
    process::end_for_signal(s);
  }
  commit::begin();
  // The last look, as close to the rename as it can come: the name still
  // names the file read, unchanged since.
  if (!check()) {
    release(r);
    return failed(hosted::kChangedSinceRead);
  }
  // Where the file system can exchange two names at once, the private file
  // takes the name that way: a name that names nothing by now (the file
  // moved away) is not made again, and what it named, then under the
  // private name, must be the file read, unchanged, or the exchange is
  // undone.
  int moved = renameat2(r.dir_fd, r.private_name, r.dir_fd, r.target_name, RENAME_EXCHANGE);
  int left = 0;  // why the file read could not go from under the private name
  if (moved == 0) {
    r.exchanged = true;
    if (!check(true) &&
        renameat2(r.dir_fd, r.private_name, r.dir_fd, r.target_name, RENAME_EXCHANGE) == 0) {
      r.exchanged = false;
      release(r);
      return failed(hosted::kChangedSinceRead);
    }
    // The file read, no longer named; where it cannot go, it stays under the
    // private name and the run says so.
    if (unlinkat(r.dir_fd, r.private_name, 0) != 0) {
      const int why = errno;
      struct stat still {};
      if (fstatat(r.dir_fd, r.private_name, &still, AT_SYMLINK_NOFOLLOW) == 0) left = why;
    }
    r.live = 0;
  } else if (errno == ENOENT) {
    release(r);
    return failed(hosted::kChangedSinceRead);
  } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    moved = renameat(r.dir_fd, r.private_name, r.dir_fd, r.target_name);
  }
  if (moved == 0) {
    r.live = 0;
    commit::Window::mark_changed();
  } else if (errno == EBUSY) {
    const Outcome out = copy_in_place(r, unconfirmed);
    release(r);
    return out;
  } else {
    const Outcome why = failure(errno, Op::kClose);
    release(r);
    return why;
  }
  Outcome out = ok();
  while (fsync(r.dir_fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) break;
    unconfirmed = true;
    out = failure(errno, Op::kClose);
    break;
  }
  if (!out.failed && left != 0) {
    unconfirmed = true;
    out = failure(left, Op::kClose);
  }
  release(r);
  return out;
}

void rewrite::remove_private_files() noexcept {
  for (Record& r : pool.records) {
    if (r.live != 0) {
      unlinkat(r.dir_fd, r.private_name, 0);
      r.live = 0;
    }
  }
}

}  // namespace posix
