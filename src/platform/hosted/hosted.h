// The DOS services on a host that runs on an operating system, written once
// for every such host over a narrow layer of OS primitives.
//
// Host<Os> is the whole of dos::Dos there: the version and memory answers,
// the break flag, the critical-error vector and the refusals that go through
// it, the extended error, the handle table and its calls, the console's
// output kept in order with everything else, the video and keyboard calls,
// the rewrite's states (rewrite.h), whether the run's new contents are
// confirmed on disk, and the key prompt given up after a signal in the
// commit. What differs between operating systems is `Os`, the OS layer the
// host talks to, which does only OS work (names, opening, what a handle is,
// the rewrite's start and finish, the terminal or console): contract.h
// states what it offers, and Host takes only an OS layer that has it.
//
// The header needs no OS header: the OS layers include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/dos.h"
#include "platform/hosted/contract.h"
#include "platform/hosted/failure.h"
#include "platform/hosted/identity.h"
#include "platform/hosted/rewrite.h"
#include "platform/hosted/screen.h"

namespace hosted {

// The status of a run that ends with `status`, when the file holds the new
// line but its flush to disk failed (`unconfirmed`): a report (2) becomes
// "rewritten, not confirmed" (3). Statuses 0 and 1 cannot meet it, and a
// signal's status is its own.
constexpr uint8_t exit_status(uint8_t status, bool unconfirmed) {
  return unconfirmed && status == 2 ? 3 : status;
}

// DOS answers the host gives.
inline constexpr uint16_t kInvalidFunction = 0x01;
inline constexpr uint16_t kInvalidAccess = 0x0C;
inline constexpr uint16_t kInvalidData = 0x0D;
inline constexpr uint16_t kInvalidDrive = 0x0F;
// The answer DOS gives a call whose critical error was not carried out.
inline constexpr uint16_t kFailedOnCritical = 0x53;
// Function 59h's numbering of a critical error: its code plus 13h.
inline constexpr uint16_t kExtCriticalBase = 0x13;
// Device information words (function 4400h).
inline constexpr uint16_t kInfoConsoleDevice = 0x0083;
inline constexpr uint16_t kInfoNullDevice = 0x0084;
inline constexpr uint16_t kInfoStream = 0x0080;

template <OsLayer Os>
class Host final : public dos::Dos {
 public:
  using Native = typename Os::Native;
  using Rewrite = typename Os::Rewrite;
  static constexpr int kHandles = 256;

  constexpr explicit Host(Os& os) : os_(os), screen_(os.renderer()) {}

  // The command tail (up to 126 bytes and 0Dh) and whether standard output
  // is drawn as the screen; set once at start-up.
  void prepare(const uint8_t* tail, uint8_t length, bool stdout_drawn) {
    std::memcpy(tail_, tail, static_cast<size_t>(length) + 1);
    tail_length_ = length;
    stdout_drawn_ = stdout_drawn;
  }
  bool stdout_drawn() const { return stdout_drawn_; }

  dos::Version get_version() override { return {5, 0}; }
  uint32_t memory_granted() override { return 0x10000; }
  void resize_memory(uint32_t) override {}
  const uint8_t* command_tail() override { return tail_; }
  uint8_t command_tail_length() override { return static_cast<uint8_t>(tail_length_ + 1); }
  uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length) override {
    return os_.find_environment_entry(prefix, length);
  }
  const uint8_t* environment_piece(uint16_t entry, uint32_t at) override {
    return os_.environment_piece(entry, at);
  }

  [[noreturn]] void terminate(uint8_t status, bool) override {
    sync();
    os_.end(exit_status(status, unconfirmed_));
  }

  uint8_t get_break_flag() override { return break_flag_; }
  void set_break_flag(uint8_t on) override { break_flag_ = on; }
  dos::CriticalHandler get_critical_vector() override { return vector_; }
  void set_critical_vector(dos::CriticalHandler handler) override { vector_ = handler; }

  uint8_t get_current_drive() override { return os_.current_drive(); }

  dos::Answer get_current_directory(uint8_t drive, uint8_t* path) override {
    sync();
    if (!os_.current_directory(drive, path)) return refuse(refused(kInvalidDrive));
    return {};
  }

