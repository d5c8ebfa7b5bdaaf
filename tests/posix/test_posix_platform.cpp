// The host's DOS answers: the error table, what can be opened, device
// information, and the rewrite through a private file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/posix/errors.h"
#include "platform/posix/locks.h"
#include "platform/posix/platform.h"
#include "platform/posix/process.h"
#include "platform/posix/rewrite.h"
#include "posix_fixture.h"

namespace {

// How flock answers the run, where a test makes the file system one that
// keeps flock locks as record locks (NFS: an exclusive lock needs write
// access), or one that gives no locks at all.
enum class FlockAnswers { kKernel, kLikeNfs, kNone };
FlockAnswers flock_answers = FlockAnswers::kKernel;

// A file system that makes no file without a name, where a test says so;
// and how many private names to answer as taken already.
bool no_unnamed_files = false;
int private_names_taken = 0;
std::vector<std::string> private_names_tried;

}  // namespace

extern "C" int openat(int fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (no_unnamed_files && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_CREAT) != 0 && std::strncmp(path, posix::rewrite::kPrivatePrefix,
                                             std::strlen(posix::rewrite::kPrivatePrefix)) == 0) {
    private_names_tried.emplace_back(path);
    if (private_names_taken > 0) {
      --private_names_taken;
      errno = EEXIST;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_openat, fd, path, flags, mode));
}

