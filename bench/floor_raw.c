/* The durable floor without the C library: what floor.c -d does (the first
   line read in blocks of 512 bytes up to its CR, written to a new file beside
   the target, flushed, renamed over the target, the directory flushed), made
   of raw x86-64 Linux system calls from a start of its own. It measures what
   a rewrite costs when nothing at all starts before it. The target is named
   relative to the working directory, as the benchmark names it. Built with
   cc -O2 -static -nostdlib -fno-stack-protector -fno-builtin. */

enum { kRead = 0, kWrite = 1, kClose = 3, kFsync = 74, kRename = 82, kExit = 60, kOpenat = 257 };
enum { kAtCwd = -100, kRdOnly = 0, kWrOnly = 1, kCreat = 0100, kExcl = 0200, kDirectory = 0200000 };

static long sys(long n, long a, long b, long c, long d) {
  long r;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return r;
}

static char buf[65536 + 2];

static int rewrite(const char* target) {
  long fd = sys(kOpenat, kAtCwd, (long)target, kRdOnly, 0);
  if (fd < 0) return 1;
  long n = 0;
  long end = 0;
  for (;;) {
    while (end < n && buf[end] != '\r') ++end;
    if (end < n || n + 512 > 65536) break;
    long got = sys(kRead, fd, (long)(buf + n), 512, 0);
    if (got < 0) return 1;
    if (got == 0) break;
    n += got;
  }
  sys(kClose, fd, 0, 0, 0);
  buf[end] = '\r';
  buf[end + 1] = '\n';
  static const char temp[] = "floor.tmp";
  fd = sys(kOpenat, kAtCwd, (long)temp, kWrOnly | kCreat | kExcl, 0600);
  if (fd < 0) return 1;
  if (sys(kWrite, fd, (long)buf, end + 2, 0) < 0) return 1;
  sys(kFsync, fd, 0, 0, 0);
  sys(kClose, fd, 0, 0, 0);
  if (sys(kRename, (long)temp, (long)target, 0, 0) != 0) return 1;
  long d = sys(kOpenat, kAtCwd, (long)".", kRdOnly | kDirectory, 0);
  sys(kFsync, d, 0, 0, 0);
  sys(kClose, d, 0, 0, 0);
  return 0;
}

/* The stack at entry: argc, then argv. */
__attribute__((used)) static void begin(long* stack) {
  long argc = stack[0];
  char** argv = (char**)(stack + 1);
  sys(kExit, argc < 2 ? 2 : rewrite(argv[argc - 1]), 0, 0, 0);
  for (;;) {
  }
}

__asm__(".globl _start\n_start:\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call begin\n  hlt\n");
