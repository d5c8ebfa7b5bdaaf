#include "platform/win32/rewrite.h"

#include <aclapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/hosted/rewrite.h"
#include "platform/win32/commit.h"
#include "platform/win32/locks.h"

namespace win32 {

using hosted::failed;
using hosted::Outcome;
using hosted::RewriteStart;
using rewrite::Record;

namespace {

Record pool[rewrite::kRewrites];
unsigned counter = 0;

// A replacement refused because another program holds the file open is tried
// again for this long; then the file is written in place where the holder
// allows writing.
constexpr ULONGLONG kReplaceRetryMs = 1000;

// The attributes a replacement keeps from the target.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Attributes a private file must share with the target, or the rewrite goes
// on in place.
constexpr DWORD kStorageAttributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

// Held while a private file comes into being or goes, so that the control
// handler's thread knows exactly which exist.
CRITICAL_SECTION guard;
INIT_ONCE guard_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK init_guard(INIT_ONCE*, void*, void**) {
  InitializeCriticalSection(&guard);
  return TRUE;
}

class Held {
 public:
  Held() {
    InitOnceExecuteOnce(&guard_once, init_guard, nullptr, nullptr);
    EnterCriticalSection(&guard);
  }
  ~Held() { LeaveCriticalSection(&guard); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

Outcome failure(DWORD error, Op op) {
  return hosted::failed_in_rewrite(classify(error, op));
}

// Closes a file's handle (its two are one).
void close_file(Native& n) {
  if (n.out != INVALID_HANDLE_VALUE) CloseHandle(n.out);
  n = Native{};
}

void remove_private(Record& r) {
  Held held;
  if (r.live) {
    // Opened with delete sharing: the name goes now, the file with the
    // handle.
    DeleteFileW(r.private_path.c_str());
    r.live = false;
  }
  close_file(r.private_file);
}

bool denied(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD ||
         error == ERROR_INVALID_OWNER;
}

bool unsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER;
}

// Whether the file has named streams beside its data (which a replacement
// would not carry over).
bool has_named_streams(HANDLE h) {
  alignas(8) static unsigned char buffer[64 * 1024];
  if (!GetFileInformationByHandleEx(h, FileStreamInfo, buffer, sizeof buffer)) {
    // No answer: a file system without streams, or too many to list.
    return GetLastError() == ERROR_MORE_DATA;
  }
  const auto* s = reinterpret_cast<const FILE_STREAM_INFO*>(buffer);
  if (s->NextEntryOffset != 0) return true;
  const std::wstring name(s->StreamName, s->StreamNameLength / sizeof(wchar_t));
  return !name.empty() && name != L"::$DATA";
}

// The final name of the file behind the handle, a symbolic link followed.
bool final_name(HANDLE h, std::wstring& out) {
  DWORD size = MAX_PATH;
  for (int round = 0; round < 3; ++round) {
    out.assign(size, L'\0');
    const DWORD got = GetFinalPathNameByHandleW(h, out.data(), size, VOLUME_NAME_DOS);
    if (got == 0) return false;
    if (got < size) {
      out.resize(got);
      return true;
    }
    size = got + 1;
  }
  return false;
}

// The rewrite goes on in place. From here on the file is changing, so
// control events wait.
RewriteStart go_in_place(Record& r) {
  remove_private(r);
  commit::begin();
  return RewriteStart{RewriteStart::Kind::kInPlace, {}};
}

// Whether a replacement was refused because another program holds the
// target open.
bool held_open(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// The replacement stayed refused while another program holds the target
// open with sharing: what the private file holds is written over the target
// in place, where that holder allows writing (else the refusal stands, the
// target whole), and the private file goes.
Outcome copy_in_place(Record& r, bool& unconfirmed) {
  HANDLE source =
      CreateFileW(r.private_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (source == INVALID_HANDLE_VALUE) return failure(GetLastError(), Op::kClose);
  HANDLE target = CreateFileW(r.final_path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    CloseHandle(source);
    return failure(e, Op::kClose);
  }
  BY_HANDLE_FILE_INFORMATION now{};
  if (!GetFileInformationByHandle(target, &now) ||
      now.dwVolumeSerialNumber != r.identity.dwVolumeSerialNumber ||
      now.nFileIndexHigh != r.identity.nFileIndexHigh ||
      now.nFileIndexLow != r.identity.nFileIndexLow) {
    // Someone else replaced it meanwhile: nothing is written over that.
    CloseHandle(source);
    CloseHandle(target);
    return failure(ERROR_ACCESS_DENIED, Op::kClose);
  }
  DWORD error = 0;
  uint64_t end = 0;
  static unsigned char block[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(source, block, sizeof block, &n, nullptr)) {
      error = GetLastError();
      break;
    }
    if (n == 0) break;
    DWORD written = 0;
    const BOOL wrote = WriteFile(target, block, n, &written, nullptr);
    end += written;
    if (!wrote) {
      error = GetLastError();
      break;
    }
    if (written != n) {
      error = ERROR_DISK_FULL;
      break;
    }
  }
  Rewrites rewrites;
  Native in_place;
  in_place.in = in_place.out = target;
  Outcome out{};
  if (error != 0) {
    // As a failure while writing in place leaves it: cut where it stopped.
    (void)rewrites.truncate(in_place, end);
    out = failure(error, Op::kClose);
  } else {
    out = dos::end_in_place(rewrites, r, in_place, end, unconfirmed);
  }
  CloseHandle(source);
  CloseHandle(target);
  return out;
}

// Gives the private file the target's security; false when it cannot be
// given (the rewrite then goes on in place).
bool give_security(Record& r, HANDLE named_file) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR target_sd = nullptr;
  const SECURITY_INFORMATION wanted =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD e = GetSecurityInfo(named_file, SE_FILE_OBJECT, wanted, &owner, &group, &dacl, nullptr,
                            &target_sd);
  if (e != ERROR_SUCCESS) return unsupported(e);
  PSID private_owner = nullptr;
  PSID private_group = nullptr;
  PACL private_dacl = nullptr;
  PSECURITY_DESCRIPTOR private_sd = nullptr;
  e = GetSecurityInfo(r.private_file.out, SE_FILE_OBJECT, wanted, &private_owner, &private_group,
                      &private_dacl, nullptr, &private_sd);
  bool given = e == ERROR_SUCCESS;
  if (given) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    SECURITY_DESCRIPTOR_CONTROL private_control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(target_sd, &control, &revision);
    GetSecurityDescriptorControl(private_sd, &private_control, &revision);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    what |= (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
    const bool same_owner =
        owner == nullptr || private_owner == nullptr || EqualSid(owner, private_owner);
    const bool same_group =
        group == nullptr || private_group == nullptr || EqualSid(group, private_group);
    // The access list the private file was given by its directory is often
    // the target's already.
    const bool same_dacl =
        ((control ^ private_control) & SE_DACL_PROTECTED) == 0 &&
        (dacl == nullptr) == (private_dacl == nullptr) &&
        (dacl == nullptr || (dacl->AclSize == private_dacl->AclSize &&
                             std::memcmp(dacl, private_dacl, dacl->AclSize) == 0));
    e = same_dacl ? ERROR_SUCCESS
                  : SetSecurityInfo(r.private_file.out, SE_FILE_OBJECT, what, nullptr, nullptr,
                                    dacl, nullptr);
    if (e == ERROR_SUCCESS && (!same_owner || !same_group)) {
      // The owner needs a right the private file's handle does not hold.
      SECURITY_INFORMATION who = 0;
      if (!same_owner) who |= OWNER_SECURITY_INFORMATION;
      if (!same_group) who |= GROUP_SECURITY_INFORMATION;
      e = SetNamedSecurityInfoW(r.private_path.data(), SE_FILE_OBJECT, who,
                                same_owner ? nullptr : owner, same_group ? nullptr : group, nullptr,
                                nullptr);
    }
    given = e == ERROR_SUCCESS || (unsupported(e) && same_owner && same_group && dacl == nullptr);
  }
  if (private_sd != nullptr) LocalFree(private_sd);
  LocalFree(target_sd);
  return given;
}

}  // namespace

RewriteStart Rewrites::start(Record& r) {
  BY_HANDLE_FILE_INFORMATION target_info{};
  if (!GetFileInformationByHandle(r.target.out, &target_info)) return go_in_place(r);
  r.identity = target_info;
  if (target_info.nNumberOfLinks > 1) return go_in_place(r);
  r.attributes = target_info.dwFileAttributes;
  r.creation = target_info.ftCreationTime;

  if (!final_name(r.target.out, r.final_path)) {
    // Without the final name a link could not be told from its target.
    return go_in_place(r);
  }
  const size_t slash = r.final_path.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash + 1 == r.final_path.size()) return go_in_place(r);

