#include "platform/posix/metadata.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace posix::metadata {
namespace {

bool not_supported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP;
}

// Attribute names and values are read into buffers that hold the largest
// the kernel hands out; they are touched only as far as a file's attributes
// reach, so a file without any costs one call per list and no memory.
struct Buffer {
  char bytes[std::max(XATTR_LIST_MAX, XATTR_SIZE_MAX)];
};
Buffer from_names;
Buffer to_names;
Buffer wanted;
Buffer present;

// The names of the attributes of `fd`, NUL-separated, and their bytes in
// `size`; an error number or 0.
int list_attributes(int fd, Buffer& names, size_t& size) {
  size = 0;
  for (;;) {
    const ssize_t need = flistxattr(fd, nullptr, 0);
    if (need < 0) return not_supported(errno) ? 0 : errno;
    if (need == 0) return 0;
    if (static_cast<size_t>(need) > sizeof names.bytes) return E2BIG;
    const ssize_t got = flistxattr(fd, names.bytes, static_cast<size_t>(need));
    if (got >= 0) {
      size = static_cast<size_t>(got);
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// The value of one attribute and its bytes in `size`; ENODATA when it has
// none.
int attribute_value(int fd, const char* name, Buffer& value, size_t& size) {
  size = 0;
  for (;;) {
    const ssize_t need = fgetxattr(fd, name, nullptr, 0);
    if (need < 0) return errno;
    if (need == 0) return 0;
    if (static_cast<size_t>(need) > sizeof value.bytes) return E2BIG;
    const ssize_t got = fgetxattr(fd, name, value.bytes, static_cast<size_t>(need));
    if (got >= 0) {
      size = static_cast<size_t>(got);
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

bool listed(const Buffer& names, size_t size, const char* name) {
  for (size_t i = 0; i < size; i += std::strlen(names.bytes + i) + 1) {
    if (std::strcmp(names.bytes + i, name) == 0) return true;
  }
  return false;
}

// The inode flags (chattr) that an owner may set and a rename would drop:
// no-dump, no-atime, sync and their like. Flags the file system sets by
// itself (extents, inline data) are left as it makes them; the immutable
// and append-only flags keep a file from being opened for writing at all.
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                              FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;

// The inode flags of `fd`; 0 where the file system keeps none.
int inode_flags(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags;
}

}  // namespace

// Attributes named in `to` and not in `from` are removed; a value is
// written only where it differs.
int give_attributes(int from, int to, bool& none) {
  size_t from_size = 0;
  size_t to_size = 0;
  none = false;
  if (const int e = list_attributes(from, from_names, from_size); e != 0) return e;
  if (const int e = list_attributes(to, to_names, to_size); e != 0) return e;
  none = from_size == 0 && to_size == 0;
  for (size_t i = 0; i < to_size; i += std::strlen(to_names.bytes + i) + 1) {
    const char* name = to_names.bytes + i;
    if (listed(from_names, from_size, name)) continue;
    if (fremovexattr(to, name) != 0 && errno != ENODATA) return errno;
  }
  for (size_t i = 0; i < from_size; i += std::strlen(from_names.bytes + i) + 1) {
    const char* name = from_names.bytes + i;
    size_t wanted_size = 0;
    const int e = attribute_value(from, name, wanted, wanted_size);
    if (e == ENODATA) continue;
    if (e != 0) return e;
    size_t present_size = 0;
    const int p = attribute_value(to, name, present, present_size);
    if (p != 0 && p != ENODATA) return p;
    if (p == 0 && present_size == wanted_size &&
        std::memcmp(present.bytes, wanted.bytes, wanted_size) == 0) {
      continue;
    }
    if (fsetxattr(to, name, wanted.bytes, wanted_size, 0) != 0) return errno;
  }
  return 0;
}

bool give_flags(int from, int to) {
  const int carried = inode_flags(from) & kCarriedFlags;
  const int have = inode_flags(to);
  if ((have & kCarriedFlags) == carried) return true;
  int flags = (have & ~kCarriedFlags) | carried;
  if (ioctl(to, FS_IOC_SETFLAGS, &flags) != 0) return false;
  return (inode_flags(to) & kCarriedFlags) == carried;
}

bool give_project(int from, int to) {
  struct fsxattr want {};
  if (ioctl(from, FS_IOC_FSGETXATTR, &want) != 0) return true;
  struct fsxattr have {};
  if (ioctl(to, FS_IOC_FSGETXATTR, &have) != 0) return false;
  if (have.fsx_projid == want.fsx_projid) return true;
  have.fsx_projid = want.fsx_projid;
  if (ioctl(to, FS_IOC_FSSETXATTR, &have) != 0) return false;
  return ioctl(to, FS_IOC_FSGETXATTR, &have) == 0 && have.fsx_projid == want.fsx_projid;
}

bool append_only(int dir_fd) {
  return (inode_flags(dir_fd) & FS_APPEND_FL) != 0;
}

// One call where the kernel tells a mount's root among the attributes;
// else the mount ids of the entry and the directory are compared.
int look_at_entry(int dir_fd, const char* name, Entry& entry) {
  struct statx file {};
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID, &file) != 0) {
    return errno;
  }
  entry.mode = file.stx_mode;
  entry.dev = makedev(file.stx_dev_major, file.stx_dev_minor);
  entry.ino = file.stx_ino;
  entry.mount_point = false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    entry.mount_point = (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return 0;
  }
  struct statx dir {};
  if ((file.stx_mask & STATX_MNT_ID) != 0 &&
      statx(dir_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) == 0 &&
      (dir.stx_mask & STATX_MNT_ID) != 0) {
    entry.mount_point = dir.stx_mnt_id != file.stx_mnt_id;
  }
  return 0;
}

}  // namespace posix::metadata
