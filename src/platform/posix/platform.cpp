#include "platform/posix/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform/posix/commit.h"
#include "platform/posix/errors.h"
#include "platform/posix/locks.h"
#include "platform/posix/names.h"
#include "platform/posix/process.h"
#include "platform/posix/rewrite.h"
#include "platform/posix/terminal.h"

namespace posix {
namespace {

// The answer DOS gives a call whose critical error was not carried out.
constexpr uint16_t kFailedOnCritical = 0x53;
// Function 59h's numbering of a critical error: its code plus 13h.
constexpr uint16_t kExtCriticalBase = 0x13;
constexpr uint16_t kInvalidFunction = 0x01;
constexpr uint16_t kInvalidAccess = 0x0C;
constexpr uint16_t kInvalidData = 0x0D;
constexpr uint16_t kInvalidDrive = 0x0F;

// Device information words (function 4400h).
constexpr uint16_t kInfoDiskC = 0x0002;
constexpr uint16_t kInfoTerminal = 0x0083;
constexpr uint16_t kInfoNullDevice = 0x0084;
constexpr uint16_t kInfoStream = 0x0080;

constexpr int kHandles = 256;
constexpr size_t kConsoleBuffer = 4096;

enum class Kind : uint8_t { kFile, kRewrite, kNull, kConsole };

struct Handle {
  bool used = false;
  Kind kind = Kind::kFile;
  bool readable = false;
  bool writable = false;
  bool raw = false;
  rewrite::Rewrite* rewrite = nullptr;
};

// The host's buffers live outside the host object, which holds a table of
// virtual functions and so cannot be all zero: zero-filled storage costs
// nothing until it is written, and only the part written is ever loaded.
uint8_t console_buffer[kConsoleBuffer];
size_t console_count = 0;

// The controlling terminal's modes while a CON handle is in raw mode.
termios console_saved{};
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

bool is_null_device(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  // The null device's number, asked once.
  static int known = -1;
  static dev_t null_device = 0;
  if (known < 0) {
    struct stat null_st {};
    known = stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) ? 1 : 0;
    null_device = null_st.st_rdev;
  }
  return known == 1 && null_device == st.st_rdev;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class PosixHost final : public dos::Dos {
 public:
  void prepare(int argc, char** argv, char** envp) {
    names::forget();
    tail_length_ = process::build_tail(argc, argv, tail_);
    environment_.use(envp);
  }

  // Decided once at start-up: whether descriptor 1 is the terminal, drawn
  // as a PC text screen.
  void decide_terminal(bool stdout_is_terminal) { stdout_terminal_ = stdout_is_terminal; }

  dos::Version get_version() override { return {5, 0}; }
  uint32_t memory_granted() override { return 0x10000; }
  void resize_memory(uint32_t) override {}
  const uint8_t* command_tail() override { return tail_; }
  uint8_t command_tail_length() override { return static_cast<uint8_t>(tail_length_ + 1); }
  uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length) override {
    const int found = environment_.find(reinterpret_cast<const char*>(prefix), length);
    return found < 0 ? dos::kNoEntry : static_cast<uint16_t>(found);
  }
  const uint8_t* environment_piece(uint16_t entry, uint32_t at) override {
    const char* e = environment_.entry(entry);
    return reinterpret_cast<const uint8_t*>(e != nullptr ? e + at : "");
  }

  [[noreturn]] void terminate(uint8_t status, bool) override {
    sync();
    terminal::settle();
    rewrite::remove_private_files();
    restore_console_modes();
    _exit(commit::exit_status(status));
  }

  uint8_t get_break_flag() override { return break_flag_; }
  void set_break_flag(uint8_t on) override { break_flag_ = on; }
  dos::CriticalHandler get_critical_vector() override { return vector_; }
  void set_critical_vector(dos::CriticalHandler handler) override { vector_ = handler; }

  uint8_t get_current_drive() override { return 2; }

  dos::Answer get_current_directory(uint8_t drive, uint8_t* path) override {
    sync();
    if ((drive != 0 && drive != 3) ||
        !names::current_directory(reinterpret_cast<char*>(path), dos::kDirectoryRoom)) {
      return refuse(refused(kInvalidDrive));
    }
    return {};
  }

