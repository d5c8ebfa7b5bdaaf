// A scriptable DOS for the tests: an in-memory drive C:, captured standard
// output, a text screen, and every answer open to a script.
//
// Names are resolved as DOS does: upper-cased, the current drive and
// directory put in front of a name that is not rooted, "." and ".." taken,
// "\" and "/" alike, blanks that end a base name or an extension dropped. NUL and CON, in any
// directory and with any extension, are the devices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace fake {

// Thrown by terminate, to hand control back to the test.
struct Terminated {
  uint8_t status;
  bool old;
};

struct File {
  std::string bytes;
  bool read_only = false;
};

// One scripted answer: on the `occurrence`-th call (from 1; 0 = every call)
// of `call` ("open", "create", "close", "read", "write", "seek", "info",
// "setinfo", "cwd", "resetdisks", "commit", "reserve"), optionally only for a name containing
// `name_part`:
// raise the critical error (the handler decides what follows), then, when
// the handler answers, give `answer` (or, after a critical error, a refusal
// with 53h when there is none) instead of carrying the call out; without a
// critical error and an answer the call is carried out. `extended` is what
// function 59h reports afterwards. A write answered with success writes at
// most that many bytes (fewer than asked: a short write); a read answered with
// success reads at most that many bytes (fewer than asked: a short read, none
// the end of the data).
struct Script {
  std::string call;
  int occurrence = 1;
  std::optional<dos::Answer> answer;
  std::optional<dos::CriticalError> critical;
  std::optional<uint16_t> extended;
  std::string name_part;
};

struct Cell {
  uint8_t character = ' ';
  uint8_t attribute = 0x07;
};

class FakeDos final : public dos::Dos {
 public:
  FakeDos();

  // --- what the test sets up ---
  dos::Version version{5, 0};
  std::string tail;  // the command tail as DOS keeps it, without the 0Dh
  std::vector<std::string> environment_entries;  // the list ends at the first empty one
  // The most bytes of an entry that one environment_piece hands out (0: all).
  size_t environment_piece_limit = 0;
  std::map<std::string, File> files;       // full names: "C:\WORK\DATA.TXT"
  std::set<std::string> directories;       // full names of existing directories: "C:\WORK"
  std::string current_directory = "WORK";  // of drive C, without a leading "\"
  uint8_t current_drive = 2;               // C
  bool directory_readable = true;
  uint16_t stdin_info = 0x0002;   // a disk file: standard input redirected
  uint16_t stdout_info = 0x0002;  // a disk file: standard output redirected
  uint32_t granted = 0x10000;
  uint8_t break_flag = 1;
  std::vector<Script> scripts;
  std::vector<uint8_t> keys;  // keys the keyboard wait reads
  // Character devices besides NUL and CON, by name, with their device
  // information ("COM1" -> 0x0080); opened like NUL and CON.
  std::map<std::string, uint16_t> extra_devices;
  // Bytes that reads of a character device hand out, by device name ("CON"):
  // each read takes what it asks for, 0 bytes once they are gone.
  std::map<std::string, std::string> device_input;
  // Bytes written to each character device, by device name.
  std::map<std::string, std::string> device_output;

  // A file of drive C in the current directory (name relative, upper case).
  void add_file(const std::string& name, const std::string& bytes, bool read_only = false);
  std::string file(const std::string& name) const;  // its bytes; throws when it does not exist
  bool has_file(const std::string& name) const;

  // --- what the run did ---
  std::string out;                 // every byte written to standard output, in order
  std::vector<std::string> calls;  // one line per call: "open C:\WORK\A.TXT 00" ...
  // The calls and the output in one order: each call's line as in `calls`,
  // and each run of bytes written to standard output as "out " + the bytes.
  std::vector<std::string> sequence;
  int open_handles() const { return static_cast<int>(handles_.size()); }
  dos::CriticalHandler vector_at_start = nullptr;
  dos::CriticalHandler vector_at_first_info = nullptr;  // in place at the first get_device_info
  int pauses = 0;
  int key_waits = 0;
  int disk_resets = 0;
  int resized = 0;
  uint32_t resized_bytes = 0;             // what the last resize_memory asked for
  bool ended_old = false;                 // terminate was asked for the old-style end (INT 20h)
  std::vector<uint8_t> critical_answers;  // what the handler answered, each time it came back

