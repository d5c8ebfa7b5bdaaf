/* The floor: only the system calls of one rewrite. With -d, the durable
   floor: the line goes into a new file beside the target, which is flushed,
   renamed over the target, and the target's directory flushed. The first
   line is read in blocks of 512 bytes up to its CR (or the end), and written
   back as read: what is measured is the system calls, not the arithmetic. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char buf[65536 + 2];

int main(int argc, char** argv) {
  int durable = argc > 2 && strcmp(argv[1], "-d") == 0;
  const char* target = argv[argc - 1];
  int fd = open(target, O_RDONLY);
  if (fd < 0) return 1;
  ssize_t n = 0;
  ssize_t end = 0;
  for (;;) {
    while (end < n && buf[end] != '\r') ++end;
    if (end < n || n + 512 > 65536) break;
    ssize_t got = read(fd, buf + n, 512);
    if (got < 0) return 1;
    if (got == 0) break;
    n += got;
  }
  close(fd);
  buf[end] = '\r';
  buf[end + 1] = '\n';
  if (!durable) {
    fd = open(target, O_WRONLY | O_TRUNC);
    if (fd < 0) return 1;
    if (write(fd, buf, (size_t)end + 2) < 0) return 1;
    close(fd);
    return 0;
  }
  /* The new file and the directory flushed are the target's own. */
  char dir[4096];
  char temp[4096 + 16];
  const char* slash = strrchr(target, '/');
  if (slash == NULL) {
    strcpy(dir, ".");
  } else {
    size_t length = (size_t)(slash - target);
    if (length == 0) length = 1;
    if (length >= sizeof dir) return 1;
    memcpy(dir, target, length);
    dir[length] = 0;
  }
  snprintf(temp, sizeof temp, "%s/floor.tmp", dir);
  fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 1;
  if (write(fd, buf, (size_t)end + 2) < 0) return 1;
  fsync(fd);
  close(fd);
  if (rename(temp, target) != 0) return 1;
  int d = open(dir, O_RDONLY | O_DIRECTORY);
  fsync(d);
  close(d);
  return 0;
}
