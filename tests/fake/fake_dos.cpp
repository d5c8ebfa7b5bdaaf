/*
 * Plays DOS in memory for the tests: files, directories, devices, keys and the screen are
 * containers that a test fills before a run and inspects after it. A file call is noted in the log
 * first, then a script may answer it, and otherwise it works on the file map through a numbered
 * handle. Names go through resolve, so a file added by a test and one opened by the program meet
 * under the same full path. A refusal leaves its code behind for a later get_extended_error. The
 * end of the program is an exception, which run_program and run_in_frame catch around the start of
 * the frame.
 */
#include "fake/fake_dos.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "support/frame.h"
#include "tool/driver.h"

namespace fake {
namespace {

constexpr uint16_t kInvalidData = 0x0D;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return s;
}

// Reads up to the first NUL, so the caller has to end the name with one, as the probe does after
// at most 79 bytes.
std::string c_name(const uint8_t* name) {
  return reinterpret_cast<const char*>(name);
}

// NUL, CON or another device as the last component, with any extension.
std::string device_of(const std::string& full, const std::map<std::string, uint16_t>& extra) {
  // For C:\WORK\NUL.TXT the last component is NUL.TXT, and cutting it at its first dot leaves NUL.
  // The directory part plays no role here.
  const auto slash = full.find_last_of("\\/:");
  std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
  const auto dot = last.find('.');
  if (dot != std::string::npos) last = last.substr(0, dot);
  if (last == "NUL" || last == "CON" || extra.count(last) != 0) return last;
  return {};
}

std::string parent_of(const std::string& full) {
  // C:\WORK\A.TXT gives C:\WORK and C:\A.TXT gives C:, while a bare C: is its own parent.
  const auto slash = full.find_last_of('\\');
  return slash == std::string::npos ? full : full.substr(0, slash);
}

}  // namespace

FakeDos::FakeDos() {
  // The root is listed without a backslash because that is the form parent_of yields for a file in
  // it. A file can be opened or created only when its parent is in this set.
  directories.insert("C:");
  directories.insert("C:\\WORK");
  screen_reset();
}

void FakeDos::screen_reset() {
  cells.assign(video.rows, std::vector<Cell>(video.columns));
}

void FakeDos::add_file(const std::string& name, const std::string& bytes, bool read_only) {
  // The parent directory is not checked here: a file added below an unlisted directory is stored,
  // yet opening it answers kPathNotFound. An entry of the same full name is replaced.
  files[resolve(name).full] = File{bytes, read_only};
}

std::string FakeDos::file(const std::string& name) const {
  const auto it = files.find(resolve(name).full);
  if (it == files.end()) throw std::runtime_error("no file " + name);
  return it->second.bytes;
}

bool FakeDos::has_file(const std::string& name) const {
  return files.count(resolve(name).full) != 0;
}

