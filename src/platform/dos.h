// The DOS and PC services the program is written against, as one interface.
//
// Every call keeps the register-level shape of its DOS or BIOS service: a
// refused call answers with the carry flag set and DOS's error number in AX;
// a successful one with the handle, the byte count or the device information
// in AX. The support layer makes these calls in exactly the order its rules
// describe; a host implements them on its operating system, and the test fake
// lets a test script every answer.
//
// This header is part of the freestanding core's view of the platform: it
// needs no run-time support.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

// The answer of a DOS call: the carry flag and AX.
struct Answer {
  bool carry = false;  // set: the call was refused and ax holds DOS's error number
  uint16_t ax = 0;     // the handle, the byte count, the information word or the error number
};

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
};

// DOS error numbers the program looks at.
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kPathNotFound = 3;
inline constexpr uint16_t kTooManyOpenFiles = 4;
inline constexpr uint16_t kAccessDenied = 5;
inline constexpr uint16_t kInvalidHandle = 6;

// Extended error numbers (function 59h).
inline constexpr uint16_t kExtSharingViolation = 0x20;
inline constexpr uint16_t kExtLockViolation = 0x21;
inline constexpr uint16_t kExtCannotMake = 0x52;

// The room function 47h is given for the current directory's path.
inline constexpr size_t kDirectoryRoom = 129;

// Open modes (function 3Dh, AL).
inline constexpr uint8_t kOpenRead = 0x00;
inline constexpr uint8_t kOpenWrite = 0x01;
inline constexpr uint8_t kDenyNone = 0x40;

// Device information bits (function 4400h, DX).
inline constexpr uint16_t kInfoConsoleIn = 0x0001;
inline constexpr uint16_t kInfoConsoleOut = 0x0002;
inline constexpr uint16_t kInfoNull = 0x0004;
inline constexpr uint16_t kInfoRaw = 0x0020;
inline constexpr uint16_t kInfoCharDevice = 0x0080;

// Origins of a move of the file pointer (function 42h, AL).
inline constexpr uint8_t kSeekStart = 0;
inline constexpr uint8_t kSeekCurrent = 1;
inline constexpr uint8_t kSeekEnd = 2;

// No environment entry (find_environment_entry).
inline constexpr uint16_t kNoEntry = 0xFFFF;

// What DOS hands a critical-error (INT 24h) handler.
struct CriticalError {
  uint8_t code =
      0;           // the low byte of DI: 00h write-protected, 01h unit unknown, 02h not ready, ...
  uint8_t ah = 0;  // bit 7 set: the error is not a disk error
  uint16_t device_attributes = 0;  // the attribute word of the failing device's header
};

// A critical error on a character device: DOS sets bit 7 of AH for an error
// that is not a disk error, and the frame takes it as a character-device error
// when bit 7 of the low byte of the device header's attribute word is set too.
inline constexpr uint8_t kCritNotDisk = 0x80;
inline constexpr uint16_t kAttrCharDevice = 0x0080;

// Critical-error codes.
inline constexpr uint8_t kCritWriteProtect = 0x00;
inline constexpr uint8_t kCritUnknownUnit = 0x01;
inline constexpr uint8_t kCritNotReady = 0x02;
inline constexpr uint8_t kCritBadMedia = 0x07;
inline constexpr uint8_t kCritOutOfPaper = 0x09;
inline constexpr uint8_t kCritWriteFault = 0x0A;
inline constexpr uint8_t kCritGeneralFailure = 0x0C;

// A handler's answer in AL.
inline constexpr uint8_t kCritIgnore = 0;

// The INT 24h vector: the handler DOS enters on a critical error. A handler
// either answers (kCritIgnore: the call goes on as if it had worked) or leaves
// DOS for good, as the frame's does.
using CriticalHandler = uint8_t (*)(const CriticalError&);

// The text screen as the video BIOS sees it.
struct VideoInfo {
  uint8_t columns = 80;
  uint8_t rows = 25;
};

