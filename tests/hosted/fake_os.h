// A scripted OS layer for the hosted DOS services: every primitive the
// hosted layer calls is logged in order, and the answers of the ones that
// can fail are taken from a script, so that the hosted layer's DOS logic
// (shared by the POSIX and Windows hosts) is tested on its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/hosted/hosted.h"

namespace hosted_test {

struct FakeNative {
  int id = -1;
};

// The renderer: it logs what it is asked to draw.
struct FakeRenderer {
  std::vector<std::string>* log = nullptr;
  void measure(uint8_t& rows, uint8_t& columns) {
    rows = 25;
    columns = 80;
    log->push_back("measure");
  }
  bool locate(uint8_t, uint8_t, uint8_t&, uint8_t&) {
    log->push_back("locate");
    return false;
  }
  void draw(uint8_t row, uint8_t column, uint8_t character, uint8_t) {
    log->push_back("draw " + std::to_string(row) + " " + std::to_string(column) + " " +
                   static_cast<char>(character));
  }
  void scroll(uint8_t, uint8_t, uint8_t, uint8_t, int lines, uint8_t, uint8_t, uint8_t) {
    log->push_back("scroll " + std::to_string(lines));
  }
  void bell() { log->push_back("bell"); }
  void cursor_down(uint8_t row) { log->push_back("down " + std::to_string(row)); }
  void place_cursor(uint8_t row, uint8_t column) {
    log->push_back("cursor " + std::to_string(row) + " " + std::to_string(column));
  }
  void flush() { log->push_back("flush"); }
  void restore_video(bool, uint8_t, uint8_t) { log->push_back("restore"); }
};
static_assert(hosted::Renderer<FakeRenderer>);

template <hosted::Numbering kPolicy>
class FakeOs {
 public:
  using Native = FakeNative;
  using Rewrite = hosted::Rewrite<FakeNative>;
  using Renderer = FakeRenderer;
  static constexpr hosted::Numbering kNumbering = kPolicy;
  static constexpr int kRewrites = 4;

  FakeOs() { renderer_.log = &log; }

  // --- what a test sets up ---
  // What the next open or create gives: a failure, or what was opened (its
  // native id is the next one counted from 3 when not set).
  std::deque<hosted::Opened<Native>> opens;
  // Scripted outcomes by primitive ("read", "write", "cut", "seek", "close",
  // "finish", "position" (a seek by 0 from the position), "size", "flush"),
  // taken in order; without one a call succeeds, a read or write with all its
  // bytes.
  std::map<std::string, std::deque<hosted::Outcome>> outcomes;
  hosted::RewriteStart::Kind start_as = hosted::RewriteStart::Kind::kPrivate;
  bool raw_refused = false;
  hosted::Standard standard_kind = hosted::Standard::kStream;
  bool standard_character = true;
  // A rewrite's target is a file of `old_size` bytes, written from
  // `start_at`: a write moves its position, a cut sets its size.
  uint64_t old_size = 44;
  uint64_t start_at = 0;
  bool gives_back = false;
  bool signalled = false;  // a signal came while the commit held it
  // What identify answers (in turn; the last one stays), what the
  // target's name names, the file's bytes as hash_of reads them, and the
  // place where create is refused.
  std::deque<hosted::FileSeen> now;
  hosted::FileSeen named{};
  std::string content;
  uint64_t create_place = 0;

  // --- what happened ---
  std::vector<std::string> log;
  // By native id, the bytes each write took, when a test asks (others hand
  // writes counts past their bytes).
  bool keep_written = false;
  std::map<int, std::string> written;
  std::string standard_out;
  int ended = -1;  // the status the run ended with

  // A run of its own: the log, the scripted outcomes and the rewrites' slots
  // start again (the first rewrite takes slot 0).
  void start_run() {
    log.clear();
    outcomes.clear();
    ended = -1;
    next_slot_ = 0;
    read_at_ = 0;
  }

  // Opened as a test wants it.
  static hosted::Opened<Native> file(hosted::Kind kind, bool readable, bool writable, int id = -1) {
    hosted::Opened<Native> o;
    o.kind = kind;
    o.readable = readable;
    o.writable = writable;
    o.native.id = id;
    o.disk_info = 0x0002;
    return o;
  }

