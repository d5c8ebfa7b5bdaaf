// The platform interface on MS-DOS itself: each call is the INT 21h or
// INT 10h service it is named after, made from real mode.
//
// Memory: one data segment of at most 64 KB holds the constants, the
// variables, the stack and, last, the text store (see msdos.ld). The store
// gets what is left of the segment within the memory DOS granted. The
// environment and the command tail are read where DOS keeps them, through a
// window of 256 bytes in the data segment that each call fills.
#include "platform/msdos/platform.h"

#include <cstddef>
#include <cstdint>

#include "platform/in_place_end.h"

// The registers of a software interrupt, as start.asm reads and writes them.
struct Registers {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
  uint16_t si = 0;
  uint16_t di = 0;
  uint16_t es = 0;  // 0: the data segment
  uint16_t flags = 0;
};
static_assert(sizeof(Registers) == 16);

extern "C" {
void msdos_int21(Registers* r);
void msdos_int10(Registers* r);
void msdos_int24();
uint8_t msdos_critical(uint16_t di, uint16_t ax, uint16_t attributes);
void msdos_far_copy(uint8_t* to, uint16_t segment, uint16_t offset, uint16_t count);
uint16_t msdos_far_peek16(uint16_t segment, uint16_t offset);
void msdos_far_poke16(uint16_t segment, uint16_t offset, uint16_t value);

// From the linker script.
extern uint8_t msdos_store_start[];
extern uint8_t msdos_stack_bottom[];
extern uint8_t msdos_stack_top[];
extern void (*const msdos_init_array_start[])();
extern void (*const msdos_init_array_end[])();
}

