#include "platform/posix/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform/hosted/hosted.h"
#include "platform/posix/commit.h"
#include "platform/posix/errors.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/locks.h"
#include "platform/posix/names.h"
#include "platform/posix/process.h"
#include "platform/posix/renderer.h"
#include "platform/posix/rewrite.h"
#include "platform/posix/terminal.h"

namespace posix {
namespace {

using hosted::Kind;
using hosted::Outcome;
using Opened = hosted::Opened<int, rewrite::Record>;

// The times an open is made again when the name no longer names the file it
// opened once its lock is held.
constexpr int kMostAttempts = 16;

// The device information of a regular file: drive C.
constexpr uint16_t kInfoDiskC = 0x0002;

// The controlling terminal's modes while a CON handle is in raw mode.
termios console_saved{};
termios console_raw{};  // taken again after a stop
volatile sig_atomic_t console_raw_fd = -1;
int console_raw_count = 0;

void restore_console_modes() {
  const int fd = console_raw_fd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &console_saved);
  console_raw_fd = -1;
}

extern "C" void on_ending_signal(int signal_number) {
  terminal::restore_on_signal();
  restore_console_modes();
  rewrite::remove_private_files();
  process::end_by_signal(signal_number);
}

// A stop (TSTP, TTIN, TTOU): the terminal is the shell's while the program
// is stopped; its borrowed modes are taken again when it goes on in the
// foreground.
extern "C" void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  const int raw_fd = console_raw_fd;
  terminal::give_back_for_stop();
  if (raw_fd >= 0) tcsetattr(raw_fd, TCSANOW, &console_saved);
  process::stop_here(signal_number, on_stop_signal);
  if (raw_fd >= 0 && console_raw_fd == raw_fd && tcgetpgrp(raw_fd) == getpgrp()) {
    tcsetattr(raw_fd, TCSANOW, &console_raw);
  }
  terminal::take_again_after_stop();
  errno = saved_errno;
}

bool is_null_device(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
#ifdef __linux__
  // Linux gives the null device a number of its own, the same everywhere.
  return st.st_rdev == makedev(1, 3);
#else
  // The null device's number, asked once.
  static int known = -1;
  static dev_t null_device = 0;
  if (known < 0) {
    struct stat null_st {};
    known = stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) ? 1 : 0;
    null_device = null_st.st_rdev;
  }
  return known == 1 && null_device == st.st_rdev;
#endif
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What a regular file is, as fstat found it just after `before` on the
// coarse clock that file systems take their times from.
hosted::FileSeen seen_of(const struct stat& st, const timespec& before) {
  hosted::FileSeen seen;
  seen.volume = st.st_dev;
  seen.file = st.st_ino;
  seen.owner = st.st_uid;
  seen.size = static_cast<uint64_t>(st.st_size);
  seen.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  seen.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // A change within the tick of the latest time would not move it. The tick
  // is judged from the times themselves: whole seconds tick every 2 s, as
  // FAT's do; else the largest power of ten their nanoseconds are a
  // multiple of.
  const auto tick = [](const timespec& t) {
    if (t.tv_nsec == 0) return int64_t{2000000000};
    int64_t g = 1;
    for (long n = t.tv_nsec; n % 10 == 0; n /= 10) g *= 10;
    return g;
  };
  const int64_t clock = static_cast<int64_t>(before.tv_sec) * 1000000000 + before.tv_nsec;
  seen.recent =
      clock - std::max(seen.modified, seen.changed) <= std::max(tick(st.st_mtim), tick(st.st_ctim));
  return seen;
}

// The place of a host path: the same for the names that the lookup takes
// for the same (ASCII case ignored).
uint64_t place_of(const char* path) {
  uint64_t h = hosted::kHashStart;
  for (const char* p = path; *p != 0; ++p) {
    const char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 0x20) : *p;
    h = hosted::hash_bytes(h, reinterpret_cast<const uint8_t*>(&c), 1);
  }
  return h;
}

Opened opened(int fd, Kind kind, bool readable, bool writable, rewrite::Record* record = nullptr) {
  Opened o;
  o.kind = kind;
  o.native = fd;
  o.readable = readable;
  o.writable = writable;
  o.disk_info = kInfoDiskC;
  o.rewrite = record;
  return o;
}

