#include "platform/posix/room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace posix::room {
namespace {

// A reservation the file system does not offer (or that the process may not
// ask for): the free space is looked at instead.
bool not_offered(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EPERM;
}

// Whether the free space of the file system of `fd` holds the blocks that
// the file lacks for `end` bytes; an error number or 0.
int check_free_space(int fd, uint64_t end) {
  struct stat st {};
  struct statvfs fs {};
  if (fstat(fd, &st) != 0 || fstatvfs(fd, &fs) != 0) return errno;
  const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512;
  if (end <= held) return 0;
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  if (unit == 0) return 0;
  const uint64_t lacking = (end - held + unit - 1) / unit;
  const uint64_t free_units = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return lacking > free_units ? ENOSPC : 0;
}

}  // namespace

int take(int fd, uint64_t end) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return errno;
  if (limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) return EFBIG;
  if (end == 0) return 0;
  for (;;) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(end)) == 0) return 0;
    if (errno == EINTR) continue;
    if (!not_offered(errno)) return errno;
    return check_free_space(fd, end);
  }
}

}  // namespace posix::room
