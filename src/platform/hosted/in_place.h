// The order in which a file written in place over its old contents is ended,
// shared by every host that runs on an operating system.
//
// In place, the new bytes are written over the old ones from where the file
// is to begin again, and the file is not cut where they end until they are on
// disk: first a flush, then the cut (only when old bytes remain after the new
// ones), then what a write may have taken from the file given back, and a
// second flush when either changed it. A crash in between leaves the old
// bytes, the new ones followed by some of the old, or the new ones alone,
// never a file without the new contents once they were written whole. A
// failure while writing cuts the file at once where the writing stopped (see
// Host's rewrite), as a cut made before the writing would have left it; one
// that comes before any new byte was written leaves the old contents whole.
//
// `Target` is the file written in place, as the OS layer reaches it:
//
//   Outcome flush()          its data and size on disk (done where the file
//                            system cannot flush)
//   Outcome size()           its size now
//   Outcome cut(uint64_t)    it ends at that size
//   bool give_back()         what a write or a cut took from it given back
//                            (the set-id bits of a mode); whether it changed
//   void unconfirmed()       the new contents are in it, not confirmed on disk
#pragma once

#include <cstdint>

#include "platform/hosted/failure.h"

namespace hosted {

// Ends a file written in place whose new contents end at `end`. A failed
// flush leaves the new contents in the file, not confirmed on disk; a failed
// cut leaves old bytes after them.
template <class Target>
Outcome end_in_place(Target& target, uint64_t end) {
  Outcome flushed = target.flush();
  const Outcome size = target.size();
  const bool cut = size.failed || size.value != end;
  if (cut) {
    const Outcome c = target.cut(end);
    if (c.failed) return c;
  }
  const bool given_back = target.give_back();
  if ((cut || given_back) && !flushed.failed) flushed = target.flush();
  if (flushed.failed) {
    target.unconfirmed();
    return flushed;
  }
  return done();
}

}  // namespace hosted
