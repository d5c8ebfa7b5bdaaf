// What every host that runs on an operating system does alike around the
// run's file: how long an open waits for another holder, how long the
// replacement of a file another program holds open is tried again, and the
// exit status of a run whose new line could not be confirmed on disk.
#pragma once

#include <cstdint>

namespace hosted {

// An open that meets another holder's lock (another run's included) waits
// this long for it, in all.
inline constexpr int kLockWaitMs = 2000;

// A replacement refused because another program holds the file open is tried
// again for this long; then the file is written in place where the holder
// allows writing.
inline constexpr int kReplaceRetryMs = 1000;

// The status of a run that ends with `status`, when the file holds the new
// line but its flush to disk failed (`unconfirmed`): a report (2) becomes
// "rewritten, not confirmed" (3). Statuses 0 and 1 cannot meet it, and a
// signal's status is its own.
constexpr uint8_t exit_status(uint8_t status, bool unconfirmed) {
  return unconfirmed && status == 2 ? 3 : status;
}

}  // namespace hosted