extern "C" int flock(int fd, int operation) noexcept {
  const bool exclusive = (operation & LOCK_EX) != 0;
  if (flock_answers == FlockAnswers::kLikeNfs && exclusive &&
      (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  if (flock_answers == FlockAnswers::kNone && (operation & LOCK_UN) == 0) {
    errno = ENOLCK;
    return -1;
  }
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

namespace {

using posix::Failure;
using posix::Op;
using Kind = posix::Failure::Kind;

// The pointer aims into the string's own buffer, so it lasts no longer than the string. A literal
// passed to open() becomes a temporary that lives until the full call ends, which is long enough
// for the call it is passed to.
const uint8_t* dos_name(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.c_str());
}

// The answer depends on the operation as well as the error: ENOSPC while writing is a short write,
// which DOS reports without carry, but ENOSPC while creating is refused with 5 and extended 0x52.
TEST(ErrorTable, EachHostErrorAndItsDosAnswer) {
  struct Row {
    int error;
    Op op;
    Kind kind;
    uint16_t code;
    uint16_t extended;
    uint8_t critical;
  };
  const Row rows[] = {
      {ENOENT, Op::kOpen, Kind::kRefused, 2, 2, 0},
      {ENOTDIR, Op::kOpen, Kind::kRefused, 3, 3, 0},
      {ELOOP, Op::kOpen, Kind::kRefused, 3, 3, 0},
      {ENAMETOOLONG, Op::kOpen, Kind::kRefused, 3, 3, 0},
      {EACCES, Op::kOpen, Kind::kRefused, 5, 0x05, 0},
      {EPERM, Op::kWrite, Kind::kRefused, 5, 0x05, 0},
      {EISDIR, Op::kOpen, Kind::kRefused, 5, 0x05, 0},
      {ETXTBSY, Op::kOpen, Kind::kRefused, 5, 0x20, 0},
      {EBUSY, Op::kOpen, Kind::kRefused, 5, 0x20, 0},
      {EWOULDBLOCK, Op::kOpen, Kind::kRefused, 5, 0x20, 0},
      {EMFILE, Op::kOpen, Kind::kRefused, 4, 4, 0},
      {ENFILE, Op::kCreate, Kind::kRefused, 4, 4, 0},
      {ENOSPC, Op::kWrite, Kind::kShortWrite, 0, 0, 0},
      {EDQUOT, Op::kWrite, Kind::kShortWrite, 0, 0, 0},
      {EFBIG, Op::kWrite, Kind::kShortWrite, 0, 0, 0},
      {ENOSPC, Op::kCreate, Kind::kRefused, 5, 0x52, 0},
      {EDQUOT, Op::kCreate, Kind::kRefused, 5, 0x52, 0},
      {EROFS, Op::kOpen, Kind::kCritical, 0, 0, 0x00},
      {ENOMEDIUM, Op::kRead, Kind::kCritical, 0, 0, 0x02},
      {EIO, Op::kWrite, Kind::kCritical, 0, 0, 0x0C},
      {ENXIO, Op::kOpen, Kind::kCritical, 0, 0, 0x01},
      {ENODEV, Op::kOpen, Kind::kCritical, 0, 0, 0x01},
      {EINTR, Op::kRead, Kind::kRetry, 0, 0, 0},
  };
  // The fields compared depend on the kind. The zeros in the other columns are fillers that are
  // not checked, so a kRetry row tests nothing but the kind.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const Failure f = posix::classify(row.error, row.op);
    EXPECT_EQ(f.kind, row.kind);
    if (row.kind == Kind::kRefused) {
      EXPECT_EQ(f.code, row.code);
      EXPECT_EQ(f.extended, row.extended);
    }
    if (row.kind == Kind::kCritical) {
      EXPECT_EQ(f.critical, row.critical);
    }
  }
}

// The tests run with the tree's root as working directory and drive the host through its DOS
// calls. The lower-case files they make are reached by upper-case names, so these opens also pass
// through the name lookup.
class Platform : public posix_test::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write fails with EFBIG instead, which FirstFailurePoisonsTheRewrite
    // depends on.
    signal(SIGXFSZ, SIG_IGN);
    enter("");
  }

  dos::Dos& d = posix::platform();

  // With carry clear, ax is the handle; with carry set, it is the DOS error code. This member
  // hides the host's open inside the fixture, so tests that want a descriptor write ::open.
  dos::Answer open(const std::string& name, uint8_t mode) {
    return d.open_file(dos_name(name), mode);
  }

  // The whole rewrite as the program makes it; the close's answer.
  dos::Answer rewrite(const std::string& name, const std::string& bytes) {
    const dos::Answer h = open(name, dos::kOpenWrite);
    EXPECT_FALSE(h.carry) << name;
    // EXPECT does not stop the function, and ax now holds an error code that must not be used as a
    // handle.
    if (h.carry) return h;
    // Bit 7 clear means a file rather than a device, and the low bits give the drive, 2 for C.
    EXPECT_EQ(d.get_device_info(h.ax).ax, 0x0002);
    // DOS takes a write of zero bytes as a cut at the file pointer. The pointer is still at 0
    // here, so the new contents start empty.
    EXPECT_FALSE(d.write_file(h.ax, nullptr, 0).carry);
    // The count is 16 bits wide, so the contents must stay below 65536 bytes. A string of exactly
    // 65536 would be passed as 0 and fail the comparison of ax below.
    const dos::Answer w = d.write_file(h.ax, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<uint16_t>(bytes.size()));
    EXPECT_FALSE(w.carry);
    EXPECT_EQ(w.ax, bytes.size());
    uint32_t position = 0;
    // Seeking 0 bytes from the end gives the length as the handle sees it. For "new" written over
    // "old bytes" it must be 3, not 9.
    EXPECT_FALSE(d.move_file_pointer(h.ax, dos::kSeekEnd, 0, position).carry);
    EXPECT_EQ(position, bytes.size());
    return d.close_file(h.ax);
  }

  // The two codes can differ, as in 5 with 0x20 for a sharing conflict. The extended error is
  // fetched from the host here, not from the answer, so call this before making another DOS call.
  void expect_refused(const dos::Answer& a, uint16_t code, uint16_t extended) {
    EXPECT_TRUE(a.carry);
    EXPECT_EQ(a.ax, code);
    EXPECT_EQ(d.get_extended_error(), extended);
  }
};

