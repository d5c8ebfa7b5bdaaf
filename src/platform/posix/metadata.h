// What a rewrite through a private file carries over from the target, or
// must know before it may replace it: the extended attributes (ACLs among
// them), the inode flags an owner may set, and what the directory's entry
// for the target is (a mount point of its own cannot be replaced).
#pragma once

#include <sys/types.h>

namespace posix::metadata {

// Makes the extended attributes of `to` those of `from`; an error number or
// 0. `none` when neither had any.
int give_attributes(int from, int to, bool& none);

// Gives the private file `to`, still empty (some flags can be set only
// then), the inode flags of `from` that a rename would drop; false when it
// cannot have them.
bool give_flags(int from, int to);

// Gives the private file `to` the project ID of `from` (the project quotas
// of XFS and ext4), which a rename would drop; false when it cannot have it
// (only root may set one its directory does not give). Nothing to carry
// where the file system keeps none.
bool give_project(int from, int to);

// A directory that only grows: a private file could be made in it, but
// neither renamed nor removed again.
bool append_only(int dir_fd);

// What the directory's entry for the target is: its type, device and inode
// (a symbolic link counting as itself), and whether it is a mount point of
// its own (a file bind-mounted over another, as a container's single-file
// volume is), which no rename can replace.
struct Entry {
  mode_t mode;
  dev_t dev;
  ino_t ino;
  bool mount_point;
};

// The entry `name` in `dir_fd`; an error number or 0. Whether it is a mount
// point is unknown (false) where the kernel cannot tell, and the rename's
// EBUSY tells then.
int look_at_entry(int dir_fd, const char* name, Entry& entry);

}  // namespace posix::metadata