  // The name must still be the file that was opened, and deletable: the
  // replacement takes exactly that file's place.
  // Another program holding it open without delete sharing (a virus
  // scanner, an indexer) lets go within a moment, mostly: the look is tried
  // again for a while, then the file is written in place.
  HANDLE named_file = INVALID_HANDLE_VALUE;
  const ULONGLONG until = GetTickCount64() + kReplaceRetryMs;
  for (;;) {
    named_file = CreateFileW(r.final_path.c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named_file != INVALID_HANDLE_VALUE) break;
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION && GetTickCount64() < until) {
      Sleep(10);
      continue;
    }
    if (denied(e) || e == ERROR_SHARING_VIOLATION) return go_in_place(r);
    return hosted::stop(failure(e, Op::kWrite));
  }
  BY_HANDLE_FILE_INFORMATION named{};
  const bool same =
      GetFileInformationByHandle(named_file, &named) &&
      named.dwVolumeSerialNumber == target_info.dwVolumeSerialNumber &&
      named.nFileIndexHigh == target_info.nFileIndexHigh &&
      named.nFileIndexLow == target_info.nFileIndexLow &&
      (named.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!same) {
    CloseHandle(named_file);
    return hosted::stop(failed(refused(dos::kAccessDenied, kExtAccessDenied)));
  }
  if (has_named_streams(named_file)) {
    CloseHandle(named_file);
    return go_in_place(r);
  }

