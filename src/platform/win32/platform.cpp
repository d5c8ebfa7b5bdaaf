#include "platform/win32/platform.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/hosted/runs.h"
#include "platform/win32/errors.h"
#include "platform/win32/locks.h"
#include "platform/win32/names.h"
#include "platform/win32/process.h"
#include "platform/win32/rewrite.h"
#include "platform/win32/screen.h"

namespace win32 {
namespace {

// The answer DOS gives a call whose critical error was not carried out.
constexpr uint16_t kFailedOnCritical = 0x53;
// Function 59h's numbering of a critical error: its code plus 13h.
constexpr uint16_t kExtCriticalBase = 0x13;
constexpr uint16_t kInvalidFunction = 0x01;
constexpr uint16_t kInvalidAccess = 0x0C;
constexpr uint16_t kInvalidData = 0x0D;
constexpr uint16_t kInvalidDrive = 0x0F;

// Device information words (function 4400h); a disk file adds its drive.
constexpr uint16_t kInfoConsole = 0x0083;
constexpr uint16_t kInfoNullDevice = 0x0084;
constexpr uint16_t kInfoCharacter = 0x0080;

// The process's exit status after a console control event (Ctrl-C,
// Ctrl-Break, the window closed), as Windows gives a program those events
// end.
constexpr UINT kControlExit = 0xC000013A;

// DOS handles: 0 to 2 are the standard handles; files get the lowest free
// number from 5, as under DOS (3 and 4 are AUX and PRN there).
constexpr int kHandles = 256;
constexpr int kFirstFileHandle = 5;
constexpr size_t kConsoleBuffer = 4096;

enum class Kind : uint8_t { kFile, kRewrite, kNull, kConsole };

struct Handle {
  bool used = false;
  Kind kind = Kind::kFile;
  bool readable = false;
  bool writable = false;
  bool raw = false;
  uint8_t drive = 0;
  HANDLE in = INVALID_HANDLE_VALUE;   // reads (the console's input side)
  HANDLE out = INVALID_HANDLE_VALUE;  // writes (the console's screen buffer)
  DWORD input_mode = 0;               // a console input's modes before raw mode
  rewrite::Rewrite* rewrite = nullptr;
};

Handle handles[kHandles];
bool standard_raw[3] = {};

HANDLE standard(uint16_t handle) {
  static const DWORD kIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE h = GetStdHandle(kIds[handle]);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && GetConsoleMode(h, &mode) != 0;
}

// Console input handles in raw mode, given back at every end.
void restore_console_modes() {
  for (Handle& h : handles) {
    if (h.used && h.kind == Kind::kConsole && h.raw && h.in != INVALID_HANDLE_VALUE) {
      SetConsoleMode(h.in, h.input_mode);
    }
  }
}

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Once the file has begun to change, the run ends as its status says.
      if (rewrite::commit_holds_control_events()) return TRUE;
      screen::restore_on_signal();
      restore_console_modes();
      rewrite::remove_private_files();
      ExitProcess(kControlExit);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: the file's change is let finish
      // first (the main thread ends the run meanwhile).
      if (rewrite::committing_now()) {
        Sleep(INFINITE);
      }
      screen::restore_on_signal();
      restore_console_modes();
      rewrite::remove_private_files();
      ExitProcess(kControlExit);
    default:
      return FALSE;
  }
}

// Creation and sharing flags of a DOS open mode.
DWORD access_of(uint8_t access) {
  return access == 0 ? GENERIC_READ : access == 1 ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
}

