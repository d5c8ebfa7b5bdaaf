/*
 * Converts the wide command line and environment to OEM bytes, walks the converted environment
 * block, and writes output to the standard handles. Output to a pipe goes through one helper
 * thread that lives beside the caller, so a stuck write can be abandoned; files and consoles are
 * written directly. The thread, its single job slot and the dropped flag are shared by all
 * standard handles, and the code takes no lock, so writes must come from one thread at a time.
 */
#include "platform/win32/process.h"

#include <cstring>

#include "platform/dos.h"
#include "platform/hosted/command_tail.h"

namespace win32::process {
namespace {

constexpr DWORD kTimeoutMs = 1000;
constexpr size_t kPiece = 4096;

// Characters into OEM bytes; a character without an OEM byte of its own
// becomes "?" (no best-fit look-alikes, which could name another file).
int to_oem(const wchar_t* text, int length, char* out, int room) {
  // Given a room of 0, WideCharToMultiByte would return the size it needs instead of writing, and
  // a length of 0 makes it fail.
  if (length == 0 || room == 0) return 0;
  return WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, text, length, out, room, "?", nullptr);
}

// --- the pipe writer: a pipe that a reader never empties must not hold the run ---

bool dropped = false;
// The job fields belong to the caller until it sets job_ready, then to the writer thread until
// that sets job_done.
HANDLE writer = nullptr;
HANDLE job_ready = nullptr;
HANDLE job_done = nullptr;
HANDLE job_handle = nullptr;
uint8_t job_bytes[kPiece];
DWORD job_count = 0;
DWORD job_written = 0;

DWORD WINAPI write_jobs(void*) {
  for (;;) {
    if (WaitForSingleObject(job_ready, INFINITE) != WAIT_OBJECT_0) return 0;
    DWORD done = 0;
    while (done < job_count) {
      DWORD n = 0;
      if (!WriteFile(job_handle, job_bytes + done, job_count - done, &n, nullptr) || n == 0) break;
      done += n;
    }
    job_written = done;
    SetEvent(job_done);
  }
}

bool start_writer() {
  if (writer != nullptr) return true;
  // Both events reset themselves when a wait succeeds, so each signal stands for exactly one job
  // or one answer.
  job_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  job_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (job_ready == nullptr || job_done == nullptr) return false;
  writer = CreateThread(nullptr, 64 * 1024, write_jobs, nullptr, 0, nullptr);
  return writer != nullptr;
}

size_t write_pipe(HANDLE handle, const uint8_t* bytes, size_t count) {
  if (!start_writer()) {
    DWORD n = 0;
    return WriteFile(handle, bytes, static_cast<DWORD>(count), &n, nullptr) ? n : 0;
  }
  // One deadline covers the whole call, not each piece: 10000 bytes go as 4096, 4096 and 1808
  // within the same second.
  const ULONGLONG deadline = GetTickCount64() + kTimeoutMs;
  size_t done = 0;
  while (done < count) {
    const size_t piece = count - done < kPiece ? count - done : kPiece;
    // The writer has its own copy: after a time-out it may still be writing
    // it, and nothing is given to it again.
    std::memcpy(job_bytes, bytes + done, piece);
    job_handle = handle;
    job_count = static_cast<DWORD>(piece);
    SetEvent(job_ready);
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    // The late job may still set job_done; since dropped stops all later writes, no other wait can
    // take that signal for its own.
    if (WaitForSingleObject(job_done, left) != WAIT_OBJECT_0) {
      dropped = true;
      break;
    }
    done += job_written;
    if (job_written < piece) {
      dropped = true;
      break;
    }
  }
  return done;
}

}  // namespace