  // --- the text screen ---
  dos::VideoInfo video{80, 25};
  uint8_t cursor_row = 0;
  uint8_t cursor_column = 0;
  std::vector<std::vector<Cell>> cells;
  std::string row_text(int row) const;  // the characters of a row, trailing blanks cut
  bool video_restored = false;
  long video_restored_at = -1;  // the number of calls made before restore_video

  // --- dos::Dos ---
  dos::Version get_version() override;
  uint32_t memory_granted() override { return granted; }
  void resize_memory(uint32_t bytes) override;
  const uint8_t* command_tail() override;
  uint8_t command_tail_length() override;
  uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length) override;
  const uint8_t* environment_piece(uint16_t entry, uint32_t at) override;
  [[noreturn]] void terminate(uint8_t status, bool old) override;
  uint8_t get_break_flag() override { return break_flag; }
  void set_break_flag(uint8_t on) override;
  dos::CriticalHandler get_critical_vector() override { return vector_; }
  void set_critical_vector(dos::CriticalHandler handler) override { vector_ = handler; }
  uint8_t get_current_drive() override;
  dos::Answer get_current_directory(uint8_t drive, uint8_t* path) override;
  dos::Answer create_file(const uint8_t* name, uint16_t attributes) override;
  dos::Answer open_file(const uint8_t* name, uint8_t mode) override;
  dos::Answer close_file(uint16_t handle) override;
  dos::Answer commit_file(uint16_t handle) override;
  dos::Answer reserve_space(uint16_t handle, uint32_t bytes) override;
  dos::Answer read_file(uint16_t handle, uint8_t* buffer, uint16_t count) override;
  dos::Answer write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) override;
  dos::Answer move_file_pointer(uint16_t handle, uint8_t origin, int32_t offset,
                                uint32_t& position) override;
  dos::Answer get_device_info(uint16_t handle) override;
  dos::Answer set_device_info(uint16_t handle, uint16_t info) override;
  uint16_t get_extended_error() override;
  void reset_disks() override;
  void direct_console_output(uint8_t byte) override;
  void pause() override;
  uint8_t flush_and_wait_key() override;
  dos::VideoInfo get_video_info() override { return video; }
  void get_cursor(uint8_t& row, uint8_t& column) override;
  void set_cursor(uint8_t row, uint8_t column) override;
  void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                 uint8_t attribute) override;
  void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) override;
  void restore_video() override {
    video_restored = true;
    video_restored_at = static_cast<long>(calls.size());
  }

  // The full name DOS would use for `name`, or the error number of a name
  // that cannot be resolved (3).
  struct Resolved {
    std::string full;
    uint16_t error = 0;
  };
  Resolved resolve(const std::string& name) const;

 private:
  struct Handle {
    std::string name;  // the full name, or "NUL" / "CON"
    uint32_t position = 0;
    uint8_t mode = 0;
    uint16_t info = 0;
  };

  // Runs the script for this call; true when it gave the answer.
  bool scripted(const std::string& call, const std::string& name, dos::Answer& answer);
  void note(const std::string& call);   // into calls and the sequence
  void emit(const std::string& bytes);  // standard output, into out and the sequence
  dos::Answer refuse(uint16_t code);
  bool is_device(const std::string& name) const;
  uint16_t device_info(const std::string& name) const;
  void screen_reset();

  std::map<std::string, int> counts_;
  std::map<uint16_t, Handle> handles_;
  uint16_t next_handle_ = 5;
  uint16_t extended_ = 0;
  std::string tail_bytes_;
  std::string environment_piece_;
  dos::CriticalHandler vector_ = nullptr;
};

// Runs the whole program on the fake: the start-up, the driver, the ending.
// Gives the exit status.
int run_program(FakeDos& dos);

// Runs `body` inside a started frame (module state zeroed, the store set up,
// the fake in use) and gives the run-time error it raised, 0 when it raised
// none. The report is in dos.out.
uint16_t run_in_frame(FakeDos& dos, const std::function<void()>& body);

}  // namespace fake
