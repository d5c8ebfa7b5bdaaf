// Room on disk for a file about to be written, taken before its first byte,
// so that a full disk, a quota or the file-size limit refuses the writing
// while the file is still as it was.
#pragma once

#include <cstdint>

namespace posix::room {

// Room for the file open on `fd` to hold `end` bytes from its start. The
// file-size limit must allow that end; the blocks are then reserved, beyond
// the file's end too, without a byte written or its size changed, where the
// file system can; where it cannot, its free space must hold what the file
// lacks (the blocks a superuser may use counted for one). An error number
// (EFBIG, ENOSPC, EDQUOT, EIO, ...) or 0.
int take(int fd, uint64_t end);

}  // namespace posix::room