  // --- the OS layer ---
  static int descriptor(const Native& n) { return n.id; }
  uint8_t current_drive() { return 2; }
  bool current_directory(uint8_t, uint8_t* path64) {
    path64[0] = 0;
    return true;
  }
  uint16_t find_environment_entry(const uint8_t*, uint8_t) { return dos::kNoEntry; }
  const uint8_t* environment_piece(uint16_t, uint32_t) {
    return reinterpret_cast<const uint8_t*>("");
  }
  [[noreturn]] void end(uint8_t status) {
    ended = status;
    throw 0;
  }

  hosted::Opened<Native> create(const uint8_t* name, uint16_t, const uint64_t* not_at) {
    if (not_at != nullptr && *not_at == create_place) {
      log.push_back(std::string("create refused ") + reinterpret_cast<const char*>(name));
      return hosted::Opened<Native>::refusal(hosted::kOtherFile);
    }
    return next_open("create", name);
  }
  hosted::Opened<Native> open(const uint8_t* name, uint8_t) { return next_open("open", name); }

  Native standard(uint16_t handle) { return Native{handle}; }
  hosted::Standard classify_standard(uint16_t handle, uint16_t& disk_info) {
    log.push_back("classify " + std::to_string(handle));
    disk_info = 0x0002;
    return standard_kind;
  }
  bool standard_is_character(uint16_t) { return standard_character; }

  // A read gives the bytes of `content` from where the last one ended,
  // when a test set them.
  hosted::Outcome read(const Native& n, uint8_t* bytes, uint16_t count, bool) {
    if (content.empty()) return scripted("read", n, count);
    const size_t take_now = std::min<size_t>(count, content.size() - read_at_);
    content.copy(reinterpret_cast<char*>(bytes), take_now, read_at_);
    read_at_ += take_now;
    scripted("read", n, count);
    return hosted::done(take_now);
  }
  // A rewrite's target moves on as it is written.
  hosted::Outcome write(const Native& n, const uint8_t* bytes, uint16_t count) {
    const hosted::Outcome w = scripted("write", n, count);
    if (keep_written) written[n.id].append(reinterpret_cast<const char*>(bytes), w.value);
    if (Target* t = target(n)) {
      t->position += w.value;
      t->size = std::max(t->size, t->position);
    }
    return w;
  }
  hosted::Outcome reserve(const Native& n, uint64_t end) {
    log.push_back("reserve " + std::to_string(n.id) + " " + std::to_string(end));
    return take("reserve", 0);
  }
  hosted::Outcome truncate(const Native& n, uint64_t size) {
    log.push_back("cut " + std::to_string(n.id) + " " + std::to_string(size));
    const hosted::Outcome o = take("cut", 0);
    if (Target* t = target(n); t != nullptr && !o.failed) t->size = size;
    return o;
  }
  hosted::Outcome seek(const Native& n, uint8_t origin, int64_t offset) {
    Target* t = target(n);
    if (origin == dos::kSeekCurrent && offset == 0) {
      return scripted("position", n, t != nullptr ? t->position : 0);
    }
    if (t == nullptr && !content.empty() && origin != dos::kSeekEnd) {
      // The file read: the next read goes on from there.
      const int64_t from = origin == dos::kSeekCurrent ? static_cast<int64_t>(read_at_) : 0;
      read_at_ = static_cast<size_t>(from + offset);
      log.push_back("seek " + std::to_string(n.id) + " " + std::to_string(read_at_));
      return take("seek", read_at_);
    }
    if (origin == dos::kSeekStart && t != nullptr) {
      log.push_back("seek " + std::to_string(n.id) + " " + std::to_string(offset));
      t->position = static_cast<uint64_t>(offset);
      return take("seek", t->position);
    }
    return scripted("seek", n, static_cast<uint64_t>(offset));
  }
  hosted::Outcome flush(const Native& n) { return scripted("flush", n, 0); }
  hosted::Outcome size(const Native& n) {
    const Target* t = target(n);
    return scripted("size", n, t != nullptr ? t->size : 0);
  }
  hosted::Outcome close(Native& n) { return scripted("close", n, 0); }
  bool set_raw(Native& n, bool raw) {
    log.push_back(std::string(raw ? "raw on " : "raw off ") + std::to_string(n.id));
    return !(raw && raw_refused);
  }
  size_t write_standard(uint16_t handle, const uint8_t* bytes, size_t count) {
    log.push_back("standard " + std::to_string(handle) + " " + std::to_string(count));
    if (handle == 1) standard_out.append(reinterpret_cast<const char*>(bytes), count);
    return count;
  }
  hosted::ConsoleWrite console_write(Native&) { return hosted::ConsoleWrite::kBytes; }

