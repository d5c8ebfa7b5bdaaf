#include "platform/posix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "platform/hosted/command_tail.h"

namespace posix::process {
namespace {

constexpr int kTimeoutMs = 1000;
bool dropped = false;

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What the standard descriptors are, asked once each.
struct stat standard[3];
bool standard_known[3] = {false, false, false};

// Whether a standard handle is a pipe or a socket.
bool is_stream(int fd) {
  struct stat st {};
  return standard_stat(fd, st) && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

bool standard_stat(int fd, struct stat& st) {
  if (fd < 0 || fd > 2) return fstat(fd, &st) == 0;
  if (!standard_known[fd]) standard_known[fd] = fstat(fd, &standard[fd]) == 0;
  st = standard[fd];
  return standard_known[fd];
}

void forget_standard() {
  for (bool& known : standard_known) known = false;
}

bool fill_standard_handles() {
  // The fstat that tells what a descriptor is tells also that it is open.
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (standard_stat(fd, st) || errno != EBADF) continue;
    int got = open("/dev/null", O_RDWR);
    if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);
    if (got != fd) {
      if (got >= 0) close(got);
      return false;
    }
  }
  return true;
}

uint8_t build_tail(int argc, char** argv, uint8_t* tail) {
  // One byte past the limit is enough to tell that the tail does not fit.
  constexpr size_t kOver = hosted::kTailLimit + 1;
  size_t n = 0;
  for (int i = 1; i < argc && n < kOver; ++i) {
    tail[n++] = ' ';
    for (const char* a = argv[i]; *a != 0 && n < kOver; ++a) tail[n++] = static_cast<uint8_t>(*a);
  }
  return hosted::finish_tail(tail, n);
}

void Environment::use(char** envp, size_t size) {
  envp_ = envp;
  next_ = envp;
  size_ = size;
  taken_bytes_ = 0;
  taken_ = 0;
  last_ = nullptr;
  found_ = -1;
  found_entry_ = nullptr;
}

int Environment::find(const char* prefix, size_t length) {
  int index = 0;
  char** counted = envp_;  // the first entry not yet measured
  size_t whole = 0;        // what the entries measured fill
  // Most entries differ at their first byte: that test comes first, and
  // counts the entry unless it is empty (not in the list).
  const char first = prefix[0];
  for (char** e = envp_; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    if (*entry != first) {
      if (*entry != 0) ++index;
      continue;
    }
    size_t n = 1;
    while (n < length && entry[n] == prefix[n]) ++n;
    if (n < length) {
      ++index;
      continue;
    }
    // In the list only when every entry up to it fits, the way a copy of
    // them all would have been cut.
    for (; counted <= e; ++counted) {
      const size_t bytes = std::strlen(*counted);
      if (bytes == 0) continue;
      if (whole + bytes + 2 > size_) return -1;
      whole += bytes + 1;
    }
    found_ = index;
    found_entry_ = entry;
    return index;
  }
  return -1;
}

const char* Environment::entry(uint16_t index) {
  if (index == found_) return found_entry_;
  if (index + 1 < taken_) use(envp_, size_);  // an earlier entry: the walk starts again
  while (taken_ <= index) {
    while (next_ != nullptr && *next_ != nullptr && **next_ == 0) ++next_;
    if (next_ == nullptr || *next_ == nullptr) return nullptr;
    const size_t length = std::strlen(*next_);
    if (taken_bytes_ + length + 2 > size_) return nullptr;
    taken_bytes_ += length + 1;
    last_ = *next_++;
    ++taken_;
  }
  return last_;
}

size_t write_console(int fd, const uint8_t* bytes, size_t count) {
  if (dropped) return 0;
  // A pipe or a socket is written only when it has room for the next piece,
  // so that a reader who never reads cannot hold the run.
  const bool stream = is_stream(fd);
  const int64_t deadline = now_ms() + kTimeoutMs;
  size_t done = 0;
  while (done < count) {
    size_t piece = count - done;
    if (stream) {
      if (piece > PIPE_BUF) piece = PIPE_BUF;
      pollfd p{fd, POLLOUT, 0};
      const int64_t left = deadline - now_ms();
      const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        dropped = true;
        break;
      }
    }
    const ssize_t n = write(fd, bytes + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && stream) continue;
      dropped = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool console_dropped() {
  return dropped;
}

namespace {

// The signals whose default action does not end the process, and those
// the run ignores.
constexpr int kOtherSignals[] = {SIGKILL, SIGSTOP, SIGPIPE, SIGCHLD, SIGCONT, SIGTSTP,
                                 SIGTTIN, SIGTTOU, SIGURG,  SIGXFSZ, SIGWINCH};
constexpr int kDumpingSignals[] = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                   SIGFPE,  SIGSEGV, SIGXCPU, SIGSYS};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

struct sigaction stop_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int s : kStopSignals) sigaddset(&action.sa_mask, s);
  return action;
}

void (*ending_handler)(int) = nullptr;
void (*stop_handler)(int) = nullptr;
bool is_armed = false;

// Sends every signal of `action`'s mask to its handler. Each handler is set
// and the disposition it replaces read in the same call; one the caller set
// to be ignored is set back. The signals are held meanwhile, so that none
// meets the handler in between.
void set_handlers(const struct sigaction& action) {
  sigset_t was_held;
  sigprocmask(SIG_BLOCK, &action.sa_mask, &was_held);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&action.sa_mask, s) != 1) continue;
    struct sigaction was {};
    if (sigaction(s, &action, &was) == 0 && was.sa_handler == SIG_IGN) sigaction(s, &was, nullptr);
  }
  sigprocmask(SIG_SETMASK, &was_held, nullptr);
}

}  // namespace

void ending_signals(sigset_t& set) {
  // Made once: the held set is asked at every change of the mask.
  static sigset_t ending;
  static bool made = false;
  if (!made) {
    // Every signal but those that do not end the run: the named ones
    // (process.h) and the real-time signals, in a dozen calls.
    sigfillset(&ending);
    for (const int s : kOtherSignals) sigdelset(&ending, s);
    made = true;
  }
  set = ending;
}

void ignore_write_signals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void use_handlers(void (*ending)(int), void (*stop)(int)) {
  ending_handler = ending;
  stop_handler = stop;
}

void arm() {
  if (is_armed || ending_handler == nullptr) return;
  is_armed = true;
  struct sigaction action {};
  action.sa_handler = ending_handler;
  ending_signals(action.sa_mask);
  set_handlers(action);
  if (stop_handler != nullptr) set_handlers(stop_action(stop_handler));
}

bool armed() {
  return is_armed;
}

void end_for_signal(int number) {
  if (is_armed && ending_handler != nullptr) ending_handler(number);
  end_by_signal(number);
}

void end_by_signal(int number) {
  for (const int s : kDumpingSignals) {
    if (s != number) continue;
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    // Held while its handler runs: raised, it arrives when it is let through.
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
  }
  _exit(128 + number);
}

void stop_here(int number, void (*handler)(int)) {
  struct sigaction action = stop_action(SIG_DFL);
  (void)sigaction(number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  // Held while its handler runs: raised, it stops the process when it is let
  // through, and the process goes on from here when it is continued.
  (void)raise(number);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)sigprocmask(SIG_BLOCK, &only, nullptr);
  action = stop_action(handler);
  (void)sigaction(number, &action, nullptr);
}

}  // namespace posix::process