  dos::Answer create_file(const uint8_t* name, uint16_t attributes) override {
    sync();
    const names::Resolution& r = names::resolve(reinterpret_cast<const char*>(name));
    switch (r.status) {
      case names::Resolution::Status::kRefused:
        return refuse(r.failure, false, true);
      case names::Resolution::Status::kDevice:
        return open_device(r.device);
      case names::Resolution::Status::kFound:
        // An existing file keeps its bytes: it is opened as for a rewrite.
        return open_path(r.path, dos::kOpenWrite);
      case names::Resolution::Status::kMissing:
        break;
    }
    const mode_t mode = (attributes & 0x01) != 0 ? 0444 : 0666;
    const int fd = open_retrying(
        r.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
      return refuse(classify(errno, Op::kCreate), false, true);
    }
    bool replaced = false;
    const dos::Answer a = take_file(fd, r.path, dos::kOpenWrite, locks::deadline(), replaced);
    // A file made just now and already replaced under its name.
    if (replaced) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    return a;
  }

  dos::Answer open_file(const uint8_t* name, uint8_t mode) override {
    sync();
    const names::Resolution& r = names::resolve(reinterpret_cast<const char*>(name));
    switch (r.status) {
      case names::Resolution::Status::kRefused:
        return refuse(r.failure, false, (mode & 7) != 0);
      case names::Resolution::Status::kDevice:
        return open_device(r.device);
      case names::Resolution::Status::kMissing:
        return refuse(refused(dos::kFileNotFound));
      case names::Resolution::Status::kFound:
        break;
    }
    return open_path(r.path, mode);
  }

  dos::Answer close_file(uint16_t handle) override {
    sync();
    Handle* h = entry(handle);
    if (h == nullptr) {
      // The standard handles stay open, so that no file can take their place.
      return handle <= 2 ? dos::Answer{} : refuse(refused(dos::kInvalidHandle));
    }
    const Handle was = *h;
    *h = Handle{};
    if (was.kind == Kind::kRewrite) {
      const rewrite::Result r = rewrite::close(*was.rewrite);
      if (r.failed) return refuse(r.failure, false, true);
      return {};
    }
    if (was.kind == Kind::kConsole && was.raw) leave_raw(handle);
    if (::close(handle) != 0 && errno != EINTR) {
      return refuse(classify(errno, Op::kClose), was.kind == Kind::kConsole, false);
    }
    return {};
  }

  dos::Answer read_file(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    sync();
    const Handle* h = entry(handle);
    if (h == nullptr && handle > 2) return refuse(refused(dos::kInvalidHandle));
    if (h != nullptr && !h->readable) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    const bool character = h == nullptr ? standard_is_character(handle) : h->kind != Kind::kFile;
    // A late cursor answer is not taken for input.
    if (character) terminal::settle();
    for (;;) {
      const ssize_t n = ::read(handle, buffer, count);
      if (n >= 0) return {false, static_cast<uint16_t>(n)};
      const Failure f = classify(errno, Op::kRead);
      if (f.kind != Failure::Kind::kRetry) return refuse(f, character, false);
    }
  }

  dos::Answer write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) override {
    // Standard output takes the console's output a byte at a time: that case
    // stays short, the rest is apart.
    if (handle == 1 && !handles_[1].used) {
      console_put(buffer, count);
      return {false, count};
    }
    return write_other(handle, buffer, count);
  }

  [[gnu::noinline]] dos::Answer write_other(uint16_t handle, const uint8_t* buffer,
                                            uint16_t count) {
    Handle* h = entry(handle);
    if (h == nullptr) {
      if (handle == 1) {
        console_put(buffer, count);
        return {false, count};
      }
      sync();
      if (handle > 2) return refuse(refused(dos::kInvalidHandle));
      return {false, static_cast<uint16_t>(process::write_console(handle, buffer, count))};
    }
    sync();
    if (!h->writable) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    switch (h->kind) {
      case Kind::kNull:
        return {false, count};
      case Kind::kConsole:
        return write_terminal(handle, buffer, count);
      case Kind::kRewrite: {
        const rewrite::Result r = rewrite::write(*h->rewrite, buffer, count);
        if (!r.failed || r.failure.kind == Failure::Kind::kShortWrite) {
          return {false, static_cast<uint16_t>(r.value)};
        }
        return refuse(r.failure, false, true);
      }
      case Kind::kFile:
        break;
    }
    return write_plain(handle, buffer, count);
  }

