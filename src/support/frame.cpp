#include "support/frame.h"

#include "platform/constants.h"
#include "support/channel.h"
#include "support/console.h"
#include "support/errors.h"
#include "support/text.h"

namespace frame {
namespace {

// The data area the start-up lays out holds the stack, the module variables
// and the text store; this much of it is kept for everything but the store.
constexpr uint32_t kDataArea = 0x10000;
constexpr uint32_t kBesideStore = kDataArea - text::kStoreSize;

// Keys of the frame's pieces in the message table.
constexpr uint16_t kKeyPrompt = 0x8007;
constexpr uint16_t kKeyIn = 0x8008;
constexpr uint16_t kKeyModule = 0x800B;
constexpr uint16_t kKeyAtAddress = 0x800C;
constexpr uint16_t kKeyUnprintable = 0x10FF;
constexpr uint16_t kOrdinaryBase = 0x1000;

struct Entry {
  uint16_t key;
  const char* text;
};

// Entries that no path of this program can report share one neutral text.
constexpr const char* kInternal = "Internal error";

// The entries as written here; the program keeps them as kMessages below.
constexpr Entry kEntries[] = {
    {0x1002, kInternal},
    {0x1003, kInternal},
    {0x1004, kInternal},
    {0x1005, "Illegal function call"},
    {0x1006, "Overflow"},
    {0x1007, "Out of memory"},
    {0x1009, kInternal},
    {0x100A, kInternal},
    {0x100B, kInternal},
    {0x100D, "Type mismatch"},
    {0x100E, "Out of string space"},
    {0x1010, "String formula too complex"},
    {0x1013, kInternal},
    {0x1014, kInternal},
    {0x1018, "Device timeout"},
    {0x1019, "Device fault"},
    {0x101B, "Out of paper"},
    {0x1027, kInternal},
    {0x1028, kInternal},
    {0x1032, kInternal},
    {0x1033, kInternal},
    {0x1034, "Bad file name or number"},
    {0x1035, "File not found"},
    {0x1036, "Bad file mode"},
    {0x1037, "File already open"},
    {0x1038, kInternal},
    {0x1039, "Device I/O error"},
    {0x103A, kInternal},
    {0x103B, kInternal},
    {0x103D, "Disk full"},
    {0x103E, "Input past end of file"},
    {0x103F, "Bad record number"},
    {0x1040, "Bad file name"},
    {0x1043, "Too many files"},
    {0x1044, "Device unavailable"},
    {0x1045, kInternal},
    {0x1046, "Permission denied"},
    {0x1047, "Disk not ready"},
    {0x1048, "Disk-media error"},
    {0x1049, kInternal},
    {0x104A, kInternal},
    {0x104B, "Path/File access error"},
    {0x104C, "Path not found"},
    {0x10FF, "Unprintable error"},
    {kKeyPrompt, "Hit any key to return to system"},
    {kKeyIn, " in "},
    {kKeyModule, "module "},
    {kKeyAtAddress, " at address "},
    {0x9800, "Requires DOS 2.10 or later"},
};

constexpr int kEntryCount = sizeof kEntries / sizeof kEntries[0];

constexpr int text_bytes(const char* t) {
  int n = 0;
  while (t[n] != 0) ++n;
  return n + 1;
}
constexpr bool same_text(const char* a, const char* b) {
  int i = 0;
  while (a[i] != 0 && a[i] == b[i]) ++i;
  return a[i] == b[i];
}
// The entry before `i` that has the same text, or -1.
constexpr int earlier_same(int i) {
  for (int j = 0; j < i; ++j) {
    if (same_text(kEntries[j].text, kEntries[i].text)) return j;
  }
  return -1;
}
constexpr int all_text_bytes() {
  int n = 0;
  for (int i = 0; i < kEntryCount; ++i) n += earlier_same(i) < 0 ? text_bytes(kEntries[i].text) : 0;
  return n;
}

// The table as the program keeps it: each entry's key and where its text
// begins in one block of NUL-ended texts, each text held once. On the MS-DOS
// program it lies in the code segment: every read goes through fetch().
struct MessageTable {
  uint16_t keys[kEntryCount];
  uint16_t at[kEntryCount];
  char texts[all_text_bytes()];
};

constexpr MessageTable make_table() {
  MessageTable table{};
  int end = 0;
  for (int i = 0; i < kEntryCount; ++i) {
    table.keys[i] = kEntries[i].key;
    const int same = earlier_same(i);
    if (same >= 0) {
      table.at[i] = table.at[same];
      continue;
    }
    table.at[i] = static_cast<uint16_t>(end);
    for (const char* t = kEntries[i].text; *t != 0; ++t) table.texts[end++] = *t;
    table.texts[end++] = 0;
  }
  return table;
}

TEMVARO_IN_CODE constexpr MessageTable kMessages = make_table();

// The frame's state.
uint16_t reported = 0;
bool stdin_console = false;
bool stdout_console = false;
bool usage_written = false;
uint8_t saved_break = 0;
dos::CriticalHandler saved_vector = nullptr;
bool vector_installed = false;
bool break_saved = false;
bool console_set_up = false;
bool in_disk_reset = false;
bool in_last_closes = false;
bool stdout_written = false;
bool stdout_closed = false;
dos::Version version{};
const ModuleDescriptor* current = nullptr;
uint16_t site = 0;

void put(uint8_t byte) {
  dos::sys().direct_console_output(byte);
}
// A text of the message table, read through fetch().
void put(const char* s) {
  for (char c = constants::fetch(*s); c != 0; c = constants::fetch(*++s)) {
    put(static_cast<uint8_t>(c));
  }
}
void put_line_end() {
  put(0x0D);
  put(0x0A);
}
void put_hex4(uint16_t value) {
  for (int shift = 12; shift >= 0; shift -= 4) {
    const auto digit = static_cast<uint8_t>((value >> shift) & 0xF);
    put(static_cast<uint8_t>(digit < 10 ? '0' + digit : 'A' + digit - 10));
  }
}

// The one-line report of `reported`: CR LF, the text, and for a code below
// 9800h the module and the location; then CR LF.
void report_error() {
  put_line_end();
  const uint16_t key =
      reported < 0x100 ? static_cast<uint16_t>(kOrdinaryBase + reported) : reported;
  const char* message = message_text(key);
  put(message != nullptr ? message : message_text(kKeyUnprintable));
  if (reported < err::kRequiresDos210) {
    put(message_text(kKeyIn));
    put(message_text(kKeyModule));
    for (int i = 0; i < 8; ++i) {
      put(static_cast<uint8_t>(current != nullptr ? current->name[i] : ' '));
    }
    put(message_text(kKeyAtAddress));
    put_hex4(current != nullptr ? current->segment : 0);
    put(':');
    put_hex4(site);
  }
  put_line_end();
}

// Every handle the run wrote and may have left open is committed (DOS 3.30
// and later) and closed, its failures ignored: standard output once anything
// went to it, and each handle whose close after a write DOS did not confirm.
// A process that ends with a written file still open makes DOS write and
// close it inside its own ending; here it happens while the frame's
// critical-error handler is in place, which answers a critical error met
// here with ignore (the run's outcome is settled by now). Each handle is
// handed out once, so an ending that runs again does not close it again.
void close_written_handles() {
  dos::Dos& d = dos::sys();
  uint32_t handles = channel::take_unclosed_written();
  if (!stdout_closed && (stdout_written || reported != 0 || usage_written)) {
    handles |= uint32_t{1} << 1;
  }
  stdout_closed = true;
  const bool commit = version.major > 3 || (version.major == 3 && version.minor >= 30);
  in_last_closes = true;
  for (uint16_t h = 0; h < 32; ++h) {
    if ((handles & (uint32_t{1} << h)) == 0) continue;
    if (commit) (void)d.commit_file(h);
    (void)d.close_file(h);
  }
  in_last_closes = false;
}

[[noreturn]] void ending() {
  dos::Dos& d = dos::sys();
  channel::close_all();
  if (reported != 0 && reported < err::kRequiresDos210 && stdin_console && stdout_console) {
    put_line_end();
    put(message_text(kKeyPrompt));
    d.pause();
    d.flush_and_wait_key();
    put_line_end();
  }
  close_written_handles();
  // What the start-up changed is put back; the start-up failure comes before
  // any of it.
  if (console_set_up) console::end();
  if (break_saved) d.set_break_flag(saved_break);
  if (vector_installed) d.set_critical_vector(saved_vector);
  uint8_t status = kStatusRewritten;
  if (reported != 0) {
    status = kStatusReport;
  } else if (usage_written) {
    status = kStatusUsage;
  }
  dos::end_process(status, false);
}

// The frame's critical-error handler: the DOS call that met the error is
// abandoned and the error becomes a run-time error, except when the handler is
// entered again during its own disk reset, or during the ending's last
// closes, where it answers ignore.
uint8_t critical_handler(const dos::CriticalError& error) {
  if (in_disk_reset || in_last_closes) return dos::kCritIgnore;
  dos::Dos& d = dos::sys();
  const bool character =
      (error.ah & dos::kCritNotDisk) != 0 && (error.device_attributes & dos::kAttrCharDevice) != 0;
  if (error.code == dos::kCritWriteProtect) {
    in_disk_reset = true;
    d.reset_disks();
    in_disk_reset = false;
  }
  bool sharing = false;
  if (version.major >= 3) {
    const uint16_t extended = d.get_extended_error();
    sharing = extended == dos::kExtSharingViolation || extended == dos::kExtLockViolation;
  }
  (void)d.get_version();
  channel::release_on_critical_error();
  raise_error(map_critical_error(error.code, character, sharing));
}

// The first "NO87=" entry of the environment: its value after the blanks,
// when there is one, echoed with CR LF. The environment is read in place, in
// the pieces the platform hands out.
void echo_no87() {
  dos::Dos& d = dos::sys();
  static constexpr uint8_t kNo87[5] = {'N', 'O', '8', '7', '='};
  const uint16_t entry = d.find_environment_entry(kNo87, sizeof kNo87);
  if (entry == dos::kNoEntry) return;
  const uint8_t* piece = d.environment_piece(entry, 5);
  uint32_t at = 5;
  for (;;) {
    while (*piece == 0x20) {
      ++piece;
      ++at;
    }
    if (*piece != 0) break;
    piece = d.environment_piece(entry, at);
    if (*piece == 0) return;  // nothing but blanks
  }
  // A piece is written in parts that a DOS write can count.
  while (*piece != 0) {
    uint16_t n = 0;
    while (n < 0x8000 && piece[n] != 0) ++n;
    (void)d.write_file(1, piece, n);
    stdout_written = true;
    at += n;
    piece = d.environment_piece(entry, at);
  }
  const uint8_t crlf[2] = {0x0D, 0x0A};
  (void)d.write_file(1, crlf, 2);
}

bool is_console(uint16_t handle) {
  const dos::Answer info = dos::sys().get_device_info(handle);
  if (info.carry) return false;
  return (info.ax & dos::kInfoCharDevice) != 0 &&
         (info.ax & (dos::kInfoConsoleIn | dos::kInfoConsoleOut)) != 0;
}

}  // namespace

void reset_state() {
  reported = 0;
  stdin_console = false;
  stdout_console = false;
  usage_written = false;
  saved_break = 0;
  saved_vector = nullptr;
  vector_installed = false;
  break_saved = false;
  console_set_up = false;
  in_disk_reset = false;
  in_last_closes = false;
  stdout_written = false;
  stdout_closed = false;
  version = dos::Version{};
  current = nullptr;
  site = 0;
  text::setup(text::kStoreSize);
  channel::reset();
  console::reset();
}

void start_program(dos::Dos& platform, const Program& program) {
  dos::use(platform);
  const dos::Version found = platform.get_version();
  if (found.major < 2) dos::end_process(kStatusReport, true);

  const uint32_t granted = platform.memory_granted();
  const uint32_t area = granted < kDataArea ? granted : kDataArea;
  const uint32_t store = area > kBesideStore ? area - kBesideStore : 0;
  platform.resize_memory(area);

  reset_state();
  program.reset();
  version = found;
  current = program.main_module;

  echo_no87();
  if (found.major == 2 && found.minor < 10) raise_error(err::kRequiresDos210);

  saved_vector = platform.get_critical_vector();
  platform.set_critical_vector(critical_handler);
  vector_installed = true;

  stdout_console = is_console(1);
  stdin_console = is_console(0);

  saved_break = platform.get_break_flag();
  break_saved = true;
  platform.set_break_flag(0);

  text::setup(static_cast<uint16_t>(store));
  console::setup(stdout_console);
  console_set_up = true;

  program.entry();
  end_program();
}

void end_program() {
  reported = 0;
  ending();
}

void raise_error(uint16_t code) {
  // 0 means that no error is being reported; raised, it would end the run as a
  // success. It is reported as code 255, whose report reads the same.
  reported = code != 0 ? code : err::kUnprintable;
  report_error();
  ending();
}

void call_site(uint16_t offset) {
  site = offset;
}

const ModuleDescriptor* enter_module(const ModuleDescriptor* module) {
  const ModuleDescriptor* was = current;
  current = module;
  return was;
}

void note_usage_written() {
  usage_written = true;
}

uint16_t reported_code() {
  return reported;
}
bool stdin_is_console() {
  return stdin_console;
}
bool stdout_is_console() {
  return stdout_console;
}
dos::Version dos_version() {
  return version;
}

const char* message_text(uint16_t key) {
  for (int i = 0; i < kEntryCount; ++i) {
    if (constants::fetch(kMessages.keys[i]) == key) {
      return &kMessages.texts[constants::fetch(kMessages.at[i])];
    }
  }
  return nullptr;
}

uint16_t map_critical_error(uint8_t critical_code, bool character_device, bool sharing_violation) {
  if (sharing_violation) return err::kPermissionDenied;
  switch (critical_code) {
    case dos::kCritWriteProtect:
      return err::kPermissionDenied;
    case dos::kCritUnknownUnit:
      return err::kDeviceUnavailable;
    case dos::kCritOutOfPaper:
      return err::kOutOfPaper;
    case dos::kCritWriteFault:
      return err::kDeviceFault;
    case dos::kCritNotReady:
      return character_device ? err::kDeviceTimeout : err::kDiskNotReady;
    case dos::kCritBadMedia:
      if (!character_device) return err::kDiskMediaError;
      return err::kDeviceIoError;
    default:
      return err::kDeviceIoError;
  }
}

}  // namespace frame