std::string FakeDos::row_text(int row) const {
  std::string s;
  for (const Cell& c : cells.at(static_cast<size_t>(row))) s += static_cast<char>(c.character);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

FakeDos::Resolved FakeDos::resolve(const std::string& typed) const {
  std::string name = upper(typed);
  std::string drive = "C:";
  if (name.size() >= 2 && name[1] == ':') {
    drive = name.substr(0, 2);
    name = name.substr(2);
  }
  std::vector<std::string> parts;
  // A name without a leading separator starts from the current directory, even after a drive
  // letter. That directory is split at its backslashes and taken as it stands, not upper-cased; an
  // empty one is the root and adds no part.
  if (name.empty() || (name[0] != '\\' && name[0] != '/')) {
    std::string dir = current_directory;
    size_t at = 0;
    while (at <= dir.size() && !dir.empty()) {
      const auto next = dir.find('\\', at);
      parts.push_back(dir.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
  }
  std::string part;
  auto take = [&](std::string p) {
    // DOS pads an 8.3 name with blanks: blanks that end a base name or an
    // extension name nothing.
    for (size_t dot = p.find('.'); dot != std::string::npos; dot = p.find('.', dot + 1)) {
      while (dot > 0 && p[dot - 1] == ' ') p.erase(--dot, 1);
    }
    while (!p.empty() && p.back() == ' ') p.pop_back();
    // Doubled or trailing separators produce empty parts, which are dropped like a single dot.
    if (p.empty() || p == ".") return;
    if (p == "..") {
      // At the root there is nothing left to remove, so a further .. stays at the root.
      if (!parts.empty()) parts.pop_back();
      return;
    }
    parts.push_back(p);
  };
  for (char c : name) {
    if (c == '\\' || c == '/') {
      take(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last component has no separator after it, so the loop has not taken it yet.
  take(part);
  Resolved r;
  r.full = drive;
  for (const auto& p : parts) r.full += "\\" + p;
  // Only drive C: exists. The full name is still built for another drive, and create_file and
  // open_file turn the error into their refusal.
  if (drive != "C:") r.error = dos::kPathNotFound;
  return r;
}

bool FakeDos::is_device(const std::string& name) const {
  return name == "NUL" || name == "CON" || extra_devices.count(name) != 0;
}

uint16_t FakeDos::device_info(const std::string& name) const {
  // As DOS answers them, with the bits of DH.
  if (name == "NUL") return 0x8084;
  if (name == "CON") return 0x80D3;
  return extra_devices.at(name);
}

// Returns true when the caller must use `answer` instead of doing the ordinary work. The first
// script that fits decides, so the order of `scripts` matters.
bool FakeDos::scripted(const std::string& call, const std::string& name, dos::Answer& answer) {
  // Each call of this kind is counted, whether or not a script fits it. An occurrence of 2 with a
  // name_part therefore means the second call overall, if its name fits, not the second call with
  // that name; 0 fits any occurrence.
  const int n = ++counts_[call];
  for (const Script& s : scripts) {
    if (s.call != call) continue;
    if (s.occurrence != 0 && s.occurrence != n) continue;
    if (!s.name_part.empty() && name.find(s.name_part) == std::string::npos) continue;
    if (s.extended) extended_ = *s.extended;
    if (s.critical && vector_ != nullptr) {
      // Noted before the handler runs, since a handler that does not come back leaves no entry in
      // critical_answers. The handler's reply is recorded there but does not change how the call
      // goes on.
      note("critical " + std::to_string(s.critical->code));
      // The frame's handler does not come back, except during its own disk reset.
      critical_answers.push_back(vector_(*s.critical));
      if (!s.answer) {
        // Ignored: the call fails, as DOS fails a call whose critical error
        // was answered with ignore where ignoring is not possible.
        answer = dos::Answer{true, 0x53};
        if (!s.extended) extended_ = 0x53;
        return true;
      }
    }
    if (s.answer) {
      answer = *s.answer;
      // A scripted failure sets the extended error to its AX, as refuse does, unless the script
      // named an extended error of its own.
      if (answer.carry && !s.extended) extended_ = answer.ax;
      return true;
    }
    // A script that fits but holds no answer lets the ordinary call proceed, and later scripts are
    // not tried.
    return false;
  }
  return false;
}

// Keeps AX and the extended error the same for ordinary failures. Success does not clear the
// extended error, so it is meaningful only right after a failed call.
dos::Answer FakeDos::refuse(uint16_t code) {
  extended_ = code;
  return dos::Answer{true, code};
}

dos::Version FakeDos::get_version() {
  note("version");
  return version;
}

void FakeDos::resize_memory(uint32_t bytes) {
  ++resized;
  resized_bytes = bytes;
}

const uint8_t* FakeDos::command_tail() {
  // The bytes are kept in a member so that the pointer outlives the call; the next call replaces
  // them.
  tail_bytes_ = tail.substr(0, 126) + "\r";
  return reinterpret_cast<const uint8_t*>(tail_bytes_.data());
}

uint8_t FakeDos::command_tail_length() {
  // The closing CR is counted: a tail of " a.txt" has length 7, and the driver, skipping the blank
  // and stopping at the CR, gets the 5 bytes A.TXT.
  return static_cast<uint8_t>(tail.substr(0, 126).size() + 1);
}

uint16_t FakeDos::find_environment_entry(const uint8_t* prefix, uint8_t length) {
  const std::string wanted(reinterpret_cast<const char*>(prefix), length);
  // An empty entry ends the list even if others follow it. The comparison is by prefix alone and
  // the first match wins, so a prefix has to include the equals sign to name exactly one variable.
  for (size_t i = 0; i < environment_entries.size() && !environment_entries[i].empty(); ++i) {
    if (environment_entries[i].compare(0, length, wanted) == 0) return static_cast<uint16_t>(i);
  }
  return dos::kNoEntry;
}

const uint8_t* FakeDos::environment_piece(uint16_t entry, uint32_t at) {
  environment_piece_.clear();
  for (size_t i = 0; i < environment_entries.size() && !environment_entries[i].empty(); ++i) {
    if (i != entry) continue;
    const std::string& e = environment_entries[i];
    if (at > e.size()) throw std::logic_error("an environment piece asked beyond its entry");
    // A limit of 0 gives the whole rest of the entry; any other limit forces the reader to fetch
    // it in pieces. Asking exactly at the end gives an empty piece, and the pointer holds until
    // the next call.
    environment_piece_ =
        e.substr(at, environment_piece_limit == 0 ? e.npos : environment_piece_limit);
    break;
  }
  return reinterpret_cast<const uint8_t*>(environment_piece_.c_str());
}

void FakeDos::terminate(uint8_t status, bool old) {
  note("terminate " + std::to_string(status));
  ended_old = old;
  // Thrown so that control never returns to the program, just as a real termination would not; the
  // status travels in the exception to run_program.
  throw Terminated{status, old};
}

void FakeDos::set_break_flag(uint8_t on) {
  note("setbreak " + std::to_string(on));
  break_flag = on;
}

uint8_t FakeDos::get_current_drive() {
  note("drive");
  return current_drive;
}

dos::Answer FakeDos::get_current_directory(uint8_t drive, uint8_t* path) {
  note("cwd " + std::to_string(drive));
  dos::Answer a;
  if (scripted("cwd", "", a) && a.carry) return a;  // a scripted success still gives the path
  // Drive 0 is the default drive and 3 is C:, the only drive resolve accepts.
  if (!directory_readable || (drive != 0 && drive != 3)) return refuse(15);
  // As a host does: a directory too long for the room fills it, without a NUL.
  const std::string& dir = current_directory;
  size_t i = 0;
  for (; i < dir.size() && i < dos::kDirectoryRoom; ++i) path[i] = static_cast<uint8_t>(dir[i]);
  if (i < dos::kDirectoryRoom) path[i] = 0;
  return {};
}

dos::Answer FakeDos::create_file(const uint8_t* name, uint16_t attributes) {
  const std::string typed = c_name(name);
  char attribute_word[8];
  std::snprintf(attribute_word, sizeof attribute_word, "%04X", attributes);
  note("create " + typed + " " + attribute_word);
  dos::Answer a;
  if (scripted("create", typed, a)) return a;
  const Resolved r = resolve(typed);
  if (r.error != 0) return refuse(r.error);
  if (directories.count(parent_of(r.full)) == 0) return refuse(dos::kPathNotFound);
  if (directories.count(r.full) != 0) return refuse(dos::kAccessDenied);
  const std::string device = device_of(r.full, extra_devices);
  Handle h;
  if (!device.empty()) {
    h.name = device;
    h.info = device_info(device);
  } else {
    auto it = files.find(r.full);
    if (it != files.end() && it->second.read_only) return refuse(dos::kAccessDenied);
    // An existing file is emptied and takes the new attributes. The handle made here can still
    // write to a file created read-only; only later opens for writing and creates are refused.
    files[r.full] = File{"", (attributes & 1) != 0};
    h.name = r.full;
    h.info = 0x0002;
  }
  h.mode = 2;
  // Numbers count up instead of being reused at once, so a handle used after its close is refused
  // rather than reaching the next file.
  const uint16_t handle = next_handle_++;
  handles_[handle] = h;
  return {false, handle};
}

dos::Answer FakeDos::open_file(const uint8_t* name, uint8_t mode) {
  const std::string typed = c_name(name);
  char m[8];
  std::snprintf(m, sizeof m, "%02X", mode);
  note("open " + typed + " " + m);
  dos::Answer a;
  if (scripted("open", typed, a)) return a;
  const Resolved r = resolve(typed);
  if (r.error != 0) return refuse(r.error);
  if (directories.count(parent_of(r.full)) == 0) return refuse(dos::kPathNotFound);
  if (directories.count(r.full) != 0) return refuse(dos::kAccessDenied);
  Handle h;
  // Only the two access bits are kept, 0 for reading, 1 for writing and 2 for both. Sharing bits,
  // such as those the probe adds from DOS 3 on, show only in the note.
  h.mode = static_cast<uint8_t>(mode & 3);
  const std::string device = device_of(r.full, extra_devices);
  if (!device.empty()) {
    h.name = device;
    h.info = device_info(device);
  } else {
    auto it = files.find(r.full);
    if (it == files.end()) return refuse(dos::kFileNotFound);
    // A read-only file opens for reading, so the probe finds it although create_file would refuse
    // it.
    if (it->second.read_only && h.mode != 0) return refuse(dos::kAccessDenied);
    h.name = r.full;
    h.info = 0x0002;
  }
  const uint16_t handle = next_handle_++;
  handles_[handle] = h;
  return {false, handle};
}

dos::Answer FakeDos::close_file(uint16_t handle) {
  note("close " + std::to_string(handle));
  const bool known = handles_.erase(handle) != 0;  // freed even when the close is refused
  dos::Answer a;
  // The name handed over is empty, so a script with a name_part never fits a close; such a script
  // is chosen by its occurrence.
  if (scripted("close", "", a)) return a;
  if (!known) return refuse(dos::kInvalidHandle);
  return {};
}

dos::Answer FakeDos::commit_file(uint16_t handle) {
  note("commit " + std::to_string(handle));
  dos::Answer a;
  if (scripted("commit", "", a)) return a;
  // The standard handles 0 to 2 are accepted without an entry in handles_.
  if (handle > 2 && handles_.count(handle) == 0) return refuse(dos::kInvalidHandle);
  return {};
}

dos::Answer FakeDos::reserve_space(uint16_t handle, uint32_t bytes) {
  note("reserve " + std::to_string(handle) + " " + std::to_string(bytes));
  auto it = handles_.find(handle);
  dos::Answer a;
  if (scripted("reserve", it == handles_.end() ? "" : it->second.name, a)) return a;
  if (it == handles_.end()) return refuse(dos::kInvalidHandle);
  return {};
}

dos::Answer FakeDos::read_file(uint16_t handle, uint8_t* buffer, uint16_t count) {
  note("read " + std::to_string(handle) + " " + std::to_string(count));
  dos::Answer a;
  auto it = handles_.find(handle);
  if (scripted("read", it == handles_.end() ? "" : it->second.name, a)) {
    // A refusal reads nothing; an answer of success reads at most that many
    // bytes (a short read; 0 ends the data early).
    if (a.carry || it == handles_.end()) return a;
    // A scripted success with AX 5 on a read of 512 delivers at most the next 5 bytes and moves
    // the position only past those, so the following read goes on from there.
    if (a.ax < count) count = a.ax;
  }
  if (it == handles_.end()) return refuse(dos::kInvalidHandle);
  Handle& h = it->second;
  if (h.mode == 1) return refuse(dos::kAccessDenied);
  if (h.name == "NUL") return {false, 0};
  if (is_device(h.name)) {
    std::string& input = device_input[h.name];
    const auto n = static_cast<uint16_t>(std::min<size_t>(count, input.size()));
    for (uint16_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(input[i]);
    input.erase(0, n);
    return {false, n};
  }
  const std::string& bytes = files[h.name].bytes;
  uint16_t n = 0;
  // A position at or beyond the end yields 0 bytes without an error, which is how DOS reports the
  // end of a file.
  while (n < count && h.position < bytes.size()) {
    buffer[n++] = static_cast<uint8_t>(bytes[h.position++]);
  }
  return {false, n};
}

dos::Answer FakeDos::write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) {
  note("write " + std::to_string(handle) + " " + std::to_string(count));
  // Done before the script is asked, so `out` shows what the program tried to write even when the
  // write is refused.
  if (handle == 1) emit(std::string(reinterpret_cast<const char*>(buffer), count));
  dos::Answer a;
  auto it = handles_.find(handle);
  if (scripted("write", it == handles_.end() ? "" : it->second.name, a)) {
    // A refusal writes nothing; an answer of success writes at most that
    // many bytes (fewer than asked: a short write; none: nothing written). A
    // write of 0 bytes still cuts the file.
    if (a.carry || handle <= 2 || it == handles_.end()) return a;
    if (count > 0) {
      if (a.ax == 0) return a;
      if (a.ax < count) count = a.ax;
    }
  }
  if (handle <= 2) return {false, count};
  if (it == handles_.end()) return refuse(dos::kInvalidHandle);
  Handle& h = it->second;
  if (h.mode == 0) return refuse(dos::kAccessDenied);
  if (is_device(h.name)) {
    device_output[h.name].append(reinterpret_cast<const char*>(buffer), count);
    return {false, count};
  }
  std::string& bytes = files[h.name].bytes;
  if (count == 0) {
    // A write of 0 bytes sets the file's size to the position: at position 3 a file of 10 bytes
    // keeps its first 3.
    bytes.resize(h.position);
    return {false, 0};
  }
  // A seek may have gone past the end. With 4 bytes in the file and the position at 6, two NULs
  // fill the gap before the new bytes follow.
  if (bytes.size() < h.position) bytes.resize(h.position, '\0');
  for (uint16_t i = 0; i < count; ++i) {
    if (h.position < bytes.size()) {
      bytes[h.position] = static_cast<char>(buffer[i]);
    } else {
      bytes += static_cast<char>(buffer[i]);
    }
    ++h.position;
  }
  return {false, count};
}

dos::Answer FakeDos::move_file_pointer(uint16_t handle, uint8_t origin, int32_t offset,
                                       uint32_t& position) {
  note("seek " + std::to_string(handle) + " " + std::to_string(origin));
  dos::Answer a;
  if (scripted("seek", "", a)) return a;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return refuse(dos::kInvalidHandle);
  Handle& h = it->second;
  int64_t base = 0;
  if (origin == dos::kSeekCurrent) base = h.position;
  // Files carry 0x0002 from create_file and open_file; for a device the end counts as position 0.
  if (origin == dos::kSeekEnd && h.info == 0x0002) {
    base = static_cast<int64_t>(files[h.name].bytes.size());
  }
  const int64_t at = base + offset;
  // A refused seek changes neither the handle's position nor the caller's `position`.
  if (at < 0) return refuse(0x19);
  h.position = static_cast<uint32_t>(at);
  position = h.position;
  // AX holds only the low 16 bits: position 70,000 returns 4,464 here, and the whole value is in
  // `position`.
  return {false, static_cast<uint16_t>(h.position & 0xFFFF)};
}

dos::Answer FakeDos::get_device_info(uint16_t handle) {
  // Has to come before scripted, which counts the call; this way only the handler in force at the
  // very first query is kept.
  if (counts_["info"] == 0) vector_at_first_info = vector_;
  note("info " + std::to_string(handle));
  dos::Answer a;
  if (scripted("info", "", a)) return a;
  if (handle == 0) return {false, stdin_info};
  if (handle == 1 || handle == 2) return {false, stdout_info};
  auto it = handles_.find(handle);
  if (it == handles_.end()) return refuse(dos::kInvalidHandle);
  return {false, it->second.info};
}

dos::Answer FakeDos::set_device_info(uint16_t handle, uint16_t info) {
  char m[8];
  std::snprintf(m, sizeof m, "%04X", info);
  note("setinfo " + std::to_string(handle) + " " + m);
  dos::Answer a;
  if (scripted("setinfo", "", a)) return a;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return refuse(dos::kInvalidHandle);
  if ((info & 0xFF00) != 0) return refuse(kInvalidData);  // DOS takes DH = 0 only
  // The high byte survives: 0x80D3 set with 0x00F3 becomes 0x80F3.
  it->second.info = static_cast<uint16_t>((it->second.info & 0xFF00) | (info & 0x00FF));
  return {};
}

uint16_t FakeDos::get_extended_error() {
  note("exterror");
  return extended_;
}

void FakeDos::reset_disks() {
  note("resetdisks");
  ++disk_resets;
  dos::Answer a;
  (void)scripted("resetdisks", "", a);  // a critical error may strike during the reset
}

void FakeDos::direct_console_output(uint8_t byte) {
  emit(std::string(1, static_cast<char>(byte)));
}

void FakeDos::pause() {
  note("pause");
  ++pauses;
}

void FakeDos::note(const std::string& call) {
  // `calls` holds the calls alone, while `sequence` also holds the output, so a test can check
  // what was printed between two calls.
  calls.push_back(call);
  sequence.push_back(call);
}

void FakeDos::emit(const std::string& bytes) {
  out += bytes;
  // Output joins the last entry if that is output too, so bytes A and B sent one after the other
  // give a single "out AB". Any noted call in between starts a new entry.
  if (sequence.empty() || sequence.back().rfind("out ", 0) != 0) sequence.emplace_back("out ");
  sequence.back() += bytes;
}

uint8_t FakeDos::flush_and_wait_key() {
  note("waitkey");
  ++key_waits;
  // With no key left it answers 0 instead of waiting, so a test cannot hang here.
  if (keys.empty()) return 0;
  const uint8_t k = keys.front();
  keys.erase(keys.begin());
  return k;
}

void FakeDos::get_cursor(uint8_t& row, uint8_t& column) {
  row = cursor_row;
  column = cursor_column;
}

void FakeDos::set_cursor(uint8_t row, uint8_t column) {
  cursor_row = row;
  cursor_column = column;
}

void FakeDos::scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                        uint8_t attribute) {
  note("scroll " + std::to_string(top) + " " + std::to_string(bottom) + " " +
       std::to_string(lines));
  // A changed number of rows means the video mode was altered since the last use; the cells are
  // made anew and their contents are lost.
  if (cells.size() != video.rows) screen_reset();
  const int height = bottom - top + 1;
  // 0 lines, or as many as the window is high, blank the whole window.
  const int n = lines == 0 || lines >= height ? height : lines;
  // Runs from the top down because each row is copied from one further down, which must not be
  // overwritten yet. For rows 0 to 24 and 1 line, row 0 takes row 1 and row 24 turns blank.
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right && c < video.columns; ++c) {
      const int from = r + n;
      cells[static_cast<size_t>(r)][static_cast<size_t>(c)] =
          from <= bottom ? cells[static_cast<size_t>(from)][static_cast<size_t>(c)]
                         : Cell{' ', attribute};
    }
  }
}

void FakeDos::put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
  if (cells.size() != video.rows) screen_reset();
  if (row >= video.rows || column >= video.columns) throw std::runtime_error("cell off the screen");
  cells[row][column] = Cell{character, attribute};
}

namespace {
// The frame is handed run_body by address and passes it no argument, so the test's body reaches it
// through this variable.
std::function<void()> frame_body;
const frame::ModuleDescriptor kTestModule = {{'T', 'E', 'S', 'T', ' ', ' ', ' ', ' '}, 0x0100};
void no_reset() {}
void run_body() {
  frame_body();
  // Ends the program when the body returns, as driver::run does at its own end.
  frame::end_program();
}
}  // namespace

int run_program(FakeDos& dos) {
  dos.vector_at_start = dos.get_critical_vector();
  try {
    frame::start_program(dos, driver::program());
  } catch (const Terminated& t) {
    return t.status;
  }
}

uint16_t run_in_frame(FakeDos& dos, const std::function<void()>& body) {
  frame_body = body;
  dos.vector_at_start = dos.get_critical_vector();
  try {
    frame::start_program(dos, frame::Program{&kTestModule, &no_reset, &run_body});
  } catch (const Terminated&) {
  }
  // The exit status is dropped; the result is the code the frame reports once the body has ended,
  // normally or through an error.
  return frame::reported_code();
}

}  // namespace fake