  const std::wstring directory = r.final_path.substr(0, slash + 1);
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) {
      CloseHandle(named_file);
      return hosted::stop(failed(refused(dos::kAccessDenied, kExtAccessDenied)));
    }
    wchar_t name[64];
    std::swprintf(name, 64, L"%ls%lu-%u", rewrite::kPrivatePrefix,
                  static_cast<unsigned long>(GetCurrentProcessId()), counter++);
    DWORD error = 0;
    {
      Held held;
      r.private_path = directory + name;
      r.private_file.out =
          CreateFileW(r.private_path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                      FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      r.private_file.in = r.private_file.out;
      if (r.private_file.out != INVALID_HANDLE_VALUE) {
        r.live = true;
      } else {
        error = GetLastError();
      }
    }
    if (r.private_file.out != INVALID_HANDLE_VALUE) break;
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
    CloseHandle(named_file);
    if (denied(error)) return go_in_place(r);
    return hosted::stop(failure(error, Op::kWrite));
  }

  const bool given = give_security(r, named_file);
  CloseHandle(named_file);
  if (!given) return go_in_place(r);
  BY_HANDLE_FILE_INFORMATION private_info{};
  if (!GetFileInformationByHandle(r.private_file.out, &private_info) ||
      ((private_info.dwFileAttributes ^ r.attributes) & kStorageAttributes) != 0) {
    return go_in_place(r);
  }
  return RewriteStart{RewriteStart::Kind::kPrivate, {}};
}

namespace {

// Gives the private file the target's attributes and creation time.
bool give_attributes(Record& r) {
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = r.creation.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(r.creation.dwHighDateTime);
  const DWORD kept = r.attributes & kKeptAttributes;
  basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
  if (SetFileInformationByHandle(r.private_file.out, FileBasicInfo, &basic, sizeof basic))
    return true;
  // Where the target has no attribute to give, the creation time alone is
  // not worth refusing the rewrite for.
  return kept == 0 || kept == FILE_ATTRIBUTE_ARCHIVE;
}

}  // namespace

Record* rewrite::begin(HANDLE target, const std::wstring& path) {
  for (Record& r : pool) {
    if (r.used) continue;
    r = Record{};
    r.used = true;
    r.target.in = r.target.out = target;
    r.path = path;
    return &r;
  }
  return nullptr;
}

void Rewrites::release(Record& r) {
  remove_private(r);
  close_file(r.target);
  r = Record{};
}

bool Rewrites::identify_named(Record& r, hosted::FileSeen& seen) {
  // In place, the name as it was opened.
  const std::wstring& name = r.final_path.empty() ? r.path : r.final_path;
  HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool got = GetFileInformationByHandle(h, &info) != 0 &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                   GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
  CloseHandle(h);
  seen.volume = info.dwVolumeSerialNumber;
  seen.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  seen.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  seen.modified = basic.LastWriteTime.QuadPart;
  seen.changed = basic.ChangeTime.QuadPart;
  return got;
}

Outcome Rewrites::finish(Record& r, const hosted::CommitCheck& check, bool& unconfirmed) {
  Outcome out{};
  DWORD error = 0;
  if (!FlushFileBuffers(r.private_file.out)) {
    error = GetLastError();
  } else if (!give_attributes(r)) {
    error = GetLastError();
    if (error == 0) error = ERROR_ACCESS_DENIED;
  }
  if (error == 0) {
    // The target's own handles go first, the run's lock among them: an open
    // file cannot be replaced. The private file beside it tells another run
    // that a replacement is under way.
    close_file(r.target);
    locks::give_up(r.identity.dwVolumeSerialNumber, r.identity.nFileIndexHigh,
                   r.identity.nFileIndexLow);
    commit::begin();
    Held held;
    close_file(r.private_file);
    // The last look: the name still names the file read, unchanged since.
    if (!check()) {
      release(r);
      return failed(hosted::kChangedSinceRead);
    }
    check.let_go();
    // Another program holding the target open with sharing (a virus scanner,
    // an indexer) lets go within a moment, mostly: the replacement is tried
    // again for a while, then the file is written in place.
    const ULONGLONG until = GetTickCount64() + kReplaceRetryMs;
    for (;;) {
      if (MoveFileExW(r.private_path.c_str(), r.final_path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        r.live = false;
        error = 0;
        break;
      }
      error = GetLastError();
      if (!held_open(error)) break;
      if (GetTickCount64() >= until) {
        out = copy_in_place(r, unconfirmed);
        error = 0;
        break;
      }
      Sleep(10);
    }
  }
  if (error != 0) out = failure(error, Op::kClose);
  release(r);
  return out;
}

void rewrite::remove_private_files() {
  Held held;
  for (Record& r : pool) {
    if (r.live) {
      close_file(r.private_file);
      DeleteFileW(r.private_path.c_str());
      r.live = false;
    }
  }
}

}  // namespace win32
