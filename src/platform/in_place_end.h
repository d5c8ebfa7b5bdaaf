// The ending of a file written in place, one order for every host and the
// DOS program: the new bytes have gone over the old ones; they are flushed,
// the file is cut where they end (only when old bytes remain after them),
// what a write may have taken from the file is given back, and a second
// flush follows when either changed it. A crash in between leaves the old
// bytes, the new ones followed by some of the old, or the new ones alone,
// never a file without the new contents once they were written whole.
//
// A failure part-way leaves the new contents in the file but not as the run
// meant: a failed flush leaves them not confirmed on disk, a failed cut
// leaves old bytes after them; both set `unconfirmed`, and the failure is
// the ending's answer.
//
// This header needs no run-time support: each side brings its own file
// calls and their answers, of which the ending reads only `failed` and
// `value` (a value-initialised answer is a call that went well).
#pragma once

#include <cstdint>

namespace dos {

// Ends the file `target` whose new contents end at `end`, through `os`'s
// flush, size, truncate and give_back (of what `r` took).
template <class Os, class Rewrite, class Native>
auto end_in_place(Os& os, Rewrite& r, const Native& target, uint64_t end, bool& unconfirmed)
    -> decltype(os.flush(target)) {
  auto flushed = os.flush(target);
  const auto size = os.size(target);
  const bool cut = size.failed || size.value != end;
  if (cut) {
    const auto c = os.truncate(target, end);
    if (c.failed) {
      unconfirmed = true;
      return c;
    }
  }
  const bool given_back = os.give_back(r);
  if ((cut || given_back) && !flushed.failed) flushed = os.flush(target);
  if (flushed.failed) {
    unconfirmed = true;
    return flushed;
  }
  return {};
}

}  // namespace dos