TEST_F(Platform, OnlyRegularFilesNulAndConOpen) {
  make_dir("dir");
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at("sock").c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A FIFO without a reader or writer would hold an open; it is refused
  // before it is opened.
  for (const char* name : {"DIR", "FIFO", "SOCK", "/DEV/ZERO", "/DEV/NULL", "/DEV/TTY"}) {
    // /DEV/NULL is refused although NUL opens: the DOS device is reached by its DOS name, while
    // the host's path leads to something that is not a regular file.
    for (const uint8_t mode : {dos::kOpenRead, dos::kOpenWrite}) {
      SCOPED_TRACE(name);
      expect_refused(open(name, mode), 5, 0x05);
    }
  }
  close(s);
}

TEST_F(Platform, NoWriteBitIsReadOnlyEvenForTheSuperuser) {
  make_file("ro.txt", "old");
  ASSERT_EQ(chmod(at("ro.txt").c_str(), 0444), 0);
  // The superuser passes the host's permission check, so under that user the refusal has to come
  // from looking at the mode bits.
  expect_refused(open("RO.TXT", dos::kOpenWrite), 5, 0x05);
  const dos::Answer h = open("RO.TXT", dos::kOpenRead);
  ASSERT_FALSE(h.carry);
  EXPECT_EQ(d.get_device_info(h.ax).ax, 0x0002);
  EXPECT_FALSE(d.close_file(h.ax).carry);
  EXPECT_EQ(bytes_of("ro.txt"), "old");
}

TEST_F(Platform, DevicesAndTheirInformation) {
  // The tree has no SUB directory, so this opens only if "SUB\.." is taken out of the name before
  // directories are looked up.
  const dos::Answer nul = open("SUB\\..\\NUL.TXT", dos::kOpenRead);
  ASSERT_FALSE(nul.carry);
  // 0x80 marks a character device and 0x04 the null device. Adding the raw bit, 0x20, gives the
  // 0x00A4 expected below.
  EXPECT_EQ(d.get_device_info(nul.ax).ax, 0x0084);
  EXPECT_FALSE(d.set_device_info(nul.ax, 0x0084 | dos::kInfoRaw).carry);
  EXPECT_EQ(d.get_device_info(nul.ax).ax, 0x00A4);
  uint8_t byte = 0;
  // A read from NUL is at end of file at once, with no carry, while a write reports its whole
  // count as taken.
  EXPECT_EQ(d.read_file(nul.ax, &byte, 1).ax, 0);
  EXPECT_EQ(d.write_file(nul.ax, &byte, 1).ax, 1);
  EXPECT_FALSE(d.close_file(nul.ax).carry);

  for (const char* absent : {"AUX", "PRN", "COM2", "LPT1.TXT"}) {
    expect_refused(open(absent, dos::kOpenRead), 2, 2);
  }

  // Whether there is a controlling terminal depends on where the tests run, so the host is asked
  // first. Without one, CON must answer as a missing file, not as the critical error that the
  // table gives for ENXIO.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
  const dos::Answer con = open("CON", dos::kOpenRead);
  if (tty < 0) {
    expect_refused(con, 2, 2);
  } else {
    close(tty);
    ASSERT_FALSE(con.carry);
    EXPECT_EQ(d.get_device_info(con.ax).ax, 0x0083);
    EXPECT_FALSE(d.close_file(con.ax).carry);
  }
}