  // A rewrite writes its private file (id 100 + slot) or, in place, the
  // target.
  hosted::RewriteStart start(Rewrite& r) {
    log.push_back("start " + std::to_string(slot_of(r)));
    return hosted::RewriteStart{start_as, hosted::refused(5, 5)};
  }
  bool give_back(Rewrite& r) {
    log.push_back("give back " + std::to_string(r.target.id));
    return gives_back;
  }
  hosted::Outcome finish(Rewrite& r, const hosted::CommitCheck& check, bool&) {
    log.push_back("finish " + std::to_string(slot_of(r)));
    if (!check()) {
      log.push_back("refused before the rename");
      return hosted::failed(hosted::kChangedSinceRead);
    }
    return take("finish", 0);
  }
  bool identify(const Native& n, hosted::FileSeen& seen) {
    log.push_back("identify " + std::to_string(n.id));
    if (now.empty()) return false;
    seen = now.front();
    if (now.size() > 1) now.pop_front();
    return true;
  }
  bool identify_named(Rewrite& r, hosted::FileSeen& seen) {
    log.push_back("identify named " + std::to_string(slot_of(r)));
    seen = named;
    return true;
  }
  bool hash_of(const Native& n, uint64_t count, uint64_t& hash) {
    log.push_back("hash " + std::to_string(n.id) + " " + std::to_string(count));
    hash = hosted::hash_bytes(hosted::kHashStart, reinterpret_cast<const uint8_t*>(content.data()),
                              std::min<uint64_t>(count, content.size()));
    return true;
  }
  void give_up(Native& n) { log.push_back("give up " + std::to_string(n.id)); }
  void release(Rewrite& r) { log.push_back("release " + std::to_string(slot_of(r))); }
  bool signalled_at_prompt() const { return signalled; }
  void mark_changed() {}

  // The size of the target of the rewrite in `slot`.
  uint64_t size_of(int slot) { return targets_[records_[slot].target.id].size; }

  Renderer& renderer() { return renderer_; }
  void pause() { log.push_back("pause"); }
  uint8_t wait_key() {
    log.push_back("key");
    return 'k';
  }

 private:
  struct Target {
    uint64_t size = 0;
    uint64_t position = 0;
  };

  hosted::Opened<Native> next_open(const char* call, const uint8_t* name) {
    log.push_back(std::string(call) + " " + reinterpret_cast<const char*>(name));
    if (opens.empty()) return file(hosted::Kind::kFile, true, true);
    hosted::Opened<Native> o = opens.front();
    opens.pop_front();
    if (!o.failed && o.native.id < 0) o.native.id = next_id_++;
    if (o.kind == hosted::Kind::kRewrite) {
      const int slot = next_slot_++ % kRewrites;
      o.rewrite = &records_[slot];
      o.rewrite->target = o.native;
      o.rewrite->private_file = Native{100 + slot};
      targets_[o.native.id] = Target{old_size, start_at};
    }
    return o;
  }

  hosted::Outcome take(const std::string& call, uint64_t value) {
    std::deque<hosted::Outcome>& q = outcomes[call];
    if (q.empty()) return hosted::done(value);
    const hosted::Outcome o = q.front();
    q.pop_front();
    return o;
  }

  hosted::Outcome scripted(const std::string& call, const Native& n, uint64_t value) {
    std::string line = call;
    line += ' ';
    line += std::to_string(n.id);
    if (call == "read" || call == "write") {
      line += ' ';
      line += std::to_string(value);
    }
    log.push_back(line);
    return take(call, value);
  }

  Target* target(const Native& n) {
    const auto t = targets_.find(n.id);
    return t == targets_.end() ? nullptr : &t->second;
  }
  int slot_of(const Rewrite& r) const { return static_cast<int>(&r - records_); }

  Renderer renderer_;
  Rewrite records_[kRewrites] = {};
  std::map<int, Target> targets_;
  int next_id_ = 3;
  int next_slot_ = 0;
  size_t read_at_ = 0;
};

static_assert(hosted::OsLayer<FakeOs<hosted::Numbering::kByDescriptor>>);
static_assert(hosted::OsLayer<FakeOs<hosted::Numbering::kLowestFrom5>>);

}  // namespace hosted_test
