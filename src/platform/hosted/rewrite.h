// The rewrite of a file opened for writing, on every host that runs on an
// operating system: its states, and what a write, the move to the end and the
// close do in each.
//
// A rewrite is started by its first truncating write (a write of 0 bytes):
// the OS layer then makes a private file that the writes go to, or goes on
// over the target itself, in place. Its first failure of any kind poisons it:
// every later write fails the same way and the close leaves the target as it
// was (in place: as it was while no new byte has gone over an old one, else
// cut where the writing stopped). The host writes, cuts and seeks on the
// rewrite's files with its ordinary handle calls; the OS layer starts the
// rewrite, puts the private file in the target's place and releases it.
//
// In place, the new bytes are written over the old ones from where the file
// is to begin again, and the file is not cut where they end until they are on
// disk (the ending, platform/in_place_end.h, is the DOS program's too). A
// failure while writing cuts the file at once where the writing stopped, as a
// cut made before the writing would have left it; one that comes before any
// new byte was written leaves the old contents whole. Once a new byte has gone
// over an old one, every failure leaves the run's contents unconfirmed: the
// file is changed, but not as the run meant.
//
// No byte of a write goes out before there is room for the file to end where
// the write ends it; the first write takes room for all the new contents the
// program told of (reserve_space), so that a full disk, a quota or a size
// limit leaves the file as it was, on both paths.
#pragma once

#include <cstdint>

#include "platform/dos.h"
#include "platform/hosted/failure.h"
#include "platform/hosted/identity.h"
#include "platform/in_place_end.h"

