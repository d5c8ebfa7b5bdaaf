/* The floor: only the system calls of one rewrite. With -d, the durable
   floor: the line goes into a new file beside the target, which is flushed,
   renamed over the target, and the directory flushed. The line is written
   back as read: what is measured is the system calls, not the arithmetic. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int durable = argc > 2 && strcmp(argv[1], "-d") == 0;
  const char* target = argv[argc - 1];
  char buf[512];
  int fd = open(target, O_RDONLY);
  if (fd < 0) return 1;
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return 1;
  ssize_t end = 0;
  while (end < n && buf[end] != '\r') ++end;
  buf[end] = '\r';
  buf[end + 1] = '\n';
  if (!durable) {
    fd = open(target, O_WRONLY | O_TRUNC);
    if (fd < 0) return 1;
    if (write(fd, buf, (size_t)end + 2) < 0) return 1;
    close(fd);
    return 0;
  }
  fd = open("floor.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 1;
  if (write(fd, buf, (size_t)end + 2) < 0) return 1;
  fsync(fd);
  close(fd);
  if (rename("floor.tmp", target) != 0) return 1;
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  fsync(dir);
  close(dir);
  return 0;
}
