/* The calls floor: the system calls temvaro makes for one conversion, in
   its order, and nothing else - no DOS model, no text store, no number
   reading. What it costs over the durable floor is the price of the
   behaviour itself (the existence probe, the lookups of the name and the
   one listing of its directory, the run's lock and the search for other
   programs' locks, the owner, mode, attributes and flags given to the
   private file, the signals that end the run caught and held while a file
   comes and goes); what temvaro costs over it is the program's own. Like the
   floors, it writes the line back as read. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static char cwd[4096];
static char dir[4200];
static char path[4608];
static const char* target;
static char entries[2048];
static char other_entries[32768];
static char locks[65536];
static sigset_t ending;

static void on_signal(int s) {
  _exit(128 + s);
}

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

/* Other programs' flock locks: the kernel's list, read in one call. */
static void other_locks(void) {
  int l = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (l < 0) return;
  (void)read(l, locks, sizeof locks - 1);
  close(l);
}

/* An open of the target after its lookup; the run's lock taken when
   `lock`. The lock's own descriptor, for reading, is left in `*held`. */
static int open_file(int flags, int lock, int list, int* held) {
  struct stat st;
  look_up(list);
  if (stat(path, &st) != 0) _exit(1);
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) _exit(1);
  fstat(fd, &st);
  fcntl(fd, F_SETFL, 0);
  if (!lock) return fd;
  if ((flags & O_ACCMODE) == O_RDONLY) {
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int w = open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    fstat(w, &st);
    struct flock l = {0};
    l.l_type = F_WRLCK;
    fcntl(w, F_OFD_SETLK, &l);
    *held = w;
  }
  other_locks();
  stat(path, &st);
  return fd;
}

int main(int argc, char** argv) {
  struct stat st;
  char buf[512];
  sigset_t old;
  int held = -1;

  /* The start-up: the standard handles, the signals, the console flags. */
  for (int fd = 0; fd <= 2; ++fd) fcntl(fd, F_GETFD);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  sigfillset(&ending);
  int kept[] = {SIGKILL, SIGPIPE, SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP,
                SIGTTIN, SIGTTOU, SIGURG, SIGXFSZ, SIGWINCH};
  for (size_t i = 0; i < sizeof kept / sizeof kept[0]; ++i) sigdelset(&ending, kept[i]);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  action.sa_mask = ending;
  sigprocmask(SIG_BLOCK, &ending, &old);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&ending, s) != 1 || (s > 31 && s < SIGRTMIN)) continue;
    struct sigaction was;
    if (sigaction(s, &action, &was) == 0 && was.sa_handler == SIG_IGN) sigaction(s, &was, NULL);
  }
  sigprocmask(SIG_SETMASK, &old, NULL);
  target = argv[argc - 1];
  isatty(1);
  fstat(1, &st);
  fstat(0, &st);
  if (S_ISCHR(st.st_mode)) {
    isatty(0);
    stat("/dev/null", &st);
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
  fstatat(d, target, &st, AT_SYMLINK_NOFOLLOW);
  int flags = 0;
  ioctl(d, FS_IOC_GETFLAGS, &flags);
  struct statx sx;
  statx(d, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx);
  statx(d, target, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx);
  char name[64];
  snprintf(name, sizeof name, ".calls-floor-%ld", (long)getpid());
  sigprocmask(SIG_BLOCK, &ending, &old);
  int p = openat(d, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  sigprocmask(SIG_SETMASK, &old, NULL);
  if (p < 0) return 1;
  fchown(p, st.st_uid, st.st_gid);
  flistxattr(t, NULL, 0);
  flistxattr(p, NULL, 0);
  ioctl(t, FS_IOC_GETFLAGS, &flags);
  ioctl(p, FS_IOC_GETFLAGS, &flags);
  if (write(p, buf, (size_t)end + 2) < 0) return 1;
  lseek(p, 0, SEEK_END);
  fchmod(p, st.st_mode & 07777);
  flistxattr(t, NULL, 0);
  fsync(p);
  /* Held from the rename to the end. */
  sigprocmask(SIG_BLOCK, &ending, &old);
  if (renameat(d, name, d, target) != 0) return 1;
  fsync(d);
  close(p);
  close(d);
  close(t);
  return 0;
}
