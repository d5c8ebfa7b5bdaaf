// What the hosted DOS services (Host<Os>, hosted.h) need of an OS layer,
// stated as concepts that each OS layer checks itself against: the
// process, the handles, the rewrite and the screen's renderer. The OS layer
// is the object the host talks to; each member named here does its work
// itself.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "platform/hosted/failure.h"
#include "platform/hosted/identity.h"
#include "platform/hosted/rewrite.h"

namespace hosted {

// How the OS layer numbers DOS handles.
enum class Numbering : uint8_t {
  kByDescriptor,  // the OS's own descriptor number (POSIX)
  kLowestFrom5,   // the lowest free number from 5, as under DOS (3 and 4 are AUX and PRN)
};

enum class Kind : uint8_t { kFile, kRewrite, kNull, kConsole };

// What an open or create came to.
template <class Native, class Record = Rewrite<Native>>
struct Opened {
  bool failed = false;
  Failure failure{};       // when failed
  bool character = false;  // a critical error's device: a character device
  bool writing = false;    // and its direction
  Kind kind = Kind::kFile;
  Native native{};
  bool readable = false;
  bool writable = false;
  uint16_t disk_info = 0;     // a file's device information (its drive)
  Record* rewrite = nullptr;  // kRewrite: the record the OS layer handed out
  // A regular file: what it is, and the place of the name it was opened
  // under (equal for two names of the same full name); see identity.h.
  bool identified = false;
  FileSeen seen{};
  uint64_t place = 0;

