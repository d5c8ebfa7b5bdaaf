#include "platform/win32/locks.h"

#include <windows.h>

#include <cwchar>

#include "platform/hosted/runs.h"
#include "platform/win32/rewrite.h"

namespace win32::locks {
namespace {

constexpr DWORD kPauseMs = 10;
// The locked byte: far beyond the end of any file, so that it stands against
// nothing but another run's lock.
constexpr DWORD kLockHigh = 0x7FFFFFFF;

struct Held {
  bool used = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
};
Held held[4];

Held* find(DWORD volume, DWORD high, DWORD low) {
  for (Held& h : held) {
    if (h.used && h.volume == volume && h.high == high && h.low == low) return &h;
  }
  return nullptr;
}

bool sharing_refused(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Whether another run's private file stands in the directory of `path`: a
// replacement is under way there. A private file whose run has ended (a
// kill) does not count.
bool replacement_under_way(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  const std::wstring pattern = path.substr(0, slash + 1) + rewrite::kPrivatePrefix + L"*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  const size_t prefix = std::wcslen(rewrite::kPrivatePrefix);
  bool under_way = false;
  do {
    const DWORD pid = std::wcstoul(found.cFileName + prefix, nullptr, 10);
    if (pid == 0 || pid == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) continue;
    DWORD code = 0;
    under_way = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
  } while (!under_way && FindNextFileW(search, &found));
  FindClose(search);
  return under_way;
}

// The outcome of one try.
enum class Try { kLocked, kBusy, kNone };

Try try_lock(const std::wstring& path, DWORD access, DWORD sharing) {
  // Whether the open the program makes would meet another holder's sharing.
  HANDLE probe = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    return sharing_refused(GetLastError()) ? Try::kBusy : Try::kNone;
  }
  CloseHandle(probe);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sharing_refused(GetLastError()) ? Try::kBusy : Try::kNone;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    return Try::kNone;
  }
  if (find(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow) != nullptr) {
    CloseHandle(h);
    return Try::kLocked;
  }
  Held* slot = nullptr;
  for (Held& s : held) {
    if (!s.used) {
      slot = &s;
      break;
    }
  }
  OVERLAPPED at{};
  at.OffsetHigh = kLockHigh;
  if (slot == nullptr ||
      !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    // A file system that keeps no locks: nothing another run could hold.
    if (slot != nullptr && !sharing_refused(e) && e != ERROR_IO_PENDING) return Try::kNone;
    return Try::kBusy;
  }
  if (replacement_under_way(path)) {
    CloseHandle(h);
    return Try::kBusy;
  }
  *slot = Held{true, h, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return Try::kLocked;
}

}  // namespace

Taken take(const std::wstring& path, DWORD access, DWORD sharing) {
  const ULONGLONG until = GetTickCount64() + hosted::kLockWaitMs;
  for (;;) {
    if (try_lock(path, access, sharing) != Try::kBusy) return Taken::kLocked;
    if (GetTickCount64() >= until) return Taken::kHeld;
    Sleep(kPauseMs);
  }
}

void give_up(DWORD volume, DWORD index_high, DWORD index_low) {
  if (Held* h = find(volume, index_high, index_low); h != nullptr) {
    CloseHandle(h->handle);
    *h = Held{};
  }
}

}  // namespace win32::locks
