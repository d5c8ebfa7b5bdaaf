#include "platform/win32/platform.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/hosted/hosted.h"
#include "platform/win32/commit.h"
#include "platform/win32/errors.h"
#include "platform/win32/handles.h"
#include "platform/win32/keyboard.h"
#include "platform/win32/locks.h"
#include "platform/win32/names.h"
#include "platform/win32/process.h"
#include "platform/win32/renderer.h"
#include "platform/win32/rewrite.h"

namespace win32 {
namespace {

using hosted::Kind;

// The process's exit status after a console control event (Ctrl-C,
// Ctrl-Break, the window closed), as Windows gives a program those events
// end.
constexpr UINT kControlExit = 0xC000013A;

using Opened = hosted::Opened<Native, rewrite::Record>;

using process::standard_handle;

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && GetConsoleMode(h, &mode) != 0;
}

// Console inputs in raw mode and their modes before it, given back at
// every end.
struct RawInput {
  HANDLE in = nullptr;
  DWORD mode = 0;
};
RawInput raw_inputs[256];  // room for every DOS handle

void restore_console_modes() {
  for (RawInput& r : raw_inputs) {
    if (r.in != nullptr) SetConsoleMode(r.in, r.mode);
  }
}

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // At the key prompt it is a key, as on DOS.
      if (Keyboard::take_control_key(event)) return TRUE;
      // Once the file has begun to change, the run ends as its status says.
      if (commit::holds_control_events()) return TRUE;
      Keyboard::restore_on_signal();
      restore_console_modes();
      rewrite::remove_private_files();
      ExitProcess(kControlExit);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: the file's change is let finish
      // first (the main thread ends the run meanwhile).
      if (commit::committing_now()) {
        Sleep(INFINITE);
      }
      Keyboard::restore_on_signal();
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

// The place of a path: the same for the names Windows takes for the same
// (case ignored, as Windows ignores it).
uint64_t place_of(const std::wstring& path) {
  uint64_t h = hosted::kHashStart;
  for (const wchar_t c : path) {
    const wchar_t u = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 0x20) : c;
    const uint8_t bytes[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
    h = hosted::hash_bytes(h, bytes, 2);
  }
  return h;
}

// What an open disk file is: its volume and file index, size, and last
// write and change times (100 ns units). Owners are not compared on
// Windows, where an owner is a security identifier, not a number.
bool seen_of(HANDLE h, hosted::FileSeen& seen) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  seen.volume = info.dwVolumeSerialNumber;
  seen.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  seen.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  seen.modified = basic.LastWriteTime.QuadPart;
  seen.changed = basic.ChangeTime.QuadPart;
  seen.owner = 0;
  // Windows takes a file's times from a clock that ticks every 15.6 ms or
  // so: a file written within the last tick may change again unseen.
  FILETIME now_ft{};
  GetSystemTimeAsFileTime(&now_ft);
  const auto now = static_cast<int64_t>((static_cast<uint64_t>(now_ft.dwHighDateTime) << 32) |
                                        now_ft.dwLowDateTime);
  const int64_t latest = seen.modified > seen.changed ? seen.modified : seen.changed;
  seen.recent = now - latest <= 160000;
  return true;
}

Opened refuse_console(DWORD error) {
  if (error == ERROR_TOO_MANY_OPEN_FILES) return Opened::refusal(refused(dos::kTooManyOpenFiles));
  if (error == ERROR_ACCESS_DENIED)
    return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
  return Opened::refusal(refused(dos::kFileNotFound));
}

