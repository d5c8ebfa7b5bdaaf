// What a Windows handle does for a DOS handle: the OS layer's handle calls,
// each its system call.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/dos.h"
#include "platform/hosted/failure.h"
#include "platform/win32/errors.h"

namespace win32 {

// An open handle: the console's input and its screen buffer are two.
struct Native {
  HANDLE in = INVALID_HANDLE_VALUE;   // reads (the console's input side)
  HANDLE out = INVALID_HANDLE_VALUE;  // writes (the console's screen buffer)
  DWORD input_mode = 0;               // a console input's modes before raw mode
};

inline bool absent(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

struct Handles {
  using Native = win32::Native;

  // An absent handle (the null device's, or a standard handle that is not
  // there) reads as the null device.
  static hosted::Outcome read(const Native& n, uint8_t* buffer, uint16_t count, bool) {
    if (absent(n.in)) return hosted::done(0);
    DWORD got = 0;
    if (ReadFile(n.in, buffer, count, &got, nullptr)) return hosted::done(got);
    const Failure f = classify(GetLastError(), Op::kRead);
    if (f.kind == Failure::Kind::kEnd) return hosted::done(0);
    return hosted::failed(f);
  }

  static hosted::Outcome write(const Native& n, const uint8_t* bytes, uint16_t count) {
    DWORD done = 0;
    while (done < count) {
      DWORD wrote = 0;
      if (!WriteFile(n.out, bytes + done, count - done, &wrote, nullptr)) {
        return hosted::failed(classify(GetLastError(), Op::kWrite), done);
      }
      if (wrote == 0) return hosted::failed(Failure{Failure::Kind::kShortWrite, 0, 0, 0}, done);
      done += wrote;
    }
    return hosted::done(done);
  }

  // Room for the file to end at `end`, taken before a byte of it is
  // written: the free space of its volume, as the caller may use it, must
  // hold what the file lacks; a full disk otherwise.
  static hosted::Outcome reserve(const Native& n, uint64_t end) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(n.out, &size)) return hosted::failed(classify(GetLastError(), Op::kWrite));
    const auto have = static_cast<uint64_t>(size.QuadPart);
    if (end <= have) return hosted::done();
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetFinalPathNameByHandleW(n.out, path, MAX_PATH, VOLUME_NAME_DOS);
    if (length == 0 || length > MAX_PATH) return hosted::done();  // not to be told: no check
    DWORD cut = length;
    while (cut > 0 && path[cut - 1] != L'\\') --cut;
    path[cut] = L'\0';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(path, &available, nullptr, nullptr)) {
      return hosted::failed(classify(GetLastError(), Op::kWrite));
    }
    if (end - have > available.QuadPart) {
      return hosted::failed(classify(ERROR_DISK_FULL, Op::kWrite));
    }
    // The blocks taken as well, where the file system can: the allocation
    // grows to the new end (never below the file's size, which would cut
    // it); a file system that cannot is left to the free space's answer.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(end);
    if (!SetFileInformationByHandle(n.out, FileAllocationInfo, &allocation, sizeof allocation)) {
      const DWORD e = GetLastError();
      if (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) {
        return hosted::failed(classify(e, Op::kWrite));
      }
    }
    return hosted::done();
  }

  // The file ends at `size`, and its position is there.
  static hosted::Outcome truncate(const Native& n, uint64_t size) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(n.out, to, nullptr, FILE_BEGIN) || !SetEndOfFile(n.out)) {
      return hosted::failed(classify(GetLastError(), Op::kWrite));
    }
    return hosted::done();
  }

  static hosted::Outcome seek(const Native& n, uint8_t origin, int64_t offset) {
    HANDLE x = n.out != INVALID_HANDLE_VALUE ? n.out : n.in;
    if (absent(x)) return hosted::done(0);
    const DWORD method = origin == dos::kSeekStart     ? FILE_BEGIN
                         : origin == dos::kSeekCurrent ? FILE_CURRENT
                                                       : FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(x, distance, &at, method)) {
      return hosted::failed(classify(GetLastError(), Op::kOther));
    }
    return hosted::done(static_cast<uint64_t>(at.QuadPart));
  }

  // Done also where the file system cannot flush.
  static hosted::Outcome flush(const Native& n) {
    if (FlushFileBuffers(n.out)) return hosted::done();
    const DWORD e = GetLastError();
    if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ||
        e == ERROR_CALL_NOT_IMPLEMENTED || e == ERROR_INVALID_PARAMETER) {
      return hosted::done();
    }
    return hosted::failed(classify(e, Op::kClose));
  }

  static hosted::Outcome size(const Native& n) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(n.out, &size)) return hosted::failed(classify(GetLastError(), Op::kOther));
    return hosted::done(static_cast<uint64_t>(size.QuadPart));
  }

  static hosted::Outcome close(Native& n) {
    bool closed = true;
    DWORD error = 0;
    for (HANDLE x : {n.in, n.out}) {
      if (x == INVALID_HANDLE_VALUE) continue;
      if (!CloseHandle(x)) {
        closed = false;
        error = GetLastError();
      }
      if (n.in == n.out) break;
    }
    if (!closed) return hosted::failed(classify(error, Op::kClose));
    return hosted::done();
  }
};

}  // namespace win32