// Raw mode is set with DH = 0 only, as DOS takes it: the same word with DH
// bits (which DOS's own answers carry, 8084h for NUL) is refused and changes
// nothing. On NUL, on a standard handle that is the null device, and on CON
// where there is a terminal.
TEST_F(Platform, RawModeTakesDhZeroOnly) {
  // Descriptor 0 belongs to the whole test process, so it is kept here and put back at the end.
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup2(null_fd, 0), 0);
  close(null_fd);
  // Descriptor 0 has just changed, so what the host remembers of the standard handles must go
  // before handle 0 is asked about. The same call follows the restore below.
  posix::process::forget_standard();
  std::vector<uint16_t> handles = {0};
  const dos::Answer nul = open("NUL", dos::kOpenRead);
  ASSERT_FALSE(nul.carry);
  handles.push_back(nul.ax);
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (tty >= 0) {
    close(tty);
    const dos::Answer con = open("CON", dos::kOpenRead);
    ASSERT_FALSE(con.carry);
    handles.push_back(con.ax);
  }
  for (const uint16_t h : handles) {
    const uint16_t info = d.get_device_info(h).ax;
    ASSERT_NE(info & dos::kInfoCharDevice, 0) << h;
    const auto raw = static_cast<uint16_t>(info | dos::kInfoRaw);
    // These bits all lie in the high byte. For NUL, info is 0x0084 and raw 0x00A4, so the first
    // word tried is 0x80A4; after the refusal the information must still read 0x0084.
    for (const int dh : {0x8000, 0x4000, 0x0100}) {
      expect_refused(d.set_device_info(h, static_cast<uint16_t>(raw | dh)), 0x0D, 0x0D);
      EXPECT_EQ(d.get_device_info(h).ax, info) << h << " " << dh;
    }
    EXPECT_FALSE(d.set_device_info(h, raw).carry) << h;
    EXPECT_EQ(d.get_device_info(h).ax, raw) << h;
    // Writing the first answer back also shows that raw mode can be cleared, and leaves a terminal
    // as it was found.
    EXPECT_FALSE(d.set_device_info(h, info).carry) << h;
  }
  // Index 0 is the standard handle, which the test did not open.
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_FALSE(d.close_file(handles[i]).carry);
  ASSERT_EQ(dup2(saved_stdin, 0), 0);
  close(saved_stdin);
  posix::process::forget_standard();
}

TEST_F(Platform, MissingNamesAndTwins) {
  make_file("a.txt");
  make_file("A.txt");
  expect_refused(open("NOSUCH.TXT", dos::kOpenRead), 2, 2);
  expect_refused(open("NOSUCH\\X.TXT", dos::kOpenRead), 3, 3);
  expect_refused(open("A.TXT", dos::kOpenRead), 5, 0x05);
  // Creating must refuse an ambiguous name too, rather than choose a twin or add a third spelling,
  // as the entries show.
  expect_refused(d.create_file(dos_name("A.TXT"), 0), 5, 0x05);
  EXPECT_EQ(entries(""), "A.txt a.txt ");
}

TEST_F(Platform, CreateMakesTheTypedNameAndKeepsAnExistingFile) {
  const dos::Answer made = d.create_file(dos_name("NEW.TXT"), 0);
  ASSERT_FALSE(made.carry);
  EXPECT_FALSE(d.close_file(made.ax).carry);
  EXPECT_EQ(entries(""), "NEW.TXT ");

  make_file("keep.txt", "bytes");
  // A DOS create empties an existing file, but here the old bytes must survive a close with
  // nothing written.
  const dos::Answer again = d.create_file(dos_name("KEEP.TXT"), 0);
  ASSERT_FALSE(again.carry);
  EXPECT_FALSE(d.close_file(again.ax).carry);
  EXPECT_EQ(bytes_of("keep.txt"), "bytes");
}