  dos::Answer move_file_pointer(uint16_t handle, uint8_t origin, int32_t offset,
                                uint32_t& position) override {
    sync();
    if (origin > dos::kSeekEnd) return refuse(refused(kInvalidFunction));
    Handle* h = entry(handle);
    if (h == nullptr && handle > 2) return refuse(refused(dos::kInvalidHandle));
    if (h != nullptr && h->kind == Kind::kRewrite) {
      if (origin != dos::kSeekEnd || offset != 0) return refuse(refused(kInvalidFunction));
      const rewrite::Result r = rewrite::move_to_end(*h->rewrite);
      if (r.failed) {
        // The rewrite is closed and its private file gone.
        *h = Handle{};
        return refuse(r.failure, false, false);
      }
      position = r.value;
      return {false, static_cast<uint16_t>(r.value & 0xFFFF)};
    }
    const int whence = origin == dos::kSeekStart     ? SEEK_SET
                       : origin == dos::kSeekCurrent ? SEEK_CUR
                                                     : SEEK_END;
    const off_t at = lseek(handle, offset, whence);
    if (at < 0) return refuse(classify(errno, Op::kOther));
    if (at > static_cast<off_t>(UINT32_MAX)) return refuse(refused(kInvalidFunction));
    position = static_cast<uint32_t>(at);
    return {false, static_cast<uint16_t>(position & 0xFFFF)};
  }

  dos::Answer get_device_info(uint16_t handle) override {
    sync();
    const Handle* h = entry(handle);
    if (h != nullptr) {
      const uint16_t raw = h->raw ? dos::kInfoRaw : 0;
      switch (h->kind) {
        case Kind::kNull:
          return {false, static_cast<uint16_t>(kInfoNullDevice | raw)};
        case Kind::kConsole:
          return {false, static_cast<uint16_t>(kInfoTerminal | raw)};
        case Kind::kFile:
        case Kind::kRewrite:
          return {false, kInfoDiskC};
      }
    }
    if (handle > 2) return refuse(refused(dos::kInvalidHandle));
    struct stat st {};
    if (fstat(handle, &st) != 0) return refuse(refused(dos::kInvalidHandle));
    if (S_ISREG(st.st_mode)) return {false, kInfoDiskC};
    const uint16_t raw = standard_raw_[handle] ? dos::kInfoRaw : 0;
    uint16_t info = kInfoStream;
    // Whether standard output is the terminal was asked at the start, and
    // descriptor 1 stays what it was.
    const bool terminal = handle == 1 ? stdout_terminal_ : isatty(handle) != 0;
    if (terminal) {
      info = kInfoTerminal;
    } else if (is_null_device(st)) {
      info = kInfoNullDevice;
    }
    return {false, static_cast<uint16_t>(info | raw)};
  }

  dos::Answer set_device_info(uint16_t handle, uint16_t info) override {
    sync();
    if ((info & 0xFF00) != 0) return refuse(refused(kInvalidData));
    const bool raw = (info & dos::kInfoRaw) != 0;
    Handle* h = entry(handle);
    if (h == nullptr) {
      if (handle > 2) return refuse(refused(dos::kInvalidHandle));
      const dos::Answer now = get_device_info(handle);
      if (now.carry) return now;
      if ((now.ax & dos::kInfoCharDevice) == 0) return refuse(refused(kInvalidFunction));
      standard_raw_[handle] = raw;
      return {};
    }
    if (h->kind == Kind::kFile || h->kind == Kind::kRewrite) {
      return refuse(refused(kInvalidFunction));
    }
    if (h->kind == Kind::kConsole && raw != h->raw) {
      if (!raw) {
        leave_raw(handle);
      } else {
        terminal::settle();  // the answer is not left for the raw reads
        if (!enter_raw(handle)) return refuse(refused(kInvalidData));
      }
    }
    h->raw = raw;
    return {};
  }

  uint16_t get_extended_error() override { return extended_; }
  void reset_disks() override { sync(); }

  void direct_console_output(uint8_t byte) override { console_put(&byte, 1); }
  // A signal held in the commit window ends the run at the prompt, without
  // the wait; otherwise signals are let through there.
  void pause() override {
    sync();
    if (commit::signalled_at_prompt()) return;
    terminal::pause();
  }
  uint8_t flush_and_wait_key() override {
    sync();
    if (commit::signalled_at_prompt()) return 0;
    return terminal::flush_and_wait_key();
  }