// The operating system's part of the DOS services on a POSIX host: names,
// opening with locks, the handle calls and the rewrite (rewrite.h), the
// commit window (commit.h), the screen's renderer (renderer.h), the key wait
// (keyboard.h), the writes to standard output and the DOS environment
// (process.h). A DOS handle
// is the descriptor's own number.
class PosixOs : public Rewrites,
                public commit::Window,
                public Keyboard,
                public process::Output,
                public process::Environment {
 public:
  using Renderer = posix::Renderer;
  static constexpr hosted::Numbering kNumbering = hosted::Numbering::kByDescriptor;

  void prepare(char** envp) {
    names::forget();
    use(envp);
  }
  // Decided once at start-up: whether descriptor 1 is the terminal, drawn
  // as a PC text screen.
  void decide_terminal(bool stdout_is_terminal) { stdout_terminal_ = stdout_is_terminal; }

  // --- the process ---

  uint8_t current_drive() { return 2; }

  bool current_directory(uint8_t drive, uint8_t* path) {
    return (drive == 0 || drive == 3) &&
           names::current_directory(reinterpret_cast<char*>(path), dos::kDirectoryRoom);
  }

  [[noreturn]] void end(uint8_t status) {
    terminal::settle();
    rewrite::remove_private_files();
    restore_console_modes();
    // A signal held while the file stayed as it was ends the run as it
    // would have ended it at once.
    if (const int s = commit::ending_signal(); s != 0) process::end_by_signal(s);
    _exit(status);
  }

  // --- opening ---

  Opened create(const uint8_t* name, uint16_t attributes, const uint64_t* not_at) {
    const names::Resolution& r = names::resolve(reinterpret_cast<const char*>(name));
    switch (r.status) {
      case names::Resolution::Status::kRefused:
        return Opened::refusal(r.failure, false, true);
      case names::Resolution::Status::kDevice:
        return open_device(r.device);
      case names::Resolution::Status::kFound:
        // An existing file keeps its bytes: it is opened as for a rewrite.
        return open_path(r, dos::kOpenWrite);
      case names::Resolution::Status::kMissing:
        break;
    }
    // The file read is not made again where it went away.
    if (not_at != nullptr && place_of(r.path) == *not_at) {
      return Opened::refusal(hosted::kOtherFile);
    }
    const mode_t mode = (attributes & 0x01) != 0 ? 0444 : 0666;
    int fd = -1;
    do {
      fd = openat(r.directory, r.entry,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      return Opened::refusal(classify(errno, Op::kCreate), false, true);
    }
    Again again = Again::kNo;
    Opened o = take_file(fd, r.directory, r.entry, dos::kOpenWrite, O_WRONLY, false,
                         locks::deadline(), again);
    // A file made just now and already replaced under its name.
    if (again != Again::kNo) return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
    o.place = place_of(r.path);
    return o;
  }

  Opened open(const uint8_t* name, uint8_t mode) {
    const names::Resolution& r = names::resolve(reinterpret_cast<const char*>(name));
    switch (r.status) {
      case names::Resolution::Status::kRefused:
        return Opened::refusal(r.failure, false, (mode & 7) != 0);
      case names::Resolution::Status::kDevice:
        return open_device(r.device);
      case names::Resolution::Status::kMissing:
        return Opened::refusal(refused(dos::kFileNotFound));
      case names::Resolution::Status::kFound:
        break;
    }
    return open_path(r, mode);
  }

  // --- handles ---

  static int standard(uint16_t handle) { return handle; }

  hosted::Standard classify_standard(uint16_t handle, uint16_t& disk_info) {
    struct stat st {};
    if (!process::standard_stat(handle, st)) return hosted::Standard::kInvalid;
    if (S_ISREG(st.st_mode)) {
      disk_info = kInfoDiskC;
      return hosted::Standard::kDisk;
    }
    // The null device is no terminal. Whether standard output is the
    // terminal was asked at the start, and descriptor 1 stays what it was.
    if (is_null_device(st)) return hosted::Standard::kNull;
    const bool terminal = handle == 1 ? stdout_terminal_ : isatty(handle) != 0;
    if (terminal) return hosted::Standard::kConsole;
    return hosted::Standard::kStream;
  }

  static bool standard_is_character(uint16_t handle) {
    struct stat st {};
    return process::standard_stat(handle, st) && !S_ISREG(st.st_mode);
  }

  static bool identify(int fd, hosted::FileSeen& seen) {
    timespec before{};
    clock_gettime(CLOCK_REALTIME_COARSE, &before);
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    seen = seen_of(st, before);
    return true;
  }

  static bool hash_of(int fd, uint64_t count, uint64_t& hash) {
    static uint8_t block[4096];
    hash = hosted::kHashStart;
    for (uint64_t at = 0; at < count;) {
      const size_t want =
          count - at < sizeof block ? static_cast<size_t>(count - at) : sizeof block;
      const ssize_t n = pread(fd, block, want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      hash = hosted::hash_bytes(hash, block, static_cast<uint64_t>(n));
      at += static_cast<uint64_t>(n);
    }
    return true;
  }

  static void give_up(int& fd) {
    if (!locks::adopt(fd)) ::close(fd);
  }

  // CON in raw mode: no line editing, echo or CR translation.
  static bool set_raw(int& fd, bool raw) {
    if (!raw) {
      leave_raw(fd);
      return true;
    }
    terminal::settle();  // the answer is not left for the raw reads
    return enter_raw(fd);
  }

  // A CON handle while standard output is not the terminal: the bytes go to
  // the terminal as they are.
  static hosted::ConsoleWrite console_write(int&) { return hosted::ConsoleWrite::kBytes; }

  // --- the terminal ---

  constexpr Renderer& renderer() { return renderer_; }

 private:
  static Opened open_device(names::Device device) {
    if (device == names::Device::kNull) {
      const int fd = open_retrying("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return Opened::refusal(classify(errno, Op::kOpen), true, false);
      return opened(fd, Kind::kNull, true, true);
    }
    if (device == names::Device::kConsole) {
      const int fd = open_retrying("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          return Opened::refusal(refused(dos::kTooManyOpenFiles));
        }
        if (errno == EACCES || errno == EPERM) {
          return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
        }
        return Opened::refusal(refused(dos::kFileNotFound));
      }
      const int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return opened(fd, Kind::kConsole, true, true);
    }
    return Opened::refusal(refused(dos::kFileNotFound));
  }

  // Why an open is made again.
  enum class Again {
    kNo,
    kReplaced,    // the name no longer names the open file
    kNeedsWrite,  // the run's exclusive lock needs a descriptor that may write
  };

  // Opens a regular file found by the name translation. Nothing else opens:
  // a directory, a FIFO, a socket or a device named by its path is refused
  // before it could block or be written.
  static Opened open_path(const names::Resolution& r, uint8_t mode) {
    const uint8_t access = mode & 0x07;
    if (access > 2) return Opened::refusal(refused(hosted::kInvalidAccess));
    const bool writing = access != 0;
    const timespec until = locks::deadline();
    const uint64_t place = place_of(r.path);
    // Only a name with nothing typed after the root or the working directory
    // has no directory held: it names a directory, never a file.
    if (r.directory < 0) return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
    // Where the file system's exclusive lock needs write access, the open for
    // reading is made for reading and writing too; where the run may not
    // write the file, a shared lock serves, since the run can never write it.
    bool read_write = false;
    bool shared = false;
    // A file the lookup saw as a regular file is opened for reading at once
    // (the descriptor is looked at again); anything else is looked at first.
    for (int attempt = 0;; ++attempt) {
      const bool look = attempt > 0 || writing || !r.regular;
      // A name that stays replaced (another run after another) is given up
      // as a file another program holds. Every look is made in the directory
      // the walk holds: one of the path's directories renamed meanwhile
      // leaves the entry where it was found.
      if (attempt == kMostAttempts) {
        return Opened::refusal(refused(dos::kAccessDenied, dos::kExtSharingViolation));
      }
      struct stat st {};
      const int looked = look ? fstatat(r.directory, r.entry, &st, 0) : 0;
      if (looked != 0) {
        const Failure f = classify(errno, Op::kOpen);
        return Opened::refusal(errno == ENOENT ? refused(dos::kFileNotFound) : f, false, writing);
      }
      if (look && !S_ISREG(st.st_mode)) {
        return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      }
      // No write permission bit at all: read-only, as the DOS attribute is,
      // whoever asks.
      if (writing && (st.st_mode & 0222) == 0) {
        return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      }
      if (read_write && (st.st_mode & 0222) == 0) {
        read_write = false;
        shared = true;
      }
      const int flags = access == 2 || read_write ? O_RDWR : access == 0 ? O_RDONLY : O_WRONLY;
      int directory = -1;
      const char* entry = nullptr;
      const int fd = names::open_entry(r, flags, directory, entry);
      if (fd < 0 && read_write && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        read_write = false;
        shared = true;
        continue;
      }
      if (fd < 0) return Opened::refusal(classify(errno, Op::kOpen), false, writing);
      Again again = Again::kNo;
      Opened o = take_file(fd, directory, entry, mode, flags, shared, until, again);
      o.place = place;
      if (again == Again::kNo) return o;
      // Another run replaced the file while this one waited for its lock:
      // the name is opened again. Or the lock needs write access.
      if (again == Again::kNeedsWrite) {
        if (read_write) return Opened::refusal(refused(dos::kAccessDenied, dos::kExtLockViolation));
        read_write = true;
      }
    }
  }

  // The checks after the open, the run's lock; a file opened for writing
  // only is rewritten. `again` when the open is to be made again, the
  // descriptor closed.
  static Opened take_file(int fd, int directory, const char* entry, uint8_t mode, int flags,
                          bool shared, const timespec& until, Again& again) {
    const uint8_t access = mode & 0x07;
    timespec before{};
    clock_gettime(CLOCK_REALTIME_COARSE, &before);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
    }
    // A file with other hard links is rewritten in place, so only when it is
    // the caller's or belongs to the owner of the directory it was found in:
    // a link another user made to someone else's file is not written.
    if (access != 0 && st.st_nlink > 1 && st.st_uid != geteuid()) {
      struct stat dir {};
      if (directory < 0 || fstat(directory, &dir) != 0 || dir.st_uid != st.st_uid) {
        ::close(fd);
        return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      }
    }
    // The open's O_NONBLOCK stays: it changes nothing in the reads and
    // writes of a regular file.
    // Deny-none sharing, as the existence test opens, asks nothing of other
    // holders and takes no lock.
    if ((mode & 0x70) != dos::kDenyNone) {
      bool stale = false;
      switch (locks::take(fd, st, directory, entry, flags & O_ACCMODE, shared, until, stale)) {
        case locks::Taken::kLocked:
          // The file as it is once the lock is held: another run may have
          // changed it between the look above and the lock, even without a
          // wait (it ended just then). That look is the one the read is
          // compared with.
          if (stale) {
            clock_gettime(CLOCK_REALTIME_COARSE, &before);
            if (fstat(fd, &st) != 0) {
              if (!locks::adopt(fd)) ::close(fd);
              return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
            }
          }
          break;
        case locks::Taken::kReplaced:
          ::close(fd);
          again = Again::kReplaced;
          return Opened{};
        case locks::Taken::kNeedsWrite:
          ::close(fd);
          again = Again::kNeedsWrite;
          return Opened{};
        case locks::Taken::kHeld:
          ::close(fd);
          return Opened::refusal(refused(dos::kAccessDenied, dos::kExtSharingViolation));
        case locks::Taken::kUnavailable:
          // No lock can be had: the run never goes on without one.
          ::close(fd);
          return Opened::refusal(refused(dos::kAccessDenied, dos::kExtLockViolation));
        case locks::Taken::kNoRoom:
          ::close(fd);
          return Opened::refusal(refused(dos::kTooManyOpenFiles));
      }
    }
    if (access != 1) return identified(opened(fd, Kind::kFile, true, access == 2), st, before);
    rewrite::Record* record = rewrite::begin(fd, directory, entry, st);
    if (record == nullptr) {
      if (!locks::adopt(fd)) ::close(fd);
      return Opened::refusal(refused(dos::kTooManyOpenFiles));
    }
    return identified(opened(fd, Kind::kRewrite, false, true, record), st, before);
  }

  static Opened identified(Opened o, const struct stat& st, const timespec& before) {
    o.identified = true;
    o.seen = seen_of(st, before);
    return o;
  }

  static bool enter_raw(int fd) {
    if (console_raw_count++ > 0) return true;
    process::arm();  // a signal must give the modes back
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
      console_raw_count = 0;
      return false;
    }
    console_saved = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    console_raw = t;
    console_raw_fd = fd;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
      console_raw_fd = -1;
      console_raw_count = 0;
      return false;
    }
    return true;
  }

  static void leave_raw(int fd) {
    if (console_raw_count == 0 || --console_raw_count > 0) return;
    console_raw_fd = fd;
    restore_console_modes();
  }

  Renderer renderer_;
  bool stdout_terminal_ = false;
};

static_assert(hosted::OsLayer<PosixOs>);

constinit PosixOs the_os;
constinit hosted::Host<PosixOs> the_host(the_os);

}  // namespace

dos::Dos& make_platform(int argc, char** argv, char** envp) {
  process::forget_standard();
  if (!process::fill_standard_handles()) _exit(2);
  process::ignore_write_signals();
  process::use_handlers(on_ending_signal, on_stop_signal);
  uint8_t tail[128];
  const uint8_t length = process::build_tail(argc, argv, tail);
  the_os.prepare(envp);
  // Only a character device can be a terminal.
  struct stat out {};
  const bool terminal = process::standard_stat(1, out) && S_ISCHR(out.st_mode) &&
                        !is_null_device(out) && isatty(1) != 0;
  the_os.decide_terminal(terminal);
  // A screen drawn on the terminal is given back when a signal ends the run.
  if (terminal) process::arm();
  the_host.prepare(tail, length, terminal);
  return the_host;
}

dos::Dos& platform() {
  return the_host;
}

void forget_run_file() {
  the_host.forget_run_file();
}

}  // namespace posix