TEST_F(Platform, RewriteReplacesTheFileWholeAndKeepsWhatItHad) {
  make_file("t.txt", "old contents, longer than the new");
  // The leading 4 is the set-user-ID bit, which Linux can clear when a file is written or changes
  // owner, so it is easily lost on the way to a new file.
  ASSERT_EQ(chmod(at("t.txt").c_str(), 04754), 0);
  // Some file systems take no user attributes; the check at the end is then left out instead of
  // failing.
  const bool attributes = setxattr(at("t.txt").c_str(), "user.kept", "v", 1, 0) == 0;
  struct stat before {};
  ASSERT_EQ(stat(at("t.txt").c_str(), &before), 0);

  // Opened for writing and closed with nothing written: nothing changes.
  const dos::Answer idle = open("T.TXT", dos::kOpenWrite);
  ASSERT_FALSE(idle.carry);
  EXPECT_FALSE(d.close_file(idle.ax).carry);
  EXPECT_EQ(bytes_of("t.txt"), "old contents, longer than the new");

  EXPECT_FALSE(rewrite("T.TXT", "new\r\n").carry);
  EXPECT_EQ(bytes_of("t.txt"), "new\r\n");
  // No private file is left behind, and the name keeps its lower case although T.TXT was typed.
  EXPECT_EQ(entries(""), "t.txt ");
  struct stat after {};
  ASSERT_EQ(stat(at("t.txt").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (attributes) {
    char value[4] = {};
    EXPECT_EQ(getxattr(at("t.txt").c_str(), "user.kept", value, sizeof value), 1);
    EXPECT_EQ(value[0], 'v');
  }
}

TEST_F(Platform, RewriteFollowsASymbolicLinkWhichStaysALink) {
  make_dir("real");
  make_file("real/target.txt", "old");
  ASSERT_EQ(symlink("real/target.txt", at("link.txt").c_str()), 0);
  EXPECT_FALSE(rewrite("LINK.TXT", "new").carry);
  struct stat st {};
  // lstat looks at the link itself. Had the new file taken the link's name, this would be a
  // regular file and the target would still hold "old".
  ASSERT_EQ(lstat(at("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(bytes_of("real/target.txt"), "new");
  EXPECT_EQ(entries("real"), "target.txt ");
}

TEST_F(Platform, RewriteOfAFileWithOtherLinksIsInPlace) {
  make_file("one.txt", "old bytes");
  ASSERT_EQ(link(at("one.txt").c_str(), at("two.txt").c_str()), 0);
  // A new file under one.txt would leave two.txt with the old bytes. The cut matters as well:
  // without it, "new" over "old bytes" would read "new bytes".
  EXPECT_FALSE(rewrite("ONE.TXT", "new").carry);
  EXPECT_EQ(bytes_of("one.txt"), "new");
  EXPECT_EQ(bytes_of("two.txt"), "new");
  EXPECT_EQ(entries(""), "one.txt two.txt ");
}

TEST_F(Platform, FirstFailurePoisonsTheRewrite) {
  make_file("t.txt", "old");
  const dos::Answer h = open("T.TXT", dos::kOpenWrite);
  ASSERT_FALSE(h.carry);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit none = was;
  // Lowering just the soft limit lets an unprivileged process raise it again. At 0, a write that
  // would make a file grow fails with EFBIG, which becomes a short write: carry clear, ax 0.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  const dos::Answer cut = d.write_file(h.ax, nullptr, 0);
  const uint8_t bytes[] = {'n', 'e', 'w'};
  const dos::Answer first = d.write_file(h.ax, bytes, 3);
  // The limit holds for the whole process, so it is restored before any assertion about the writes
  // can leave the test.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  const dos::Answer later = d.write_file(h.ax, bytes, 3);  // the limit is gone, the poison not
  EXPECT_FALSE(cut.carry);
  EXPECT_FALSE(first.carry);
  EXPECT_EQ(first.ax, 0);
  EXPECT_FALSE(later.carry);
  EXPECT_EQ(later.ax, 0);
  d.close_file(h.ax);
  EXPECT_EQ(bytes_of("t.txt"), "old");
  EXPECT_EQ(entries(""), "t.txt ");
}

TEST_F(Platform, ALockOfAnotherHolderRefusesASharingOpenAfterTheWait) {
  posix::locks::set_wait(100);
  // (A classic record lock would have to be another process's: this
  // process's own go when it closes any descriptor of the file.)
  enum class Lock { kFlockShared, kFlockExclusive, kOfdRead, kOfdWrite };
  // The run's own lock is exclusive, so every other lock stands against
  // both opens: a shared flock lock or a record read lock too, since the
  // file is read to be written.
  for (const Lock kind :
       {Lock::kFlockShared, Lock::kFlockExclusive, Lock::kOfdRead, Lock::kOfdWrite}) {
    SCOPED_TRACE(static_cast<int>(kind));
    make_file("t.txt", "old");
    const int other = ::open(at("t.txt").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock lock {};
    lock.l_whence = SEEK_SET;
    lock.l_type = kind == Lock::kOfdRead ? F_RDLCK : F_WRLCK;
    switch (kind) {
      case Lock::kFlockShared:
        ASSERT_EQ(flock(other, LOCK_SH), 0);
        break;
      case Lock::kFlockExclusive:
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        break;
      case Lock::kOfdRead:
      case Lock::kOfdWrite:
        ASSERT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);
        break;
    }
    expect_refused(open("T.TXT", dos::kOpenWrite), 5, 0x20);
    expect_refused(open("T.TXT", dos::kOpenRead), 5, 0x20);
    // Deny-none sharing, as the existence probe opens, asks nothing of others.
    const dos::Answer probe = open("T.TXT", dos::kOpenRead | dos::kDenyNone);
    ASSERT_FALSE(probe.carry);
    EXPECT_FALSE(d.close_file(probe.ax).carry);
    close(other);
    posix::locks::release_all();
  }
  posix::locks::set_wait(posix::locks::kWaitMs);
}

TEST_F(Platform, TheRunsLockOutlivesItsHandlesAndStandsAgainstEditors) {
  make_file("t.txt", "old");
  const dos::Answer read = open("T.TXT", dos::kOpenRead);
  ASSERT_FALSE(read.carry);
  EXPECT_FALSE(d.close_file(read.ax).carry);
  // While the run lasts, a program that locks the file to edit it is
  // refused, by flock or by a record lock; one that only reads under a
  // record read lock is not.
  const int other = ::open(at("t.txt").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  struct flock lock {};
  lock.l_whence = SEEK_SET;
  lock.l_type = F_WRLCK;
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  EXPECT_NE(fcntl(other, F_OFD_SETLK, &lock), 0);
  lock.l_type = F_RDLCK;
  EXPECT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);
  lock.l_type = F_UNLCK;
  EXPECT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);
  // The run's own later open is not met by its lock.
  EXPECT_FALSE(rewrite("T.TXT", "new").carry);
  EXPECT_EQ(bytes_of("t.txt"), "new");
  posix::locks::release_all();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  lock.l_type = F_WRLCK;
  EXPECT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);
  close(other);
}

TEST_F(Platform, WhereAnExclusiveLockNeedsWriteAccessTheReadOpensForReadingAndWriting) {
  flock_answers = FlockAnswers::kLikeNfs;
  make_file("t.txt", "old");
  make_file("ro.txt", "old");
  ASSERT_EQ(chmod(at("ro.txt").c_str(), 0444), 0);
  // The run's lock stands exclusive on a file it may write; on one it may
  // not, a shared lock stands (and the open for writing is refused anyway).
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    const std::string name = writable ? "t.txt" : "ro.txt";
    const dos::Answer read = open(writable ? "T.TXT" : "RO.TXT", dos::kOpenRead);
    ASSERT_FALSE(read.carry);
    uint8_t bytes[8] = {};
    EXPECT_EQ(d.read_file(read.ax, bytes, sizeof bytes).ax, 3);
    EXPECT_FALSE(d.close_file(read.ax).carry);
    // Another program's descriptor: read-only where the file is, so that an
    // ordinary user may open it too (a flock lock needs no write access).
    const int other = ::open(at(name).c_str(), writable ? O_RDWR : O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB) == 0, !writable);
    close(other);
  }
  EXPECT_FALSE(rewrite("T.TXT", "new").carry);
  EXPECT_EQ(bytes_of("t.txt"), "new");
  expect_refused(open("RO.TXT", dos::kOpenWrite), 5, 0x05);
  flock_answers = FlockAnswers::kKernel;
}

TEST_F(Platform, ALockThatCannotBeHadIsALockViolation) {
  flock_answers = FlockAnswers::kNone;
  make_file("t.txt", "old");
  // Never a run without its lock: both opens are refused, nothing written.
  expect_refused(open("T.TXT", dos::kOpenRead), 5, 0x21);
  expect_refused(open("T.TXT", dos::kOpenWrite), 5, 0x21);
  flock_answers = FlockAnswers::kKernel;
  EXPECT_EQ(bytes_of("t.txt"), "old");
  EXPECT_EQ(entries(""), "t.txt ");
}

TEST_F(Platform, APrivateNameIsRandomAndOneTakenIsDrawnAgain) {
  // Where the file system makes no file without a name, the private file
  // is made by a name of random letters from the start; names that exist
  // already are drawn again, and the run goes on.
  no_unnamed_files = true;
  private_names_taken = 5;
  private_names_tried.clear();
  make_file("t.txt", "old");
  EXPECT_FALSE(rewrite("T.TXT", "new").carry);
  no_unnamed_files = false;
  EXPECT_EQ(bytes_of("t.txt"), "new");
  EXPECT_EQ(entries(""), "t.txt ");
  ASSERT_EQ(private_names_tried.size(), 6U);
  const std::string prefix = posix::rewrite::kPrivatePrefix;
  for (const std::string& name : private_names_tried) {
    EXPECT_EQ(name.size(), prefix.size() + 24) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << name;
  }
  EXPECT_NE(private_names_tried[0], private_names_tried[1]);
}

// The critical vector holds a plain function with no context argument, so what the handler saw is
// passed to the test through these globals.
dos::CriticalError seen{};
int calls = 0;
uint8_t recording_handler(const dos::CriticalError& e) {
  seen = e;
  ++calls;
  return dos::kCritIgnore;
}

TEST_F(Platform, ReadOnlyFileSystemIsAWriteProtectedDisk) {
  make_dir("ro");
  // Mounting needs privilege, so the test is skipped without it. The mounts are made private
  // before the tmpfs is added, so that it does not spread to the rest of the system.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", at("ro").c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no private mount for a read-only file system";
  }
  make_file("ro/t.txt", "old");
  make_file("ro/locked.txt", "old");
  ASSERT_EQ(chmod(at("ro/locked.txt").c_str(), 0444), 0);
  // The files had to be made first; from here on the mount takes no writes.
  ASSERT_EQ(mount(nullptr, at("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  const dos::CriticalHandler was = d.get_critical_vector();
  d.set_critical_vector(recording_handler);
  calls = 0;
  const dos::Answer h = open("RO\\T.TXT", dos::kOpenWrite);
  EXPECT_TRUE(h.carry);
  // Ignore ends the matter after one call: the handler is not entered again, and the open still
  // answers with carry.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.code, dos::kCritWriteProtect);
  // Bit 7 of AH is clear for a disk error.
  EXPECT_EQ(seen.ah & 0x80, 0);
  EXPECT_EQ(seen.device_attributes, 0);
  // A file with no write bit is read-only before the file system is.
  calls = 0;
  // The host would answer EROFS for this file too, so the mode bits have to be looked at before
  // the open for the handler to stay uncalled.
  expect_refused(open("RO\\LOCKED.TXT", dos::kOpenWrite), 5, 0x05);
  EXPECT_EQ(calls, 0);
  // The vector belongs to the shared platform object and would otherwise stay set for later tests.
  d.set_critical_vector(was);
  // TearDown could not delete files on a read-only mount, so it is taken off first.
  umount(at("ro").c_str());
}

}  // namespace