class Dos {
 public:
  // --- the process ---
  virtual Version get_version() = 0;  // 30h
  // The bytes of the data area DOS granted the program beyond its code (4Ah
  // shrinks the block to what the program keeps; the answer bounds the store).
  virtual uint32_t memory_granted() = 0;
  virtual void resize_memory(uint32_t bytes) = 0;  // 4Ah
  // The command tail at offset 81h of the program segment prefix: up to 126
  // bytes, normally followed by 0Dh. The pointer stays valid until the next
  // call of command_tail or environment_piece.
  virtual const uint8_t* command_tail() = 0;
  virtual uint8_t command_tail_length() = 0;  // the bytes available at command_tail()
  // The environment, read where it lies (DOS keeps it as NUL-ended entries,
  // the list ended by an empty entry), entries numbered from 0.
  // The number of the first entry that begins with the `length` bytes at
  // `prefix` (at least one, none of them NUL), or kNoEntry.
  virtual uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length) = 0;
  // The bytes of entry `entry` from its byte `at` on, NUL-ended: the rest of
  // the entry, or as much of it as the platform hands out at once, which is
  // at least 255 bytes unless the entry ends sooner; an empty piece at `at` 0
  // is the end of the list. `at` never passes the entry's end. The bytes stay
  // valid until the next call of environment_piece.
  virtual const uint8_t* environment_piece(uint16_t entry, uint32_t at) = 0;
  // Ends the process (4Ch with AL = status; INT 20h when old is set).
  [[noreturn]] virtual void terminate(uint8_t status, bool old) = 0;

  // --- Ctrl-Break checking (3300h, 3301h) ---
  virtual uint8_t get_break_flag() = 0;
  virtual void set_break_flag(uint8_t on) = 0;

  // --- the critical-error vector (interrupt-vector table entry 24h) ---
  virtual CriticalHandler get_critical_vector() = 0;
  virtual void set_critical_vector(CriticalHandler handler) = 0;

  // --- files ---
  virtual uint8_t get_current_drive() = 0;  // 19h: 0 = A
  // 47h: DL = drive (0 = current, 1 = A); the path without drive and leading
  // "\", NUL-ended, into the kDirectoryRoom bytes at `path`. DOS itself never
  // fills more than 64 of them; a host whose directory is longer fills them
  // all, without a NUL, and the name it is put in front of cannot fit.
  virtual Answer get_current_directory(uint8_t drive, uint8_t* path) = 0;
  virtual Answer create_file(const uint8_t* name, uint16_t attributes) = 0;  // 3Ch
  virtual Answer open_file(const uint8_t* name, uint8_t mode) = 0;           // 3Dh
  virtual Answer close_file(uint16_t handle) = 0;                            // 3Eh
  // 68h (DOS 3.30 and later): what DOS holds of the file written through the
  // handle goes to the disk, the handle stays open.
  virtual Answer commit_file(uint16_t handle) = 0;
  virtual Answer read_file(uint16_t handle, uint8_t* buffer, uint16_t count) = 0;         // 3Fh
  virtual Answer write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) = 0;  // 40h
  // Before the first write-out of a disk file opened for writing: its new
  // contents take at least `bytes` from the position on. Refused (carry, a
  // DOS error number) when the disk cannot hold them; then nothing has been
  // written. DOS has no such call: the DOS program asks for the free clusters
  // (36h) and the file's size.
  virtual Answer reserve_space(uint16_t handle, uint32_t bytes) = 0;
  // 42h: the new position in position (DX:AX) on success.
  virtual Answer move_file_pointer(uint16_t handle, uint8_t origin, int32_t offset,
                                   uint32_t& position) = 0;
  virtual Answer get_device_info(uint16_t handle) = 0;                 // 4400h: DX in ax
  virtual Answer set_device_info(uint16_t handle, uint16_t info) = 0;  // 4401h
  virtual uint16_t get_extended_error() = 0;                           // 59h, BX = 0: AX
  virtual void reset_disks() = 0;                                      // 0Dh

  // --- the console ---
  virtual void direct_console_output(uint8_t byte) = 0;  // 06h, DL = byte
  // The pause before the key prompt (the counting loop of 200 x 1,000 turns).
  virtual void pause() = 0;
  // 0C07h: discard every key typed so far, then wait for one key without echo.
  virtual uint8_t flush_and_wait_key() = 0;

  // --- the video BIOS and the text screen ---
  virtual VideoInfo get_video_info() = 0;
  virtual void get_cursor(uint8_t& row, uint8_t& column) = 0;  // 10h/03h, from 0
  virtual void set_cursor(uint8_t row, uint8_t column) = 0;    // 10h/02h
  // 10h/06h: scroll rows top..bottom, columns left..right up by lines
  // (0 clears the window), the new rows blank with attribute.
  virtual void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                         uint8_t attribute) = 0;
  // A character and its attribute stored into the video memory of the active page.
  virtual void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) = 0;
  // Puts back the video settings found at start-up and shows what was drawn.
  virtual void restore_video() = 0;

 protected:
  ~Dos() = default;
};

// The platform the run uses; set once by the start-up.
void use(Dos& platform);
Dos& sys();
// Ends the process through the platform; never returns.
[[noreturn]] void end_process(uint8_t status, bool old);

}  // namespace dos