// The operating system's part of the DOS services on Windows: names, opening
// with sharing, the handle calls and the rewrite (rewrite.h), the commit
// window (commit.h), the screen's renderer (renderer.h), the key wait
// (keyboard.h), the current drive and directory (names.h), and the
// environment block and the writes to standard handles (process.h). DOS
// handles are numbered from 5, as under DOS.
class Win32Os : public Rewrites,
                public commit::Window,
                public Keyboard,
                public names::Drives,
                public process::EnvironmentBlock,
                public process::Output {
 public:
  using Renderer = win32::Renderer;
  static constexpr hosted::Numbering kNumbering = hosted::Numbering::kLowestFrom5;

  void prepare() {
    wchar_t* env = GetEnvironmentStringsW();
    process::build_environment(env, environment_, sizeof environment_);
    if (env != nullptr) FreeEnvironmentStringsW(env);
    use(environment_);
  }

  // --- the process ---

  [[noreturn]] void end(uint8_t status) {
    rewrite::remove_private_files();
    restore_console_modes();
    Keyboard::restore_on_signal();
    ExitProcess(status);
  }

  // --- opening ---

  Opened create(const uint8_t* name, uint16_t attributes, const uint64_t* not_at) {
    std::wstring path;
    if (!names::to_wide(name, path)) return Opened::refusal(refused(dos::kPathNotFound));
    const names::Device device = names::device_of(path);
    if (device == names::Device::kAbsent) return Opened::refusal(refused(dos::kFileNotFound));
    if (device != names::Device::kNone) return open_device(device, dos::kOpenWrite);
    // The file read is not made again where it went away.
    if (not_at != nullptr && place_of(path) == *not_at) return Opened::refusal(hosted::kOtherFile);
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
      return Opened::refusal(classify(e, Op::kCreate), false, true);
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
    }
    Opened o;
    o.kind = Kind::kFile;
    o.writable = true;
    o.native.out = h;
    o.disk_info = static_cast<uint16_t>(names::drive_of(path) & 0x3F);
    o.identified = seen_of(h, o.seen);
    o.place = place_of(path);
    return o;
  }

  Opened open(const uint8_t* name, uint8_t mode) {
    std::wstring path;
    if (!names::to_wide(name, path)) return Opened::refusal(refused(dos::kFileNotFound));
    const names::Device device = names::device_of(path);
    if (device == names::Device::kAbsent) return Opened::refusal(refused(dos::kFileNotFound));
    if (device != names::Device::kNone) return open_device(device, mode);
    return open_path(path, mode);
  }

  // --- handles ---

  static Native standard(uint16_t handle) {
    Native n;
    n.in = n.out = standard_handle(handle);
    return n;
  }

  hosted::Standard classify_standard(uint16_t handle, uint16_t& disk_info) {
    HANDLE x = standard_handle(handle);
    if (x == nullptr) return hosted::Standard::kNull;
    // Standard output is the console only where its screen buffer can be
    // drawn on; otherwise the bytes go to the handle.
    if (is_console(x) && (handle != 1 || Renderer::active())) return hosted::Standard::kConsole;
    if (GetFileType(x) == FILE_TYPE_DISK) {
      disk_info = static_cast<uint16_t>(current_drive() & 0x3F);
      return hosted::Standard::kDisk;
    }
    return hosted::Standard::kStream;
  }

  static bool standard_is_character(uint16_t handle) {
    HANDLE x = standard_handle(handle);
    return x == nullptr || GetFileType(x) != FILE_TYPE_DISK;
  }

  // Raw mode: no line editing, no echo, Ctrl-C a key, until the close.
  static bool set_raw(Native& n, bool raw) {
    if (n.in == INVALID_HANDLE_VALUE) return true;
    if (!raw) {
      SetConsoleMode(n.in, n.input_mode);
      for (RawInput& r : raw_inputs) {
        if (r.in == n.in) r = RawInput{};
      }
      return true;
    }
    DWORD mode = 0;
    if (!GetConsoleMode(n.in, &mode)) return false;
    n.input_mode = mode;
    for (RawInput& r : raw_inputs) {
      if (r.in != nullptr) continue;
      r.mode = mode;
      r.in = n.in;
      break;
    }
    SetConsoleMode(n.in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                    ENABLE_PROCESSED_INPUT));
    return true;
  }

  // A CON handle while standard output is not a console: drawn on its own
  // screen buffer.
  hosted::ConsoleWrite console_write(Native& n) {
    return Renderer::take(n.out) ? hosted::ConsoleWrite::kDrawAnew : hosted::ConsoleWrite::kDraw;
  }

  // --- the run's file: what it is now, the hash of its first bytes ---

  static bool identify(const Native& n, hosted::FileSeen& seen) {
    return seen_of(n.in != INVALID_HANDLE_VALUE ? n.in : n.out, seen);
  }
  static bool hash_of(const Native& n, uint64_t count, uint64_t& hash) {
    static uint8_t block[4096];
    hash = hosted::kHashStart;
    for (uint64_t at = 0; at < count;) {
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      const DWORD want = count - at < sizeof block ? static_cast<DWORD>(count - at) : sizeof block;
      DWORD got = 0;
      if (!ReadFile(n.in, block, want, &got, &where) || got == 0) return false;
      hash = hosted::hash_bytes(hash, block, got);
      at += got;
    }
    return true;
  }
  static void give_up(Native& n) { CloseHandle(n.in); }

  // --- the console ---

  constexpr Renderer& renderer() { return renderer_; }

 private:
  // The device names that are opened: NUL is the null device, CON the
  // console (2 when there is none). The others never reach here: a port can
  // wait without end.
  static Opened open_device(names::Device device, uint8_t mode) {
    const uint8_t access = mode & 0x07;
    if (access > 2) return Opened::refusal(refused(hosted::kInvalidAccess));
    Opened o;
    o.readable = access != 1;
    o.writable = access != 0;
    if (device == names::Device::kNull) {
      o.kind = Kind::kNull;
      return o;
    }
    o.kind = Kind::kConsole;
    if (o.readable) {
      o.native.in =
          CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      if (o.native.in == INVALID_HANDLE_VALUE) return refuse_console(GetLastError());
    }
    if (o.writable) {
      o.native.out =
          CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      if (o.native.out == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (o.native.in != INVALID_HANDLE_VALUE) CloseHandle(o.native.in);
        return refuse_console(e);
      }
    }
    return o;
  }

  // Opens a disk file. Nothing else opens by a name that is not a device
  // name: a directory, or a device reached by its path, is refused before it
  // could be read or written.
  static Opened open_path(const std::wstring& path, uint8_t mode) {
    const uint8_t access = mode & 0x07;
    if (access > 2) return Opened::refusal(refused(hosted::kInvalidAccess));
    const bool writing = access != 0;
    if (writing) {
      // The read-only attribute holds for everybody, as under DOS.
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
      }
    }
    DWORD sharing = sharing_of(mode);
    DWORD wanted = access_of(access);
    // The file read stays open to the end of the run, and must not stand in
    // the way of its own replacement.
    if (access == 0) sharing |= FILE_SHARE_DELETE;
    if (access == 1) {
      // The rewrite looks at the file it replaces, and replaces it by name.
      sharing |= FILE_SHARE_DELETE;
      wanted |= FILE_READ_ATTRIBUTES;
    }
    // Every open but deny-none (the existence test's) takes the run's lock,
    // waiting for another run's, or for another program's sharing.
    if ((mode & 0x70) != dos::kDenyNone &&
        locks::take(path, access_of(access), sharing) == locks::Taken::kHeld) {
      return Opened::refusal(refused(dos::kAccessDenied, dos::kExtSharingViolation));
    }
    HANDLE x = CreateFileW(path.c_str(), wanted, sharing, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (x == INVALID_HANDLE_VALUE && access == 1 && GetLastError() == ERROR_ACCESS_DENIED) {
      x = CreateFileW(path.c_str(), access_of(access), sharing, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (x == INVALID_HANDLE_VALUE) {
      return Opened::refusal(classify(GetLastError(), Op::kOpen), false, writing);
    }
    if (GetFileType(x) != FILE_TYPE_DISK) {
      CloseHandle(x);
      return Opened::refusal(refused(dos::kAccessDenied, kExtAccessDenied));
    }
    Opened o;
    o.readable = access != 1;
    o.writable = writing;
    o.native.in = x;
    o.native.out = x;
    o.disk_info = static_cast<uint16_t>(names::drive_of(path) & 0x3F);
    o.identified = seen_of(x, o.seen);
    o.place = place_of(path);
    if (access != 1) {
      o.kind = Kind::kFile;
      return o;
    }
    o.rewrite = rewrite::begin(x, path);
    if (o.rewrite == nullptr) {
      CloseHandle(x);
      return Opened::refusal(refused(dos::kTooManyOpenFiles));
    }
    o.kind = Kind::kRewrite;
    return o;
  }

  Renderer renderer_;
  uint8_t environment_[32768] = {};
};

static_assert(hosted::OsLayer<Win32Os>);

Win32Os the_os;
hosted::Host<Win32Os> the_host(the_os);

}  // namespace

dos::Dos& make_platform() {
  // Windows asks the user nothing about a drive that is not ready: the
  // program's critical-error handling answers instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(on_control, TRUE);
  uint8_t tail[128];
  const uint8_t length = process::build_tail(GetCommandLineW(), tail);
  the_os.prepare();
  HANDLE out = standard_handle(1);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Standard output is drawn as the screen where it is a console's screen
  // buffer.
  const bool drawn = is_console(out) && GetConsoleScreenBufferInfo(out, &info) != 0;
  Renderer::start(drawn ? out : nullptr);
  the_host.prepare(tail, length, drawn);
  return the_host;
}

}  // namespace win32