  dos::Answer create_file(const uint8_t* name, uint16_t attributes) override {
    sync();
    const uint64_t read_at = one_.place();
    return admit(os_.create(name, attributes, one_.read() ? &read_at : nullptr), Role::kWrite);
  }

  dos::Answer open_file(const uint8_t* name, uint8_t mode) override {
    sync();
    const Role role = (mode & 0x07) != 0                ? Role::kWrite
                      : (mode & 0x70) == dos::kDenyNone ? Role::kTest
                                                        : Role::kRead;
    return admit(os_.open(name, mode), role);
  }

  // The run file's handle given up, as at the end of a run (tests that make
  // many runs in one process).
  void forget_run_file() {
    if (one_.kept()) {
      Native n = one_.native();
      os_.give_up(n);
    }
    one_.forget();
  }

  dos::Answer close_file(uint16_t handle) override {
    sync();
    Entry* h = entry(handle);
    if (h == nullptr) {
      // The standard handles stay open, so that no file can take their place.
      return handle <= 2 ? dos::Answer{} : refuse(refused(dos::kInvalidHandle));
    }
    Entry was = *h;
    *h = Entry{};
    if (ahead_.handle == handle) ahead_ = Ahead{};
    if (was.kind == Kind::kRewrite) {
      // What was gathered goes out first: a failure it meets is the close's.
      const Outcome g = put_gathered(*was.rewrite);
      const Outcome r = rewrite::close(os_, *was.rewrite, check_for(*was.rewrite), unconfirmed_);
      if (g.failed) return refuse(g.failure, false, true);
      if (r.failed) return refuse(r.failure, false, true);
      return {};
    }
    if (was.run_file) {
      // The run file stays open to the end; the line it gave is taken only
      // when the file did not change while it was read.
      one_.keep();
      FileSeen now{};
      if (!os_.identify(was.native, now) || !one_.unchanged_since(now, bytes_same())) {
        return refuse(kChangedSinceRead);
      }
      return {};
    }
    if (was.kind == Kind::kConsole && was.raw) (void)os_.set_raw(was.native, false);
    const Outcome r = os_.close(was.native);
    if (r.failed) return refuse(r.failure, was.kind != Kind::kFile, false);
    return {};
  }

  // The host's writes reach the system as they are made (a rewrite's are
  // confirmed by its close); what the host keeps back is the console's
  // output, which is handed over.
  dos::Answer commit_file(uint16_t handle) override {
    sync();
    if (entry(handle) == nullptr && handle > 2) return refuse(refused(dos::kInvalidHandle));
    return {};
  }

  // A rewrite is told what the program knows of its new contents before
  // the first write-out; its first write then takes room for all of it,
  // before any byte is written (the private file, or the file in place,
  // exists only from the truncating write that follows). Through a private
  // file those bytes are then gathered (gather_).
  dos::Answer reserve_space(uint16_t handle, uint32_t bytes) override {
    const Entry* h = entry(handle);
    if (h == nullptr) return refuse(refused(dos::kInvalidHandle));
    if (h->kind == Kind::kRewrite) {
      h->rewrite->states.known = bytes;
      if (!h->rewrite->states.started) gather_ = Gather{h->rewrite, bytes, 0};
    }
    return {};
  }

  dos::Answer read_file(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    sync();
    const Entry* h = entry(handle);
    if (h == nullptr && handle > 2) return refuse(refused(dos::kInvalidHandle));
    if (h != nullptr && !h->readable) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    const bool character =
        h == nullptr ? os_.standard_is_character(handle) : h->kind != Kind::kFile;
    const Outcome r =
        h != nullptr && h->run_file
            ? read_ahead(handle, h->native, buffer, count)
            : os_.read(h != nullptr ? h->native : os_.standard(handle), buffer, count, character);
    if (r.failed) return refuse(r.failure, character, false);
    if (h != nullptr && h->run_file) one_.took(buffer, r.value);
    return {false, static_cast<uint16_t>(r.value)};
  }