namespace {

constexpr uint16_t kCarry = 0x0001;

// DOS keeps an environment below 32 KB.
constexpr uint16_t kEnvironmentLimit = 0x8000;

constexpr uint16_t kBiosData = 0x0040;

// What command_tail and environment_piece hand out: the tail's 127 bytes, or
// up to 255 bytes of an environment entry and its NUL.
constexpr uint16_t kTailBytes = 127;
constexpr uint16_t kWindow = 256;
uint8_t window[kWindow];

// The critical-error entry of the interrupt-vector table: offset, then segment.
constexpr uint16_t kVectorOffset = 0x24 * 4;
constexpr uint16_t kVectorSegment = kVectorOffset + 2;

// Stands for a vector that is not the program's own (DOS's or the shell's):
// get_critical_vector answers it for such a vector, and set_critical_vector
// writes that vector back for it. DOS never enters it: while it is the
// vector, the table holds the far pointer it stands for.
uint8_t foreign_vector(const dos::CriticalError&) {
  return dos::kCritIgnore;
}

uint16_t offset_of(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

uint16_t data_segment() {
  uint16_t ds = 0;
  asm volatile("movw %%ds, %0" : "=r"(ds));
  return ds;
}

Registers int21(Registers r) {
  msdos_int21(&r);
  return r;
}

dos::Answer answer(const Registers& r) {
  return dos::Answer{(r.flags & kCarry) != 0, r.ax};
}

uint8_t bios_byte(uint16_t offset) {
  return static_cast<uint8_t>(msdos_far_peek16(kBiosData, offset) & 0xFF);
}

class MsDos final : public dos::Dos {
 public:
  void prepare(uint16_t psp, uint32_t data_end, uint32_t store_size) {
    psp_ = psp;
    data_end_ = data_end;
    beside_store_ = 0x10000 - store_size;
  }

  // --- the process ---
  dos::Version get_version() override {
    Registers r;
    r.ax = 0x3000;
    r = int21(r);
    return {static_cast<uint8_t>(r.ax & 0xFF), static_cast<uint8_t>(r.ax >> 8)};
  }

  uint32_t memory_granted() override { return beside_store_ + (data_end_ - store_start()); }

  void resize_memory(uint32_t bytes) override {
    uint32_t keep = store_start() + (bytes > beside_store_ ? bytes - beside_store_ : 0);
    if (keep > data_end_) keep = data_end_;
    Registers r;
    r.ax = 0x4A00;
    r.es = psp_;
    r.bx = static_cast<uint16_t>((data_segment() - psp_) + (keep + 15) / 16);
    (void)int21(r);
  }

  // The tail's 127 bytes from offset 81h of the program segment prefix,
  // into the window.
  const uint8_t* command_tail() override {
    msdos_far_copy(window, psp_, 0x81, kTailBytes);
    return window;
  }
  uint8_t command_tail_length() override { return kTailBytes; }

  uint16_t find_environment_entry(const uint8_t* prefix, uint8_t length) override {
    find_environment();
    if (environment_ == 0) return dos::kNoEntry;
    uint16_t entry = 0;
    for (uint16_t e = 0; environment_byte(e) != 0 && entry != dos::kNoEntry; ++entry) {
      uint8_t n = 0;
      while (n < length && environment_byte(static_cast<uint16_t>(e + n)) == prefix[n]) ++n;
      if (n == length) {
        cursor_entry_ = entry;
        cursor_ = e;
        return entry;
      }
      e = after_entry(e);
    }
    return dos::kNoEntry;
  }

  // Up to 255 bytes of the entry from `at` on, into the window, NUL-ended.
  const uint8_t* environment_piece(uint16_t entry, uint32_t at) override {
    find_environment();
    window[0] = 0;
    if (environment_ == 0) return window;
    if (entry < cursor_entry_) {
      cursor_entry_ = 0;
      cursor_ = 0;
    }
    while (cursor_entry_ < entry) {
      if (environment_byte(cursor_) == 0) return window;  // the list ended before that entry
      cursor_ = after_entry(cursor_);
      ++cursor_entry_;
    }
    auto from = static_cast<uint16_t>(cursor_ + at);
    uint16_t n = 0;
    while (n < kWindow - 1 && from < environment_end_ && environment_byte(from) != 0) {
      window[n++] = environment_byte(from++);
    }
    window[n] = 0;
    return window;
  }

  [[noreturn]] void terminate(uint8_t status, bool old) override {
    report_stack();
    if (old) {
      // INT 20h needs CS at the program segment prefix, whose first two
      // bytes are an INT 20h.
      asm volatile("pushw %0\n\tpushw $0\n\tlretw" : : "r"(psp_) : "memory");
    } else {
      // A report after the file began to change: "changed, not as
      // confirmed", as on the hosts.
      if (status == 2 && left_changed_) status = 3;
      Registers r;
      r.ax = static_cast<uint16_t>(0x4C00 | status);
      (void)int21(r);
    }
    __builtin_unreachable();
  }

  // --- Ctrl-Break checking ---
  uint8_t get_break_flag() override {
    Registers r;
    r.ax = 0x3300;
    return static_cast<uint8_t>(int21(r).dx & 0xFF);
  }
  void set_break_flag(uint8_t on) override {
    Registers r;
    r.ax = 0x3301;
    r.dx = on;
    (void)int21(r);
  }

  // --- the critical-error vector, in the interrupt-vector table ---
  // The table holds either msdos_int24 in the code segment, which calls the
  // program's handler kept in handler_, or a vector that is not the
  // program's, which is kept to be written back.
  dos::CriticalHandler get_critical_vector() override {
    const uint16_t offset = msdos_far_peek16(0, kVectorOffset);
    const uint16_t segment = msdos_far_peek16(0, kVectorSegment);
    if (offset == entry_offset() && segment == code_segment()) return handler_;
    foreign_offset_ = offset;
    foreign_segment_ = segment;
    return foreign_vector;
  }

  // Offset word, then segment word. DOS enters the vector only from inside
  // one of the program's own INT 21h calls, so nothing can take it half
  // written.
  void set_critical_vector(dos::CriticalHandler handler) override {
    if (handler == nullptr) return;  // no vector to put there
    if (handler == foreign_vector) {
      msdos_far_poke16(0, kVectorOffset, foreign_offset_);
      msdos_far_poke16(0, kVectorSegment, foreign_segment_);
      return;
    }
    handler_ = handler;
    msdos_far_poke16(0, kVectorOffset, entry_offset());
    msdos_far_poke16(0, kVectorSegment, code_segment());
  }

  // From msdos_int24, on the program's stack: the installed handler's answer.
  uint8_t critical(uint16_t di, uint16_t ax, uint16_t attributes) {
    dos::CriticalError error;
    error.code = static_cast<uint8_t>(di & 0xFF);
    error.ah = static_cast<uint8_t>(ax >> 8);
    error.device_attributes = attributes;
    if (rewrite_.writing && error.code == dos::kCritWriteProtect) rewrite_.write_protected = true;
    return handler_ != nullptr ? handler_(error) : dos::kCritIgnore;
  }

  // --- files ---
  uint8_t get_current_drive() override {
    Registers r;
    r.ax = 0x1900;
    return static_cast<uint8_t>(int21(r).ax & 0xFF);
  }

  dos::Answer get_current_directory(uint8_t drive, uint8_t* path) override {
    Registers r;
    r.ax = 0x4700;
    r.dx = drive;
    r.si = offset_of(path);
    return answer(int21(r));
  }

  dos::Answer create_file(const uint8_t* name, uint16_t attributes) override {
    Registers r;
    r.ax = 0x3C00;
    r.cx = attributes;
    r.dx = offset_of(name);
    return answer(int21(r));
  }

  // A file opened for writing is rewritten in place as the hosts do it (see
  // platform/in_place_end.h): DOS's truncating write of zero bytes is not passed on; the
  // new bytes go over the old ones, and the close cuts the file where they
  // end. One such file at a time: a second one opened meanwhile is written
  // as DOS writes it.
  dos::Answer open_file(const uint8_t* name, uint8_t mode) override {
    Registers r;
    r.ax = static_cast<uint16_t>(0x3D00 | mode);
    r.dx = offset_of(name);
    const dos::Answer a = answer(int21(r));
    if (!a.carry && (mode & 0x03) == dos::kOpenWrite && !rewrite_.used) {
      rewrite_ = Rewrite{};
      rewrite_.used = true;
      rewrite_.handle = a.ax;
    }
    return a;
  }

  dos::Answer close_file(uint16_t handle) override {
    dos::Answer ended{};
    if (rewrite_.used && rewrite_.handle == handle) {
      // Taken off first: a critical error in what follows closes the handle
      // again through here, as a plain close.
      const Rewrite was = rewrite_;
      rewrite_ = Rewrite{};
      ended = end_rewrite(was);
    }
    Registers r;
    r.ax = 0x3E00;
    r.bx = handle;
    const dos::Answer closed = answer(int21(r));
    return ended.carry ? ended : closed;
  }

  dos::Answer commit_file(uint16_t handle) override {
    Registers r;
    r.ax = 0x6800;
    r.bx = handle;
    return answer(int21(r));
  }

  // The free clusters of the file's drive (36h) against the clusters the
  // file grows by when `bytes` are written from its position.
  dos::Answer reserve_space(uint16_t handle, uint32_t bytes) override {
    const dos::Answer info = get_device_info(handle);
    if (info.carry || (info.ax & dos::kInfoCharDevice) != 0) return info;
    uint32_t at = 0;
    uint32_t size = 0;
    dos::Answer a = seek(handle, dos::kSeekCurrent, 0, at);
    if (!a.carry) a = seek(handle, dos::kSeekEnd, 0, size);
    uint32_t back = 0;
    if (!a.carry) a = seek(handle, dos::kSeekStart, at, back);
    if (a.carry) return a;
    Registers r;
    r.ax = 0x3600;
    r.dx = static_cast<uint16_t>((info.ax & 0x3F) + 1);
    r = int21(r);
    const uint32_t cluster = static_cast<uint32_t>(r.ax) * r.cx;
    if (r.ax == 0xFFFF || cluster == 0) return {true, dos::kAccessDenied};
    const uint32_t end = at + bytes;
    const uint32_t now = (size + cluster - 1) / cluster;
    const uint32_t then = (end + cluster - 1) / cluster;
    if (then > now && then - now > r.bx) return {true, dos::kAccessDenied};
    return {};
  }

  dos::Answer read_file(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    Registers r;
    r.ax = 0x3F00;
    r.bx = handle;
    r.cx = count;
    r.dx = offset_of(buffer);
    return answer(int21(r));
  }

  dos::Answer write_file(uint16_t handle, const uint8_t* buffer, uint16_t count) override {
    const bool in_place = rewrite_.used && rewrite_.handle == handle;
    if (in_place && count == 0) {
      // The file is to end at the position; it is cut there at the close.
      uint32_t at = 0;
      const dos::Answer a = seek(handle, dos::kSeekCurrent, 0, at);
      if (a.carry) return a;
      rewrite_.started = true;
      rewrite_.at = at;
      rewrite_.end = at;
      return {};
    }
    if (in_place) rewrite_.writing = true;  // left set when a critical error ends the call
    Registers r;
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = count;
    r.dx = offset_of(buffer);
    const dos::Answer a = answer(int21(r));
    if (in_place) {
      rewrite_.writing = false;
      if (a.carry || a.ax < count) rewrite_.failed = true;
      if (!a.carry && a.ax > 0) {
        rewrite_.changed = true;
        rewrite_.at += a.ax;
        if (rewrite_.at > rewrite_.end) rewrite_.end = rewrite_.at;
      }
    }
    return a;
  }

  dos::Answer move_file_pointer(uint16_t handle, uint8_t origin, int32_t offset,
                                uint32_t& position) override {
    if (rewrite_.used && rewrite_.handle == handle && rewrite_.started && origin == dos::kSeekEnd &&
        offset == 0) {
      // The end as the program sees it: old bytes may still follow.
      return seek(handle, dos::kSeekStart, rewrite_.end, position);
    }
    return seek(handle, origin, static_cast<uint32_t>(offset), position);
  }

  dos::Answer get_device_info(uint16_t handle) override {
    Registers r;
    r.ax = 0x4400;
    r.bx = handle;
    r = int21(r);
    if ((r.flags & kCarry) != 0) return answer(r);
    if ((r.dx & dos::kInfoCharDevice) != 0 && rewrite_.used && rewrite_.handle == handle) {
      rewrite_ = Rewrite{};  // a device is written as it comes
    }
    return dos::Answer{false, r.dx};
  }

  dos::Answer set_device_info(uint16_t handle, uint16_t info) override {
    Registers r;
    r.ax = 0x4401;
    r.bx = handle;
    r.dx = info;
    return answer(int21(r));
  }

  uint16_t get_extended_error() override {
    Registers r;
    r.ax = 0x5900;
    r.bx = 0;
    return int21(r).ax;
  }

  void reset_disks() override {
    Registers r;
    r.ax = 0x0D00;
    (void)int21(r);
  }

  // --- the console ---
  void direct_console_output(uint8_t byte) override {
    Registers r;
    r.ax = 0x0600;
    r.dx = byte;
    (void)int21(r);
  }

  void pause() override {
    // The counting loop of 200 x 1,000 empty turns; the empty asm keeps it.
    for (uint16_t outer = 0; outer < 200; ++outer) {
      for (uint16_t inner = 0; inner < 1000; ++inner) asm volatile("");
    }
  }

  uint8_t flush_and_wait_key() override {
    Registers r;
    r.ax = 0x0C07;
    return static_cast<uint8_t>(int21(r).ax & 0xFF);
  }

  // --- the video BIOS and the text screen ---
  dos::VideoInfo get_video_info() override {
    dos::VideoInfo v;
    const uint16_t columns = msdos_far_peek16(kBiosData, 0x4A);
    v.columns = static_cast<uint8_t>(columns >= 1 && columns <= 255 ? columns : 80);
    const uint8_t last_row = bios_byte(0x84);  // EGA and later; 0 before
    v.rows = static_cast<uint8_t>(last_row != 0 && last_row < 255 ? last_row + 1 : 25);
    return v;
  }

  void get_cursor(uint8_t& row, uint8_t& column) override {
    Registers r;
    r.ax = 0x0300;
    r.bx = static_cast<uint16_t>(bios_byte(0x62) << 8);
    msdos_int10(&r);
    if (!shape_known_) {
      shape_known_ = true;
      shape_ = r.cx;
    }
    row = static_cast<uint8_t>(r.dx >> 8);
    column = static_cast<uint8_t>(r.dx & 0xFF);
  }

  void set_cursor(uint8_t row, uint8_t column) override {
    Registers r;
    r.ax = 0x0200;
    r.bx = static_cast<uint16_t>(bios_byte(0x62) << 8);
    r.dx = static_cast<uint16_t>((row << 8) | column);
    msdos_int10(&r);
  }

  void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                 uint8_t attribute) override {
    Registers r;
    r.ax = static_cast<uint16_t>(0x0600 | lines);
    r.bx = static_cast<uint16_t>(attribute << 8);
    r.cx = static_cast<uint16_t>((top << 8) | left);
    r.dx = static_cast<uint16_t>((bottom << 8) | right);
    msdos_int10(&r);
  }

  void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) override {
    const uint16_t segment = bios_byte(0x49) == 7 ? 0xB000 : 0xB800;
    const uint16_t columns = msdos_far_peek16(kBiosData, 0x4A);
    const uint16_t page = msdos_far_peek16(kBiosData, 0x4E);
    const auto at = static_cast<uint16_t>(page + (row * columns + column) * 2);
    msdos_far_poke16(segment, at, static_cast<uint16_t>((attribute << 8) | character));
  }

