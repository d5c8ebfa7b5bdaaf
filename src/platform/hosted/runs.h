// How long an open waits for another holder of the run's file, alike on
// every host that runs on an operating system.
#pragma once

namespace hosted {

// An open that meets another holder's lock (another run's included) waits
// this long for it, in all.
inline constexpr int kLockWaitMs = 2000;

}  // namespace hosted
