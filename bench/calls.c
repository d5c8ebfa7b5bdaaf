/* The calls floor: the system calls temvaro makes for one conversion, in
   its order, and nothing else - no DOS model, no text store, no number
   reading. What it costs over the durable floor is the price of the
   behaviour itself (the existence probe, the lookups of the name and the
   one listing of its directory, the run's lock and the search for other
   programs' locks, the owner, mode, attributes and flags given to the
   private file, the signals that end the run held while the private file
   exists and from the rename on); what temvaro costs over it is the
   program's own. Like the floors, it writes the line back as read. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static char cwd[4096];
static char dir[4200];
static char path[4608];
static const char* target;
static char entries[2048];
static char other_entries[32768];
static sigset_t ending;
static struct stat found; /* the target as the last open found it */

/* A lookup of the name: the directory's times, and the first time its
   entries read to the end. */
static void look_up(int list) {
  struct stat st;
  stat(dir, &st);
  if (!list) return;
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (d < 0) _exit(1);
  if (getdents64(d, entries, sizeof entries) > 0) {
    while (getdents64(d, other_entries, sizeof other_entries) > 0) {
    }
  }
  close(d);
}

/* The run's lock on the descriptor it reads through, kept open: a flock
   lock and a shared record lock; others' record locks asked about. */
static int take_lock(int fd) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  flock(own, LOCK_EX | LOCK_NB);
  struct flock l = {0};
  l.l_type = F_RDLCK;
  fcntl(own, F_OFD_SETLK, &l);
  return own;
}

static void record_locks_of_others(int own) {
  struct flock l = {0};
  l.l_type = F_WRLCK;
  fcntl(own, F_OFD_GETLK, &l);
}

/* An open of the target after its lookup; the run's lock taken when
   `lock`. The lock's own descriptor is left in `*held`. */
static int open_file(int flags, int lock, int list, int* held) {
  struct stat st;
  look_up(list);
  if (stat(path, &st) != 0) _exit(1);
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) _exit(1);
  fstat(fd, &found);
  if (!lock) return fd;
  if (*held < 0) {
    *held = take_lock(fd);
    record_locks_of_others(*held);
    /* The name's check, when the lock is taken. */
    stat(path, &st);
  } else {
    record_locks_of_others(*held);
  }
  return fd;
}

int main(int argc, char** argv) {
  char buf[512];
  sigset_t old;
  int held = -1;

  /* The start-up: the standard handles, the signals, the console flags. */
  struct stat standard[3];
  for (int fd = 0; fd <= 2; ++fd) fstat(fd, &standard[fd]);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  sigfillset(&ending);
  int kept[] = {SIGKILL, SIGPIPE, SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP,
                SIGTTIN, SIGTTOU, SIGURG, SIGXFSZ, SIGWINCH};
  for (size_t i = 0; i < sizeof kept / sizeof kept[0]; ++i) sigdelset(&ending, kept[i]);
  target = argv[argc - 1];
  /* Standard input and output: only a character device other than the null
     device is asked whether it is a terminal. */
  for (int fd = 1; fd >= 0; --fd) {
    if (S_ISCHR(standard[fd].st_mode) && standard[fd].st_rdev != makedev(1, 3)) isatty(fd);
  }
  if (getcwd(cwd, sizeof cwd) == NULL) return 1;
  snprintf(dir, sizeof dir, "%s/", cwd);
  snprintf(path, sizeof path, "%s/%s", cwd, target);

  /* The probe, then the first line. */
  close(open_file(O_RDONLY, 0, 1, &held));
  int fd = open_file(O_RDONLY, 1, 0, &held);
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return 1;
  ssize_t end = 0;
  while (end < n && buf[end] != '\r') ++end;
  buf[end] = '\r';
  buf[end + 1] = '\n';

  /* The rewrite through a private file beside the target. */
  int t = open_file(O_WRONLY, 1, 0, &held);
  int d = open(cwd, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct statx sx;
  statx(d, target, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx);
  int flags = 0;
  ioctl(d, FS_IOC_GETFLAGS, &flags);
  char name[64];
  snprintf(name, sizeof name, ".calls-floor-%ld", (long)getpid());
  /* Held from the private file's making to the end. */
  sigprocmask(SIG_BLOCK, &ending, &old);
  int p = openat(d, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (p < 0) return 1;
  fchown(p, found.st_uid, found.st_gid);
  flistxattr(t, NULL, 0);
  flistxattr(p, NULL, 0);
  ioctl(t, FS_IOC_GETFLAGS, &flags);
  ioctl(p, FS_IOC_GETFLAGS, &flags);
  if (write(p, buf, (size_t)end + 2) < 0) return 1;
  lseek(p, 0, SEEK_END);
  fchmod(p, found.st_mode & 07777);
  fsync(p);
  /* A signal that came meanwhile. */
  sigset_t pending;
  sigpending(&pending);
  if (renameat(d, name, d, target) != 0) return 1;
  fsync(d);
  close(p);
  close(d);
  close(t);
  return 0;
}