  // The program sets only the cursor's position, and leaves it after what it
  // drew, where DOS's prompt follows; it changes neither the video mode nor
  // the active page, the equipment byte or the cursor's shape. The shape
  // found when the cursor was first read is put back all the same when it
  // differs (some video BIOSes change it with the position).
  void restore_video() override {
    if (!shape_known_) return;
    Registers r;
    r.ax = 0x0300;
    r.bx = static_cast<uint16_t>(bios_byte(0x62) << 8);
    msdos_int10(&r);
    if (r.cx == shape_) return;
    Registers set;
    set.ax = 0x0100;
    set.cx = shape_;
    msdos_int10(&set);
  }

 private:
  static uint32_t store_start() { return offset_of(msdos_store_start); }

  static uint16_t entry_offset() {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&msdos_int24));
  }
  static uint16_t code_segment() {
    uint16_t cs = 0;
    asm("movw %%cs, %0" : "=r"(cs));
    return cs;
  }

  // The environment's segment and the end of its list, found the first time
  // it is asked for, which is after the version test: DOS 1 has no
  // environment. A list with no end within 32 KB is taken as empty.
  void find_environment() {
    if (environment_known_) return;
    environment_known_ = true;
    const uint16_t segment = msdos_far_peek16(psp_, 0x2C);
    if (segment == 0) return;
    environment_ = segment;
    environment_end_ = kEnvironmentLimit;
    uint16_t at = 0;
    while (at < kEnvironmentLimit && environment_byte(at) != 0) at = after_entry(at);
    if (at >= kEnvironmentLimit) {
      environment_ = 0;
      return;
    }
    environment_end_ = at;
  }

  uint8_t environment_byte(uint16_t at) const {
    return static_cast<uint8_t>(msdos_far_peek16(environment_, at) & 0xFF);
  }

  // Where the entry after the one at `at` begins (or the limit).
  uint16_t after_entry(uint16_t at) const {
    while (at < environment_end_ && environment_byte(at) != 0) ++at;
    return static_cast<uint16_t>(at + 1);
  }

  void report_stack();

  [[gnu::noinline]] static dos::Answer seek(uint16_t handle, uint8_t origin, uint32_t distance,
                                            uint32_t& position) {
    Registers r;
    r.ax = static_cast<uint16_t>(0x4200 | origin);
    r.bx = handle;
    r.cx = static_cast<uint16_t>(distance >> 16);
    r.dx = static_cast<uint16_t>(distance & 0xFFFF);
    r = int21(r);
    if ((r.flags & kCarry) == 0) position = (static_cast<uint32_t>(r.dx) << 16) | r.ax;
    return answer(r);
  }

  // The file written in place, from its open for writing to its close.
  struct Rewrite {
    bool used = false;
    bool started = false;          // the truncating write came
    bool changed = false;          // a new byte has gone over an old one
    bool failed = false;           // a write was refused or short
    bool writing = false;          // a write under way (a critical error ends it)
    bool write_protected = false;  // ... by a write-protected disk
    uint16_t handle = 0;
    uint32_t at = 0;   // the position
    uint32_t end = 0;  // where the new contents end
  };

  // What one of the ending's calls came to: refused with `code`, or done;
  // `value` holds the size asked for.
  struct Step {
    bool failed = false;
    uint16_t code = 0;
    uint32_t value = 0;
  };

  // The file written in place, as the in-place ending reaches it: by its
  // handle, with nothing that a write takes from it to give back.
  struct Target {
    using Native = uint16_t;
    struct Rewrite {};
    MsDos& dos;
    static Step outcome(const dos::Answer& a, uint32_t value = 0) {
      return a.carry ? Step{true, a.ax, 0} : Step{false, 0, value};
    }
    // Committed to the disk under DOS 3.30 and later; before, DOS writes its
    // buffers out at the close.
    Step flush(Native handle) {
      const dos::Version v = dos.get_version();
      if (v.major < 3 || (v.major == 3 && v.minor < 30)) return {};
      return outcome(dos.commit_file(handle));
    }
    static Step size(Native handle) {
      uint32_t end = 0;
      const dos::Answer a = seek(handle, dos::kSeekEnd, 0, end);
      return outcome(a, end);
    }
    static Step truncate(Native handle, uint64_t at) {
      return cut(handle, static_cast<uint32_t>(at));
    }
    static bool give_back(Rewrite&) { return false; }
  };

  // The file ends at `at`: the pointer there, then DOS's write of zero bytes.
  [[gnu::noinline]] static Step cut(uint16_t handle, uint32_t at) {
    uint32_t position = 0;
    dos::Answer a = seek(handle, dos::kSeekStart, at, position);
    if (!a.carry) {
      Registers r;
      r.ax = 0x4000;
      r.bx = handle;
      a = answer(int21(r));
    }
    return Target::outcome(a);
  }

  // Before the close: the hosts' in-place ending for a rewrite that went well;
  // one that failed part-way is cut where its confirmed bytes end, and the
  // run's report then says the file changed (status 3).
  dos::Answer end_rewrite(const Rewrite& was) {
    if (!was.started) return {};
    if (was.failed || was.writing) {
      // A write that a critical error ended may have put some of its bytes
      // in the file, unless the disk was write-protected.
      if (was.changed || (was.writing && !was.write_protected)) left_changed_ = true;
      if (was.changed) (void)cut(was.handle, was.end);
      return {};
    }
    Target target{*this};
    Target::Rewrite states;
    bool unconfirmed = false;
    const Step out = dos::end_in_place(target, states, was.handle, was.end, unconfirmed);
    if (unconfirmed) left_changed_ = true;
    if (!out.failed) return {};
    left_changed_ = true;
    return {true, out.code != 0 ? out.code : dos::kAccessDenied};
  }

  uint16_t psp_ = 0;
  uint32_t data_end_ = 0;
  // The part of the data area that the start-up keeps for everything but the
  // store, as it reckons: the store is the granted area less this.
  uint32_t beside_store_ = 0;
  // The environment's segment (0: none) and the offset of the empty entry
  // that ends its list; the entry last walked to and where it begins.
  bool environment_known_ = false;
  uint16_t environment_ = 0;
  uint16_t environment_end_ = 0;
  uint16_t cursor_entry_ = 0;
  uint16_t cursor_ = 0;

  dos::CriticalHandler handler_ = nullptr;
  uint16_t foreign_offset_ = 0;
  uint16_t foreign_segment_ = 0;
  bool shape_known_ = false;
  uint16_t shape_ = 0;
  Rewrite rewrite_{};
  bool left_changed_ = false;  // the rewritten file was left changed by a failure
};