  static Opened refusal(const Failure& f, bool character = false, bool writing = false) {
    Opened o;
    o.failed = true;
    o.failure = f;
    o.character = character;
    o.writing = writing;
    return o;
  }
};

// What a standard handle that the table does not hold is.
enum class Standard : uint8_t { kInvalid, kDisk, kConsole, kNull, kStream };

// How a write on a CON handle goes out.
enum class ConsoleWrite : uint8_t {
  kBytes,     // as bytes, by write
  kDraw,      // drawn through the screen model
  kDrawAnew,  // drawn, on a screen the model measures anew
};

// The screen's renderer: it shows the PC text screen that the screen model
// (screen.h) keeps, on the OS's terminal or console. Rows and columns count
// from 0 at the top left corner; the model calls the drawing members only
// within the size the renderer measured.
template <class R>
concept Renderer = requires(R& r, uint8_t& row, uint8_t& column, uint8_t at, uint8_t attribute,
                            int lines, bool located) {
  // The size, when first needed: rows, columns.
  { r.measure(row, column) } -> std::same_as<void>;
  // The cursor when first needed, within the size (rows, columns); false:
  // not known (it is then taken to be at the start of the last row).
  { r.locate(at, at, row, column) } -> std::same_as<bool>;
  // One cell: row, column, character, attribute.
  { r.draw(at, at, at, attribute) } -> std::same_as<void>;
  // A window within the screen (top, left, bottom, right) up by 1 to its
  // height lines (its height: blanked) with the attribute, the cursor as
  // it stands (row, column).
  { r.scroll(at, at, at, at, lines, attribute, at, at) } -> std::same_as<void>;
  { r.bell() } -> std::same_as<void>;
  // The cursor leaves a row downwards (a line feed, a move to a lower row):
  // a renderer that writes whole lines writes it out.
  { r.cursor_down(at) } -> std::same_as<void>;
  { r.place_cursor(at, at) } -> std::same_as<void>;
  // What the renderer gathered, written out: before any call but drawing.
  { r.flush() } -> std::same_as<void>;
  // The end of a run that used the screen: what the drawing changed put
  // back, the cursor left where the program has it when `located`.
  { r.restore_video(located, at, at) } -> std::same_as<void>;
};

// The process: the current drive and directory, the environment, the end.
template <class Os>
concept ProcessCalls = requires(Os& os, uint8_t byte, uint8_t* path, const uint8_t* prefix,
                                uint16_t entry, uint32_t at) {
  { os.current_drive() } -> std::same_as<uint8_t>;
  // The current directory of a drive (0: the current drive) into the
  // dos::kDirectoryRoom bytes at `path`; false when it cannot be told.
  { os.current_directory(byte, path) } -> std::same_as<bool>;
  // The environment, as dos::Dos's calls of the same names answer.
  { os.find_environment_entry(prefix, byte) } -> std::same_as<uint16_t>;
  { os.environment_piece(entry, at) } -> std::same_as<const uint8_t*>;
  // What the OS layer holds undone, then the process ended with the status
  // (never returns).
  { os.end(byte) } -> std::same_as<void>;
};

// The handles: an open handle of the OS is a `Native`, copied into the
// host's handle table. A call's Outcome holds the bytes moved or the
// position reached.
template <class Os>
concept HandleCalls = requires(Os& os, typename Os::Native& n, const typename Os::Native& c,
                               const uint8_t* name, uint8_t* into, const uint8_t* bytes,
                               uint8_t mode, uint16_t word, uint16_t& disk_info, bool flag,
                               uint64_t size, int64_t offset, const uint64_t* not_at,
                               FileSeen& seen, uint64_t& hash, size_t count) {
  // How DOS handles are numbered; by descriptor, descriptor() gives it.
  { Os::kNumbering } -> std::convertible_to<Numbering>;
  // An open or create (never one that makes a file at the place `not_at`,
  // refused as kOtherFile); a file opened for writing only is a rewrite,
  // whose record the OS layer hands out with it.
  {
    os.create(name, word, not_at)
    } -> std::same_as<Opened<typename Os::Native, typename Os::Rewrite>>;
  { os.open(name, mode) } -> std::same_as<Opened<typename Os::Native, typename Os::Rewrite>>;
  // An open file as it is now; the hash_bytes of its first `size` bytes;
  // the run file's handle closed (tests only).
  { os.identify(c, seen) } -> std::same_as<bool>;
  { os.hash_of(c, size, hash) } -> std::same_as<bool>;
  { os.give_up(n) } -> std::same_as<void>;
  // Handles 0 to 2 when the table does not hold them.
  { os.standard(word) } -> std::same_as<typename Os::Native>;
  { os.classify_standard(word, disk_info) } -> std::same_as<Standard>;
  { os.standard_is_character(word) } -> std::same_as<bool>;
  { os.write_standard(word, bytes, count) } -> std::same_as<size_t>;
  // A read (from a character device or not); a write of all the bytes, or
  // up to a failure, taking none being a short write.
  { os.read(c, into, word, flag) } -> std::same_as<Outcome>;
  { os.write(c, bytes, word) } -> std::same_as<Outcome>;
  // Room for the file to end at `size`, taken before a byte of it is
  // written (no room: a short write).
  { os.reserve(c, size) } -> std::same_as<Outcome>;
  // The file ends at `size`; a move of the position (a dos::kSeek origin);
  // the file's data and size on disk (done where the file system cannot
  // flush); its size; the close.
  { os.truncate(c, size) } -> std::same_as<Outcome>;
  { os.seek(c, mode, offset) } -> std::same_as<Outcome>;
  { os.flush(c) } -> std::same_as<Outcome>;
  { os.size(c) } -> std::same_as<Outcome>;
  { os.close(n) } -> std::same_as<Outcome>;
  // A console handle's raw mode; how a CON handle's bytes go out.
  { os.set_raw(n, flag) } -> std::same_as<bool>;
  { os.console_write(n) } -> std::same_as<ConsoleWrite>;
}
&&(Os::kNumbering != Numbering::kByDescriptor || requires(const typename Os::Native& c) {
  { Os::descriptor(c) } -> std::same_as<int>;
});

// The rewrite of a file opened for writing: the OS layer's record of it is
// made from Rewrite<Native> (rewrite.h), whose files the host writes, cuts
// and seeks with the handle calls; the OS layer starts it, puts the private
// file in the target's place, and keeps the commit window, where signals
// wait while the file changes.
template <class Os>
concept RewriteCalls = std::derived_from<typename Os::Rewrite, Rewrite<typename Os::Native>> &&
    requires(Os& os, typename Os::Rewrite& r, const CommitCheck& check, bool& unconfirmed,
             FileSeen& seen) {
  // The first truncating write: a private file, or in place.
  { os.start(r) } -> std::same_as<RewriteStart>;
  // In place, what a write took from the file given back; whether it
  // changed.
  { os.give_back(r) } -> std::same_as<bool>;
  // The private file in the target's place, `check` made just before
  // (refused as kChangedSinceRead); `unconfirmed` when its flush failed
  // after the change. The rewrite is released afterwards.
  { os.finish(r, check, unconfirmed) } -> std::same_as<Outcome>;
  // What the target's name names now, with its size and times.
  { os.identify_named(r, seen) } -> std::same_as<bool>;
  // Closed, the private file removed.
  { os.release(r) } -> std::same_as<void>;
  // At the key prompt, where signals no longer wait: whether one came
  // while the commit held it.
  { os.signalled_at_prompt() } -> std::same_as<bool>;
  // A byte written over the file in place: it is no longer as it was.
  { os.mark_changed() } -> std::same_as<void>;
};

// The console: the screen's renderer, and the key prompt's pause and wait.
template <class Os>
concept ConsoleCalls = Renderer<typename Os::Renderer> && requires(Os& os) {
  { os.renderer() } -> std::same_as<typename Os::Renderer&>;
  { os.pause() } -> std::same_as<void>;
  { os.wait_key() } -> std::same_as<uint8_t>;
};

// An OS layer: everything Host<Os> calls.
template <class Os>
concept OsLayer = ProcessCalls<Os> && HandleCalls<Os> && RewriteCalls<Os> && ConsoleCalls<Os>;

}  // namespace hosted