  dos::Answer write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) override {
    // Standard output takes the console's output a byte at a time: that case
    // stays short, the rest is apart.
    if (handle == 1 && !handles_[1].used) {
      console_put(buffer, count);
      return {false, count};
    }
    return write_other(handle, buffer, count);
  }

  dos::Answer move_file_pointer(uint16_t handle, uint8_t origin, int32_t offset,
                                uint32_t& position) override {
    sync();
    if (origin > dos::kSeekEnd) return refuse(refused(kInvalidFunction));
    Entry* h = entry(handle);
    if (h == nullptr && handle > 2) return refuse(refused(dos::kInvalidHandle));
    if (h != nullptr && h->kind == Kind::kRewrite) {
      if (origin != dos::kSeekEnd || offset != 0) return refuse(refused(kInvalidFunction));
      const Outcome r = rewrite::move_to_end(os_, *h->rewrite, unconfirmed_);
      if (r.failed) {
        // The rewrite is closed and its private file gone.
        if (gather_.rewrite == h->rewrite) gather_ = Gather{};
        *h = Entry{};
        return refuse(r.failure, false, false);
      }
      // What is gathered lies past the private file's end.
      const uint64_t end = r.value + (gather_.rewrite == h->rewrite ? gather_.count : 0);
      if (end > UINT32_MAX) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
      position = static_cast<uint32_t>(end);
      return {false, static_cast<uint16_t>(end & 0xFFFF)};
    }
    int64_t by = offset;
    if (h != nullptr && ahead_.handle == handle) {
      // The position DOS sees is before the bytes read ahead; they go.
      if (origin == dos::kSeekCurrent) by -= ahead_.count - ahead_.next;
      ahead_.next = ahead_.count = 0;
    }
    if (h != nullptr && h->run_file) one_.moved();
    const Outcome r = os_.seek(h != nullptr ? h->native : os_.standard(handle), origin, by);
    if (r.failed) return refuse(r.failure);
    if (r.value > UINT32_MAX) return refuse(refused(kInvalidFunction));
    position = static_cast<uint32_t>(r.value);
    return {false, static_cast<uint16_t>(position & 0xFFFF)};
  }

  dos::Answer get_device_info(uint16_t handle) override {
    sync();
    const Entry* h = entry(handle);
    if (h != nullptr) {
      const uint16_t raw = h->raw ? dos::kInfoRaw : 0;
      switch (h->kind) {
        case Kind::kNull:
          return {false, static_cast<uint16_t>(kInfoNullDevice | raw)};
        case Kind::kConsole:
          return {false, static_cast<uint16_t>(kInfoConsoleDevice | raw)};
        case Kind::kFile:
        case Kind::kRewrite:
          return {false, h->disk_info};
      }
    }
    if (handle > 2) return refuse(refused(dos::kInvalidHandle));
    uint16_t disk_info = 0;
    const Standard kind = os_.classify_standard(handle, disk_info);
    const uint16_t raw = standard_raw_[handle] ? dos::kInfoRaw : 0;
    switch (kind) {
      case Standard::kInvalid:
        return refuse(refused(dos::kInvalidHandle));
      case Standard::kDisk:
        return {false, disk_info};
      case Standard::kConsole:
        return {false, static_cast<uint16_t>(kInfoConsoleDevice | raw)};
      case Standard::kNull:
        return {false, static_cast<uint16_t>(kInfoNullDevice | raw)};
      case Standard::kStream:
        break;
    }
    return {false, static_cast<uint16_t>(kInfoStream | raw)};
  }

  dos::Answer set_device_info(uint16_t handle, uint16_t info) override {
    sync();
    if ((info & 0xFF00) != 0) return refuse(refused(kInvalidData));
    const bool raw = (info & dos::kInfoRaw) != 0;
    Entry* h = entry(handle);
    if (h == nullptr) {
      if (handle > 2) return refuse(refused(dos::kInvalidHandle));
      const dos::Answer now = get_device_info(handle);
      if (now.carry) return now;
      if ((now.ax & dos::kInfoCharDevice) == 0) return refuse(refused(kInvalidFunction));
      standard_raw_[handle] = raw;
      return {};
    }
    if (h->kind == Kind::kFile || h->kind == Kind::kRewrite) {
      return refuse(refused(kInvalidFunction));
    }
    if (h->kind == Kind::kConsole && raw != h->raw && !os_.set_raw(h->native, raw)) {
      return refuse(refused(kInvalidData));
    }
    h->raw = raw;
    return {};
  }

  uint16_t get_extended_error() override { return extended_; }
  void reset_disks() override { sync(); }

  void direct_console_output(uint8_t byte) override { console_put(&byte, 1); }
  void pause() override {
    sync();
    if (prompt_given_up()) return;
    os_.pause();
  }
  uint8_t flush_and_wait_key() override {
    sync();
    if (prompt_given_up()) return 0;
    return os_.wait_key();
  }

  dos::VideoInfo get_video_info() override {
    hand_over();
    return screen_.video_info();
  }
  void get_cursor(uint8_t& row, uint8_t& column) override {
    hand_over();
    screen_.get_cursor(row, column);
  }
  void set_cursor(uint8_t row, uint8_t column) override {
    hand_over();
    screen_.set_cursor(row, column);
  }
  void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                 uint8_t attribute) override {
    hand_over();
    screen_.scroll_up(top, left, bottom, right, lines, attribute);
  }
  void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) override {
    hand_over();
    screen_.put_cell(row, column, character, attribute);
  }
  void restore_video() override {
    sync();
    screen_.restore_video();
  }

  // hand_over, and what the renderer gathered written out. Every call
  // starts with it except the drawing ones (the video BIOS and console
  // output), so that a screen drawn cell by cell reaches the terminal in a
  // few writes, and is always out before anything else happens.
  void sync() {
    hand_over();
    if (stdout_drawn_) os_.renderer().flush();
  }

 private:
  struct Entry {
    bool used = false;
    bool run_file = false;  // the open for reading of the run's file
    Kind kind = Kind::kFile;
    bool readable = false;
    bool writable = false;
    bool raw = false;
    uint16_t disk_info = 0;
    Rewrite* rewrite = nullptr;
    Native native{};
  };

  // --- answers ---

  // A refusal as DOS gives it; a critical error goes through the installed
  // critical-error handler first, and fails the call when it answers.
  dos::Answer refuse(const Failure& f, bool character = false, bool writing = false) {
    if (f.kind == Failure::Kind::kCritical) {
      extended_ = static_cast<uint16_t>(kExtCriticalBase + f.critical);
      dos::CriticalError e;
      e.code = f.critical;
      // AH: not a disk error (bit 7) or the data area of a disk (bits 1-2);
      // fail, retry and ignore allowed (bits 3-5); bit 0 for a write.
      e.ah = static_cast<uint8_t>((character ? dos::kCritNotDisk : 0x06) | 0x38 |
                                  (writing ? 0x01 : 0x00));
      e.device_attributes = character ? static_cast<uint16_t>(0x8000 | dos::kAttrCharDevice) : 0;
      if (vector_ != nullptr) (void)vector_(e);
      return {true, kFailedOnCritical};
    }
    if (f.kind == Failure::Kind::kShortWrite || f.kind == Failure::Kind::kEnd) {
      extended_ = dos::kAccessDenied;
      return {true, dos::kAccessDenied};
    }
    extended_ = f.extended;
    return {true, f.code};
  }

  // --- handles ---

  Entry* entry(uint16_t handle) {
    if (handle >= kHandles || !handles_[handle].used) return nullptr;
    return &handles_[handle];
  }

  // An open judged by the rules of the run's one file, then given a handle.
  dos::Answer admit(const Opened<Native, Rewrite>& o, Role role) {
    if (o.failed || !o.identified) return record(o);
    bool run_file = false;
    if (!one_.admits(role, o.place, o.seen, o.native, run_file)) {
      discard(o);
      return refuse(kOtherFile, false, role == Role::kWrite);
    }
    const dos::Answer a = record(o);
    if (a.carry) return a;
    if (run_file) handles_[a.ax].run_file = true;
    if (o.kind == Kind::kRewrite && one_.read() && o.place == one_.place()) {
      o.rewrite->states.of_run_file = true;
    }
    return a;
  }

  // Closes what an open gave.
  void discard(const Opened<Native, Rewrite>& o) {
    if (o.kind == Kind::kRewrite) {
      os_.release(*o.rewrite);  // closes the file too
    } else {
      Native n = o.native;
      (void)os_.close(n);
    }
  }

  // Whether the run file's first bytes hash as those read did.
  auto bytes_same() {
    return [this](uint64_t hash, uint64_t count) {
      uint64_t now = 0;
      return os_.hash_of(one_.native(), count, now) && now == hash;
    };
  }

  // The commit's look at the run file: the name still names it, unchanged.
  bool still_the_file(Rewrite& r, bool renamed) {
    FileSeen named{};
    return os_.identify_named(r, named) && one_.still_named(named, named, bytes_same(), renamed);
  }
  static bool commit_check(void* self, void* rewrite, bool renamed) {
    return static_cast<Host*>(self)->still_the_file(*static_cast<Rewrite*>(rewrite), renamed);
  }
  // The check a rewrite of the run file makes before it commits; none for
  // another file.
  CommitCheck check_for(Rewrite& r) {
    if (!r.states.of_run_file) return CommitCheck{};
    return CommitCheck{this, &r, &Host::commit_check, &Host::close_read};
  }
  static void close_read(void* self) { static_cast<Host*>(self)->forget_run_file(); }

  // Gives what was opened a DOS handle; closes it again when none is left.
  dos::Answer record(const Opened<Native, Rewrite>& o) {
    if (o.failed) return refuse(o.failure, o.character, o.writing);
    int number = -1;
    if constexpr (Os::kNumbering == Numbering::kByDescriptor) {
      const int d = os_.descriptor(o.native);
      if (d >= 0 && d < kHandles) number = d;
    } else {
      for (int i = 5; i < kHandles && number < 0; ++i) {
        if (!handles_[i].used) number = i;
      }
    }
    if (number < 0) {
      discard(o);
      return refuse(refused(dos::kTooManyOpenFiles));
    }
    Entry& h = handles_[number];
    h = Entry{};
    h.used = true;
    h.kind = o.kind;
    h.readable = o.readable;
    h.writable = o.writable;
    h.disk_info = o.disk_info;
    h.rewrite = o.rewrite;
    h.native = o.native;
    if (o.kind == Kind::kRewrite) o.rewrite->states = RewriteStates{};
    return {false, static_cast<uint16_t>(number)};
  }

  [[gnu::noinline]] dos::Answer write_other(uint16_t handle, const uint8_t* buffer,
                                            uint16_t count) {
    Entry* h = entry(handle);
    if (h == nullptr) {
      if (handle == 1) {
        console_put(buffer, count);
        return {false, count};
      }
      sync();
      if (handle > 2) return refuse(refused(dos::kInvalidHandle));
      return {false, static_cast<uint16_t>(os_.write_standard(handle, buffer, count))};
    }
    sync();
    if (!h->writable) return refuse(refused(dos::kAccessDenied, kExtAccessDenied));
    switch (h->kind) {
      case Kind::kNull:
        return {false, count};
      case Kind::kConsole:
        switch (stdout_drawn_ ? ConsoleWrite::kDraw : os_.console_write(h->native)) {
          case ConsoleWrite::kDrawAnew:
            screen_.forget();
            [[fallthrough]];
          case ConsoleWrite::kDraw:
            screen_.teletype(buffer, count);
            return {false, count};
          case ConsoleWrite::kBytes:
            break;
        }
        return write_plain(*h, buffer, count);
      case Kind::kRewrite:
        return write_rewrite(*h->rewrite, buffer, count);
      case Kind::kFile:
        break;
    }
    return write_plain(*h, buffer, count);
  }

  // --- the rewrite's writes, gathered through a private file ---

  // Through a private file, the bytes that reserve_space said are coming are
  // gathered and written in one piece by the DOS write that completes them
  // (in pieces of kGather when there are more): that write answers for the
  // whole, with the count a full disk leaves it (none) or the failure met.
  // Anything else done on the rewrite takes what was gathered out first; a
  // failure then is the close's. In place every write goes out as it comes.
  dos::Answer write_rewrite(Rewrite& r, const uint8_t* buffer, uint16_t count) {
    const RewriteStates& s = r.states;
    if (count > 0 && gather_.rewrite == &r && s.started && !s.in_place && !s.poisoned &&
        count <= gather_.due) {
      // The room for all of them is taken before the first is gathered, so
      // that a full disk is met where it would have been.
      const Outcome room = rewrite::make_room(os_, r, count, unconfirmed_);
      if (room.failed) return gathered_failure(room);
      for (uint16_t at = 0; at < count;) {
        if (gather_.count == kGather) {
          const Outcome g = put_gathered(r);
          if (g.failed) return gathered_failure(g);
        }
        const uint32_t free = kGather - gather_.count;
        const uint32_t rest = static_cast<uint32_t>(count - at);
        const auto take = static_cast<uint16_t>(rest < free ? rest : free);
        std::memcpy(gather_bytes_ + gather_.count, buffer + at, take);
        gather_.count += take;
        at = static_cast<uint16_t>(at + take);
      }
      gather_.due -= count;
      if (gather_.due > 0) return {false, count};
      const Outcome g = put_gathered(r);
      gather_ = Gather{};
      if (g.failed) return gathered_failure(g);
      return {false, count};
    }
    const Outcome g = put_gathered(r);
    if (g.failed) return gathered_failure(g);
    if (count > 0 && gather_.rewrite == &r) gather_ = Gather{};  // more than was said
    const Outcome w = rewrite::write(os_, r, check_for(r), buffer, count, unconfirmed_);
    if (!w.failed || w.failure.kind == Failure::Kind::kShortWrite) {
      return {false, static_cast<uint16_t>(w.value)};
    }
    return refuse(w.failure, false, true);
  }

  // Writes out what was gathered for `r`; the rewrite is poisoned by a
  // failure, as by any write's.
  Outcome put_gathered(Rewrite& r) {
    if (gather_.rewrite != &r || gather_.count == 0) return done();
    const auto count = static_cast<uint16_t>(gather_.count);
    gather_.count = 0;
    return rewrite::write(os_, r, CommitCheck{}, gather_bytes_, count, unconfirmed_);
  }

  // A failure that gathered bytes met, as the DOS write that sent them out
  // answers it: a full disk took none of its bytes.
  dos::Answer gathered_failure(const Outcome& g) {
    if (g.failure.kind == Failure::Kind::kShortWrite) return {false, 0};
    return refuse(g.failure, false, true);
  }

  // --- the run file's reads, served from larger ones ---

  // DOS reads the run file a block at a time; each read of the file is as
  // large as what the handle has handed out so far (the first block alone
  // first, so a line that ends there reads that block and no more), up to
  // kAhead. What DOS sees, its bytes, counts and positions, is as if it read
  // the file itself.
  Outcome read_ahead(uint16_t handle, const Native& native, uint8_t* buffer, uint16_t count) {
    if (ahead_.handle != handle) ahead_ = Ahead{handle};
    uint16_t got = 0;
    while (got < count) {
      if (ahead_.next == ahead_.count) {
        // A read that came short ends the answer there, as it would have.
        if (got > 0 && ahead_.short_read) break;
        const uint32_t want = ahead_.taken < kBlock ? kBlock : ahead_.taken;
        const auto size = static_cast<uint16_t>(want < kAhead ? want : kAhead);
        const Outcome r = os_.read(native, ahead_bytes_, size, false);
        if (r.failed) return got > 0 ? done(got) : r;
        if (r.value == 0) break;
        ahead_.next = 0;
        ahead_.count = static_cast<uint16_t>(r.value);
        ahead_.short_read = r.value < size;
      }
      const uint16_t left = static_cast<uint16_t>(ahead_.count - ahead_.next);
      const uint16_t take = count - got < left ? static_cast<uint16_t>(count - got) : left;
      std::memcpy(buffer + got, ahead_bytes_ + ahead_.next, take);
      got = static_cast<uint16_t>(got + take);
      ahead_.next = static_cast<uint16_t>(ahead_.next + take);
      ahead_.taken += take;
    }
    return done(got);
  }

  dos::Answer write_plain(const Entry& h, const uint8_t* buffer, uint16_t count) {
    const bool character = h.kind != Kind::kFile;
    if (count == 0) {
      if (h.kind == Kind::kFile) {
        // The file ends at its position.
        Outcome r = os_.seek(h.native, dos::kSeekCurrent, 0);
        if (!r.failed) r = os_.truncate(h.native, r.value);
        if (r.failed) return refuse(r.failure, false, true);
      }
      return {false, 0};
    }
    const Outcome r = os_.write(h.native, buffer, count);
    if (r.failed && r.failure.kind != Failure::Kind::kShortWrite) {
      return refuse(r.failure, character, true);
    }
    return {false, static_cast<uint16_t>(r.value)};
  }

  // --- the key prompt ---

  // A signal that came while the commit held it ends the run at the prompt,
  // without the wait; otherwise signals are let through there.
  bool prompt_given_up() {
    if (!prompt_given_up_) prompt_given_up_ = os_.signalled_at_prompt();
    return prompt_given_up_;
  }

  // --- console output: handle 1 and direct console output, kept in order ---

  // The console's output comes a byte at a time (one DOS call each), so the
  // common case is one byte into the buffer.
  void console_put(const uint8_t* bytes, size_t count) {
    if (count == 1 && console_count_ < kConsoleBuffer) {
      console_buffer_[console_count_++] = *bytes;
      return;
    }
    console_put_many(bytes, count);
  }

  [[gnu::noinline]] void console_put_many(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      if (console_count_ >= kConsoleBuffer) {
        hand_over();
        continue;
      }
      const size_t room = kConsoleBuffer - console_count_;
      const size_t take = count < room ? count : room;
      std::memcpy(console_buffer_ + console_count_, bytes, take);
      console_count_ += take;
      bytes += take;
      count -= take;
    }
  }

  // Hands the console output kept so far on: to the screen model when
  // standard output is drawn, else to standard output.
  void hand_over() {
    if (console_count_ == 0) return;
    if (stdout_drawn_) {
      screen_.teletype(console_buffer_, console_count_);
    } else {
      (void)os_.write_standard(1, console_buffer_, console_count_);
    }
    console_count_ = 0;
  }

  static constexpr size_t kConsoleBuffer = 4096;
  // Zero-filled storage outside the object, which holds a table of virtual
  // functions and so cannot be all zero: it costs nothing until written.
  inline static uint8_t console_buffer_[kConsoleBuffer];
  inline static size_t console_count_ = 0;

  struct Gather {
    Rewrite* rewrite = nullptr;  // the rewrite whose bytes are gathered
    uint32_t due = 0;            // the bytes still coming
    uint32_t count = 0;          // the bytes gathered
  };
  static constexpr uint32_t kGather = 32768;
  inline static uint8_t gather_bytes_[kGather];
  Gather gather_;

  struct Ahead {
    int handle = -1;     // the handle read ahead, or none
    uint32_t taken = 0;  // the bytes handed out to it
    uint16_t next = 0;   // the first byte of ahead_bytes_ not handed out
    uint16_t count = 0;  // the bytes read ahead
    bool short_read = false;
  };
  static constexpr uint32_t kBlock = 512;
  static constexpr uint32_t kAhead = 8192;
  inline static uint8_t ahead_bytes_[kAhead];
  Ahead ahead_;

  Os& os_;
  Screen<typename Os::Renderer> screen_;
  // The handle table lives in the object: the pages the start-up writes
  // anyway hold it.
  Entry handles_[kHandles];
  OneFile<Native> one_;
  bool standard_raw_[3] = {};
  bool stdout_drawn_ = false;
  // The file holds the new contents, but their flush to disk failed.
  bool unconfirmed_ = false;
  bool prompt_given_up_ = false;
  uint8_t tail_[128] = {};
  uint8_t tail_length_ = 0;
  uint8_t break_flag_ = 0;
  uint16_t extended_ = 0;
  dos::CriticalHandler vector_ = nullptr;
};

}  // namespace hosted