uint8_t build_tail(const wchar_t* command_line, uint8_t* tail) {
  // One byte past the limit is enough to tell that the tail does not fit.
  constexpr int kLimit = static_cast<int>(hosted::kTailLimit) + 1;
  const wchar_t* p = command_line != nullptr ? command_line : L"";
  if (*p == L'"') {
    ++p;
    while (*p != 0 && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != 0 && *p != L' ' && *p != L'\t') ++p;
  }
  // The blank after the name stays in the tail: for "prog /a" the rest is " /a", 3 characters.
  const int length = static_cast<int>(wcslen(p));
  // The rest in OEM bytes, up to one byte past the limit.
  char converted[4 * 128] = {};
  int n = 0;
  for (int i = 0; i < length && n < kLimit; ++i) {
    // Surrogate pairs are taken whole.
    const int units = (p[i] >= 0xD800 && p[i] <= 0xDBFF && i + 1 < length) ? 2 : 1;
    char bytes[8];
    const int got = to_oem(p + i, units, bytes, static_cast<int>(sizeof bytes));
    // A character of several bytes may be cut here, but only once n reaches kLimit, when the tail
    // is already too long.
    for (int k = 0; k < got && n < kLimit; ++k) converted[n++] = bytes[k];
    i += units - 1;
  }
  std::memcpy(tail, converted, static_cast<size_t>(n));
  return hosted::finish_tail(tail, static_cast<size_t>(n));
}

void build_environment(const wchar_t* environment, uint8_t* block, size_t size) {
  size_t n = 0;
  for (const wchar_t* e = environment; e != nullptr && *e != 0; e += wcslen(e) + 1) {
    if (*e == L'=') continue;
    const int length = static_cast<int>(wcslen(e));
    static char bytes[32768];
    const int got = to_oem(e, length, bytes, static_cast<int>(sizeof bytes));
    // The 2 spare bytes are this entry's NUL and the list's closing one: with size 10 and n 0, 8
    // bytes fit and 9 do not. The first entry that does not fit ends the list, even if a later one
    // is shorter.
    if (got <= 0 || n + static_cast<size_t>(got) + 2 > size) break;
    if (std::memchr(bytes, 0, static_cast<size_t>(got)) != nullptr) continue;
    std::memcpy(block + n, bytes, static_cast<size_t>(got));
    n += static_cast<size_t>(got);
    block[n++] = 0;
  }
  block[n] = 0;
}

HANDLE standard_handle(uint16_t handle) {
  static const DWORD kIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE h = GetStdHandle(kIds[handle]);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

size_t Output::write_standard(uint16_t standard, const uint8_t* bytes, size_t count) {
  if (dropped || count == 0) return 0;
  HANDLE handle = standard_handle(standard);
  // The count is reported as written, so a missing handle doesn't look like a failure.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return count;  // the null device
  if (GetFileType(handle) == FILE_TYPE_PIPE) return write_pipe(handle, bytes, count);
  size_t done = 0;
  while (done < count) {
    DWORD n = 0;
    const DWORD piece = static_cast<DWORD>(count - done < 0x10000 ? count - done : 0x10000);
    if (!WriteFile(handle, bytes + done, piece, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

uint16_t EnvironmentBlock::find_environment_entry(const uint8_t* prefix, uint8_t length) {
  if (block_ == nullptr) return dos::kNoEntry;
  uint16_t entry = 0;
  // The index stops short of kNoEntry, which could not be told from "not found".
  for (const uint8_t* e = block_; *e != 0 && entry != dos::kNoEntry; ++entry) {
    uint8_t n = 0;
    while (n < length && e[n] == prefix[n]) ++n;
    if (n == length) {
      // Remembering the match lets environment_piece start at this entry without walking the block
      // again.
      entry_ = entry;
      start_ = e;
      return entry;
    }
    while (*e != 0) ++e;
    ++e;
  }
  return dos::kNoEntry;
}

const uint8_t* EnvironmentBlock::environment_piece(uint16_t entry, uint32_t at) {
  static constexpr uint8_t kNone[1] = {0};
  if (block_ == nullptr) return kNone;
  // Entries have no stored lengths, so the walk only goes forward; an earlier entry means starting
  // over from the block's first.
  if (entry < entry_) {
    entry_ = 0;
    start_ = block_;
  }
  while (entry_ < entry) {
    if (*start_ == 0) return start_;  // the list ended before that entry
    while (*start_ != 0) ++start_;
    ++start_;
    ++entry_;
  }
  return start_ + at;
}

}  // namespace win32::process
