/*
 * Answers the program's DOS calls with direct POSIX system calls, a DOS handle being the
 * descriptor number itself. make_posix_host must run first: it fills the command tail and the
 * environment block of the single static object, which then serves the whole run. Most file calls
 * pass their result to answer, which turns it into a carry and a 16-bit value and keeps the error
 * code for get_extended_error. Screen and keyboard calls go on to the terminal functions.
 */
#include "platform/host/posix_host.h"
#include "platform/host/terminal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

class PosixHost final : public dos::Dos {
 public:
  // Each argument is put after one space, so "a" and "bc" become " a bc": n is 5, 0Dh goes to
  // index 5, and command_tail_length answers 6 because it counts the 0Dh. n stops at 126, which
  // leaves room for the 0Dh in tail_.
  void init(int argc, char** argv, char** envp) {
    int n = 0;
    for (int i = 1; i < argc && n < 126; ++i) {
      tail_[n++] = ' ';
      for (const char* a = argv[i]; *a != 0 && n < 126; ++a) tail_[n++] = static_cast<uint8_t>(*a);
    }
    tail_length_ = static_cast<uint8_t>(n);
    tail_[n] = 0x0D;
    build_environment(envp);
  }

  dos::Version get_version() override { return {5, 0}; }
  uint32_t memory_granted() override { return 0x10000; }
  void resize_memory(uint32_t) override {}
  const uint8_t* command_tail() override { return tail_; }
  uint8_t command_tail_length() override { return static_cast<uint8_t>(tail_length_ + 1); }
  const uint8_t* environment() override { return environment_; }
  [[noreturn]] void terminate(uint8_t status, bool) override { _exit(status); }

  uint8_t get_break_flag() override { return break_flag_; }
  void set_break_flag(uint8_t on) override { break_flag_ = on; }
  dos::CriticalHandler get_critical_vector() override { return vector_; }
  void set_critical_vector(dos::CriticalHandler handler) override { vector_ = handler; }

  uint8_t get_current_drive() override { return 2; }
  dos::Answer get_current_directory(uint8_t, uint8_t* path64) override {
    path64[0] = 0;
    return {};
  }
  dos::Answer create_file(const uint8_t* name, uint16_t) override {
    // O_EXCL refuses a name that already exists; its EEXIST has no case of its own in answer and
    // so comes back as access denied.
    return answer(::open(reinterpret_cast<const char*>(name), O_CREAT | O_EXCL | O_WRONLY, 0666));
  }
  dos::Answer open_file(const uint8_t* name, uint8_t mode) override {
    const int flags = (mode & 3) == dos::kOpenWrite ? O_WRONLY : O_RDONLY;
    // O_NONBLOCK keeps the open from waiting on a FIFO with no peer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one; what is not a regular file is closed again below.
    const int fd = ::open(reinterpret_cast<const char*>(name), flags | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return answer(fd);
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return {true, dos::kAccessDenied};
    }
    return answer(fd);
  }
  dos::Answer close_file(uint16_t handle) override { return answer(::close(handle)); }
  dos::Answer read_file(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    return answer(static_cast<int>(::read(handle, buffer, count)));
  }
  dos::Answer write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) override {
    // A write of no bytes is the DOS request to end the file at its current position, so the size
    // is set there.
    if (count == 0) {
      const off_t at = lseek(handle, 0, SEEK_CUR);
      return answer(at < 0 ? -1 : ftruncate(handle, at));
    }
    return answer(static_cast<int>(::write(handle, buffer, count)));
  }
  dos::Answer move_file_pointer(uint16_t handle, uint8_t origin, int32_t offset,
                                uint32_t& position) override {
    const off_t at = lseek(handle, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0) return answer(-1);
    position = static_cast<uint32_t>(at);
    // The whole position goes out through the reference and its low word in the answer: 12345h
    // gives 2345h.
    return {false, static_cast<uint16_t>(at & 0xFFFF)};
  }
  dos::Answer get_device_info(uint16_t handle) override {
    struct stat st{};
    if (fstat(handle, &st) != 0) return {true, dos::kInvalidHandle};
    // Bit 7 clear means a disk file, and the low bits hold its drive, the same 2 that
    // get_current_drive answers.
    if (S_ISREG(st.st_mode)) return {false, 0x0002};
    if (isatty(handle)) return {false, 0x0083};
    return {false, 0x0080};
  }
  dos::Answer set_device_info(uint16_t, uint16_t) override { return {}; }
  uint16_t get_extended_error() override { return extended_; }
  void reset_disks() override {}

  void direct_console_output(uint8_t byte) override {
    if (terminal::active()) {
      terminal::teletype(&byte, 1);
    } else {
      (void)!::write(1, &byte, 1);
    }
  }
  void pause() override { terminal::pause(); }
  uint8_t flush_and_wait_key() override { return terminal::flush_and_wait_key(); }

  dos::VideoInfo get_video_info() override { return terminal::video_info(); }
  void get_cursor(uint8_t& row, uint8_t& column) override { terminal::get_cursor(row, column); }
  void set_cursor(uint8_t row, uint8_t column) override { terminal::set_cursor(row, column); }
  void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                 uint8_t attribute) override {
    terminal::scroll_up(top, left, bottom, right, lines, attribute);
  }
  void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) override {
    terminal::put_cell(row, column, character, attribute);
  }
  void restore_video() override { terminal::restore_video(); }

 private:
  // Call it straight after the system call, since a negative result is explained by errno.
  // Transfer counts are at most 65535, so they fit the 16-bit answer. A success leaves extended_
  // as the last failure set it.
  dos::Answer answer(int result) {
    if (result >= 0) return {false, static_cast<uint16_t>(result)};
    uint16_t code = dos::kAccessDenied;
    switch (errno) {
      case ENOENT:
        code = dos::kFileNotFound;
        break;
      case ENOTDIR:
        code = dos::kPathNotFound;
        break;
      case EMFILE:
      case ENFILE:
        code = dos::kTooManyOpenFiles;
        break;
      default:
        break;
    }
    extended_ = code;
    return {true, code};
  }

  void build_environment(char** envp) {
    size_t n = 0;
    for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
      const size_t len = std::strlen(*e);
      // The 2 is for this string's NUL and the one that ends the block. "A=1" and "B=2" take bytes
      // 0 to 7, and the last NUL is byte 8. The first string that does not fit ends the copying,
      // even if a later one would fit.
      if (n + len + 2 > sizeof(environment_)) break;
      std::memcpy(environment_ + n, *e, len + 1);
      n += len + 1;
    }
    environment_[n] = 0;
  }

  uint8_t tail_[128] = {};
  uint8_t tail_length_ = 0;
  uint8_t environment_[32768] = {};
  uint8_t break_flag_ = 0;
  uint16_t extended_ = 0;
  dos::CriticalHandler vector_ = nullptr;
};

PosixHost the_host;

}  // namespace

dos::Dos& make_posix_host(int argc, char** argv, char** envp) {
  the_host.init(argc, argv, envp);
  return the_host;
}

}  // namespace host