DWORD sharing_of(uint8_t mode) {
  switch (mode & 0x70) {
    case 0x10:  // deny all
      return 0;
    case 0x20:  // deny write
      return FILE_SHARE_READ;
    case 0x30:  // deny read
      return FILE_SHARE_WRITE;
    case 0x40:  // deny none
      return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    default:  // compatibility: others may read and write, as DOS lets them
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
}

class Win32Host final : public dos::Dos {
 public:
  void prepare() {
    tail_length_ = process::build_tail(GetCommandLineW(), tail_);
    wchar_t* env = GetEnvironmentStringsW();
    process::build_environment(env, environment_, sizeof environment_);
    environment_walk_.use(environment_);
    if (env != nullptr) FreeEnvironmentStringsW(env);
  }

  dos::Version get_version() override { return {5, 0}; }
  uint32_t memory_granted() override { return 0x10000; }
  void resize_memory(uint32_t) override {}
  const uint8_t* command_tail() override { return tail_; }
  uint8_t command_tail_length() override { return static_cast<uint8_t>(tail_length_ + 1); }
  uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length) override {
    return environment_walk_.find(prefix, length);
  }
  const uint8_t* environment_piece(uint16_t entry, uint32_t at) override {
    return environment_walk_.piece(entry, at);
  }

  [[noreturn]] void terminate(uint8_t status, bool) override {
    sync();
    rewrite::remove_private_files();
    restore_console_modes();
    screen::restore_on_signal();
    ExitProcess(hosted::exit_status(status, rewrite::unconfirmed()));
  }

  uint8_t get_break_flag() override { return break_flag_; }
  void set_break_flag(uint8_t on) override { break_flag_ = on; }
  dos::CriticalHandler get_critical_vector() override { return vector_; }
  void set_critical_vector(dos::CriticalHandler handler) override { vector_ = handler; }

  uint8_t get_current_drive() override { return names::current_drive(); }

  dos::Answer get_current_directory(uint8_t drive, uint8_t* path) override {
    sync();
    if (!names::current_directory(drive, path, dos::kDirectoryRoom)) {
      return refuse(refused(kInvalidDrive));
    }
    return {};
  }

  dos::Answer create_file(const uint8_t* name, uint16_t attributes) override {
    sync();
    std::wstring path;
    if (!names::to_wide(name, path)) return refuse(refused(dos::kPathNotFound));
    const names::Device device = names::device_of(path);
    if (device == names::Device::kOther) return refuse(refused(dos::kFileNotFound));
    if (device != names::Device::kNone) return open_device(device, dos::kOpenWrite);
    const DWORD flags = (attributes & 0x01) != 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_NEW, flags | kept, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      // An existing file keeps its bytes: it is opened as for a rewrite.
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) {
        return open_path(path, dos::kOpenWrite);
      }
      return refuse(classify(e, Op::kCreate), false, true);
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    }
    Handle entry;
    entry.kind = Kind::kFile;
    entry.writable = true;
    entry.out = h;
    entry.drive = names::drive_of(path);
    return record(entry);
  }

  dos::Answer open_file(const uint8_t* name, uint8_t mode) override {
    sync();
    std::wstring path;
    if (!names::to_wide(name, path)) return refuse(refused(dos::kFileNotFound));
    const names::Device device = names::device_of(path);
    if (device == names::Device::kOther) return refuse(refused(dos::kFileNotFound));
    if (device != names::Device::kNone) return open_device(device, mode);
    return open_path(path, mode);
  }

  dos::Answer close_file(uint16_t handle) override {
    sync();
    Handle* h = entry(handle);
    if (h == nullptr) {
      // The standard handles stay open.
      return handle <= 2 ? dos::Answer{} : refuse(refused(dos::kInvalidHandle));
    }
    const Handle was = *h;
    *h = Handle{};
    if (was.kind == Kind::kRewrite) {
      const rewrite::Result r = rewrite::close(*was.rewrite);
      if (r.failed) return refuse(r.failure, false, true);
      return {};
    }
    if (was.kind == Kind::kConsole && was.raw && was.in != INVALID_HANDLE_VALUE) {
      SetConsoleMode(was.in, was.input_mode);
    }
    bool closed = true;
    DWORD error = 0;
    for (HANDLE x : {was.in, was.out}) {
      if (x == INVALID_HANDLE_VALUE) continue;
      if (!CloseHandle(x)) {
        closed = false;
        error = GetLastError();
      }
      if (was.in == was.out) break;
    }
    if (!closed) return refuse(classify(error, Op::kClose), was.kind != Kind::kFile, false);
    return {};
  }

  dos::Answer read_file(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    sync();
    const Handle* h = entry(handle);
    if (h == nullptr && handle > 2) return refuse(refused(dos::kInvalidHandle));
    if (h != nullptr && !h->readable) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    if (h != nullptr && h->kind == Kind::kNull) return {false, 0};
    HANDLE x = h != nullptr ? h->in : standard(handle);
    if (x == nullptr) return {false, 0};  // an absent standard handle reads as the null device
    const bool character = h != nullptr ? h->kind != Kind::kFile : GetFileType(x) != FILE_TYPE_DISK;
    DWORD n = 0;
    if (ReadFile(x, buffer, count, &n, nullptr)) return {false, static_cast<uint16_t>(n)};
    const Failure f = classify(GetLastError(), Op::kRead);
    if (f.kind == Failure::Kind::kEnd) return {false, 0};
    return refuse(f, character, false);
  }

  dos::Answer write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) override {
    Handle* h = entry(handle);
    if (h == nullptr) {
      if (handle == 1) {
        console_put(buffer, count);
        return {false, count};
      }
      sync();
      if (handle > 2) return refuse(refused(dos::kInvalidHandle));
      return {false,
              static_cast<uint16_t>(process::write_standard(standard(handle), buffer, count))};
    }
    sync();
    if (!h->writable) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    switch (h->kind) {
      case Kind::kNull:
        return {false, count};
      case Kind::kConsole:
        screen::attach(h->out);
        screen::teletype(buffer, count);
        return {false, count};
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
    return write_plain(*h, buffer, count);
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
    HANDLE x = h == nullptr ? standard(handle) : (h->out != INVALID_HANDLE_VALUE ? h->out : h->in);
    if (x == nullptr || (h != nullptr && h->kind == Kind::kNull)) {
      position = 0;
      return {false, 0};
    }
    const DWORD method = origin == dos::kSeekStart     ? FILE_BEGIN
                         : origin == dos::kSeekCurrent ? FILE_CURRENT
                                                       : FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(x, distance, &at, method)) {
      return refuse(classify(GetLastError(), Op::kOther));
    }
    if (at.QuadPart > 0xFFFFFFFFLL) return refuse(refused(kInvalidFunction));
    position = static_cast<uint32_t>(at.QuadPart);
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
          return {false, static_cast<uint16_t>(kInfoConsole | raw)};
        case Kind::kFile:
        case Kind::kRewrite:
          return {false, static_cast<uint16_t>(h->drive & 0x3F)};
      }
    }
    if (handle > 2) return refuse(refused(dos::kInvalidHandle));
    const uint16_t raw = standard_raw[handle] ? dos::kInfoRaw : 0;
    HANDLE x = standard(handle);
    if (x == nullptr) return {false, static_cast<uint16_t>(kInfoNullDevice | raw)};
    // Standard output is the console only where its screen buffer can be
    // drawn on; otherwise the bytes go to the handle.
    if (is_console(x) && (handle != 1 || screen::active())) {
      return {false, static_cast<uint16_t>(kInfoConsole | raw)};
    }
    if (GetFileType(x) == FILE_TYPE_DISK) {
      return {false, static_cast<uint16_t>(names::current_drive() & 0x3F)};
    }
    return {false, static_cast<uint16_t>(kInfoCharacter | raw)};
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
      standard_raw[handle] = raw;
      return {};
    }
    if (h->kind == Kind::kFile || h->kind == Kind::kRewrite) {
      return refuse(refused(kInvalidFunction));
    }
    if (h->kind == Kind::kConsole && raw != h->raw && h->in != INVALID_HANDLE_VALUE) {
      // Raw mode: no line editing, no echo, Ctrl-C a key, until the close.
      if (raw) {
        DWORD mode = 0;
        if (!GetConsoleMode(h->in, &mode)) return refuse(refused(kInvalidData));
        h->input_mode = mode;
        SetConsoleMode(h->in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                         ENABLE_PROCESSED_INPUT));
      } else {
        SetConsoleMode(h->in, h->input_mode);
      }
    }
    h->raw = raw;
    return {};
  }

  uint16_t get_extended_error() override { return extended_; }
  void reset_disks() override { sync(); }

  void direct_console_output(uint8_t byte) override { console_put(&byte, 1); }
  // A control event held in the commit ends the run at the prompt, without
  // the wait; otherwise events are let through there.
  void pause() override {
    sync();
    if (rewrite::signalled_at_prompt()) return;
    screen::pause();
  }
  uint8_t flush_and_wait_key() override {
    sync();
    if (rewrite::signalled_at_prompt()) return 0;
    return screen::flush_and_wait_key();
  }

  dos::VideoInfo get_video_info() override {
    sync();
    return screen::video_info();
  }
  void get_cursor(uint8_t& row, uint8_t& column) override {
    sync();
    screen::get_cursor(row, column);
  }
  void set_cursor(uint8_t row, uint8_t column) override {
    sync();
    screen::set_cursor(row, column);
  }
  void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                 uint8_t attribute) override {
    sync();
    screen::scroll_up(top, left, bottom, right, lines, attribute);
  }
  void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) override {
    sync();
    screen::put_cell(row, column, character, attribute);
  }
  void restore_video() override {
    sync();
    screen::restore_video();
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
    if (f.kind == Failure::Kind::kShortWrite || f.kind == Failure::Kind::kEnd) {
      extended_ = dos::kAccessDenied;
      return {true, dos::kAccessDenied};
    }
    extended_ = f.extended;
    return {true, f.code};
  }

  // --- handles ---

  static Handle* entry(uint16_t handle) {
    if (handle >= kHandles || !handles[handle].used) return nullptr;
    return &handles[handle];
  }

  // Gives the entry a DOS handle; closes what it holds when none is free.
  dos::Answer record(Handle h) {
    for (int i = kFirstFileHandle; i < kHandles; ++i) {
      if (handles[i].used) continue;
      h.used = true;
      handles[i] = h;
      return {false, static_cast<uint16_t>(i)};
    }
    if (h.rewrite != nullptr) {
      (void)rewrite::close(*h.rewrite);  // closes the file too
    } else {
      if (h.in != INVALID_HANDLE_VALUE) CloseHandle(h.in);
      if (h.out != INVALID_HANDLE_VALUE && h.out != h.in) CloseHandle(h.out);
    }
    return refuse(refused(dos::kTooManyOpenFiles));
  }

  // The device names that are opened: NUL is the null device, CON the
  // console (2 when there is none). The others never reach here: a port can
  // wait without end.
  dos::Answer open_device(names::Device device, uint8_t mode) {
    const uint8_t access = mode & 0x07;
    if (access > 2) return refuse(refused(kInvalidAccess));
    Handle h;
    h.readable = access != 1;
    h.writable = access != 0;
    if (device == names::Device::kNull) {
      h.kind = Kind::kNull;
      return record(h);
    }
    h.kind = Kind::kConsole;
    if (h.readable) {
      h.in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h.in == INVALID_HANDLE_VALUE) return refuse_console(GetLastError());
    }
    if (h.writable) {
      h.out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h.out == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (h.in != INVALID_HANDLE_VALUE) CloseHandle(h.in);
        return refuse_console(e);
      }
    }
    return record(h);
  }

  dos::Answer refuse_console(DWORD error) {
    if (error == ERROR_TOO_MANY_OPEN_FILES) return refuse(refused(dos::kTooManyOpenFiles));
    if (error == ERROR_ACCESS_DENIED) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    return refuse(refused(dos::kFileNotFound));
  }

  // Opens a disk file. Nothing else opens by a name that is not a device
  // name: a directory, or a device reached by its path, is refused before it
  // could be read or written.
  dos::Answer open_path(const std::wstring& path, uint8_t mode) {
    const uint8_t access = mode & 0x07;
    if (access > 2) return refuse(refused(kInvalidAccess));
    const bool writing = access != 0;
    if (writing) {
      // The read-only attribute holds for everybody, as under DOS.
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
      }
    }
    DWORD sharing = sharing_of(mode);
    DWORD wanted = access_of(access);
    if (access == 1) {
      // The rewrite looks at the file it replaces, and replaces it by name.
      sharing |= FILE_SHARE_DELETE;
      wanted |= FILE_READ_ATTRIBUTES;
    }
    // Every open but deny-none (the existence test's) takes the run's lock,
    // waiting for another run's, or for another program's sharing.
    if ((mode & 0x70) != dos::kDenyNone &&
        locks::take(path, access_of(access), sharing) == locks::Taken::kHeld) {
      return refuse(refused(dos::kAccessDenied, dos::kExtSharingViolation));
    }
    HANDLE x = CreateFileW(path.c_str(), wanted, sharing, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (x == INVALID_HANDLE_VALUE && access == 1 && GetLastError() == ERROR_ACCESS_DENIED) {
      x = CreateFileW(path.c_str(), access_of(access), sharing, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (x == INVALID_HANDLE_VALUE)
      return refuse(classify(GetLastError(), Op::kOpen), false, writing);
    if (GetFileType(x) != FILE_TYPE_DISK) {
      CloseHandle(x);
      return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    }
    Handle h;
    h.readable = access != 1;
    h.writable = writing;
    h.in = x;
    h.out = x;
    h.drive = names::drive_of(path);
    if (access != 1) {
      h.kind = Kind::kFile;
      return record(h);
    }
    h.rewrite = rewrite::begin(x, path);
    if (h.rewrite == nullptr) {
      CloseHandle(x);
      return refuse(refused(dos::kTooManyOpenFiles));
    }
    h.kind = Kind::kRewrite;
    return record(h);
  }

  dos::Answer write_plain(Handle& h, const uint8_t* buffer, uint16_t count) {
    if (count == 0) {
      if (h.kind == Kind::kFile && !SetEndOfFile(h.out)) {
        return refuse(classify(GetLastError(), Op::kWrite), false, true);
      }
      return {false, 0};
    }
    const bool character = h.kind != Kind::kFile;
    DWORD done = 0;
    while (done < count) {
      DWORD n = 0;
      if (!WriteFile(h.out, buffer + done, count - done, &n, nullptr)) {
        const Failure f = classify(GetLastError(), Op::kWrite);
        if (f.kind == Failure::Kind::kShortWrite) break;
        return refuse(f, character, true);
      }
      if (n == 0) break;
      done += n;
    }
    return {false, static_cast<uint16_t>(done)};
  }

  // --- console output: handle 1 and direct console output, kept in order ---

  void console_put(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      if (console_count_ == kConsoleBuffer) sync();
      size_t take = kConsoleBuffer - console_count_;
      if (take > count) take = count;
      std::memcpy(console_ + console_count_, bytes, take);
      console_count_ += take;
      bytes += take;
      count -= take;
    }
  }

  // Writes out the console output kept so far.
  void sync() {
    if (console_count_ == 0) return;
    if (screen::active()) {
      screen::teletype(console_, console_count_);
    } else {
      (void)process::write_standard(standard(1), console_, console_count_);
    }
    console_count_ = 0;
  }

  uint8_t tail_[128] = {};
  uint8_t tail_length_ = 0;
  uint8_t environment_[32768] = {};
  dos::EnvironmentBlock environment_walk_;
  uint8_t break_flag_ = 0;
  uint16_t extended_ = 0;
  dos::CriticalHandler vector_ = nullptr;
  uint8_t console_[kConsoleBuffer] = {};
  size_t console_count_ = 0;
};

Win32Host the_host;

}  // namespace

dos::Dos& make_platform() {
  // Windows asks the user nothing about a drive that is not ready: the
  // program's critical-error handling answers instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(on_control, TRUE);
  the_host.prepare();
  HANDLE out = standard(1);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const bool console = is_console(out) && GetConsoleScreenBufferInfo(out, &info) != 0;
  screen::start(console ? out : nullptr);
  return the_host;
}

}  // namespace win32