#ifdef MSDOS_STACK_REPORT
// A measuring build: the stack is painted at the start, and the run's end
// adds a line of how deep it went to C:\STACK.TXT, so that the run's own
// directory holds what it would hold without the measure.
constexpr uint8_t kPaint = 0xA5;

uint8_t* at_offset(uint16_t offset) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(offset));
}

void paint_stack() {
  volatile uint8_t here = 0;
  const auto end = static_cast<uint16_t>(offset_of(const_cast<uint8_t*>(&here)) - 64);
  for (uint16_t at = offset_of(msdos_stack_bottom); at < end; ++at) *at_offset(at) = kPaint;
}

void MsDos::report_stack() {
  volatile uint8_t here = 0;
  const uint16_t end = offset_of(const_cast<uint8_t*>(&here));
  uint16_t at = offset_of(msdos_stack_bottom);
  while (at < end && *at_offset(at) == kPaint) ++at;
  const auto used = static_cast<uint16_t>(offset_of(msdos_stack_top) - at);
  uint8_t line[16] = {'S', 'T', 'A', 'C', 'K', ' '};
  int n = 6;
  for (uint16_t div = 10000; div > 0; div = static_cast<uint16_t>(div / 10)) {
    line[n++] = static_cast<uint8_t>('0' + (used / div) % 10);
  }
  line[n++] = 0x0D;
  line[n++] = 0x0A;
  const uint8_t name[] = "C:\\STACK.TXT";
  dos::Answer file = open_file(name, dos::kOpenWrite);
  if (file.carry) file = create_file(name, 0);
  if (file.carry) return;
  uint32_t position = 0;
  (void)move_file_pointer(file.ax, dos::kSeekEnd, 0, position);
  (void)write_file(file.ax, line, static_cast<uint16_t>(n));
  (void)close_file(file.ax);
}
#else
void paint_stack() {}
void MsDos::report_stack() {}
#endif

MsDos platform;

}  // namespace

extern "C" uint8_t msdos_critical(uint16_t di, uint16_t ax, uint16_t attributes) {
  return platform.critical(di, ax, attributes);
}

namespace msdos {

dos::Dos& make_platform(uint16_t psp, uint32_t data_end, uint32_t store_size) {
  paint_stack();
  for (auto* init = msdos_init_array_start; init != msdos_init_array_end; ++init) (*init)();
  platform.prepare(psp, data_end, store_size);
  return platform;
}

}  // namespace msdos