  dos::VideoInfo get_video_info() override {
    hand_over();
    return terminal::video_info();
  }
  void get_cursor(uint8_t& row, uint8_t& column) override {
    hand_over();
    terminal::get_cursor(row, column);
  }
  void set_cursor(uint8_t row, uint8_t column) override {
    hand_over();
    terminal::set_cursor(row, column);
  }
  void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                 uint8_t attribute) override {
    hand_over();
    terminal::scroll_up(top, left, bottom, right, lines, attribute);
  }
  void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) override {
    hand_over();
    terminal::put_cell(row, column, character, attribute);
  }
  void restore_video() override {
    sync();
    terminal::restore_video();
  }

 private:
  // --- answers ---

  // A refusal as DOS gives it; a critical error goes through the installed
  // critical-error handler first, and fails the call when it answers.
  dos::Answer refuse(const Failure& f, bool character = false, bool writing = false) {
    if (f.kind == Failure::Kind::kCritical) {
      extended_ = static_cast<uint16_t>(kExtCriticalBase + f.critical);
      dos::CriticalError e;
      e.code = f.critical;
      // AH: not a disk error (bit 7) or the data area of a disk (bits 1-2);
      // fail, retry and ignore allowed (bits 3-5); bit 0 for a write.
      e.ah = static_cast<uint8_t>((character ? dos::kCritNotDisk : 0x06) | 0x38 |
                                  (writing ? 0x01 : 0x00));
      e.device_attributes = character ? static_cast<uint16_t>(0x8000 | dos::kAttrCharDevice) : 0;
      if (vector_ != nullptr) (void)vector_(e);
      return {true, kFailedOnCritical};
    }
    if (f.kind == Failure::Kind::kShortWrite) {
      extended_ = dos::kAccessDenied;
      return {true, dos::kAccessDenied};
    }
    extended_ = f.extended;
    return {true, f.code};
  }

  // --- handles ---

  Handle* entry(uint16_t handle) {
    if (handle >= kHandles || !handles_[handle].used) return nullptr;
    return &handles_[handle];
  }

  static bool standard_is_character(uint16_t handle) {
    struct stat st {};
    return fstat(handle, &st) == 0 && !S_ISREG(st.st_mode);
  }

  // Records an open descriptor as a DOS handle.
  dos::Answer record(int fd, Kind kind, bool readable, bool writable,
                     rewrite::Rewrite* r = nullptr) {
    if (fd >= kHandles) {
      ::close(fd);
      return refuse(refused(dos::kTooManyOpenFiles));
    }
    Handle& h = handles_[fd];
    h = Handle{};
    h.used = true;
    h.kind = kind;
    h.readable = readable;
    h.writable = writable;
    h.rewrite = r;
    return {false, static_cast<uint16_t>(fd)};
  }

  dos::Answer open_device(names::Device device) {
    if (device == names::Device::kNull) {
      const int fd = open_retrying("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return refuse(classify(errno, Op::kOpen), true, false);
      return record(fd, Kind::kNull, true, true);
    }
    if (device == names::Device::kConsole) {
      const int fd = open_retrying("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) return refuse(refused(dos::kTooManyOpenFiles));
        if (errno == EACCES || errno == EPERM) {
          return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
        }
        return refuse(refused(dos::kFileNotFound));
      }
      const int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return record(fd, Kind::kConsole, true, true);
    }
    return refuse(refused(dos::kFileNotFound));
  }

  // Opens a regular file found by the name translation. Nothing else opens:
  // a directory, a FIFO, a socket or a device named by its path is refused
  // before it could block or be written.
  dos::Answer open_path(const char* path, uint8_t mode) {
    const uint8_t access = mode & 0x07;
    if (access > 2) return refuse(refused(kInvalidAccess));
    const bool writing = access != 0;
    const timespec until = locks::deadline();
    for (;;) {
      struct stat st {};
      if (stat(path, &st) != 0) {
        const Failure f = classify(errno, Op::kOpen);
        return refuse(errno == ENOENT ? refused(dos::kFileNotFound) : f, false, writing);
      }
      if (!S_ISREG(st.st_mode)) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
      // No write permission bit at all: read-only, as the DOS attribute is,
      // whoever asks.
      if (writing && (st.st_mode & 0222) == 0) {
        return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
      }
      const int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
      const int fd = open_retrying(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return refuse(classify(errno, Op::kOpen), false, writing);
      bool replaced = false;
      const dos::Answer a = take_file(fd, path, mode, until, replaced);
      // Another run replaced the file while this one waited for its lock:
      // the name is opened again.
      if (!replaced) return a;
    }
  }

  // The checks after the open, the run's lock, and the handle. `replaced`
  // when the name no longer names the open file, which is then closed.
  dos::Answer take_file(int fd, const char* path, uint8_t mode, const timespec& until,
                        bool& replaced) {
    const uint8_t access = mode & 0x07;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    }
    // Blocking again: of the flags a change can touch, the open set only
    // O_NONBLOCK.
    fcntl(fd, F_SETFL, 0);
    // Deny-none sharing, as the existence test opens, asks nothing of other
    // holders and takes no lock.
    if ((mode & 0x70) != dos::kDenyNone) {
      bool waited = false;
      switch (locks::take(fd, st, path, access != 0, until, waited)) {
        case locks::Taken::kLocked:
          // The file as it is after a wait for another holder.
          if (waited && fstat(fd, &st) != 0) {
            ::close(fd);
            return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
          }
          break;
        case locks::Taken::kReplaced:
          ::close(fd);
          replaced = true;
          return {};
        case locks::Taken::kHeld:
          ::close(fd);
          return refuse(refused(dos::kAccessDenied, dos::kExtSharingViolation));
        case locks::Taken::kNoRoom:
          ::close(fd);
          return refuse(refused(dos::kTooManyOpenFiles));
      }
    }
    if (access != 1) return record(fd, Kind::kFile, true, access == 2);
    if (fd >= kHandles) return record(fd, Kind::kFile, false, false);
    rewrite::Rewrite* r = rewrite::begin(fd, path, st);
    if (r == nullptr) {
      ::close(fd);
      return refuse(refused(dos::kTooManyOpenFiles));
    }
    return record(fd, Kind::kRewrite, false, true, r);
  }

  dos::Answer write_plain(int fd, const uint8_t* buffer, uint16_t count) {
    if (count == 0) {
      const off_t at = lseek(fd, 0, SEEK_CUR);
      if (at < 0 || ftruncate(fd, at) != 0) return refuse(classify(errno, Op::kWrite), false, true);
      return {false, 0};
    }
    uint16_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd, buffer + done, count - done);
      if (n < 0) {
        const Failure f = classify(errno, Op::kWrite);
        if (f.kind == Failure::Kind::kRetry) continue;
        if (f.kind == Failure::Kind::kShortWrite) break;
        return refuse(f, false, true);
      }
      if (n == 0) break;
      done = static_cast<uint16_t>(done + n);
    }
    return {false, done};
  }

  dos::Answer write_terminal(int fd, const uint8_t* buffer, uint16_t count) {
    if (stdout_terminal_) {
      terminal::teletype(buffer, count);
      return {false, count};
    }
    uint16_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd, buffer + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return refuse(classify(errno, Op::kWrite), true, true);
      }
      done = static_cast<uint16_t>(done + n);
    }
    return {false, done};
  }

  // --- CON in raw mode: no line editing, echo or CR translation ---

  static bool enter_raw(int fd) {
    if (console_raw_count++ > 0) return true;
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

  // --- console output: handle 1 and direct console output, kept in order ---

  // The console's output comes a byte at a time (one DOS call each), so the
  // common case is one byte into the buffer.
  void console_put(const uint8_t* bytes, size_t count) {
    if (count == 1 && console_count < kConsoleBuffer) {
      console_buffer[console_count++] = *bytes;
      return;
    }
    console_put_many(bytes, count);
  }

  [[gnu::noinline]] void console_put_many(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      if (console_count >= kConsoleBuffer) {
        hand_over();
        continue;
      }
      const size_t room = kConsoleBuffer - console_count;
      const size_t take = count < room ? count : room;
      std::memcpy(console_buffer + console_count, bytes, take);
      console_count += take;
      bytes += take;
      count -= take;
    }
  }

  // Hands the console output kept so far on: to the screen model when
  // standard output is the terminal, else to standard output.
  void hand_over() {
    if (console_count == 0) return;
    if (stdout_terminal_) {
      terminal::teletype(console_buffer, console_count);
    } else {
      (void)process::write_console(1, console_buffer, console_count);
    }
    console_count = 0;
  }

  // hand_over, and what the screen model gathered written out. Every call
  // starts with it except the drawing ones (the video BIOS and console
  // output), so that a screen drawn cell by cell reaches the terminal in a
  // few writes, and is always out before anything else happens.
  void sync() {
    hand_over();
    if (stdout_terminal_) terminal::flush_output();
  }

  // The handle table lives in the host object: the pages the start-up writes
  // anyway hold it.
  Handle handles_[kHandles];
  bool standard_raw_[3] = {};
  bool stdout_terminal_ = false;
  uint8_t tail_[128] = {};
  uint8_t tail_length_ = 0;
  process::Environment environment_;
  uint8_t break_flag_ = 0;
  uint16_t extended_ = 0;
  dos::CriticalHandler vector_ = nullptr;
};

PosixHost the_host;

}  // namespace

dos::Dos& make_platform(int argc, char** argv, char** envp) {
  if (!process::fill_standard_handles()) _exit(2);
  process::install_ending_signals(on_ending_signal);
  the_host.prepare(argc, argv, envp);
  the_host.decide_terminal(isatty(1) != 0);
  return the_host;
}

dos::Dos& platform() {
  return the_host;
}

}  // namespace posix
