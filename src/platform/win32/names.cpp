/*
 * Names in DOS bytes become wide strings here, are sorted into devices and ordinary names, and are
 * tied to a drive; the working directory goes the other way, from wide characters to OEM bytes. An
 * open converts the name first, then asks which device it names, and only a name that is no device
 * goes on as a path. Nothing is cached: the drive and directory are asked of Windows at each call.
 */
#include "platform/win32/names.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/name_blanks.h"

extern "C" ULONG NTAPI RtlIsDosDeviceName_U(PCWSTR name);

namespace win32::names {
namespace {

// One past Z, which is 25.
constexpr uint8_t kNoDrive = 26;

wchar_t upper(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
}

// Only `a` is folded to upper case, so `b` must be given in capitals.
bool same(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; b[i] != 0; ++i) {
    if (i >= a.size() || upper(a[i]) != b[i]) return false;
  }
  return i == a.size();
}

// The working directory as Windows gives it.
bool working_directory(std::wstring& out) {
  const DWORD need = GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return false;
  out.assign(need, L'\0');
  // The first call counts the terminating NUL and this one does not, so a result that fits is
  // below `need`; a larger one means the directory changed to a longer one between the calls.
  const DWORD got = GetCurrentDirectoryW(need, out.data());
  if (got == 0 || got >= need) return false;
  out.resize(got);
  return true;
}

// AUX, PRN, COM1-COM9 or LPT1-LPT9 as the last component: its base before
// the first dot, ASCII case ignored, one colon after it allowed. Windows
// itself knows them too; this keeps the rule whatever its version says.
bool is_port(const std::wstring& name) {
  size_t start = name.size();
  // Stops after a separator or a leading drive colon, so both "C:COM1" and "C:\X\COM1.TXT" leave
  // COM1 as the base.
  while (start > 0 && name[start - 1] != L'\\' && name[start - 1] != L'/' &&
         !(start == 2 && name[1] == L':')) {
    --start;
  }
  size_t end = start;
  while (end < name.size() && name[end] != L'.') ++end;
  if (end > start && name[end - 1] == L':') --end;
  const std::wstring base = name.substr(start, end - start);
  if (same(base, L"AUX") || same(base, L"PRN")) return true;
  if (base.size() != 4 || base[3] < L'1' || base[3] > L'9') return false;
  const std::wstring letters = base.substr(0, 3);
  return same(letters, L"COM") || same(letters, L"LPT");
}

}  // namespace

bool to_wide(const uint8_t* name, std::wstring& out) {
  std::string kept(reinterpret_cast<const char*>(name));
  kept.resize(dos::drop_end_blanks(kept.data(), kept.size()));
  const char* bytes = kept.c_str();
  const int length = static_cast<int>(kept.size());
  out.clear();
  // An empty name is a success with empty output, which device_of takes for no device.
  if (length == 0) return true;
  // The flag makes an invalid byte fail the conversion instead of being replaced, which could name
  // a different file.
  const int need = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0);
  if (need <= 0) return false;
  out.assign(static_cast<size_t>(need), L'\0');
  return MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes, length, out.data(), need) ==
         need;
}

Device device_of(const std::wstring& name) {
  if (name.empty()) return Device::kNone;
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (name.size() >= 4 && separator(name[0]) && separator(name[1]) &&
      (name[2] == L'.' || name[2] == L'?') && separator(name[3])) {
    return Device::kAbsent;
  }
  if (is_port(name)) return Device::kAbsent;
  const ULONG found = RtlIsDosDeviceName_U(name.c_str());
  if (found == 0) return Device::kNone;
  // Windows packs the byte offset in the high half and the byte length in the low half: 0x00060006
  // for "C:\NUL" gives offset 3 and length 3 in characters.
  const size_t offset = (found >> 16) / sizeof(wchar_t);
  const size_t length = (found & 0xFFFF) / sizeof(wchar_t);
  if (offset + length > name.size()) return Device::kAbsent;
  const std::wstring device = name.substr(offset, length);
  // Any device Windows reports other than NUL and CON is treated as absent.
  const Device named = same(device, L"NUL")   ? Device::kNull
                       : same(device, L"CON") ? Device::kConsole
                                              : Device::kAbsent;
  const bool colon = offset + length < name.size() && name[offset + length] == L':';
  return colon ? hosted::with_colon(named) : named;
}

uint8_t Drives::current_drive() {
  std::wstring dir;
  if (!working_directory(dir) || dir.size() < 2 || dir[1] != L':') return kNoDrive;
  const wchar_t letter = upper(dir[0]);
  if (letter < L'A' || letter > L'Z') return kNoDrive;
  return static_cast<uint8_t>(letter - L'A');
}

bool Drives::current_directory(uint8_t drive, uint8_t* out) {
  constexpr size_t limit = dos::kDirectoryRoom;
  std::wstring dir;
  if (drive == 0) {
    const uint8_t current = current_drive();
    if (current == kNoDrive) return false;
    // From 0 = A to 1 = A: on C, 2 becomes 3, and the letter below comes out as C again.
    drive = static_cast<uint8_t>(current + 1);
  }
  if (drive > 26) return false;
  const wchar_t letter = static_cast<wchar_t>(L'A' + drive - 1);
  const wchar_t root[] = {letter, L':', L'\\', 0};
  if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) return false;
  // The drive's own working directory: the process's for the current drive,
  // the one Windows keeps for each other drive.
  const wchar_t bare[] = {letter, L':', 0};
  wchar_t full[MAX_PATH + 1] = {};
  const DWORD got = GetFullPathNameW(bare, MAX_PATH + 1, full, nullptr);
  if (got == 0 || got > MAX_PATH) return false;
  dir.assign(full, got);
  if (dir.size() < 3 || upper(dir[0]) != letter || dir[1] != L':' || dir[2] != L'\\') return false;
  // Drops "C:\", so "C:\DOS\BIN" is answered as "DOS\BIN" and a root as an empty string.
  dir.erase(0, 3);
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  if (dir.empty()) {
    out[0] = 0;
    return limit > 0;
  }
  BOOL lossy = FALSE;
  char bytes[4 * MAX_PATH] = {};
  const int n =
      WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, dir.c_str(), static_cast<int>(dir.size()),
                          bytes, static_cast<int>(sizeof bytes), nullptr, &lossy);
  // A character without an exact OEM equivalent fails the call, since a look-alike could name
  // another directory.
  if (n <= 0 || lossy || limit == 0) return false;
  // One too long for the room fills it, without the NUL.
  const size_t kept = static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit;
  std::memcpy(out, bytes, kept);
  if (kept < limit) out[kept] = 0;
  return true;
}

uint8_t drive_of(const std::wstring& name) {
  if (name.size() >= 2 && name[1] == L':') {
    const wchar_t letter = upper(name[0]);
    if (letter >= L'A' && letter <= L'Z') return static_cast<uint8_t>(letter - L'A');
  }
  // Without a leading drive letter the answer may be kNoDrive, so callers must allow for 26.
  return Drives::current_drive();
}

}  // namespace win32::names
