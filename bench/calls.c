/* The calls floor: the system calls temvaro makes for one conversion, in
   its order, and nothing else - no DOS model, no text store, no number
   reading. What it costs over the durable floor is the price of the
   behaviour itself (the existence probe, a name lookup per open, the lock
   tests, the owner, mode and attributes given to the private file, the
   signals held while it comes and goes); what temvaro costs over it is the
   program's own. Like the floors, it writes the line back as read. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static char cwd[4096];
static char path[4608];
static const char* target;
static char entries[2048];
static char other_entries[32768];

/* A name lookup: the working directory, then its entries read to the end. */
static void look_up(void) {
  if (getcwd(cwd, sizeof cwd) == NULL) _exit(1);
  snprintf(path, sizeof path, "%s/%s", cwd, target);
  int d = open(cwd, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (d < 0) _exit(1);
  if (getdents64(d, entries, sizeof entries) > 0) {
    while (getdents64(d, other_entries, sizeof other_entries) > 0) {
    }
  }
  close(d);
}

static int open_file(int flags, int lock) {
  struct stat st;
  look_up();
  if (stat(path, &st) != 0) _exit(1);
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) _exit(1);
  fstat(fd, &st);
  fcntl(fd, F_SETFL, 0);
  if (lock) {
    struct flock l = {0};
    l.l_type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    fcntl(fd, F_OFD_GETLK, &l);
    flock(fd, ((flags & O_ACCMODE) == O_RDONLY ? LOCK_SH : LOCK_EX) | LOCK_NB);
    flock(fd, LOCK_UN);
  }
  return fd;
}

/* Device information: the terminal test of descriptor 1 is the start-up's,
   the null device is asked once. */
static void device_info(int fd) {
  static int null_known = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    struct stat null_st;
    if ((fd == 1 || !isatty(fd)) && S_ISCHR(st.st_mode) && !null_known) {
      stat("/dev/null", &null_st);
      null_known = 1;
    }
  }
}

int main(int argc, char** argv) {
  struct stat st;
  char buf[512];
  sigset_t ending, old;

  /* The start-up: the standard handles, the signals, the console flags. */
  for (int fd = 0; fd <= 2; ++fd) fcntl(fd, F_GETFD);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    struct sigaction was, action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(signals[i], NULL, &was);
    sigaction(signals[i], &action, NULL);
  }
  target = argv[argc - 1];
  isatty(1);
  device_info(1);
  device_info(0);

  /* The probe, then the first line. */
  close(open_file(O_RDONLY, 0));
  getcwd(cwd, sizeof cwd); /* the full name's directory */
  int fd = open_file(O_RDONLY, 1);
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return 1;
  ssize_t end = 0;
  while (end < n && buf[end] != '\r') ++end;
  buf[end] = '\r';
  buf[end + 1] = '\n';

  /* The rewrite through a private file beside the target. */
  getcwd(cwd, sizeof cwd);
  int t = open_file(O_WRONLY, 1);
  fstat(t, &st);
  lstat(path, &st);
  int d = open(cwd, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fstatat(d, target, &st, AT_SYMLINK_NOFOLLOW);
  char name[64];
  snprintf(name, sizeof name, ".calls-floor-%ld", (long)getpid());
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, &old);
  int p = openat(d, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  sigprocmask(SIG_SETMASK, &old, NULL);
  if (p < 0) return 1;
  fchown(p, st.st_uid, st.st_gid);
  flistxattr(t, NULL, 0);
  flistxattr(p, NULL, 0);
  if (write(p, buf, (size_t)end + 2) < 0) return 1;
  lseek(p, 0, SEEK_END);
  fchmod(p, st.st_mode & 07777);
  flistxattr(t, NULL, 0);
  flistxattr(p, NULL, 0);
  fsync(p);
  sigprocmask(SIG_BLOCK, &ending, &old);
  if (renameat(d, name, d, target) != 0) return 1;
  sigprocmask(SIG_SETMASK, &old, NULL);
  fsync(d);
  close(p);
  close(d);
  close(t);
  return 0;
}