namespace hosted {

// What the start of a rewrite came to.
struct RewriteStart {
  enum class Kind : uint8_t { kPrivate, kInPlace, kFailed };
  Kind kind = Kind::kPrivate;
  Failure failure{};
};

// A start that failed as `why` did.
inline RewriteStart stop(const Outcome& why) {
  return RewriteStart{RewriteStart::Kind::kFailed, why.failure};
}

// A failure of one of the OS layer's own calls in a rewrite, which makes no
// call again and reads to no end: a retry or an end counts as access denied.
inline Outcome failed_in_rewrite(Failure f) {
  if (f.kind == Failure::Kind::kRetry || f.kind == Failure::Kind::kEnd) {
    f = refused(dos::kAccessDenied, kExtAccessDenied);
  }
  return failed(f);
}

// The host's states of one rewrite; all zero when it is handed out.
struct RewriteStates {
  bool started = false;
  bool in_place = false;
  bool poisoned = false;
  // In place: whether the old bytes after the end are still to be cut away,
  // whether a new byte has gone over an old one, and where the file ends as
  // the program sees it.
  bool cut_due = false;
  bool changed = false;
  bool of_run_file = false;  // the file read: its commit is looked at first
  uint64_t end = 0;
  uint64_t at = 0;        // the position of the file written: only writes move it
  uint64_t reserved = 0;  // the end that room was taken for
  uint64_t known = 0;     // the new contents' bytes the program told of
  Outcome poison{};
};

// One rewrite, as the OS layer hands it out (its own record is made from
// this one): the files the host writes, set by the OS layer, and the host's
// states.
template <class Native>
struct Rewrite {
  Native target;        // the file opened for writing
  Native private_file;  // the file the writes go to, once a private file is made
  RewriteStates states;
};

namespace rewrite {

inline const Outcome& poison(RewriteStates& s, const Outcome& why) {
  s.poisoned = true;
  s.poison = why;
  s.poison.value = 0;
  return s.poison;
}

// A failure in place after a new byte went over an old one: the file is
// changed, not as the run meant.
inline void note_changed_by_failure(const RewriteStates& s, bool& unconfirmed) {
  if (s.in_place && s.changed) unconfirmed = true;
}

template <class Os>
Outcome start(Os& os, typename Os::Rewrite& r) {
  RewriteStates& s = r.states;
  const RewriteStart started = os.start(r);
  if (started.kind == RewriteStart::Kind::kFailed) return poison(s, failed(started.failure));
  if (started.kind == RewriteStart::Kind::kInPlace) {
    // The file is to end at the position; the new bytes go over the old
    // ones from there.
    const Outcome at = os.seek(r.target, dos::kSeekCurrent, 0);
    if (at.failed) return poison(s, at);
    s.in_place = true;
    s.end = at.value;
    s.at = at.value;
    s.cut_due = true;
  }
  s.started = true;
  return done();
}

// In place, the file cut at once where the program sees its end; a file
// that no new byte has reached yet is left as it was.
template <class Os>
void cut_now(Os& os, typename Os::Rewrite& r) {
  RewriteStates& s = r.states;
  if (!s.cut_due) return;
  s.cut_due = false;
  if (s.changed) (void)os.truncate(r.target, s.end);
}

// Room for a write of `count` bytes from the position, and on the first for
// all the new contents the program told of; a failure poisons the rewrite.
template <class Os>
Outcome make_room(Os& os, typename Os::Rewrite& r, uint16_t count, bool& unconfirmed) {
  RewriteStates& s = r.states;
  const uint64_t end = s.at + (s.reserved == 0 && s.known > count ? s.known : count);
  if (end <= s.reserved) return done();
  const Outcome room = os.reserve(s.in_place ? r.target : r.private_file, end);
  if (room.failed) {
    note_changed_by_failure(s, unconfirmed);
    return poison(s, failed(room.failure));
  }
  s.reserved = end;
  return done();
}

// A write of `count` bytes; 0 bytes is the truncating write. In place, the
// first byte goes over the file read only when `check` finds it unchanged,
// and before it, room is taken.
template <class Os>
Outcome write(Os& os, typename Os::Rewrite& r, const CommitCheck& check, const uint8_t* bytes,
              uint16_t count, bool& unconfirmed) {
  RewriteStates& s = r.states;
  if (s.poisoned) return s.poison;
  if (count == 0) {
    if (!s.started) return start(os, r);
    // In place the file is to end at the position; it is cut there later.
    const typename Os::Native& file = s.in_place ? r.target : r.private_file;
    Outcome at = os.seek(file, dos::kSeekCurrent, 0);
    if (!at.failed && !s.in_place) at = os.truncate(file, at.value);
    if (at.failed) return poison(s, at);
    if (s.in_place) s.end = at.value;
    return done();
  }
  if (s.in_place && !s.changed && s.of_run_file && !check()) {
    return poison(s, failed(kChangedSinceRead));
  }
  const Outcome room = make_room(os, r, count, unconfirmed);
  if (room.failed) return room;
  const typename Os::Native& file = s.in_place ? r.target : r.private_file;
  const Outcome w = os.write(file, bytes, count);
  // The position moves only by what is written: the program's only move on
  // a rewrite is to its end.
  s.at += w.value;
  if (!s.in_place) {
    if (w.failed) poison(s, w);
    return w;
  }
  if (s.at > s.end) s.end = s.at;
  if (w.value > 0) {
    s.changed = true;
    os.mark_changed();
  }
  // A failure leaves the file at once as a cut made before the writing
  // would have: the bytes written, no old byte after them; or, when it came
  // before any byte was written, the old contents whole.
  if (w.failed) {
    cut_now(os, r);
    note_changed_by_failure(s, unconfirmed);
    poison(s, w);
  }
  return w;
}

// Closes a rewrite given up: in place, cut where the program saw its end.
template <class Os>
void abandon(Os& os, typename Os::Rewrite& r) {
  cut_now(os, r);
  os.release(r);
}

// The move to the end: in place, where the program sees it (old bytes may
// still follow). A refused move closes the rewrite.
template <class Os>
Outcome move_to_end(Os& os, typename Os::Rewrite& r, bool& unconfirmed) {
  RewriteStates& s = r.states;
  Outcome at = s.in_place ? os.seek(r.target, dos::kSeekStart, static_cast<int64_t>(s.end))
                          : os.seek(r.private_file, dos::kSeekEnd, 0);
  if (!at.failed && at.value > UINT32_MAX) {
    at = failed(refused(dos::kAccessDenied, kExtAccessDenied));
  }
  if (at.failed) {
    note_changed_by_failure(s, unconfirmed);
    abandon(os, r);
  } else {
    s.at = at.value;
  }
  return at;
}

// The close. A rewrite that is poisoned closes without a failure of its
// own: the write that met the failure reported it. Through the private file,
// `check` is made just before the commit. `unconfirmed` when the file holds
// the new contents but their flush to disk failed.
template <class Os>
Outcome close(Os& os, typename Os::Rewrite& r, const CommitCheck& check, bool& unconfirmed) {
  RewriteStates& s = r.states;
  if (s.poisoned || !s.started) {
    abandon(os, r);
    return done();
  }
  if (!s.in_place) return os.finish(r, check, unconfirmed);
  s.cut_due = false;
  const Outcome out = dos::end_in_place(os, r, r.target, s.end, unconfirmed);
  os.release(r);
  return out;
}

}  // namespace rewrite
}  // namespace hosted
